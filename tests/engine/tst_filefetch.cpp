// One file's fetch on its own, against loopback TLS servers: its sources in order, a stalled
// source handed to the next, a transfer taken up where it broke off, the pinned size as
// the most written, a block build that falls back to the whole file, and the ways a changed
// file can come (a patch, its blocks, its compressed copy, the file) with the fall back from
// each to the next. Each fetch ends once, with its value, and what it received is what the
// transaction installs.
#include "BlockIndex.h"
#include "FileFetch.h"
#include "HttpClient.h"
#include "NetworkEventGate.h"
#include "Sha256.h"
#include "TlsSettings.h"
#include "TlsTestServer.h"
#include "UpdateTransaction.h"
#include "ZstdWriting.h"

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace
{
// Each digit equals its own offset, so a piece written at the wrong place, twice or not at all
// shows when the installed bytes are compared. The length 10 is also written out in the replies
// and in the pinned size below, so they change together.
const QByteArray Body = "0123456789";

// Builds the answer to a request for the rest of Body. partial(3) announces "bytes 3-9/10" with a
// length of 7 and sends "3456789". The offset has to lie between 0 and 9, or the headers
// contradict the body. The ETag is the same "v1" as in the reply that breaks off, which marks both
// pieces as parts of one version.
QByteArray partial(qint64 from)
{
    return "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes " +
           QByteArray::number(from) + "-9/10\r\nContent-Length: " + QByteArray::number(10 - from) +
           "\r\n\r\n" + Body.mid(from);
}

// One case of the table below. serve registers the replies before the fetch starts, and a path it
// leaves out answers 404, so an empty serve means a file that is nowhere.
struct TRow {
    const char* name;
    std::function<void(TTlsTestServer& host, TTlsTestServer& mirror)> serve;
    // Both servers exist in every case; this only decides whether the fetch is told of the mirror.
    bool withMirror;
    bool received;
    QString line;        // a line the fetch logs (or, failed, its reason)
    bool blocks = false; // pinned with a block index, over an installed copy
};
// What a fetch needs of its run: the network's shared parts, a log, and the transaction.
struct TRig {
    // The context keeps pointers to this rig's gate and connections, and the log callback captures
    // this, so a rig has to stay where it was built. The transaction is held by pointer too and
    // has to outlive the rig.
    TRig(TUpdateTransaction& update, const QString& folder, quint16 port)
    {
        connections.setTlsConfiguration(launcherTlsConfiguration());
        context.update = &update;
        context.directory = folder;
        context.host = u"localhost"_qs;
        context.port = port;
        // Short, so that the case with the silent host moves on quickly. The line expected there
        // still reads "1 s", not 0.
        context.watchdogMs = 400;
        context.gate = &gate;
        context.connections = &connections;
        context.log = [this](const QString& line) { log.append(line); };
        context.progressed = [] {};
        // Runs the handler directly with no catch around it, so an exception is not turned into a
        // failed result here.
        context.guarded = [](const std::function<void()>& handler) { handler(); };
    }
    // The gate and the connections are declared before the context that points to them, so they
    // are destroyed after it.
    TNetworkEventGate gate;
    THttpConnections connections;
    QStringList log;
    TFileFetch::TContext context;
};
} // namespace

class TestFileFetch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs each row with fresh servers, folder and transaction, so no reply, request or file
    // carries over from one case to the next.
    void oneFileFromItsSources()
    {
        const QList<TRow> rows{
            {"from the host",
             [](TTlsTestServer& h, TTlsTestServer&) { h.on("/a", TReply::ok(Body)); }, false, true,
             "a.bin : 10 bytes"},
            {"404 on the host, the mirror serves",
             [](TTlsTestServer&, TTlsTestServer& m) { m.on("/a", TReply::ok(Body)); }, true, true,
             "File a.bin: trying the mirror localhost"},
            {"the host stalls, the mirror serves",
             [](TTlsTestServer& h, TTlsTestServer& m) {
                 // The request is accepted but no byte follows, so only the watchdog can move the
                 // fetch on to the mirror.
                 h.on("/a", TReply::silence());
                 m.on("/a", TReply::ok(Body));
             },
             true, true, "No data came from the server for 1 s while downloading a.bin"},
            {"broken off, taken up where it stopped",
             [](TTlsTestServer& h, TTlsTestServer&) {
                 // The first request gets this reply, which promises 10 bytes, sends "012" and
                 // cuts the connection. The next request falls through to the reply below.
                 h.once("/a", TReply::raw("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: "
                                          "10\r\n\r\n012",
                                          TReply::TEnd::Abort));
                 // This reply is fixed at offset 3, so the file comes out right only if the fetch
                 // kept exactly the three bytes it had received.
                 h.on("/a", TReply::raw(partial(3)));
             },
             false, true,
             "The transfer of a.bin broke off after 3 bytes; asking for the rest from there"},
            {"more than the pin, nowhere else",
             [](TTlsTestServer& h, TTlsTestServer&) { h.on("/a", TReply::ok(Body + "!")); }, false,
             false, "The server announced 11 bytes for a.bin, the manifest pins 10"},
            {"404 everywhere", [](TTlsTestServer&, TTlsTestServer&) {}, true, false,
             "The server answered the request for a.bin: 404 Not Found"},
            {"block index missing: the whole file",
             [](TTlsTestServer& h, TTlsTestServer&) { h.on("/a", TReply::ok(Body)); }, false, true,
             "File a.bin: the server answered 404 Not Found for its block index; downloading the "
             "whole file",
             true},
        };
        for (const TRow& row : rows) {
            TTlsTestServer host;
            TTlsTestServer mirror;
            row.serve(host, mirror);
            QTemporaryDir dir;
            const QString folder = dir.path() + u'/';
            // The installed copy has the pinned size and differs only in its last byte, 0 instead
            // of 9, so size alone cannot tell it from the wanted file. The inner scope closes the
            // file, and so flushes it, before the transaction looks at the folder.
            if (row.blocks) {
                QFile installed(folder + u"a.bin"_qs);
                QVERIFY(installed.open(QIODevice::WriteOnly) &&
                        installed.write("0123456780") == 10);
            }
            // Size and hash both come from Body. A reply of Body and one more byte is therefore 11
            // against a pin of 10, and is refused.
            TFileEntry entry{u"a.bin"_qs, u"/a"_qs, false, 10, TSha256::of(Body)};
            if (row.blocks) {
                // No row serves this path, so the index request ends in a 404 and the hash pinned
                // for it never comes into play.
                entry.Blocks = u"/a.blocks"_qs;
                entry.BlocksSha256 = TSha256::of("an index");
            }
            TUpdateTransaction update(folder, {entry});
            QVERIFY(!update.check());
            TRig rig(update, folder, host.port());
            // The mirror has the same host name as the first server and differs only in its port,
            // which is why the expected line names "localhost".
            if (row.withMirror)
                rig.context.mirrors = {TMirror{u"localhost"_qs, mirror.port(), {}}};
            const QStringList& log = rig.log;
            TFileFetch fetch(rig.context, 0, entry, std::nullopt);
            // A list rather than a single value, so that a fetch reporting its end twice can be
            // noticed.
            QList<TFileFetch::TResult> results;
            fetch.ended = [&results](const TFileFetch::TResult& r) { results.append(r); };
            fetch.start();
            // Runs the event loop while waiting. On a timeout the macro returns from the test, so
            // first() below is not reached with an empty list.
            QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
            const TFileFetch::TResult& result = results.first();
            QVERIFY2(result.received == row.received, row.name);
            // A failed fetch may give the expected text as its reason instead of logging it, so
            // either place counts.
            QVERIFY2(log.contains(row.line) || result.reason == row.line,
                     qPrintable(QString::fromLatin1(row.name) + u'\n' + log.join(u'\n') +
                                u"\nreason: "_qs + result.reason));
            if (row.received) {
                QVERIFY2(result.reason.isEmpty(), row.name);
                // The received bytes take their place under the file's name only with the commit,
                // so the folder is read after it. In the block row a.bin still holds the old copy
                // until then.
                QVERIFY2(update.commit("<config/>", [](const QString&) {}), row.name);
                QFile installed(folder + u"a.bin"_qs);
                QVERIFY(installed.open(QIODevice::ReadOnly));
                QCOMPARE(installed.readAll(), Body);
            } else {
                // A file that did not arrive must not be installed, so the transaction is undone
                // instead of committed.
                update.rollback();
                QVERIFY2(!result.reason.isEmpty(), row.name);
            }
            QVERIFY(fetch.isOver());
        }
    }

    // A block build with several connections asks for later ranges ahead; a server that
    // answers them whole (no Range) makes the file one whole download, said once, with the
    // right bytes.
    void rangesAskedAheadFallBack()
    {
        // The fixed seed gives the same bytes on each run, and random content keeps blocks from
        // matching one another by chance.
        QByteArray old(64 * 1024, Qt::Uninitialized);
        QRandomGenerator random(11);
        for (char& c : old)
            c = char(random.generate());
        QByteArray fresh = old;
        // Inverting a byte always changes it. With blocks of 1024 the three offsets fall in blocks
        // 4, 29 and 58 (5000 / 1024 is 4.9), far enough apart to need separate ranges.
        for (const int at : {5000, 30000, 60000})
            fresh[at] = char(~fresh[at]);
        QBuffer device(&fresh);
        device.open(QIODevice::ReadOnly);
        // The index describes the new file, not the installed one: comparing the old copy with it
        // shows which blocks have to be fetched.
        const QByteArray index = BlockIndex::write(*BlockIndex::ofDevice(device, 1024));
        TTlsTestServer host;
        host.on("/a.blocks", TReply::ok(index));
        host.on("/a", TReply::ok(fresh));
        QTemporaryDir dir;
        const QString folder = dir.path() + u'/';
        QFile installed(folder + u"a.bin"_qs);
        // The copy is closed before the transaction checks the folder, and the same QFile is
        // opened again by name after the commit.
        QVERIFY(installed.open(QIODevice::WriteOnly) && installed.write(old) == old.size());
        installed.close();
        const TFileEntry entry{u"a.bin"_qs,       u"/a"_qs,           false,
                               fresh.size(),      TSha256::of(fresh), u"/a.blocks"_qs,
                               TSha256::of(index)};
        TUpdateTransaction update(folder, {entry});
        QVERIFY(!update.check());
        TRig rig(update, folder, host.port());
        // Allows several requests at once, so more than one range can be answered with the whole
        // body. The fall back still has to happen a single time.
        rig.context.parallel = 3;
        TFileFetch fetch(rig.context, 0, entry, std::nullopt);
        QList<TFileFetch::TResult> results;
        fetch.ended = [&results](const TFileFetch::TResult& r) { results.append(r); };
        fetch.start();
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
        QVERIFY2(results.first().received, qPrintable(rig.log.join(u'\n')));
        // Comparing the whole filtered list, not just searching it, also catches the line being
        // logged once per refused range.
        QCOMPARE(rig.log.filter(u"downloading the whole file"_qs),
                 QStringList{u"File a.bin: the server does not answer requests for byte ranges; "
                             "downloading the whole file"_qs});
        // Whatever of the ranges ahead reached the server, one whole download followed.
        int whole = 0;
        // The space after "/a" keeps "/a.blocks" out of the count, and requests with a Range
        // header are the block build's own.
        for (const QByteArray& request : std::as_const(host.requests))
            whole += request.startsWith("GET /a ") && !request.contains("\r\nRange: ") ? 1 : 0;
        QCOMPARE(whole, 1);
        QVERIFY(update.commit("<config/>", [](const QString&) {}));
        QVERIFY(installed.open(QIODevice::ReadOnly));
        QCOMPARE(installed.readAll(), fresh);
    }
    // Each way of a changed file, from the cheapest: the requests it makes in order, the line
    // that says why a way was passed over, and the bytes installed, checked against the pin
    // whatever way brought them.
    void waysOfAFile()
    {
        // Six lines differ: 7, 507, 1007 and so on up to 2507. "old" and "new" are equally long,
        // so both versions have the same size and only their content tells them apart.
        QByteArray old, fresh;
        for (int i = 0; i < 3000; ++i) {
            old += "line " + QByteArray::number(i) + " of the old version\n";
            fresh += "line " + QByteArray::number(i) +
                     (i % 500 == 7 ? " of the new version\n" : " of the old version\n");
        }
        // The replacement works in place, so it is done on a copy. The result is as long as the
        // old version but differs in each line, so its hash matches no patch.
        const QByteArray other = QByteArray(old).replace("line", "LINE");
        const QByteArray patch = *ZstdWriting::patch(old, fresh, 19);
        const QByteArray zst = *ZstdWriting::seekable(fresh, 19);
        // Pinned as they are, but not what they should be: a copy that makes other bytes, and
        // one that makes more than the file (a bomb).
        const QByteArray wrong = *ZstdWriting::seekable(other.left(fresh.size()), 19);
        // It starts with exactly the right bytes and goes on for another 8 MiB, so only the limit
        // on the output can stop it early.
        const QByteArray bomb = *ZstdWriting::seekable(fresh + QByteArray(8 << 20, 'x'), 19);
        QBuffer device(&fresh);
        device.open(QIODevice::ReadOnly);
        const QByteArray index = BlockIndex::write(*BlockIndex::ofDevice(device, 1024));
        // A patch is named after the file it starts from: "/a.", the old version's SHA-256 in hex,
        // ".patch".
        const QString patchUrl =
            u"/a."_qs + QString::fromLatin1(TSha256::of(old).toHex()) + u".patch"_qs;

        // Old is the copy the patch starts from. Other has no patch but can still serve as the
        // base of a block build.
        enum class TInstalled { None, Old, Other };
        struct TWayRow {
            const char* name;
            TInstalled installed;
            QMap<QByteArray, QByteArray> host; // path -> body; missing paths answer 404
            QByteArray compressed = {};        // what the manifest pins as the compressed copy
            bool blocks = false;               // the file has a block index
            QStringList asked = {};            // the host's requests in order
            QString line = {};
            bool mirror = false; // a mirror serves what the host lacks
        };
        const QByteArray p = patchUrl.toLatin1();
        // Many rows serve more forms than should be asked for, so the list of requests shows the
        // order of choice and not just what was available. The first row even has an index pinned,
        // and the patch still comes before it.
        const QList<TWayRow> rows{
            {"the patch for the installed copy",
             TInstalled::Old,
             {{p, patch}, {"/a.zst", zst}, {"/a", fresh}},
             zst,
             true,
             {patchUrl}},
            {"an installed copy no patch is for: compressed",
             TInstalled::Other,
             {{p, patch}, {"/a.zst", zst}, {"/a", fresh}},
             zst,
             false,
             {u"/a.zst"_qs}},
            {"nothing installed: compressed",
             TInstalled::None,
             {{p, patch}, {"/a.zst", zst}, {"/a", fresh}},
             zst,
             false,
             {u"/a.zst"_qs}},
            {"the patch missing: compressed",
             TInstalled::Old,
             {{"/a.zst", zst}, {"/a", fresh}},
             zst,
             false,
             {patchUrl, u"/a.zst"_qs},
             u"File a.bin: the server answered 404 Not Found for its patch; downloading it "
             "compressed"_qs},
            {"the patch not its pinned bytes",
             TInstalled::Old,
             {{p, patch + "!"}, {"/a.zst", zst}, {"/a", fresh}},
             zst,
             false,
             {patchUrl, u"/a.zst"_qs},
             u"File a.bin: its patch does not match its pin; downloading it compressed"_qs},
            // (The test server answers a range with the whole body: the block build gives up.)
            {"the patch missing, an index: blocks, then compressed",
             TInstalled::Old,
             {{"/a.blocks", index}, {"/a.zst", zst}, {"/a", fresh}},
             zst,
             true,
             {patchUrl, u"/a.blocks"_qs, u"/a.zst"_qs},
             u"File a.bin: the server answered 404 Not Found for its patch; building it from "
             "blocks"_qs},
            {"the index missing: compressed",
             TInstalled::Other,
             {{"/a.zst", zst}, {"/a", fresh}},
             zst,
             true,
             {u"/a.blocks"_qs, u"/a.zst"_qs},
             u"File a.bin: the server answered 404 Not Found for its block index; downloading it "
             "compressed"_qs},
            {"the compressed copy missing: whole",
             TInstalled::None,
             {{"/a", fresh}},
             zst,
             false,
             {u"/a.zst"_qs, u"/a"_qs},
             u"File a.bin: the server answered 404 Not Found for its compressed copy; "
             "downloading it whole"_qs},
            {"a bomb cut at the pin: whole",
             TInstalled::None,
             {{"/a.zst", bomb}, {"/a", fresh}},
             bomb,
             false,
             {u"/a.zst"_qs, u"/a"_qs},
             u"File a.bin: its compressed copy inflates past the %1 bytes the manifest pins; "
             "downloading it whole"_qs.arg(fresh.size())},
            {"a compressed copy of other bytes: whole",
             TInstalled::None,
             {{"/a.zst", wrong}, {"/a", fresh}},
             wrong,
             false,
             {u"/a.zst"_qs, u"/a"_qs},
             u"File a.bin: its compressed copy does not make the file the manifest pins; "
             "downloading it whole"_qs},
            {"a compressed copy that is no zstd: whole",
             TInstalled::None,
             {{"/a.zst", QByteArray(zst.size(), 'z')}, {"/a", fresh}},
             QByteArray(zst.size(), 'z'),
             false,
             {u"/a.zst"_qs, u"/a"_qs}},
            {"the compressed copy from the mirror",
             TInstalled::None,
             {{"/a", fresh}},
             zst,
             false,
             {u"/a.zst"_qs},
             u"File a.bin: trying the mirror localhost"_qs,
             true},
        };
        for (const TWayRow& row : rows) {
            TTlsTestServer host;
            TTlsTestServer mirror;
            for (auto it = row.host.begin(); it != row.host.end(); ++it)
                host.on(it.key(), TReply::ok(it.value()));
            // The mirror holds only the compressed copy while the host holds the whole file. The
            // host is then asked for "/a.zst" alone, which shows that a form is sought on the
            // mirror before the next form is tried.
            if (row.mirror)
                mirror.on("/a.zst", TReply::ok(zst));
            QTemporaryDir dir;
            const QString folder = dir.path() + u'/';
            if (row.installed != TInstalled::None) {
                QFile installed(folder + u"a.bin"_qs);
                const QByteArray& bytes = row.installed == TInstalled::Old ? old : other;
                QVERIFY(installed.open(QIODevice::WriteOnly) &&
                        installed.write(bytes) == bytes.size());
            }
            TFileEntry entry{u"a.bin"_qs, u"/a"_qs, false, fresh.size(), TSha256::of(fresh)};
            if (row.blocks) {
                entry.Blocks = u"/a.blocks"_qs;
                entry.BlocksSha256 = TSha256::of(index);
            }
            // Size and hash come from the row, so the oversized and the wrong copy match their own
            // pins and are refused only for what they inflate to. The last field stays empty
            // because this form needs no installed copy.
            entry.Compressed =
                TFileForm{u"/a.zst"_qs, row.compressed.size(), TSha256::of(row.compressed), {}};
            // The patch is pinned in every row, with the old version's hash as its base. Whether
            // it is requested therefore depends on the installed copy. The pin is of the good
            // patch, so the one served with an extra "!" fails it.
            entry.Patches = {
                TFileForm{patchUrl, patch.size(), TSha256::of(patch), TSha256::of(old)}};
            TUpdateTransaction update(folder, {entry});
            QVERIFY(!update.check());
            TRig rig(update, folder, host.port());
            if (row.mirror)
                rig.context.mirrors = {TMirror{u"localhost"_qs, mirror.port(), {}}};
            TFileFetch fetch(rig.context, 0, entry, std::nullopt);
            QList<TFileFetch::TResult> results;
            fetch.ended = [&results](const TFileFetch::TResult& r) { results.append(r); };
            fetch.start();
            QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
            const QString trace = QString::fromLatin1(row.name) + u'\n' + rig.log.join(u'\n');
            QVERIFY2(results.first().received, qPrintable(trace));
            QStringList asked;
            // Range requests are left out because how many of them reach the server before the
            // block build gives up is not fixed. From "GET /a.zst HTTP/1.1" the second word,
            // "/a.zst", is kept.
            for (const QByteArray& request : std::as_const(host.requests))
                if (!request.contains("\r\nRange: "))
                    asked.append(QString::fromLatin1(request.split(' ').value(1)));
            QVERIFY2(asked == row.asked, qPrintable(trace + u"\nasked: "_qs + asked.join(u' ')));
            // Rows without a line are checked by their requests and the installed bytes alone.
            if (!row.line.isEmpty())
                QVERIFY2(rig.log.contains(row.line), qPrintable(trace));
            // One line for each way passed over, and none when the first one served.
            QCOMPARE(rig.log.filter(QRegularExpression(u"; (downloading|building) it"_qs)).size(),
                     row.mirror ? 0 : row.asked.size() - 1);
            QVERIFY(update.commit("<config/>", [](const QString&) {}));
            QFile installed(folder + u"a.bin"_qs);
            QVERIFY(installed.open(QIODevice::ReadOnly));
            QVERIFY2(installed.readAll() == fresh, row.name);
        }
    }
};

// Supplies main() and runs the private slots as tests. The class is declared in a .cpp file, so
// its moc output has to be included below it.
QTEST_MAIN(TestFileFetch)
#include "tst_filefetch.moc"
