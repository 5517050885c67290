// The face without a window, against the real engine and a loopback TLS server: the one line
// each way a run ends prints, on the stream it belongs to, and the exit code scripts act on.
#include "EngineRun.h"
#include "Manifests.h"
#include "SilentRun.h"
#include "TlsTestServer.h"

#include <QTest>

#include <cstdio>

namespace
{

// What a run printed, and how it ended.
struct TSilentOutcome {
    // Starts below zero because runSilently waits for a value of 0 or more; -1 means no code has
    // been reported yet.
    int code = -1;
    QString out;
    QString err;
};

// Takes over the stream: it is closed here, which also deletes a file made by tmpfile, so the
// caller must not use it again.
QString readBack(std::FILE* stream)
{
    std::fflush(stream);
    // The run left the position at the end of what it wrote; without going back to the start,
    // nothing would be read.
    std::rewind(stream);
    QByteArray bytes;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, stream))
        bytes.append(buffer, qsizetype(n));
    std::fclose(stream);
    return QString::fromLocal8Bit(bytes);
}

// Runs on the folder as it stands, so a second call on the same folder finds what the first one
// left there.
TSilentOutcome runSilently(TEngineRun& folder, TSilentRun::TMode mode)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    TSilentOutcome outcome;
    {
        // The inner scope destroys the run before readBack closes the two streams it was given to
        // print to.
        TSilentRun run(folder.environment, mode, false, out, err, false);
        run.start([&outcome](int code) { outcome.code = code; });
        // The wait turns the event loop until the callback sets the code. A run still going after
        // 15 seconds is marked -2, which matches no row's expected code.
        if (!QTest::qWaitFor([&outcome] { return outcome.code >= 0; }, 15000))
            outcome.code = -2;
    }
    outcome.out = readBack(out);
    outcome.err = readBack(err);
    return outcome;
}

} // namespace

class TestSilentRun : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void endings_data()
    {
        QTest::addColumn<TSilentRun::TMode>("mode");
        QTest::addColumn<QByteArray>("settings"); // the folder's own settings file
        QTest::addColumn<QByteArray>("manifest"); // empty: the server has none (404)
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        using M = TSilentRun::TMode;
        const QByteArray five = testManifest(5, {{"a.txt", "/a", ""}});
        const QByteArray six = testManifest(6, {{"a.txt", "/a", ""}});
        // The size given is that of the body served for /a: "a of 6" is 6 bytes, the number the
        // sized row expects in its line.
        const QByteArray sixSized = testManifest(6, {{"a.txt", "/a", "size=\"6\""}});
        QTest::newRow("up to date")
            << M::Check << QByteArray() << five << TSilentRun::UpToDate << "up to date: 5\n"
            << "";
        // The settings file sends the run to beta's address, and the manifest names the same
        // channel; the printed line then ends with the channel.
        QTest::newRow("up to date on another channel")
            << M::Check << QByteArray("channel=beta\n")
            << withElements(five, "<channel>beta</channel>") << TSilentRun::UpToDate
            << "up to date: 5, channel beta\n"
            << "";
        QTest::newRow("update available, size unknown")
            << M::Check << QByteArray() << six << TSilentRun::UpdateAvailable
            << "update available: 5 -> 6, 1 files, size unknown\n"
            << "";
        QTest::newRow("update available, sized")
            << M::Check << QByteArray() << sixSized << TSilentRun::UpdateAvailable
            << "update available: 5 -> 6, 1 files, 6 bytes\n"
            << "";
        QTest::newRow("installed")
            << M::Update << QByteArray() << six << TSilentRun::UpToDate << "installed 6\n"
            << "";
        // An install is offered the version when its bucket is below the percentage: 50 is not
        // below 0, and no bucket is. Being held back counts as up to date, so the line goes to
        // out.
        QTest::newRow("held back by a halted rollout")
            << M::Update << QByteArray("bucket=50\n") << withElements(six, "<rollout>0</rollout>")
            << TSilentRun::UpToDate
            << "Version 6 is halted (rolled out to 0 % of installs); this one stays on version 5\n"
            << "";
        QTest::newRow("no manifest")
            << M::Check << QByteArray() << QByteArray() << TSilentRun::Failure << ""
            << "The server answered 404 Not Found for /version.xml\n";
        // The folder is written without a kept copy, so going back fails, even though the server
        // has a manifest to give.
        QTest::newRow("nothing to go back to")
            << M::RollBack << QByteArray() << five << TSilentRun::Failure << ""
            << "There is no previous version to go back to\n";
    }
    void endings()
    {
        QFETCH(TSilentRun::TMode, mode);
        QFETCH(QByteArray, settings);
        QFETCH(QByteArray, manifest);
        QFETCH(int, code);
        QFETCH(QString, out);
        QFETCH(QString, err);
        TTlsTestServer server;
        // The same manifest is served at both addresses, so the folder's settings decide which is
        // asked. With an empty one neither is registered, and the request ends in a 404.
        if (!manifest.isEmpty()) {
            server.on("/version.xml", TReply::ok(manifest));
            server.on("/channels/beta/version.xml", TReply::ok(manifest));
        }
        server.on("/a", TReply::ok("a of 6"));
        TEngineRun folder(server.port());
        folder.write("state.xml", testState(5));
        folder.write("a.txt", "a of 5");
        if (!settings.isEmpty())
            folder.write("quillmoth-update.settings", settings);
        const TSilentOutcome ended = runSilently(folder, mode);
        QCOMPARE(ended.code, code);
        QCOMPARE(ended.out, out);
        QCOMPARE(ended.err, err);
        // The file shows whether the run changed the folder: the row that prints "installed 6"
        // must have replaced it, and every other row must have left the old bytes.
        QCOMPARE(folder.read("a.txt"), QByteArray(out == u"installed 6\n" ? "a of 6" : "a of 5"));
    }

    // An update that kept the version it replaced, then going back to it.
    void installedThenRolledBack()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.txt", "/a", ""}})));
        server.on("/a", TReply::ok("a of 6"));
        TEngineRun folder(server.port());
        // Without this the update would keep no copy, and the second run would have nothing to go
        // back to.
        folder.environment.settings.keepPrevious = true;
        folder.write("state.xml", testState(5));
        folder.write("a.txt", "a of 5");
        const TSilentOutcome installed = runSilently(folder, TSilentRun::TMode::Update);
        QCOMPARE(installed.out, u"installed 6\n"_qs);
        const TSilentOutcome back = runSilently(folder, TSilentRun::TMode::RollBack);
        QCOMPARE(back.code, TSilentRun::UpToDate);
        QCOMPARE(back.out, u"rolled back 6 -> 5\n"_qs);
        QCOMPARE(back.err, QString());
        QCOMPARE(folder.read("a.txt"), QByteArray("a of 5"));
    }
};

QTEST_MAIN(TestSilentRun)
#include "tst_silentrun.moc"
