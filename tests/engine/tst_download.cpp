/*
 * Runs the whole update engine against a local TLS server and a folder on disk, then checks what
 * the user is left with: the log, the boxes shown, the bytes in the folder and the program that
 * was started. A test registers its replies first, with the manifest at /version.xml, then builds
 * a TEngineRun on the server's port, fills the folder and starts the run. Where a test takes a
 * snapshot of the folder, it does so after the last write and before start(), because that
 * snapshot is what a failed update has to leave behind. run() is driven by the TCase rows of
 * run_data() and compares logs line by line; the later tests cover what a row cannot express, such
 * as mirrors, block indexes, parallel transfers and a damaged folder.
 */
#include "BlockIndex.h"
#include "EngineRun.h"
#include "Manifests.h"
#include "ProgressText.h"
#include "StateFile.h"
#include "TlsTestServer.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>

namespace
{

// Selects the last checks of run(). For Updated the expected folder gets a version 6 state.xml and
// the application must have been started with "--from launcher"; otherwise state.xml must equal
// the version 5 text written before the run and the application must have been started with
// "--installed". The two argument lists are how a test tells which version was started.
enum class TOutcome {
    Updated,         // state.xml records version 6 and the new application was started
    Undone,          // "Could not load one of the files", then the installed application
                     // started; state untouched
    InstalledStarted // the check failed and the installed application was started
};

// One row of run(): `files` becomes the manifest, `replies` the server's answers and `before` the
// folder's content, while the remaining fields are what must come out. A row that expects an
// undone update can leave `after` empty, since run() compares the whole folder with its snapshot
// anyway.
struct TCase {
    // Manifest order, which is also the order of the files' lines in `log`.
    QList<TTestFile> files;
    // A target missing from this list is answered 404 by the test server; the row for a 404 relies
    // on that by leaving out /pkg/b.
    QList<std::pair<QByteArray, TReply>> replies;
    // Written after state.xml and the recorder program, so an entry named like one of those
    // replaces it.
    QList<std::pair<QString, QByteArray>> before; // files on disk before the run
    // The comparison is exact, spelling included. A line may also hold "$PORT", and a leading "~"
    // makes the rest of it a regular expression.
    QStringList log; // from "Update is available for you" on; "$DIR" = folder
    // In an Updated row these go on top of the installed files, and the content "<dir>" stands for
    // a folder, as it does in a snapshot. Folders need entries of their own: "sub/deep/x.dll"
    // takes three.
    QList<std::pair<QString, QByteArray>> after; // files on disk after the run
    // The boxes after the update question. run() puts the question in front itself, so a
    // successful update leaves this empty.
    QList<TBox> boxes;
    TOutcome outcome = TOutcome::Updated;
    // Compared with the engine's count of ended files; -1 skips the check. A file that fails when
    // its request ends still counts, so a 404 on the second of three files gives 2, while a file
    // stopped by the watchdog or refused at its headers does not.
    int totalProgress = -1;
};

// Gives the content of the recorder program, for the row that updates the application itself: the
// new "app" must be able to record its start too, or run.started() would have nothing to compare.
QByteArray recorderBytes()
{
    QFile f(QStringLiteral(QUILLMOTH_RECORDER));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Builds a reply whose body is shorter than its headers announce. `end` decides how that looks to
// the client: with 50 of 100 bytes sent, Close reads as a transfer that broke off, KeepOpen as a
// stall that the watchdog has to end.
TReply cut(const QByteArray& headers, const QByteArray& part, TReply::TEnd end)
{
    return TReply::raw(headers + part, end);
}

// Has no ETag, so a transfer that breaks off under these headers is not continued: rows using it
// expect failure after a single break, while rows with an ETag expect a request for the rest.
const QByteArray Cl100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
// The two closing lines of an update's log. A row's expected log ends with this pair or with the
// one below, which differs in a single word, so a test must compare the full line to tell success
// from failure.
const QStringList Finished{"Process finished...", "Apparently there were no problems..."};
const QStringList Problems{"Process finished...", "Apparently there were some problems..."};

// A file element's pin of `body`: its size and SHA-256.
QByteArray pinOf(const QByteArray& body)
{
    // Returns attributes that go into the manifest's file element as they are. For "new a" the
    // result is size="5" and a sha256 of 64 lower-case hex digits.
    return "size=\"" + QByteArray::number(body.size()) + "\" sha256=\"" +
           QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() + "\"";
}

// The five log lines of a file that arrives whole with a Content-Length. Chunked bodies, bodies
// that end with the connection, redirects and resumed transfers log other lines, so their rows
// spell them out.
QStringList fetched(const QString& name, qsizetype bytes)
{
    // The order matters beyond the comparison itself: pinnedFiles_data() inserts a line at index
    // 3, just before "File was recieved". That spelling is what the engine logs and has to stay as
    // it is.
    return {"Proceed to downloading file: " + name, "File request was completed: OK",
            QStringLiteral("%1 : %2 bytes").arg(name).arg(bytes), "File was recieved",
            "Execution of the request for " + name + " has been completed"};
}

// How file k of a package fails.
enum class TWay { NotFound, Dropped, Stalled, CannotCreate, DiskFull, Refused };

// The file size limit stands in for a full disk: writes past it fail as they would there.
class TFileSizeLimit
{
public:
    // The limit holds for the whole process, the engine included, so it should live no longer than
    // the run it is meant for. The tests keep it in an inner block that closes before they look at
    // the folder.
    explicit TFileSizeLimit(rlim_t bytes)
    {
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With
        // the signal ignored the write fails with EFBIG instead, and the engine gets an error it
        // can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // The old limits are read first, both for the destructor and as the base of the new ones.
        getrlimit(RLIMIT_FSIZE, &FOld);
        rlimit small = FOld;
        // Only the soft limit is lowered. A process without privileges cannot raise its hard limit
        // again, so lowering that one would make the restore in the destructor fail.
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    // Puts the saved limit back when the block ends, also when a failed QVERIFY returns from the
    // test early.
    ~TFileSizeLimit() { setrlimit(RLIMIT_FSIZE, &FOld); }

private:
    rlimit FOld{};
};

} // namespace

// Makes the type known to Qt's meta-type system, which carries the QTest columns from a _data()
// function to QFETCH. The macro specialises a template of the global namespace, so it has to stand
// outside the unnamed one that holds the types.
Q_DECLARE_METATYPE(TCase)
Q_DECLARE_METATYPE(TWay)

class TestDownload : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each row gives the complete log from the line after "Update is available for you" to the
    // verdict. run() puts version 5 and a recorder named "app" into the folder, so the rows need
    // to list neither.
    void run_data()
    {
        QTest::addColumn<TCase>("c");
        const QByteArray app = recorderBytes();
        // The third member is text for the file element's attributes: here the flag that makes the
        // file executable, elsewhere the pins for size and digest.
        const TTestFile appFile{"app", "/pkg/app", "exec=\"true\""};

        // The plainest success: the application is replaced by the bytes served, marked executable
        // and started with the arguments of the new version's state.
        QTest::newRow("single entry, executable, started")
            << TCase{{appFile},
                     {{"/pkg/app", TReply::ok(app)}},
                     {},
                     fetched("app", app.size()) + Finished,
                     {{"app", app}},
                     {},
                     TOutcome::Updated,
                     1};

        // a.txt arrives whole before b.txt fails, yet the folder must still hold "old a": received
        // files do not go into place until the whole update has succeeded. Two files count as
        // ended, the received one and the failed one; c.txt is never begun.
        QTest::newRow("second of three answers 404: nothing of the new version is installed")
            << TCase{{{"a.txt", "/pkg/a", ""}, {"b.txt", "/pkg/b", ""}, {"c.txt", "/pkg/c", ""}},
                     {{"/pkg/a", TReply::ok("new a")}, {"/pkg/c", TReply::ok("new c")}},
                     {{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "old c"}},
                     fetched("a.txt", 5) +
                         QStringList{"Proceed to downloading file: b.txt",
                                     "File request was completed: Not Found",
                                     "The server answered the request for b.txt: 404 Not Found",
                                     "Execution of the request for b.txt has been completed"} +
                         Problems, // c.txt is not asked for: the update has failed
                     {},
                     {Incomplete},
                     TOutcome::Undone,
                     2};

        // The lower boundary of a known length. A transfer of nothing is complete, not stalled: it
        // logs its "0 bytes" line, and the existing file must end up empty instead of keeping "was
        // full".
        QTest::newRow("content length 0") << TCase{{{"empty.txt", "/pkg/e", ""}},
                                                   {{"/pkg/e", TReply::ok("")}},
                                                   {{"empty.txt", "was full"}},
                                                   fetched("empty.txt", 0) + Finished,
                                                   {{"empty.txt", ""}},
                                                   {},
                                                   TOutcome::Updated,
                                                   1};

        // Without a Content-Length the engine cannot tell the size beforehand, so the line with
        // the byte count is missing from the log. The chunks "chu" and "nked" must be joined
        // without their framing.
        QTest::newRow("chunked body counts, no bytes line")
            << TCase{{{"c.txt", "/pkg/c", ""}},
                     {{"/pkg/c", TReply::chunked({"chu", "nked"})}},
                     {},
                     QStringList{"Proceed to downloading file: c.txt",
                                 "File request was completed: OK", "File was recieved",
                                 "Execution of the request for c.txt has been completed"} +
                         Finished,
                     {{"c.txt", "chunked"}},
                     {},
                     TOutcome::Updated,
                     1};

        // Lengths are 64-bit: a body of 3 GB is taken as such; this one ends early.
        QTest::newRow("content length above 2^31-1 over an existing file")
            << TCase{{{"big.bin", "/pkg/big", ""}},
                     {{"/pkg/big", cut("HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n",
                                       "first bytes", TReply::TEnd::Close)}},
                     {{"big.bin", "old big"}},
                     QStringList{"Proceed to downloading file: big.bin",
                                 "File request was completed: OK", "big.bin : 3000000000 bytes",
                                 "The transfer of big.bin broke off after 11 of 3000000000 bytes",
                                 "Execution of the request for big.bin has been completed"} +
                         Problems,
                     {{"big.bin", "old big"}},
                     {Incomplete},
                     TOutcome::Undone,
                     1};

        // The snapshot lists folders too, so both levels that the update has to create are
        // expected beside the file.
        QTest::newRow("folders that do not exist are made")
            << TCase{{{"sub/deep/x.dll", "/pkg/x", ""}},
                     {{"/pkg/x", TReply::ok("x")}},
                     {},
                     fetched("sub/deep/x.dll", 1) + Finished,
                     {{"sub", "<dir>"}, {"sub/deep", "<dir>"}, {"sub/deep/x.dll", "x"}},
                     {},
                     TOutcome::Updated,
                     1};

        // The plain file "sub" stands where a folder is needed, and this comes out only after the
        // server has answered, hence the completed request before the error. No "Execution of the
        // request" line follows and the file does not count as ended. The file "sub" itself must
        // stay.
        QTest::newRow("a file where its folder would go") << TCase{
            {{"sub/x.dll", "/pkg/x", ""}},
            {{"/pkg/x", TReply::ok("x")}},
            {{"sub", "not a folder"}},
            QStringList{"Proceed to downloading file: sub/x.dll", "File request was completed: OK",
                        "Error while creating file $DIR/sub/x.dll", "Some additional information:",
                        "  Application filename is: $DIR/quillmoth-launcher",
                        "  Extracted application path is: $DIR",
                        "  Modified extracted application path is: $DIR/"} +
                Problems,
            {},
            {Incomplete},
            TOutcome::Undone,
            0};

        // Names are checked for the whole manifest before the first transfer: a.txt comes first
        // and is harmless, yet the log has no "Proceed" line for it. The server would serve both
        // files, so nothing but the name check can be what stops the update.
        QTest::newRow("a name leaving the folder fails the update before any request") << TCase{
            {{"a.txt", "/pkg/a", ""}, {"../escaped.txt", "/pkg/x", ""}},
            {{"/pkg/a", TReply::ok("new a")}, {"/pkg/x", TReply::ok("evil")}},
            {{"a.txt", "old a"}},
            QStringList{"File name refused: ../escaped.txt (the name climbs out with \"..\")"} +
                Problems,
            {},
            {Incomplete},
            TOutcome::Undone,
            0};

        // The launcher's own file takes the same path as the others: the usual five lines with 12
        // bytes, and the new content under the same name. The program started afterwards is still
        // "app", the one the state names.
        QTest::newRow("the launcher's own name is accepted")
            << TCase{{{"quillmoth-launcher", "/pkg/l", "exec=\"true\""}},
                     {{"/pkg/l", TReply::ok("new launcher")}},
                     {{"quillmoth-launcher", "old launcher"}},
                     fetched("quillmoth-launcher", 12) + Finished,
                     {{"quillmoth-launcher", "new launcher"}},
                     {},
                     TOutcome::Updated,
                     1};

        // A backup beside its file with no journal cannot be told good or stale: it stays
        // until an update replaces the file.
        QTest::newRow("backup left by an older run: left at start, then replaced")
            << TCase{{{"x.dll", "/pkg/x", ""}},
                     {{"/pkg/x", TReply::ok("new x")}},
                     {{"x.dll", "partial x"}, {"x.dll.obsolette", "good x"}},
                     fetched("x.dll", 5) + Finished,
                     {{"x.dll", "new x"}},
                     {},
                     TOutcome::Updated,
                     1};

        // Both copies survive a failed transfer of the same file.
        QTest::newRow("backup left by an older run, then a transfer that drops")
            << TCase{{{"x.dll", "/pkg/x", ""}},
                     {{"/pkg/x", cut(Cl100, QByteArray(50, 'n'), TReply::TEnd::Close)}},
                     {{"x.dll", "partial x"}, {"x.dll.obsolette", "good x"}},
                     QStringList{"Proceed to downloading file: x.dll",
                                 "File request was completed: OK", "x.dll : 100 bytes",
                                 "The transfer of x.dll broke off after 50 of 100 bytes",
                                 "Execution of the request for x.dll has been completed"} +
                         Problems,
                     {{"x.dll", "partial x"}, {"x.dll.obsolette", "good x"}},
                     {Incomplete},
                     TOutcome::Undone,
                     1};

        // Cl100 carries no validator, so the 50 bytes received cannot be continued and the file
        // fails at once. `after` is empty because the comparison of the whole folder already
        // demands "old x".
        QTest::newRow("dropped halfway over an existing file: old content back")
            << TCase{{{"x.dll", "/pkg/x", ""}},
                     {{"/pkg/x", cut(Cl100, QByteArray(50, 'n'), TReply::TEnd::Close)}},
                     {{"x.dll", "old x"}},
                     QStringList{"Proceed to downloading file: x.dll",
                                 "File request was completed: OK", "x.dll : 100 bytes",
                                 "The transfer of x.dll broke off after 50 of 100 bytes",
                                 "Execution of the request for x.dll has been completed"} +
                         Problems,
                     {},
                     {Incomplete},
                     TOutcome::Undone,
                     1};

        // A dropped file with a validator is taken up where it broke off: the log and the
        // result are those of one transfer.
        const QByteArray tagged = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nETag: \"x1\"\r\n\r\n";
        // The first reply is used once and the second from then on. The 206 must continue exactly
        // at byte 50, giving 50 times "n" followed by 50 times "m". The file counts as ended once
        // although it took two requests, and the 206 adds no second "File request was completed"
        // line.
        QTest::newRow("dropped halfway with an ETag: the rest is asked for") << TCase{
            {{"x.dll", "/pkg/x", ""}},
            {{"/pkg/x", cut(tagged, QByteArray(50, 'n'), TReply::TEnd::Close)},
             {"/pkg/x",
              TReply::raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 50-99/100\r\n"
                          "Content-Length: 50\r\n\r\n" +
                          QByteArray(50, 'm'))}},
            {{"x.dll", "old x"}},
            QStringList{"Proceed to downloading file: x.dll", "File request was completed: OK",
                        "x.dll : 100 bytes",
                        "The transfer of x.dll broke off after 50 bytes; asking for the rest from "
                        "there",
                        "File was recieved",
                        "Execution of the request for x.dll has been completed"} +
                Finished,
            {{"x.dll", QByteArray(50, 'n') + QByteArray(50, 'm')}},
            {},
            TOutcome::Updated,
            1};
        // Bytes taken up after a break that make another file than the manifest pins: the
        // whole file is asked for once more, and only then does the update fail.
        const QByteArray whole = QByteArray(50, 'n') + QByteArray(50, 'm');
        // Lower-case hex, the form in which the engine's mismatch line prints both digests.
        const auto hex = [](const QByteArray& b) {
            return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
        };
        // The size agrees with the Content-Length of 100 in these rows, so the size check passes
        // and the digest alone decides.
        const QByteArray wholePinned = "size=\"100\" sha256=\"" + hex(whole) + "\"";
        // Range, total and length are all as asked for and only the bytes are wrong. Nothing in
        // the headers gives that away, so the error shows when the joined file is hashed.
        const TReply spliced =
            TReply::raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 50-99/100\r\n"
                        "Content-Length: 50\r\n\r\n" +
                        QByteArray(50, 's'));
        // The first attempt up to its end, shared by the next two rows. It has no "File was
        // recieved", since the joined content failed its check, and it closes with its own
        // "Execution" line before the second download logs "Proceed" again.
        const QStringList splicedLog{
            "Proceed to downloading file: x.dll",
            "File request was completed: OK",
            "x.dll : 100 bytes",
            "The transfer of x.dll broke off after 50 bytes; asking for the rest from there",
            "File x.dll does not match the manifest: expected sha256 " + hex(whole) +
                ", received " + hex(QByteArray(50, 'n') + QByteArray(50, 's')),
            "File x.dll was taken up where it broke off: downloading it whole once more",
            "Execution of the request for x.dll has been completed"};
        // Uses its three replies in order: the broken transfer, the wrong rest, then the whole
        // file. The log shows two complete passes for x.dll, but it counts as one ended file.
        QTest::newRow("taken up into another file: fetched whole once more")
            << TCase{{{"x.dll", "/pkg/x", wholePinned}},
                     {{"/pkg/x", cut(tagged, QByteArray(50, 'n'), TReply::TEnd::Close)},
                      {"/pkg/x", spliced},
                      {"/pkg/x", TReply::ok(whole)}},
                     {{"x.dll", "old x"}},
                     splicedLog + fetched("x.dll", 100) + Finished,
                     {{"x.dll", whole}},
                     {},
                     TOutcome::Updated,
                     1};
        // The whole file is fetched again just once. These 100 bytes have the right size and the
        // wrong digest and were not resumed, so there is no further attempt and the update is
        // undone.
        QTest::newRow("taken up into another file, and wrong again whole: undone")
            << TCase{{{"x.dll", "/pkg/x", wholePinned}},
                     {{"/pkg/x", cut(tagged, QByteArray(50, 'n'), TReply::TEnd::Close)},
                      {"/pkg/x", spliced},
                      {"/pkg/x", TReply::ok(QByteArray(100, 'w'))}},
                     {{"x.dll", "old x"}},
                     splicedLog +
                         QStringList{"Proceed to downloading file: x.dll",
                                     "File request was completed: OK", "x.dll : 100 bytes",
                                     "File x.dll does not match the manifest: expected sha256 " +
                                         hex(whole) + ", received " + hex(QByteArray(100, 'w')),
                                     "Execution of the request for x.dll has been completed"} +
                         Problems,
                     {},
                     {Incomplete},
                     TOutcome::Undone,
                     1};
        // A release host that answers with a redirect to its CDN: another host serves only a
        // file pinned by its digest.
        const TReply toCdn =
            TReply::raw("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:$PORT/cdn/x\r\n"
                        "Content-Length: 0\r\n\r\n");
        QTest::newRow("redirected to another host, pinned: installed") << TCase{
            {{"x.dll", "/pkg/x", wholePinned}},
            {{"/pkg/x", toCdn}, {"/cdn/x", TReply::ok(whole)}},
            {{"x.dll", "old x"}},
            QStringList{"Proceed to downloading file: x.dll",
                        "Redirected to https://127.0.0.1:$PORT/cdn/x",
                        "File request was completed: OK", "x.dll : 100 bytes", "File was recieved",
                        "Execution of the request for x.dll has been completed"} +
                Finished,
            {{"x.dll", whole}},
            {},
            TOutcome::Updated,
            1};
        // The same redirect without a pin. /cdn/x would serve the file, so the refusal is what
        // keeps it out; the log has no "Redirected to" line, and the request ends with an error
        // that still counts as an ended file.
        QTest::newRow("redirected to another host, not pinned: refused") << TCase{
            {{"x.dll", "/pkg/x", ""}},
            {{"/pkg/x", toCdn}, {"/cdn/x", TReply::ok(whole)}},
            {{"x.dll", "old x"}},
            QStringList{
                "Proceed to downloading file: x.dll",
                "An error occurred during the execution of the file request: The server redirected "
                "to another host (127.0.0.1), which only content pinned by its digest may come "
                "from",
                "Execution of the request for x.dll has been completed"} +
                Problems,
            {},
            {Incomplete},
            TOutcome::Undone,
            1};
        // A relative Location is resolved against the address first asked, so the log shows
        // localhost with its port. The host does not change, and no pin is needed.
        QTest::newRow("redirected on the same host, not pinned: installed") << TCase{
            {{"x.dll", "/pkg/x", ""}},
            {{"/pkg/x", TReply::raw("HTTP/1.1 307 Temporary Redirect\r\nLocation: "
                                    "/cdn/x\r\nContent-Length: 0\r\n\r\n")},
             {"/cdn/x", TReply::ok(whole)}},
            {{"x.dll", "old x"}},
            QStringList{"Proceed to downloading file: x.dll",
                        "Redirected to https://localhost:$PORT/cdn/x",
                        "File request was completed: OK", "x.dll : 100 bytes", "File was recieved",
                        "Execution of the request for x.dll has been completed"} +
                Finished,
            {{"x.dll", whole}},
            {},
            TOutcome::Updated,
            1};
        // Each break is told; after the third the file fails.
        QStringList fourTries{"Proceed to downloading file: x.dll"};
        // Passes 0 to 3 are the first attempt and three more. The fourth break is worded
        // differently, with "50 of 100 bytes" and no further request, so the row below adds it.
        for (int i = 0; i < 4; ++i) {
            // The first attempt has no break before it.
            if (i > 0)
                fourTries << "The transfer of x.dll broke off after 50 bytes; asking for the rest "
                             "from there";
            // The server answers each new request with a full 200 instead of a 206, so the file
            // starts again from its first byte. That is why status and size are logged each time
            // and the break comes at 50 again, not at 100.
            fourTries << "File request was completed: OK"
                      << "x.dll : 100 bytes";
        }
        // A single entry in `replies` is given for good, so one reply serves all four attempts.
        // The attempts belong to one request of the engine, which counts as one ended file.
        QTest::newRow("dropped four times: the update fails whole")
            << TCase{{{"x.dll", "/pkg/x", ""}},
                     {{"/pkg/x", cut(tagged, QByteArray(50, 'n'), TReply::TEnd::Close)}},
                     {{"x.dll", "old x"}},
                     fourTries +
                         QStringList{"The transfer of x.dll broke off after 50 of 100 bytes",
                                     "Execution of the request for x.dll has been completed"} +
                         Problems,
                     {{"x.dll", "old x"}},
                     {Incomplete},
                     TOutcome::Undone,
                     1};

        // Here no older file exists, so undoing means that neither n.dll nor a partial copy of it
        // may appear in the folder.
        QTest::newRow("dropped halfway on a new file: nothing stays")
            << TCase{{{"n.dll", "/pkg/n", ""}},
                     {{"/pkg/n", cut(Cl100, QByteArray(50, 'n'), TReply::TEnd::Close)}},
                     {},
                     QStringList{"Proceed to downloading file: n.dll",
                                 "File request was completed: OK", "n.dll : 100 bytes",
                                 "The transfer of n.dll broke off after 50 of 100 bytes",
                                 "Execution of the request for n.dll has been completed"} +
                         Problems,
                     {},
                     {Incomplete},
                     TOutcome::Undone,
                     1};

        // The space makes the target invalid before anything is sent. The error therefore comes
        // without a completed request, there is no "Execution" line, and the count of ended files
        // stays 0.
        QTest::newRow("error without a socket: the update fails at once") << TCase{
            {{"s.txt", "/pkg/with space", ""}},
            {},
            {},
            QStringList{
                "Proceed to downloading file: s.txt",
                "An error occurred during the execution of the file request: Invalid request "
                "target: /pkg/with space"} +
                Problems,
            {},
            {Incomplete},
            TOutcome::Undone,
            0};

        // The connection stays open after 50 bytes, so neither an end nor an error arrives, and
        // the watchdog has to stop the file. The request never ends by itself: no "Execution" line
        // and no ended file.
        QTest::newRow("stall mid-file: watchdog restores the old file")
            << TCase{{{"x.dll", "/pkg/x", ""}},
                     {{"/pkg/x", cut(Cl100, QByteArray(50, 'n'), TReply::TEnd::KeepOpen)}},
                     {{"x.dll", "old x"}},
                     QStringList{"Proceed to downloading file: x.dll",
                                 "File request was completed: OK", "x.dll : 100 bytes",
                                 "The server sent only 50 bytes in 1 s while downloading x.dll"} +
                         Problems,
                     {},
                     {Incomplete},
                     TOutcome::Undone,
                     0};
        // Not one byte of the body arrives, which the watchdog words differently from a transfer
        // that began and then stopped.
        QTest::newRow("headers, then nothing: the watchdog restores the old file")
            << TCase{{{"x.dll", "/pkg/x", ""}},
                     {{"/pkg/x", cut(Cl100, "", TReply::TEnd::KeepOpen)}},
                     {{"x.dll", "old x"}},
                     QStringList{"Proceed to downloading file: x.dll",
                                 "File request was completed: OK", "x.dll : 100 bytes",
                                 "No data came from the server for 1 s while downloading x.dll"} +
                         Problems,
                     {},
                     {Incomplete},
                     TOutcome::Undone,
                     0};
        // A byte now and then renews nothing: the transfer counts as stalled.
        TReply trickle = TReply::raw(Cl100);
        // Each piece is one byte, sent 100 ms after the one before. By 900 ms nine bytes have
        // arrived, and the whole trickle would last 4 s, well past the 1 s after which the
        // watchdog judges the transfer.
        for (int i = 0; i < 40; ++i)
            trickle.pieces.append({"t", 100});
        // How many bytes arrive within the second varies from run to run, so the line is a pattern
        // with one digit, marked by "~".
        QTest::newRow("trickle: taken for a stall")
            << TCase{{{"x.dll", "/pkg/x", ""}},
                     {{"/pkg/x", trickle}},
                     {{"x.dll", "old x"}},
                     QStringList{"Proceed to downloading file: x.dll",
                                 "File request was completed: OK", "x.dll : 100 bytes",
                                 "~The server sent only \\d bytes in 1 s while downloading x.dll"} +
                         Problems,
                     {},
                     {Incomplete},
                     TOutcome::Undone,
                     0};

        // A size the manifest pins is a hard limit: another announced length fails the file
        // at its headers, and a body without one is cut at its first byte over.
        const QByteArray tenPinned =
            "size=\"10\" sha256=\"" +
            QCryptographicHash::hash("0123456789", QCryptographicHash::Sha256).toHex() + "\"";
        // The length announced is compared with the pin before any of the body is used. KeepOpen
        // leaves the connection standing, so the refusal cannot come from the server closing it.
        QTest::newRow("pinned size, a larger length announced: refused at the headers") << TCase{
            {{"big.bin", "/pkg/big", tenPinned}},
            {{"/pkg/big", cut("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n",
                              "0123456789ab", TReply::TEnd::KeepOpen)}},
            {{"big.bin", "old big"}},
            QStringList{
                "Proceed to downloading file: big.bin", "File request was completed: OK",
                "The server announced 1000000000000 bytes for big.bin, the manifest pins 10"} +
                Problems,
            {},
            {Incomplete},
            TOutcome::Undone,
            0};
        // Chunked headers give no length, so the check at the headers has nothing to compare and
        // the limit must act on the bytes as they arrive.
        TReply endless = TReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // 64 chunks of 6 bytes and no closing empty chunk. The first leaves the count at 6, the
        // second would bring it to 12 and so crosses the pinned 10.
        for (int i = 0; i < 64; ++i)
            endless.pieces.append({"6\r\n012345\r\n", 0});
        // Two ways for a body to come without an announced length, chunked or ending with the
        // connection, must meet the same limit with the same log. The second one sends 19 bytes
        // against the 10 that are pinned.
        for (const auto& [body, reply] : {std::pair{"an endless body", endless},
                                          std::pair{"a body until close that runs over",
                                                    TReply::unframed("0123456789 and more")}})
            QTest::newRow(
                qPrintable(QStringLiteral("pinned size, %1: cut at the first byte over").arg(body)))
                << TCase{{{"big.bin", "/pkg/big", tenPinned}},
                         {{"/pkg/big", reply}},
                         {{"big.bin", "old big"}},
                         QStringList{"Proceed to downloading file: big.bin",
                                     "File request was completed: OK",
                                     "File big.bin is larger than the 10 bytes the manifest pins"} +
                             Problems,
                         {},
                         {Incomplete},
                         TOutcome::Undone,
                         0};
        // The other side of that limit: exactly 10 bytes are accepted. The closing of the
        // connection marks the end of the body, and the pin confirms that it is complete; the byte
        // count is not logged, as no length was announced.
        QTest::newRow("pinned size, a body until close of that size: installed")
            << TCase{{{"big.bin", "/pkg/big", tenPinned}},
                     {{"/pkg/big", TReply::unframed("0123456789")}},
                     {{"big.bin", "old big"}},
                     QStringList{"Proceed to downloading file: big.bin",
                                 "File request was completed: OK", "File was recieved",
                                 "Execution of the request for big.bin has been completed"} +
                         Finished,
                     {{"big.bin", "0123456789"}},
                     {},
                     TOutcome::Updated,
                     1};
    }

    // Plays one row: sets up server and folder, lets the engine run to its end, then compares log,
    // boxes, folder, progress, started program and saved log in that order. The log comes first
    // because its difference says most about what went wrong.
    void run()
    {
        QFETCH(TCase, c);
        TTlsTestServer server;
        // The manifest offers version 6 and the state written below says 5, so there is an update
        // to ask about.
        server.on("/version.xml", TReply::ok(testManifest(6, c.files)));
        // A target listed more than once gives its replies in order, the last one for good.
        for (qsizetype i = 0; i < c.replies.size(); ++i) {
            // A copy, because the port is written into the reply while the row stays as it was
            // declared.
            auto [target, reply] = c.replies.at(i);
            // The port is known only once the server exists, so the rows carry a marker. It has to
            // lie within one piece to be found, and belongs in headers: replacing it inside a body
            // would change the length that Content-Length announces.
            for (TReply::TPiece& piece : reply.pieces)
                piece.bytes.replace("$PORT", QByteArray::number(server.port()));
            // Looks for the same target further down the list. With three replies for /pkg/x the
            // first two are registered for one use each and the third for good, which keeps their
            // order and leaves an answer for any further request.
            const bool later = std::any_of(c.replies.begin() + i + 1, c.replies.end(),
                                           [&](const auto& r) { return r.first == target; });
            if (later)
                server.once(target, reply);
            else
                server.on(target, reply);
        }
        TEngineRun run(server.port());
        // Kept in a variable because the checks at the end compare state.xml with exactly these
        // bytes.
        const QByteArray installedState = testState(5, "app", "<param>--installed</param>");
        run.write("state.xml", installedState);
        run.placeRecorder("app");
        // Comes last of the writes, so that a row can replace what the lines above have put there.
        for (const auto& [name, bytes] : c.before)
            run.write(name, bytes);
        // A backup copy of an older run whose file is missing is put back at the start: that
        // is the installed version. One beside its file stays as it is.
        QMap<QString, QByteArray> installed = run.snapshot();
        // keys() returns a list of its own, so the map may change inside the loop. ".obsolette" is
        // 10 characters long: a lone "x.dll.obsolette" is expected back as "x.dll", while one that
        // has "x.dll" beside it keeps its name.
        for (const QString& name : installed.keys())
            if (name.endsWith(u".obsolette") && !installed.contains(name.chopped(10)))
                installed[name.chopped(10)] = installed.take(name);
        run.boxes.answer = TDialogResult::Yes;
        run.start();

        QVERIFY(run.waitEnded());

        // Takes its argument by value because replace() works in place. The folder and the port
        // differ from run to run, so rows name them by markers.
        auto dirOf = [&](QString s) {
            return s.replace("$DIR", run.dir()).replace("$PORT", QString::number(server.port()));
        };
        QStringList log = run.access().log();
        // Lines of the version check come before this one, so a position of 0 would be as wrong as
        // the -1 of a missing line.
        const qsizetype from = log.indexOf(u"Update is available for you"_qs);
        QVERIFY2(from > 0, qPrintable(log.join('\n')));
        QStringList got = log.mid(from + 1);
        // The version connection ends on its own time, somewhere among the file lines.
        got.removeAll(u"Execution of the request for version has been completed"_qs);
        // "~…": a line whose counts depend on timing, matched as a pattern.
        QStringList expected;
        // expected.size() is the index of the line about to be added, so a pattern is tried
        // against the log line at the same position. When it matches, the real line is taken over
        // and the lists agree there; when not, the pattern itself goes in and shows up in the
        // failure message.
        for (const QString& line : c.log) {
            const qsizetype i = expected.size();
            if (line.startsWith(u'~') && i < got.size() &&
                QRegularExpression(u'^' + line.mid(1) + u'$').match(got.at(i)).hasMatch())
                expected << got.at(i);
            else
                expected << dirOf(line);
        }
        // A version-check failure on top adds its own lines after these; they are not ours here.
        if (c.outcome == TOutcome::InstalledStarted)
            got = got.mid(0, expected.size());
        QVERIFY2(got == expected,
                 qPrintable(got.join(u"\n") + u"\n---\n"_qs + expected.join(u"\n")));

        QList<TBox> shown;
        for (const auto& b : run.boxes.shown)
            shown.append({b.caption, dirOf(b.text)});
        // The question is expected first in every row. The whole lists are compared, so an
        // additional box fails the row just as a missing one does.
        QList<TBox> boxes{Question};
        for (const TBox& b : c.boxes)
            boxes.append({b.caption, dirOf(b.text)});
        QCOMPARE(shown, boxes);

        // The folder holds the new version or the installed one, and nothing else of ours.
        QMap<QString, QByteArray> expectedFolder = installed;
        // For an update that was undone the expected folder stays the snapshot itself; only
        // success changes it.
        if (c.outcome == TOutcome::Updated) {
            expectedFolder["state.xml"] = stateDocument(6, "app", {"--from", "launcher"});
            // New files are laid over the installed ones, and files the manifest does not name
            // stay expected. A backup of a replaced file must be gone: with x.dll in `after`,
            // "x.dll.obsolette" is taken out.
            for (const auto& [name, bytes] : c.after) {
                expectedFolder[name] = bytes;
                expectedFolder.remove(name + ".obsolette"); // replaced with its file
            }
        }
        // Reads the listed files one by one, so that a difference is reported as content and not
        // as two whole folders. Entries marked "<dir>" are folders and cannot be read.
        for (const auto& [name, bytes] : c.after)
            if (bytes != "<dir>")
                QCOMPARE(run.read(name), bytes);
        // Compares names as well as contents, so a leftover staged part or a stray file fails the
        // row even when all listed files are right.
        QCOMPARE(run.snapshot(), expectedFolder);
        if (c.totalProgress >= 0 && c.outcome != TOutcome::InstalledStarted)
            QCOMPARE(run.engine().progress().endedFiles, c.totalProgress);

        // Resolves symbolic links in the folder's path, so that two spellings of the same folder
        // do not count as different when compared with the first entry of started().
        const QString appDir = QDir(run.dir()).canonicalPath();
        switch (c.outcome) {
        case TOutcome::Updated:
            QCOMPARE(run.read("state.xml"), stateDocument(6, "app", {"--from", "launcher"}));
            QCOMPARE(run.started("app"), (QStringList{appDir, "--from", "launcher"}));
            break;
        case TOutcome::Undone:
        case TOutcome::InstalledStarted:
            // Byte for byte the text written at the start: an undone update must not even rewrite
            // the state with equal meaning.
            QCOMPARE(run.read("state.xml"), installedState);
            QCOMPARE(run.started("app"), (QStringList{appDir, "--installed"}));
            break;
        }
        // Every update that ran to its end saved the log up to its verdict.
        if (c.outcome != TOutcome::InstalledStarted) {
            // Lines in the saved file end with CR LF, the last one included. Splitting therefore
            // leaves an empty element at the end, which the size() - 1 below leaves out.
            const QString saved = QString::fromUtf8(run.read("log_05_03_9_7.log"));
            const QStringList lines = saved.split("\r\n");
            // Compares only as far as the saved file goes, because the log in memory may continue
            // after the verdict.
            QCOMPARE(lines.mid(0, lines.size() - 1), log.mid(0, lines.size() - 1));
            // size() - 2 is the last real line. The prefix fits both verdicts, "no problems" and
            // "some problems"; which of them is right was checked with the log above.
            QVERIFY(lines.at(lines.size() - 2).startsWith("Apparently there were"));
        } else {
            QVERIFY(run.exists("log_05_03_9_7.log"));
        }
    }

    // Whichever file fails and however it fails, the installed version stays byte for byte,
    // nothing of the new one is left or started, and the state still names the old one.
    void failedFileLeavesTheInstallAsItWas_data()
    {
        // The index of the failing file, from 0; the row names count from 1.
        QTest::addColumn<int>("k");
        QTest::addColumn<TWay>("way");
        const QList<std::pair<TWay, const char*>> ways{
            {TWay::NotFound, "answers 404"},    {TWay::Dropped, "drops halfway"},
            {TWay::Stalled, "stalls"},          {TWay::CannotCreate, "cannot be created"},
            {TWay::DiskFull, "fills the disk"}, {TWay::Refused, "has a refused name"}};
        // Three positions times six ways make 18 rows. The position matters: with k = 0 nothing
        // has been received when the failure comes, with k = 2 two files are already there and
        // must be dropped again.
        for (int k = 0; k < 3; ++k)
            for (const auto& [way, text] : ways)
                QTest::newRow(qPrintable(QStringLiteral("file %1 of 3 %2").arg(k + 1).arg(text)))
                    << k << way;
    }
    void failedFileLeavesTheInstallAsItWas()
    {
        QFETCH(int, k);
        QFETCH(TWay, way);
        TTlsTestServer server;
        QList<TTestFile> files;
        // Each pass adds exactly one manifest entry, so k is also the failing file's position in
        // the manifest.
        for (int i = 0; i < 3; ++i) {
            const QByteArray name = "file" + QByteArray::number(i) + ".txt";
            const QByteArray url = "/pkg/" + name;
            // The files that do not fail are served properly with new content, so one of them
            // installed by mistake would show in the snapshot.
            if (i != k) {
                files.append({name, url, ""});
                server.on(url, TReply::ok("new " + name));
                continue;
            }
            // Prepares the server, the manifest entry or both for the failing file. The ways that
            // need an unusual file name add their entry here; those with an ordinary name, except
            // NotFound, get theirs after the switch.
            switch (way) {
            case TWay::NotFound:
                // No reply is registered, which the test server answers with 404.
                files.append({name, url, ""});
                break;
            case TWay::Dropped:
                server.on(url, cut(Cl100, QByteArray(50, 'n'), TReply::TEnd::Close));
                break;
            case TWay::Stalled:
                server.on(url, cut(Cl100, QByteArray(50, 'n'), TReply::TEnd::KeepOpen));
                break;
            case TWay::CannotCreate:
                // Asks for a folder "missing", where a plain file of that name is put further
                // down.
                files.append({"missing/" + name, url, ""});
                server.on(url, TReply::ok("x"));
                break;
            case TWay::DiskFull:
                // 256 KiB is four times the limit set below, so the write is sure to hit it.
                server.on(url, TReply::ok(QByteArray(256 * 1024, 'd')));
                break;
            case TWay::Refused:
                // The launcher's own state file may not be delivered by an update. The body served
                // would replace the state if the name were accepted.
                files.append({"state.xml", url, ""});
                server.on(url, TReply::ok("<config/>"));
                break;
            }
            // These three fail through the answer or the disk and not through the name, so they
            // share one ordinary entry.
            if (way == TWay::Dropped || way == TWay::Stalled || way == TWay::DiskFull)
                files.append({name, url, ""});
        }
        server.on("/version.xml", TReply::ok(testManifest(6, files)));
        TEngineRun run(server.port());
        run.write("state.xml", testState(5, "app", "<param>--installed</param>"));
        run.placeRecorder("app");
        // All three files exist beforehand, so a file replaced too early shows up as changed
        // content and not just as an additional name.
        for (int i = 0; i < 3; ++i)
            run.write(QStringLiteral("file%1.txt").arg(i), "old file" + QByteArray::number(i));
        // Must be written before the snapshot, as this file too has to survive the run.
        if (way == TWay::CannotCreate)
            run.write(QStringLiteral("missing"), "a file where the folder would go");
        const QMap<QString, QByteArray> installed = run.snapshot();
        {
            // An optional, because the limit takes effect in the constructor: a plain object would
            // limit all rows. The block ends right after the run, so the checks below work without
            // the limit.
            std::optional<TFileSizeLimit> limit;
            if (way == TWay::DiskFull)
                limit.emplace(64 * 1024);
            run.start();
            QVERIFY(run.waitEnded());
        }
        QCOMPARE(run.snapshot(), installed);
        // Every way ends alike: the question, one box saying what failed, then the installed
        // application.
        QCOMPARE(run.started("app").mid(1), QStringList{"--installed"});
        // The refusal comes before the first file is requested, whatever the position of the
        // refused name.
        if (way == TWay::Refused)
            QCOMPARE(server.requests.size(), 1); // the manifest only: no byte of any file
        QCOMPARE(run.boxes.shown.size(), 2);
        QCOMPARE(run.boxes.shown.back().text, u"Could not load one of the files"_qs);
        // The text of the box is the same for all failures, so the reason has to be in its
        // details.
        QVERIFY2(!run.boxes.shown.back().details.isEmpty(), "the box does not say what failed");
        // A full disk is said at once, naming the file; it is not left to the watchdog.
        if (way == TWay::DiskFull) {
            // The system's reason follows the path in this line, so it is searched by its
            // beginning. The second check makes sure that the failure was not reported as a silent
            // server, which would mean that the write error had gone unnoticed until the watchdog
            // fired.
            const QStringList log = run.access().log();
            const QString prefix =
                "Error while writing file " + run.path(QStringLiteral("file%1.txt").arg(k));
            QVERIFY2(!log.filter(prefix).isEmpty(), qPrintable(log.join('\n')));
            QVERIFY2(log.filter("came from the server").isEmpty(), qPrintable(log.join('\n')));
        }
    }

    // A folder the start-up repair cannot put back (a journal it cannot trust): the run
    // fails with the repair's reason in a box, asks no server, and starts nothing.
    void folderThatCannotBeRepaired()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.txt", "/a", ""}})));
        TEngineRun run(server.port());
        run.write("state.xml", testState(5, "app", "<param>--installed</param>"));
        run.placeRecorder("app");
        // Stands for a folder caught in the middle of a switch. Without a readable journal nothing
        // tells whether this content is old or new, so it must be left alone.
        run.write("a.txt", "half switched");
        // The repair at the start finds the journal by this name, but the content is not one.
        run.write("quillmoth-update.journal", "damaged");
        const QMap<QString, QByteArray> before = run.snapshot();
        run.start();
        QVERIFY(run.waitEnded());
        const QString reason =
            u"The update journal %1 cannot be trusted (it is not an update journal): the files "
            "were left as they are"_qs.arg(run.path("quillmoth-update.journal"));
        // A single box: the run fails before it could ask about an update.
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].text, reason);
        QCOMPARE(run.boxes.ends.size(), 1);
        QCOMPARE(run.boxes.ends[0].outcome, TRunEnd::TOutcome::Failed);
        // The end reported to the window must not name a program to start, although an application
        // lies in the folder.
        QVERIFY(!run.boxes.ends[0].launch);
        QVERIFY(server.requests.isEmpty());
        // The damaged journal is part of the snapshot, so it has to stay as well.
        QCOMPARE(run.snapshot(), before);
    }

    // A state that cannot be recorded at the end of an update: the files go back, the box
    // says why, the log says the update failed, and with nothing installed the next close
    // request ends the launcher.
    void stateThatCannotBeRecorded()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.txt", "/a", ""}})));
        // The transfer itself succeeds; what fails is the last step, after the file has been
        // received.
        server.on("/a", TReply::ok("new a"));
        TEngineRun run(server.port());
        run.placeRecorder("app");
        run.write("a.txt", "old a");
        // A folder of that name keeps state.xml from being created as a file, and it also means
        // that no installed version is recorded to fall back on. It must exist before the
        // snapshot, which has to find it again.
        QVERIFY(QDir(run.dir()).mkdir("state.xml"));
        const QMap<QString, QByteArray> installed = run.snapshot();
        run.start();
        // Waits for the window to become closable and not for the end of the run, because the run
        // does not end by itself here.
        QTRY_VERIFY_WITH_TIMEOUT(run.boxes.canClose, 10000);
        QCOMPARE(run.boxes.shown.back().caption, u"Unable to successfully upgrade"_qs);
        // Beneath the box's text: why, the server, and the log file that tells the rest.
        const QStringList details = run.boxes.shown.back().details.split(u'\n');
        QCOMPARE(details.size(), 3);
        // The reason of the failure comes first and names the full path that could not be written.
        QCOMPARE(details[0],
                 "An error occurred while recording the new version: Unable to create file \"" +
                     run.dir() + "/state.xml\"");
        QCOMPARE(details[1], u"Server: https://localhost:%1/version.xml"_qs.arg(server.port()));
        QVERIFY(details[2].startsWith(u"Log file: "_qs));
        // "Log file: " is 10 characters long; what follows it must be the path of a file that
        // exists, so that the user can open it.
        QVERIFY(QFile::exists(details[2].mid(10)));
        const QStringList log = run.access().log();
        // All files had arrived, so the verdict must wait until the state is recorded; written
        // earlier, it would be the wrong one.
        QVERIFY(!log.contains(u"Apparently there were no problems..."_qs));
        QCOMPARE(log.back(), u"Apparently there were some problems..."_qs);
        QVERIFY(run.boxes.visible);
        QCOMPARE(run.snapshot(), installed);
        // The recorder writes this file when it is started, so its absence shows that no
        // application ran.
        QVERIFY(!run.exists("started-app.txt"));
        QVERIFY(!run.ended()); // the window stays until it is closed
    }

    // Files the manifest pins by size and SHA-256: received only when they match, and not
    // requested at all when the installed copy matches already.
    void pinnedFiles_data()
    {
        const auto sha = [](const QByteArray& b) {
            return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
        };
        // A size below 0 means the real one. pin("new a", 4) joins a correct digest to a wrong
        // size, so that the size check is the one that fails.
        const auto pin = [&](const QByteArray& b, qsizetype size = -1) {
            return "size=\"" + QByteArray::number(size < 0 ? b.size() : size) + "\" sha256=\"" +
                   sha(b) + "\"";
        };
        QTest::addColumn<QByteArray>("pinA");
        QTest::addColumn<QByteArray>("installedA");
        QTest::addColumn<QStringList>("logA"); // lines of a.txt's transfer
        QTest::addColumn<bool>("updated");
        QTest::addColumn<int>("requests"); // besides the manifest
        const QStringList received = fetched("a.txt", 5);
        QTest::newRow("size and digest match")
            << pinOf("new a") << QByteArray("old a") << received << true << 2;
        // toUpper() also changes the attribute names, which the two replacements turn back. They
        // cannot touch the digest: hex digits hold none of the letters that make up "SIZE" or
        // "SHA256" as words.
        QTest::newRow("upper-case digest matches")
            << pinOf("new a").toUpper().replace("SIZE", "size").replace("SHA256", "sha256")
            << QByteArray("old a") << received << true << 2;
        QStringList digestLog = received;
        // Index 3 is where "File was recieved" stands. The mismatch is put before it and that line
        // is then removed, which leaves the start, the status, the size, the mismatch and the end
        // of the request.
        digestLog.insert(3, "File a.txt does not match the manifest: expected sha256 " +
                                sha("other") + ", received " + sha("new a"));
        digestLog.removeAll("File was recieved");
        // "other" has 5 characters like "new a", so the size check passes and the digest must find
        // the difference. One request besides the manifest: b.txt is not asked for after the
        // failure.
        QTest::newRow("digest mismatch")
            << pin("other") << QByteArray("old a") << digestLog << false << 1;
        // The file ends at its headers, so the log stops there and no "Execution" line is
        // expected.
        QTest::newRow("size mismatch: refused at the headers")
            << pin("new a", 4) << QByteArray("old a")
            << QStringList{"Proceed to downloading file: a.txt", "File request was completed: OK",
                           "The server announced 5 bytes for a.txt, the manifest pins 4"}
            << false << 1;
        // Here the one request is for b.txt. The copy of a.txt in the folder already has the
        // pinned size and digest, so the server is not asked for it, and the update still
        // succeeds.
        QTest::newRow("installed copy matches: not requested")
            << pinOf("new a") << QByteArray("new a")
            << QStringList{"File a.txt is unchanged, not downloaded"} << true << 1;
        // The installed copy begins with the pinned bytes and is one longer, so a comparison that
        // stopped at the pinned size would wrongly take it as unchanged.
        QTest::newRow("installed copy differs in size only")
            << pinOf("new a") << QByteArray("new a!") << received << true << 2;
    }
    void pinnedFiles()
    {
        QFETCH(QByteArray, pinA);
        QFETCH(QByteArray, installedA);
        QFETCH(QStringList, logA);
        QFETCH(bool, updated);
        QFETCH(int, requests);
        TTlsTestServer server;
        server.on("/version.xml",
                  TReply::ok(testManifest(6, {{"a.txt", "/a", pinA}, {"b.txt", "/b", ""}})));
        server.on("/a", TReply::ok("new a"));
        server.on("/b", TReply::ok("new b"));
        TEngineRun run(server.port());
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        run.write("a.txt", installedA);
        const QMap<QString, QByteArray> installed = run.snapshot();
        run.start();
        // A successful update is waited for to its end, a failed one until its second box, the
        // failure after the question, is there.
        if (updated)
            QVERIFY(run.waitEnded());
        else
            QTRY_VERIFY_WITH_TIMEOUT(run.boxes.shown.size() == 2, 10000);
        QStringList log = run.access().log();
        log = log.mid(log.indexOf(u"Update is available for you"_qs) + 1);
        log.removeAll(u"Execution of the request for version has been completed"_qs);
        // Only the first lines are compared, because those of b.txt and the verdict follow.
        QCOMPARE(log.mid(0, logA.size()), logA);
        // The manifest is itself a request, hence the added 1.
        QCOMPARE(server.requests.size(), 1 + requests);
        if (updated) {
            QCOMPARE(run.read("a.txt"), QByteArray("new a"));
            QCOMPARE(run.read("b.txt"), QByteArray("new b"));
        } else {
            QCOMPARE(run.snapshot(), installed);
            QCOMPARE(run.boxes.shown.back().text, u"Could not load one of the files"_qs);
        }
        // A file that failed ends the update there, and the file after it is not asked for;
        // one refused at its headers never counts as ended.
        const bool refusedAtHeaders = !logA.filter("The server announced").isEmpty();
        // After a success both files count, also one that was found unchanged and never requested.
        // After a digest mismatch the failed file counts as ended, which gives 1.
        QCOMPARE(run.engine().progress().endedFiles, updated ? 2 : refusedAtHeaders ? 0 : 1);
        // The bars of a failed update name the file that failed, not the last one.
        if (!updated)
            QCOMPARE(run.engine().progress().name, u"a.txt"_qs);
    }

    // A pinned file the folder holds under another name (a renamed file, one moved into a
    // folder, one of the version kept for going back) is copied from there, not requested,
    // and the question counts only what is downloaded. Links out of the folder, the
    // launcher's own files and other bytes of the same size are never taken.
    void copiesFromTheFolder_data()
    {
        QTest::addColumn<QString>("name");     // where the folder holds a file, or a link
        QTest::addColumn<QByteArray>("bytes"); // what it holds
        QTest::addColumn<bool>("link");        // a link to a file outside with those bytes
        QTest::addColumn<bool>("copied");
        QTest::newRow("renamed") << "old.txt" << QByteArray("new a") << false << true;
        QTest::newRow("moved into a folder")
            << "sub/dir/a.txt" << QByteArray("new a") << false << true;
        QTest::newRow("in the version kept")
            << "quillmoth-update.previous/x.txt" << QByteArray("new a") << false << true;
        // Equal size makes the file a candidate at most; its digest must match before it is taken.
        QTest::newRow("same size, other bytes")
            << "old.txt" << QByteArray("old a") << false << false;
        // Behind the link lie exactly the right bytes, so the link itself is the reason for not
        // using them.
        QTest::newRow("a link out of the folder")
            << "old.txt" << QByteArray("new a") << true << false;
        // The right bytes again, but under a name the launcher uses for its own staged files,
        // which may not serve as a source.
        QTest::newRow("a staged part of the launcher's")
            << "c.txt.quillmoth-part" << QByteArray("new a") << false << false;
    }
    void copiesFromTheFolder()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, link);
        QFETCH(bool, copied);
        TTlsTestServer server;
        // b.txt is pinned too and has no copy in the folder, so both sizes are known for the
        // question and one real download remains in every row.
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.txt", "/a", pinOf("new a")},
                                                              {"b.txt", "/b", pinOf("new b!")}})));
        server.on("/a", TReply::ok("new a"));
        server.on("/b", TReply::ok("new b!"));
        TEngineRun run(server.port());
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        // Lives until the end of the test, so the link's target exists during the whole run.
        QTemporaryDir outside;
        if (link) {
            QFile target(outside.filePath("a"));
            QVERIFY(target.open(QIODevice::WriteOnly) && target.write(bytes) == bytes.size());
            // Closing writes out what QFile still holds in its buffer; without it the link could
            // lead to an empty file while the engine looks at it.
            target.close();
            QVERIFY(QFile::link(target.fileName(), run.path(name)));
        } else {
            run.write(name, bytes);
        }
        run.start();
        QVERIFY(run.waitEnded());
        QCOMPARE(run.read("a.txt"), QByteArray("new a"));
        QCOMPARE(run.read("b.txt"), QByteArray("new b!"));
        // The manifest and b.txt make 2; a.txt adds a third request when it is not copied.
        QCOMPARE(server.requests.size(), copied ? 2 : 3);
        QStringList log = run.access().log();
        log = log.mid(log.indexOf(u"Update is available for you"_qs) + 1);
        log.removeAll(u"Execution of the request for version has been completed"_qs);
        // A copied file logs one line, a downloaded one the five lines of fetched().
        QCOMPARE(log.mid(0, copied ? 1 : 5), copied
                                                 ? QStringList{"File a.txt is copied from " + name +
                                                               " in the folder, not downloaded"}
                                                 : fetched("a.txt", 5));
        // The question counts what is downloaded: b.txt (6 bytes), and a.txt unless copied.
        QVERIFY(run.boxes.shown.size() >= 1);
        // 6 bytes for b.txt alone, or 6 + 5 = 11 with a.txt. humanSize() formats the expected
        // number, so the test does not depend on how sizes are worded.
        QVERIFY2(run.boxes.shown[0].details.endsWith(humanSize(copied ? 6 : 11)),
                 qPrintable(run.boxes.shown[0].details));
        // The file copied from stays where it was (the version kept is the one just replaced).
        if (copied && !name.startsWith(u"quillmoth-update."))
            QCOMPARE(run.read(name), bytes);
    }

    // A file that fails before its server answers is shown with its own bytes (none), not
    // with the size of the file before it, downloaded or found unchanged.
    void barsOfAFileThatFailsAtOnce_data()
    {
        QTest::addColumn<QByteArray>("installedA");
        QTest::newRow("after a downloaded file") << QByteArray("old a");
        // Equal to the content pinned in the test below, so a.txt is skipped. The size of a
        // skipped file must not linger in the bars either.
        QTest::newRow("after an unchanged file") << QByteArray(1024, 'a');
    }
    void barsOfAFileThatFailsAtOnce()
    {
        QFETCH(QByteArray, installedA);
        // 1024 bytes are large enough to recognise: a leftover value in b.txt's bars would be 1024
        // and not 0.
        const QByteArray a(1024, 'a');
        const QByteArray pinA = "size=\"1024\" sha256=\"" +
                                QCryptographicHash::hash(a, QCryptographicHash::Sha256).toHex() +
                                "\"";
        TTlsTestServer server;
        server.on("/version.xml",
                  TReply::ok(testManifest(6, {{"a.txt", "/a", pinA}, {"b.txt", "/b", ""}})));
        server.on("/a", TReply::ok(a));
        // Breaks the connection without sending a byte, so b.txt has neither a status nor a
        // length.
        server.on("/b", TReply::raw({}, TReply::TEnd::Abort));
        TEngineRun run(server.port());
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        run.write("a.txt", installedA);
        run.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.boxes.shown.size() == 2, 10000);
        QCOMPARE(run.boxes.shown.back().text, u"Could not load one of the files"_qs);
        const TTransferProgress bars = run.engine().progress();
        // The name must have moved on to the failed file while the numbers start from nothing;
        // checking the numbers alone would also accept bars that were never filled.
        QCOMPARE(bars.name, u"b.txt"_qs);
        QCOMPARE(bars.received, qint64(0));
        QCOMPARE(bars.maximum, qint64(0));
        QVERIFY(!bars.lengthKnown);
    }

    // A file pinned by digest comes from the manifest's mirrors, in order, when the update
    // host fails for it: each source that fails is passed over for the next, and when every
    // one fails the update fails whole.
    void mirrors_data()
    {
        QTest::addColumn<TReply>("host");    // the update host's answer for /v/a
        QTest::addColumn<QString>("first");  // what the first mirror is: "good", "bad bytes",
        QTest::addColumn<QString>("second"); // "long", "404", "refused", "wrong certificate"
        QTest::addColumn<bool>("pinned");
        QTest::addColumn<QStringList>("tried"); // the mirror lines, in order
        QTest::addColumn<QString>("failure");   // the box's reason; empty: installed
        // The line names the host without its port. Both mirrors run on localhost, so trying both
        // is expected as the same line twice.
        const QString first = "File a.txt: trying the mirror localhost";
        QTest::newRow("host serves it") << TReply::ok("new a") << "404"
                                        << "404" << true << QStringList() << "";
        QTest::newRow("missing on the host") << TReply::ok("gone", 404, "Not Found") << "good"
                                             << "404" << true << QStringList{first} << "";
        QTest::newRow("wrong bytes on the host") << TReply::ok("bad a") << "good"
                                                 << "404" << true << QStringList{first} << "";
        // The body is longer than the pinned 5 bytes, so this source fails at its headers.
        QTest::newRow("host announces another size") << TReply::ok("new a, longer") << "good"
                                                     << "404" << true << QStringList{first} << "";
        // Two of the five bytes arrive before the break. The mirror has to deliver a correct file
        // all the same.
        QTest::newRow("host cut off")
            << TReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nne", TReply::TEnd::Abort)
            << "good"
            << "404" << true << QStringList{first} << "";
        QTest::newRow("first mirror serves wrong bytes")
            << TReply::ok("gone", 404, "Not Found") << "bad bytes"
            << "good" << true << QStringList{first, first} << "";
        QTest::newRow("first mirror refuses connections")
            << TReply::ok("gone", 404, "Not Found") << "refused"
            << "good" << true << QStringList{first, first} << "";
        // This mirror would serve the right bytes, but the address asks for localhost while its
        // certificate was made for another name, so the connection must fail before a request is
        // answered.
        QTest::newRow("first mirror's certificate names another host")
            << TReply::ok("gone", 404, "Not Found") << "wrong certificate"
            << "good" << true << QStringList{first, first} << "";
        // The reason shown is that of the source tried last: the second mirror with its wrong
        // bytes, not the 404 of the host or the wrong size of the first mirror. Only the beginning
        // is given, since the digests follow.
        QTest::newRow("every source fails")
            << TReply::ok("gone", 404, "Not Found") << "long"
            << "bad bytes" << true << QStringList{first, first}
            << "File a.txt does not match the manifest: expected sha256 ";
        // Without a digest nothing could prove that a mirror's file is the right one. Both mirrors
        // would serve it, yet neither is tried, and the box reports the host's own 404.
        QTest::newRow("a file not pinned never uses mirrors")
            << TReply::ok("gone", 404, "Not Found") << "good"
            << "good" << false << QStringList()
            << "The server answered the request for a.txt: 404 Not Found";
    }
    void mirrors()
    {
        QFETCH(TReply, host);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, pinned);
        QFETCH(QStringList, tried);
        QFETCH(QString, failure);
        const QByteArray body = "new a";
        TTlsTestServer server;
        // Each kind of mirror is a server of its own, told apart by its port. missingMirror gets
        // no reply registered and so answers 404.
        TTlsTestServer goodMirror, badMirror, longMirror, missingMirror;
        TTlsTestServer strangeMirror(QStringLiteral("other-host"));
        goodMirror.on("/m/v/a", TReply::ok(body));
        badMirror.on("/m/v/a", TReply::ok("bad a"));
        longMirror.on("/m/v/a", TReply::ok("new a, longer"));
        strangeMirror.on("/m/v/a", TReply::ok(body));
        // Turns a word from the row into a mirror element. The base ends in "/m/" and the file's
        // path is /v/a, so the engine must ask a mirror for /m/v/a. A word not listed here ends up
        // at the mirror that answers 404, so a misspelt kind in a row would not be noticed.
        const auto address = [&](const QString& kind) {
            const quint16 port = kind == u"good"                ? goodMirror.port()
                                 : kind == u"bad bytes"         ? badMirror.port()
                                 : kind == u"long"              ? longMirror.port()
                                 : kind == u"refused"           ? refusedPort()
                                 : kind == u"wrong certificate" ? strangeMirror.port()
                                                                : missingMirror.port();
            return "<mirror>https://localhost:" + QByteArray::number(port) + "/m/</mirror>";
        };
        const QByteArray pin =
            pinned ? "size=\"5\" sha256=\"" +
                         QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() + "\""
                   : "";
        // The mirrors are listed in the order first, second, which is the order in which they have
        // to be tried.
        server.on("/version.xml", TReply::ok(withElements(testManifest(6, {{"a.txt", "/v/a", pin}}),
                                                          "<mirrors>" + address(first) +
                                                              address(second) + "</mirrors>")));
        server.on("/v/a", host);
        TEngineRun run(server.port());
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        run.write("a.txt", "old a");
        const QMap<QString, QByteArray> installed = run.snapshot();
        run.start();
        QVERIFY(run.waitEnded());
        const QStringList log = run.access().log();
        // Compares number and order of attempts; when the host serves the file or the file has no
        // pin, the list must be empty.
        QCOMPARE(log.filter("trying the mirror"), tried);
        if (failure.isEmpty()) {
            QCOMPARE(run.read("a.txt"), body);
            QCOMPARE(run.boxes.shown.size(), 1); // the question only
            // A file taken from a mirror starts anew, so the log must not speak of a partial
            // download, even after the host broke off at 2 of 5 bytes.
            QCOMPARE(log.filter("was partly downloaded").size(), 0);
        } else {
            QCOMPARE(run.snapshot(), installed);
            QCOMPARE(run.boxes.shown.size(), 2); // the question, then the failure
            // The reason opens the details, and more may follow it, so the beginning is compared.
            QVERIFY2(run.boxes.shown[1].details.startsWith(failure),
                     qPrintable(run.boxes.shown[1].details));
        }
        // No staged byte or record of a failed attempt is left.
        QCOMPARE(run.snapshot().keys().filter("quillmoth"), QStringList());
    }

    // The question names both versions and, when the manifest gives every size, the
    // download size; the bars then say which file of how many and how much of it.
    void questionAndBarsSayWhatHappens_data()
    {
        QTest::addColumn<QByteArray>("pin");
        QTest::addColumn<QString>("details");
        // Two files of 5 bytes each give 10. A size without a digest is enough for the question.
        QTest::newRow("sizes given")
            << QByteArray("size=\"5\"")
            << "Installed version: 5\nNew version: 6\nDownload size: 10 bytes";
        QTest::newRow("sizes not given") << QByteArray() << "Installed version: 5\nNew version: 6";
    }
    void questionAndBarsSayWhatHappens()
    {
        QFETCH(QByteArray, pin);
        QFETCH(QString, details);
        TTlsTestServer server;
        server.on("/version.xml",
                  TReply::ok(testManifest(6, {{"a.txt", "/a", pin}, {"b.txt", "/b", pin}})));
        server.on("/a", TReply::ok("new a"));
        // "new" and " b" make the 5 bytes the manifest gives for b.txt, but the chunked headers do
        // not announce them.
        server.on("/b", TReply::chunked({"new", " b"}));
        TEngineRun run(server.port());
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        TTransferProgress duringQuestion;
        // Called while a box is open, so it takes the progress as it is when the question is on
        // the screen. It has to be set before start(), or the question would come up without it.
        run.boxes.whileOpen = [&](const TShownBox&) { duringQuestion = run.engine().progress(); };
        run.start();
        QVERIFY(run.waitEnded());
        QCOMPARE(run.boxes.shown[0].details, details);
        QVERIFY(!duringQuestion.updating && !duringQuestion.fileBegun); // nothing to say yet
        const TTransferProgress end = run.engine().progress();
        QCOMPARE((QList<int>{end.fileNumber, end.fileCount, end.endedFiles}),
                 (QList<int>{2, 2, 2}));
        // b.txt came chunked: its length was not known, only what arrived.
        QCOMPARE(end.name, u"b.txt"_qs);
        // Received bytes are counted even without an announced length. That the manifest gives a
        // size does not make the length known: lengthKnown goes by the transfer.
        QCOMPARE(end.received, 5);
        QVERIFY(!end.lengthKnown);
    }

    // The size the question gives is what will be transferred: a file installed already as
    // the manifest pins it is not requested, so it does not count.
    void questionCountsOnlyWhatIsTransferred()
    {
        TTlsTestServer server;
        // /a gets no reply, so a request for a.txt would be answered 404 and fail the update;
        // success alone shows that it was not asked for.
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.txt", "/a", pinOf("new a")},
                                                              {"b.txt", "/b", pinOf("new bb")}})));
        server.on("/b", TReply::ok("new bb"));
        TEngineRun run(server.port());
        run.write("state.xml", testState(5));
        run.write("a.txt", "new a");
        run.write("b.txt", "old bb");
        run.placeRecorder("app");
        run.start();
        QVERIFY(run.waitEnded());
        // Only the 6 bytes of "new bb" are counted; with a.txt it would be 11.
        QCOMPARE(run.boxes.shown[0].details,
                 u"Installed version: 5\nNew version: 6\nDownload size: 6 bytes"_qs);
        QCOMPARE(run.read("b.txt"), QByteArray("new bb"));
    }

    // Installs over conf.txt, whose permissions are unusual, and adds a new file marked exec. The
    // replacement must take over the old file's permissions, and the exec flag must reach only the
    // file that carries it.
    void replacedFileKeepsPermissionsAndExecBecomesExecutable()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(testManifest(
                                      6, {{"conf.txt", "/c", ""}, {"tool", "/t", "exec=\"1\""}})));
        server.on("/c", TReply::ok("new conf"));
        server.on("/t", TReply::ok("#!/bin/sh\n"));
        TEngineRun run(server.port());
        run.placeRecorder("app");
        run.write("conf.txt", "old conf");
        // Owner may read and write, group may read, others nothing: 0640. Files are rarely created
        // with this mode by default, so finding it afterwards means that it was carried over. It
        // is set after the write, when the file exists.
        QFile::setPermissions(run.path("conf.txt"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        run.start();
        QVERIFY(run.waitEnded());
        QCOMPARE(run.read("conf.txt"), QByteArray("new conf"));
        // QFile::permissions() also reports what the current user may do, in flags of its own. The
        // mask keeps the nine bits for owner, group and others, so that the comparison can be
        // exact.
        const QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFile::permissions(run.path("conf.txt")) & modeBits,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        QVERIFY(QFileInfo(run.path("tool")).isExecutable());
        QVERIFY(!QFileInfo(run.path("conf.txt")).isExecutable());
    }

    // A changed file with a block index: the blocks its installed copy holds are copied,
    // the rest asked for by range, and the bars count only those; a range that breaks off
    // makes it a whole download instead. A full disk fails the file with the system's reason.
    void blockBuild_data()
    {
        QTest::addColumn<bool>("rangeBreaks");
        QTest::addColumn<bool>("indexMissing");
        QTest::addColumn<bool>("diskFull");
        QTest::newRow("ranges served") << false << false << false;
        QTest::newRow("a range breaks off") << true << false << false;
        QTest::newRow("no index on the server") << false << true << false;
        QTest::newRow("the disk fills") << false << false << true;
    }
    void blockBuild()
    {
        QFETCH(bool, rangeBreaks);
        QFETCH(bool, indexMissing);
        QFETCH(bool, diskFull);
        // 64 KiB from a generator with a fixed seed: the same bytes on each run, and random enough
        // that no block is found in another one's place.
        QByteArray old(64 * 1024, Qt::Uninitialized);
        QRandomGenerator random(7);
        for (char& c : old)
            c = char(random.generate());
        QByteArray fresh = old;
        // Inverts 100 bytes, so each of them is certain to differ. 30000 to 30099 lie within one
        // block of 1024, so exactly one of the 64 blocks changes.
        for (int i = 30000; i < 30100; ++i)
            fresh[i] = char(~fresh[i]);
        QBuffer device(&fresh);
        device.open(QIODevice::ReadOnly);
        // The index describes the new content, as the server's would; the engine compares it with
        // the installed copy to find out which blocks it has already.
        const QByteArray index = BlockIndex::write(*BlockIndex::ofDevice(device, 1024));
        const auto hex = [](const QByteArray& b) {
            return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex();
        };
        TTlsTestServer server;
        server.on("/version.xml",
                  TReply::ok(testManifest(
                      6, {{"a.bin", "/a",
                           "size=\"65536\" sha256=\"" + hex(fresh) +
                               "\" blocks=\"/a.blocks\" blocksSha256=\"" + hex(index) + "\""}})));
        if (!indexMissing)
            server.on("/a.blocks", TReply::ok(index));
        // Block 29 holds the change: bytes 29696 to 30719.
        const QByteArray range = fresh.mid(29696, 1024);
        // The range the engine has to ask for: block 29 begins at 29 * 1024 = 29696 and ends at
        // 30719.
        const QByteArray partial =
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 29696-30719/65536\r\n"
            "Content-Length: 1024\r\n\r\n";
        // The first request for /a is expected to be the range, here broken off after 500 of 1024
        // bytes; the next one gets the whole file from the reply below. Without an index the
        // engine asks for the whole file at once, so no partial reply may be waiting for it.
        if (rangeBreaks)
            server.once("/a", TReply::raw(partial + range.left(500), TReply::TEnd::Abort));
        else if (!indexMissing)
            server.once("/a", TReply::raw(partial + range));
        server.on("/a", TReply::ok(fresh));
        TEngineRun run(server.port());
        run.placeRecorder("app");
        run.write("state.xml", testState(5));
        run.write("a.bin", old);
        {
            // 40 KiB is less than the 64 KiB file being built, so the limit is hit while a.bin is
            // written. As above, it ends with the run.
            std::optional<TFileSizeLimit> limit;
            if (diskFull)
                limit.emplace(40 * 1024);
            run.start();
            QVERIFY(run.waitEnded());
        }
        if (diskFull) {
            QCOMPARE(run.read("a.bin"), old);
            const QStringList log = run.access().log();
            // EFBIG is the error of a write past the file size limit. The expected text comes from
            // the same system call table, so it fits whatever wording the system uses.
            const QString line = "Error while writing file " + run.path("a.bin") + ": " +
                                 QString::fromLocal8Bit(strerror(EFBIG));
            QVERIFY2(log.contains(line), qPrintable(log.join(u'\n')));
            QVERIFY(run.boxes.shown.back().details.startsWith(line + u'\n'));
            // The rest checks a finished update and does not apply here.
            return;
        }
        QCOMPARE(run.read("a.bin"), fresh);
        // The question told the bytes to fetch, found before it was asked; the index was
        // asked for once.
        QCOMPARE(run.boxes.shown[0].details,
                 u"Installed version: 5\nNew version: 6\nDownload size: "_qs +
                     (indexMissing ? u"65.5 KB"_qs : u"1.0 KB"_qs));
        // Collects the raw requests that contain the given text.
        const auto requestsFor = [&](const QByteArray& line) {
            QList<QByteArray> r;
            for (const QByteArray& request : std::as_const(server.requests))
                if (request.contains(line))
                    r.append(request);
            return r;
        };
        // The space after the target ends it, so a longer target would not count. The index serves
        // both the question and the build, and one request must be enough for both.
        QCOMPARE(requestsFor("GET /a.blocks ").size(), 1);
        const QStringList log = run.access().log();
        if (indexMissing) {
            QVERIFY2(
                log.contains(u"File a.bin: the server answered 404 Not Found for its block index; "
                             "downloading the whole file"_qs),
                qPrintable(log.join(u'\n')));
            // Although the index was looked for before the question, its failure is logged among
            // the file's own lines, directly after "Proceed".
            QCOMPARE(log.indexOf(u"Proceed to downloading file: a.bin"_qs) + 1,
                     log.indexOf(QRegularExpression(u"File a.bin: the server answered 404.*"_qs)));
            return;
        }
        // 63 blocks of 1024 are 64512 bytes, which rounds to 0.1 MB; the one block left is 0.001
        // MB and reads 0.0.
        QVERIFY2(log.contains(
                     u"File a.bin: 0.1 MB reused from the installed copy, 0.0 MB to download"_qs),
                 qPrintable(log.join(u'\n')));
        // Matched with the line breaks on both sides, so that the header must hold exactly this
        // one range.
        QCOMPARE(requestsFor("\r\nRange: bytes=29696-30719\r\n").size(), 1);
        const QStringList fellBack =
            log.filter(QRegularExpression(u"^File a.bin: .*; downloading the whole file$"_qs));
        // The fallback to a whole download is logged once when the range broke off and not at all
        // when it was served.
        QCOMPARE(fellBack.size(), rangeBreaks ? 1 : 0);
        // The bars counted what was downloaded, not the file's size.
        if (!rangeBreaks) {
            // With the range served, both numbers are the one block fetched and not the 65536
            // bytes of the file. After a break the whole file was downloaded, so these numbers do
            // not apply.
            QCOMPARE(run.engine().progress().maximum, qint64(1024));
            QCOMPARE(run.engine().progress().received, qint64(1024));
        }
    }

    // Several files at once: the log reads line for line as the run of one file after
    // another, whatever order the answers come in, and the folder ends the same.
    void sideBySideLogsAsOneAfterAnother()
    {
        TTlsTestServer server;
        QList<TTestFile> files;
        // The body is "new " and one digit, 5 bytes as announced; i % 10 keeps it so for files 10
        // and 11. File 0 waits 180 ms for its body and file 11 only 15 ms, so with several
        // connections the answers arrive in about the reverse order.
        for (int i = 0; i < 12; ++i) {
            const QByteArray name = "f" + QByteArray::number(i) + ".txt";
            files.append({name, "/" + name, ""});
            // Later files answer first: the log must not follow the answers.
            server.on("/" + name, TReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 0},
                                          {"new " + QByteArray::number(i % 10), (12 - i) * 15}}});
        }
        server.on("/version.xml", TReply::ok(testManifest(6, files)));
        QList<QStringList> logs;
        // The run with one connection comes first and provides the reference log for the run with
        // six.
        for (const int connections : {1, 6}) {
            // The server is shared by both rounds, so its count starts again for each.
            server.connections = 0;
            TEngineRun run(server.port(), 5000);
            run.environment.settings.connections = connections;
            run.write("state.xml", testState(5));
            run.placeRecorder("app");
            run.start();
            QVERIFY(run.waitEnded());
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::Installed);
            for (int i = 0; i < 12; ++i)
                QCOMPARE(run.read(QStringLiteral("f%1.txt").arg(i)),
                         "new " + QByteArray::number(i % 10));
            QStringList log = run.access().log();
            // The lines up to the offer are left out; from there on both logs have to agree.
            logs.append(log.mid(log.indexOf(u"Update is available for you"_qs)));
            // Side by side, the files travel on connections of their own.
            QVERIFY2(connections == 1 ? server.connections == 1 : server.connections > 1,
                     qPrintable(QString::number(server.connections)));
        }
        // An equal log means that the lines of a file are held back until those of the files
        // before it are written.
        QCOMPARE(logs.at(1), logs.at(0));
    }

    // A file that fails for good ends the update at once: the transfers under way go, their
    // lines say so, and the folder is as it was.
    void aFailureStopsTheOthers()
    {
        TTlsTestServer server;
        QList<TTestFile> files;
        // The position of each file is part of the test: big.bin stands before the failing c.txt,
        // so its cancellation has to be logged first although the failure caused it.
        for (const QByteArray name : {"a.bin", "big.bin", "c.txt", "d.txt"})
            files.append({name, "/" + name, ""});
        server.on("/version.xml", TReply::ok(testManifest(6, files)));
        server.on("/a.bin", TReply::ok("new a"));
        // A body that would take a minute: the update must not wait for it.
        server.on("/big.bin", TReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nnew", 0},
                                      {" big", 60000}}});
        // The 404 comes after 200 ms, by which time big.bin has begun and received its first 3
        // bytes.
        server.on("/c.txt", TReply{{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 200}}});
        server.on("/d.txt", TReply::ok("new d"));
        TEngineRun run(server.port(), 120000);
        // More connections than files, so all four can be under way together.
        run.environment.settings.connections = 6;
        run.write("state.xml", testState(5));
        run.write("big.bin", "old big");
        run.placeRecorder("app");
        const QMap<QString, QByteArray> before = run.snapshot();
        run.start();
        // The wait ends after 20 s, long before the 60 s after which big.bin would be complete, so
        // an update that waited for it would fail here.
        QTRY_VERIFY_WITH_TIMEOUT(run.boxes.shown.size() == 2, 20000);
        QCOMPARE(run.boxes.shown.back().text, u"Could not load one of the files"_qs);
        // a.bin and d.txt are served without delay, but neither may be left in the folder.
        QCOMPARE(run.snapshot(), before);
        const QStringList log = run.access().log();
        QVERIFY2(log.contains(u"The transfer of big.bin was cancelled: c.txt failed"_qs),
                 qPrintable(log.join(u'\n')));
        // big.bin's lines come before c.txt's, as in a run of one file after another.
        QVERIFY(log.indexOf(u"The transfer of big.bin was cancelled: c.txt failed"_qs) <
                log.indexOf(u"The server answered the request for c.txt: 404 Not Found"_qs));
        QVERIFY(log.indexOf(u"The server answered the request for c.txt: 404 Not Found"_qs) <
                log.indexOf(u"Process finished..."_qs));
        // Progress names the file that failed, not the one that was cancelled because of it.
        QCOMPARE(run.engine().progress().name, u"c.txt"_qs);
    }

    // An error the client reports while a file is under way fails the update, whatever the
    // transfer does after it.
    void errorEventDuringRunFailsTheUpdate()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.txt", "/a", ""}})));
        // The single byte follows 300 ms after the headers, which leaves time for the error to be
        // reported while the file is still under way. The transfer itself then completes without
        // fault.
        server.on("/a", TReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 0}, {"a", 300}}});
        TEngineRun run(server.port(), 5000);
        run.placeRecorder("app");
        run.write("state.xml", testState(5));
        // The signal comes when the server has received the request, so the file has certainly
        // begun. The manifest's own request passes the condition by.
        connect(&server, &TTlsTestServer::requestReceived, this, [&](const QByteArray& target) {
            if (target == "/a")
                run.access().fileError("injected"); // as if the client had reported one
        });
        run.start();
        QTRY_VERIFY_WITH_TIMEOUT(run.boxes.shown.size() == 2, 10000);
        QCOMPARE(run.boxes.shown.back().text, u"Could not load one of the files"_qs);
        QVERIFY(run.waitEnded());
        QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::Failed);
        // The byte was sent in full, yet the file must not appear: an error once reported is not
        // outweighed by a good end.
        QVERIFY(!run.exists("a.txt"));
        QCOMPARE(run.read("state.xml"), testState(5));
    }
};

// Supplies main() with an application object and runs the slots. The class with Q_OBJECT is
// defined in a .cpp file, so the code moc generates for it has to be included below, after the
// class.
QTEST_MAIN(TestDownload)
#include "tst_download.moc"
