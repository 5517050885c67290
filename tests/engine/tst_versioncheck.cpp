/*
 * Runs the launcher's version check against a TLS test server and checks what it leaves behind:
 * the activity log, message boxes, saved log files and the started application. A test sets the
 * answer for /version.xml, builds a TEngineRun on a port with a watchdog interval in milliseconds,
 * prepares the application directory and calls start() last. It then waits for the end or for a
 * box, and reads the results from the same TEngineRun. The data functions hold the cases as rows;
 * a leading "~" marks text of which only the start is compared.
 */
#include "EngineRun.h"
#include "Manifests.h"
#include "TlsTestServer.h"

#include <QTest>

namespace
{

// The log line expected when the application directory has no state.xml; run() puts the real
// directory in place of $DIR before comparing.
const QString NoState = QStringLiteral(
    "An error occurred during parsing state information: Unable to open file \"$DIR/state.xml\"");

// One row of run(). The rows fill it by position, so a new field belongs at the end, and a row
// that sets watchdogMs must also spell out refused before it.
struct TCase {
    TReply reply;
    int installed = 0; // 0: no state file
    TDialogResult answer = TDialogResult::Yes;
    QStringList log; // expected activity log, "$DIR" for the application directory
    QList<TBox> boxes;
    bool logFile = false;
    bool startsInstalled = false;
    bool windowShown = false;
    bool refused = false;
    int watchdogMs = 400; // a long one shows that the run did not wait for it
};

// Wraps a reply in a type that is registered as a metatype below, so that a test data column can
// hold it.
struct TReplyHolderV {
    TReply reply;
};

} // namespace

// addColumn() and QFETCH need these types registered, and the macro has to stand outside of any
// namespace.
Q_DECLARE_METATYPE(TCase)
Q_DECLARE_METATYPE(TReplyHolderV)

class TestVersionCheck : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void run_data()
    {
        QTest::addColumn<TCase>("c");
        // Version 6 is newer than an installed 5, but its one file is marked for another system,
        // so the package counts 0 files here.
        const QByteArray noFiles =
            testManifest(6, {{"other.bin", "/other.bin", "os=\"Elsewhere\""}});
        // An empty body is still a completed request, so the failure comes from the parser. The
        // last line is compared up to "(line " only, which leaves the parser's position and
        // wording open.
        QTest::newRow("200 with length 0") << TCase{
            TReply::ok(""),
            5,
            TDialogResult::Yes,
            {"Process started...", "Version information request was completed: OK",
             "The version information is obtained successfully (0 bytes)",
             "~An error occurred during parsing version information: In 'version.xml' (line "},
            {FailureBox},
            true,
            true,
            true};
        // With installed at 0 there is no state file, which adds the NoState line, and nothing to
        // start after the failure box, so the launcher keeps running.
        QTest::newRow("404 with nothing installed leaves the window open") << TCase{
            TReply::ok("missing", 404, "Not Found"),
            0,
            TDialogResult::Yes,
            {"Process started...", NoState, "Version information request was completed: Not Found",
             "The server answered 404 Not Found for /version.xml",
             "Execution of the request for version has been completed",
             "Disconnect from server without any data was occured"},
            {FailureBox},
            true,
            false,
            true};
        QTest::newRow("301 to plain http is not followed")
            << TCase{TReply::raw("HTTP/1.1 301 Moved Permanently\r\nLocation: "
                                 "http://localhost/v2.xml\r\nContent-Length: 0\r\n\r\n"),
                     5,
                     TDialogResult::Yes,
                     {"Process started...",
                      "An error occurred during the execution of the version information request: "
                      "The server "
                      "redirected to http://localhost/v2.xml, which is not https://",
                      "Execution of the request for version has been completed",
                      "Disconnect from server without any data was occured"},
                     {FailureBox},
                     true,
                     true,
                     true};
        QTest::newRow("301 to another host: not in a build without keys")
            << TCase{TReply::raw("HTTP/1.1 301 Moved Permanently\r\nLocation: "
                                 "https://127.0.0.1/v2.xml\r\nContent-Length: 0\r\n\r\n"),
                     5,
                     TDialogResult::Yes,
                     {"Process started...",
                      "An error occurred during the execution of the version information request: "
                      "The server "
                      "redirected to another host (127.0.0.1), which only content pinned by its "
                      "digest may come from",
                      "Execution of the request for version has been completed",
                      "Disconnect from server without any data was occured"},
                     {FailureBox},
                     true,
                     true,
                     true};
        QTest::newRow("unreadable status line")
            << TCase{TReply::raw("garbage\r\n\r\n"),
                     5,
                     TDialogResult::Yes,
                     {"Process started...",
                      "The server's answer for /version.xml cannot be read: bad version",
                      "Execution of the request for version has been completed",
                      "Disconnect from server without any data was occured"},
                     {FailureBox},
                     true,
                     true,
                     true};
        // A server that is plainly down ends the check at once, not after the watchdog.
        QTest::newRow("refused server: failure at once") << TCase{
            TReply(),
            5,
            TDialogResult::Yes,
            {"Process started...", "An error occurred during the execution of the version "
                                   "information request: Error on connect: connection refused"},
            {FailureBox},
            true,
            true,
            true,
            true,
            600000};
        // Hostile manifests fail fast and in little memory.
        QTest::newRow("announced length over 16 MB") << TCase{
            TReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n<currentVersion>"),
            5,
            TDialogResult::Yes,
            {"Process started...", "Version information request was completed: OK",
             "The version information is larger than 16.8 MB, refused"},
            {FailureBox},
            true,
            true,
            true,
            false,
            600000};
        // A chunked reply announces no total, so the limit has to be applied to the bytes as they
        // come in. 17 chunks of 1024 * 1024 bytes make 17825792, more than 16 * 1024 * 1024 =
        // 16777216, which the message gives as 16.8 MB.
        QTest::newRow("chunked body growing over 16 MB")
            << TCase{TReply::chunked(QList<QByteArray>(17, QByteArray(1024 * 1024, ' '))),
                     5,
                     TDialogResult::Yes,
                     {"Process started...", "Version information request was completed: OK",
                      "The version information is larger than 16.8 MB, refused"},
                     {FailureBox},
                     true,
                     true,
                     true,
                     false,
                     600000};
        // Each "<a>" is 3 bytes, so the body is 300000 bytes on one line. 64 levels fill 64 * 3 =
        // 192 positions, and the 65th tag, the first one too deep, starts at position 193.
        QTest::newRow("nested 100000 levels deep")
            << TCase{TReply::ok(QByteArray("<a>").repeated(100000)),
                     5,
                     TDialogResult::Yes,
                     {"Process started...", "Version information request was completed: OK",
                      "The version information is obtained successfully (300000 bytes)",
                      "An error occurred during parsing version information: In 'version.xml' "
                      "(line 1 pos 193): "
                      "elements are nested deeper than 64 levels"},
                     {FailureBox},
                     true,
                     true,
                     true,
                     false,
                     600000};
        // The watchdog is the default 400 ms, which the message gives as 1 s.
        QTest::newRow("silent server: failure after the watchdog")
            << TCase{TReply::silence(),
                     5,
                     TDialogResult::Yes,
                     {"Process started...", "No answer came from the server for 1 s"},
                     {FailureBox},
                     true,
                     true,
                     true};
        QTest::newRow("headers then a stall")
            << TCase{TReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n<curr"),
                     5,
                     TDialogResult::Yes,
                     {"Process started...", "Version information request was completed: OK",
                      "No answer came from the server for 1 s"},
                     {FailureBox},
                     true,
                     true,
                     true};
        // A byte now and then keeps the watchdog alive, but not the check's own deadline.
        TReply trickle = TReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n");
        // 60 pieces with 200 ms between them take 12 s. Each gap is shorter than the 400 ms
        // watchdog, and 60 bytes never reach the announced 500, so neither the watchdog nor a
        // complete body can end the run before the 2 s deadline.
        for (int i = 0; i < 60; ++i)
            trickle.pieces.append({"<", 200});
        QTest::newRow("trickling manifest: the check's deadline ends it")
            << TCase{trickle,
                     5,
                     TDialogResult::Yes,
                     {"Process started...", "Version information request was completed: OK",
                      "The version information did not arrive within 2 s"},
                     {FailureBox},
                     true,
                     true,
                     true};
        // Well-formed XML of 17 bytes, so the parser can read it and the refusal comes from the
        // root element's name; XML names are case-sensitive.
        QTest::newRow("manifest error")
            << TCase{TReply::ok("<CurrentVersion/>"),
                     5,
                     TDialogResult::Yes,
                     {"Process started...", "Version information request was completed: OK",
                      "The version information is obtained successfully (17 bytes)",
                      "An error occurred during parsing version information: Invalid root element "
                      "of version information"},
                     {FailureBox},
                     true,
                     true,
                     true};
        QTest::newRow("equal versions")
            << TCase{TReply::ok(testManifest(6, {{"a.bin", "/a.bin", ""}})),
                     6,
                     TDialogResult::Yes,
                     {"Process started...", "Version information request was completed: OK",
                      "~The version information is obtained", "Package includes 1 files",
                      "You already have the latest version"},
                     {},
                     false,
                     true,
                     false};
        // A higher version number alone is no update: with 0 files for this platform the run goes
        // the same way as with equal versions.
        QTest::newRow("newer version without files for this platform")
            << TCase{TReply::ok(noFiles),
                     5,
                     TDialogResult::Yes,
                     {"Process started...", "Version information request was completed: OK",
                      "~The version information is obtained", "Package includes 0 files",
                      "You already have the latest version"},
                     {},
                     false,
                     true,
                     false};
        QTest::newRow("installed 5, latest 6, answer No")
            << TCase{TReply::ok(testManifest(6, {{"a.bin", "/a.bin", ""}})),
                     5,
                     TDialogResult::No,
                     {"Process started...", "Version information request was completed: OK",
                      "~The version information is obtained", "Package includes 1 files",
                      "Update is available for you"},
                     {Question},
                     false,
                     true,
                     true};
        // The update is offered as it is with version 5, but the answer No must then start
        // nothing, although run() has written a state file and placed the recorder.
        QTest::newRow("negative installed, answer No: window stays open")
            << TCase{TReply::ok(testManifest(6, {{"a.bin", "/a.bin", ""}})),
                     -3,
                     TDialogResult::No,
                     {"Process started...", "Version information request was completed: OK",
                      "~The version information is obtained", "Package includes 1 files",
                      "Update is available for you"},
                     {Question},
                     false,
                     false,
                     true};
    }

    void run()
    {
        QFETCH(TCase, c);
        TTlsTestServer server;
        server.on("/version.xml", c.reply);
        TEngineRun run(c.refused ? refusedPort() : server.port(), c.watchdogMs);
        run.boxes.answer = c.answer;
        // A negative number writes a state file too. The state names "app" as the program and
        // --installed as its parameter; the recorder stands in for that program, so a start leaves
        // a trace that started() can read.
        if (c.installed != 0) {
            run.write("state.xml", testState(c.installed, "app", "<param>--installed</param>"));
            run.placeRecorder("app");
        }
        run.start();
        // Either the launcher ends, or it leaves the window open behind its last box.
        const int boxes = int(c.boxes.size());
        // A row that starts the installed application is finished only when the launcher has
        // ended; other rows wait for their boxes. The 10 s limit is far below the 600000 ms
        // watchdog of some rows, so those fail here if the run waits for it.
        QTRY_VERIFY_WITH_TIMEOUT(run.ended() ||
                                     (!c.startsInstalled && run.boxes.shown.size() >= boxes &&
                                      (c.boxes.isEmpty() || run.boxes.canClose)),
                                 10000);
        if (!c.startsInstalled && c.boxes.isEmpty() && !c.windowShown)
            QVERIFY(run.waitEnded());

        QStringList expected;
        for (QString line : c.log)
            expected << line.replace("$DIR", run.dir());
        const QStringList log = run.access().log();
        // Stops the test here when lines are missing, since the loop below indexes the log by the
        // expected count; the whole log is printed to show what did come.
        QVERIFY2(log.size() >= expected.size(), qPrintable(log.join('\n')));
        for (int i = 0; i < expected.size(); ++i) {
            // The "~" is dropped with mid(1) and the rest compared as a prefix: "~The version
            // information is obtained" accepts a line with any byte count after it.
            if (expected[i].startsWith(u'~'))
                QVERIFY2(log[i].startsWith(expected[i].mid(1)), qPrintable(log[i]));
            else
                QCOMPARE(log[i], expected[i]);
        }
        // Only the version connection's own end may still come after what was expected.
        for (int i = int(expected.size()); i < log.size(); ++i)
            QCOMPARE(log[i], u"Execution of the request for version has been completed"_qs);

        QList<TBox> shown;
        for (const auto& b : run.boxes.shown)
            shown.append({b.caption, b.text});
        QCOMPARE(shown, c.boxes);
        if (!c.boxes.isEmpty())
            QVERIFY(run.boxes.shown.front().windowVisible);

        const QStringList logFiles = run.logFiles();
        // The list is compared whole, so a second log file fails too. The name stands for 5 March,
        // 9:07, so it holds only while the run's clock gives that minute.
        QCOMPARE(logFiles, c.logFile ? QStringList{"log_05_03_9_7.log"} : QStringList{});
        if (c.logFile) {
            // Saved after the failure box: it holds the log up to that moment.
            const QByteArray saved = run.read(logFiles[0]);
            QVERIFY(saved.startsWith("Process started...\r\n"));
            QVERIFY(saved.endsWith("\r\n"));
        }
        if (c.startsInstalled) {
            // The directory comes first, then the parameters. It is compared in canonical form,
            // since a path through a symbolic link would differ as text.
            QCOMPARE(run.started("app"),
                     (QStringList{QDir(run.dir()).canonicalPath(), "--installed"}));
            QVERIFY(run.waitEnded());
        } else {
            QVERIFY(!run.exists("started-app.txt"));
            QVERIFY(!run.ended());
            QVERIFY(run.boxes.canClose || c.boxes.isEmpty());
        }
        // Reads as: if windowShown is set, the window is visible now or a box was shown. A run
        // that has ended may have closed its window, so the box counts as proof that it was there.
        QCOMPARE(run.boxes.visible || !run.boxes.shown.isEmpty() || !c.windowShown, true);
        if (!c.windowShown)
            QVERIFY(!run.boxes.visible);
    }

    // The failure box (and --check's line) names the cause, in the words of the line that
    // said it, not the line that the connection ended; and none of these waits for the
    // watchdog.
    void failureNamesItsCause_data()
    {
        QTest::addColumn<QByteArray>("certificate");
        QTest::addColumn<TReplyHolderV>("reply");
        QTest::addColumn<QString>("reason"); // "~": its start
        const QString error =
            u"An error occurred during the execution of the version information request: "_qs;
        const QByteArray localhost = "localhost";
        QTest::newRow("403 with its phrase")
            << localhost << TReplyHolderV{TReply::ok("no", 403, "Forbidden")}
            << "The server answered 403 Forbidden for /version.xml";
        QTest::newRow("a bare 403")
            << localhost << TReplyHolderV{TReply::raw("HTTP/1.1 403\r\nContent-Length: 0\r\n\r\n")}
            << "The server answered 403 for /version.xml";
        QTest::newRow("500") << localhost
                             << TReplyHolderV{TReply::ok("x", 500, "Internal Server Error")}
                             << "The server answered 500 Internal Server Error for /version.xml";
        QTest::newRow("204") << localhost
                             << TReplyHolderV{TReply::raw("HTTP/1.1 204 No Content\r\n\r\n")}
                             << "The server answered 204 No Content for /version.xml";
        QTest::newRow("304") << localhost
                             << TReplyHolderV{TReply::raw("HTTP/1.1 304 Not Modified\r\n\r\n")}
                             << "The server answered 304 Not Modified for /version.xml, though "
                                "the request named no copy to compare with";
        // An informational code, yet it must be taken as the final answer: waiting for another one
        // would run into the watchdog of 600000 ms.
        QTest::newRow("101") << localhost
                             << TReplyHolderV{TReply::raw(
                                    "HTTP/1.1 101 Switching Protocols\r\n"
                                    "Upgrade: h2c\r\nConnection: Upgrade\r\n\r\n")}
                             << "The server answered 101 Switching Protocols for /version.xml";
        QTest::newRow("a refused redirect")
            << localhost
            << TReplyHolderV{TReply::raw("HTTP/1.1 301 Moved Permanently\r\nLocation: "
                                         "http://localhost/v2.xml\r\nContent-Length: 0\r\n\r\n")}
            << error + "The server redirected to http://localhost/v2.xml, which is not https://";
        // The words after the prefix are left open. The test still asks for them: the line must be
        // longer than the reason with its "~", so at least two characters have to follow the
        // prefix.
        QTest::newRow("a certificate of an unknown CA")
            << QByteArray("stranger") << TReplyHolderV{TReply::ok("x")} << u'~' + error;
        QTest::newRow("a certificate for another host")
            << QByteArray("other-host") << TReplyHolderV{TReply::ok("x")}
            << error + "The host name did not match any of the valid hosts for this certificate";
        QTest::newRow("an answer that is no HTTP")
            << localhost << TReplyHolderV{TReply::raw("garbage\r\n\r\n")}
            << "The server's answer for /version.xml cannot be read: bad version";
        // TEnd::Close ends the connection after "<curr", 5 of the 50 announced bytes, so the
        // failure comes from the close and not from a stall.
        QTest::newRow("a manifest cut short")
            << localhost
            << TReplyHolderV{TReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n<curr",
                                         TReply::TEnd::Close)}
            << "The version information broke off after 5 of 50 bytes";
        // The one chunk is whole, but the closing chunk of size 0 is absent, so the body is not
        // complete. With no announced total the message can only give the 5 bytes received.
        QTest::newRow("a chunked manifest without its last chunk")
            << localhost
            << TReplyHolderV{TReply::raw(
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n<curr\r\n",
                   TReply::TEnd::Close)}
            << "The version information broke off after 5 bytes";
    }
    void failureNamesItsCause()
    {
        QFETCH(QByteArray, certificate);
        QFETCH(TReplyHolderV, reply);
        QFETCH(QString, reason);
        TTlsTestServer server(QString::fromLatin1(certificate));
        server.on("/version.xml", reply.reply);
        // Ten minutes, so that no failure here can be the watchdog's doing.
        TEngineRun run(server.port(), 600000);
        // With version 5 installed the launcher starts it after the failure box and ends by
        // itself, which waitEnded() relies on.
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        run.start();
        QVERIFY(run.waitEnded());
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].text, u"Failed to get version information"_qs);
        const QString said = run.boxes.shown[0].details.section(u'\n', 0, 0);
        if (reason.startsWith(u'~'))
            QVERIFY2(said.startsWith(reason.mid(1)) && said.size() > reason.size(),
                     qPrintable(said));
        else
            QCOMPARE(said, reason);
        QVERIFY(run.access().log().contains(said));
    }

    // An open question must not run into the watchdog: the box stays open for 600 ms with a
    // watchdog of 200 ms, and the run still ends as an ordinary No, with version 5 started.
    void questionOpenLongerThanWatchdog()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.bin", "/a.bin", ""}})));
        TEngineRun run(server.port(), 200);
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        run.boxes.answer = TDialogResult::No;
        // Starts as true so that the test fails if no box opens and the handler never sets it.
        bool watchdogRan = true;
        run.boxes.whileOpen = [&](const TShownBox&) {
            // Read before the wait, because a running watchdog could fire during qWait(), which
            // keeps handling events, and would then look stopped.
            watchdogRan = run.access().watchdog()->isRunning();
            QTest::qWait(600); // the person takes three watchdog intervals to answer
        };
        run.start();
        QVERIFY(run.waitEnded());
        QVERIFY(!watchdogRan);
        QCOMPARE(run.boxes.shown.size(), 1);
        // One entry is the directory alone: this state names no parameters.
        QCOMPARE(run.started("app").size(), 1);
        QCOMPARE(run.logFiles(), QStringList{});
    }

    void stalledExchangeEndsWithinWatchdog_data()
    {
        QTest::addColumn<TReplyHolderV>("reply");
        TReply slowChunks = TReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Five chunks 150 ms apart last 750 ms, longer than the 300 ms watchdog, though no gap is.
        // No closing chunk follows, so the exchange then stalls.
        for (int i = 0; i < 5; ++i)
            slowChunks.pieces.append({"1\r\nx\r\n", 150});
        QTest::newRow("silence") << TReplyHolderV{TReply::silence()};
        QTest::newRow("chunks then a stall") << TReplyHolderV{slowChunks};
    }
    // Chunks slower than nothing but faster than the watchdog keep the exchange alive; once
    // they stop, the watchdog ends it.
    void stalledExchangeEndsWithinWatchdog()
    {
        QFETCH(TReplyHolderV, reply);
        TTlsTestServer server;
        server.on("/version.xml", reply.reply);
        TEngineRun run(server.port(), 300);
        // No state file is written, so nothing can be started and the launcher stays open; the
        // test waits for the box, not for the end.
        run.start();
        QTRY_VERIFY_WITH_TIMEOUT(!run.boxes.shown.isEmpty(), 5000);
        QCOMPARE(run.boxes.shown.front().text, u"Failed to get version information"_qs);
        QVERIFY(run.boxes.canClose);
    }
};

// The runs need timers and sockets, and so an application object with its event loop. The moc
// include follows because the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(TestVersionCheck)
#include "tst_versioncheck.moc"
