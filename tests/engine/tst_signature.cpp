// Whole runs of a build that trusts publisher keys: the manifest's signature is fetched and
// checked before anything of the manifest is acted on.
#include "EngineRun.h"
#include "Manifests.h"
#include "Minisign.h"
#include "MinisignKeys.h"
#include "StateFile.h"
#include "TlsTestServer.h"

#include <QCryptographicHash>
#include <QTest>

namespace
{

QByteArray pinned(const QByteArray& body)
{
    return "size=\"" + QByteArray::number(body.size()) + "\" sha256=\"" +
           QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() + "\"";
}

const QByteArray Body = "new a";

} // namespace

Q_DECLARE_METATYPE(TReply)

class TestSignature : public QObject
{
    Q_OBJECT
    TMinisignKeys FKeys;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(FKeys.generate("release"), "minisign is needed");
        QVERIFY(FKeys.generate("next"));
        QVERIFY(FKeys.generate("stranger"));
    }

    void run_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<TReply>("signature");
        QTest::addColumn<QStringList>("trusted");
        QTest::addColumn<QString>("refusal"); // the log line; empty: the update goes ahead
        const QByteArray manifest = testManifest(6, {{"a.txt", "/a", pinned(Body)}});
        const QByteArray sig = FKeys.sign("release", manifest);
        QByteArray changed = manifest;
        changed.replace("Faster wings", "Faster wingz");
        const QString refused = "The manifest signature was refused: ";
        QTest::newRow("good prehashed")
            << manifest << TReply::ok(sig) << QStringList{"release"} << "";
        QTest::newRow("good legacy")
            << manifest << TReply::ok(FKeys.sign("release", manifest, true))
            << QStringList{"release"} << "";
        QTest::newRow("two trusted keys (rotation)")
            << manifest << TReply::ok(FKeys.sign("next", manifest))
            << QStringList{"release", "next"} << "";
        QTest::newRow("signature missing (404)")
            << manifest << TReply::ok("gone", 404, "Not Found") << QStringList{"release"}
            << refused + "the server answered 404 Not Found";
        QTest::newRow("garbage") << manifest << TReply::ok("<html>hello</html>")
                                 << QStringList{"release"}
                                 << refused + "the signature file is malformed";
        const QString tooLarge = refused + "the signature file is larger than 4096 bytes";
        QTest::newRow("oversized, announced")
            << manifest << TReply::ok(sig + QByteArray(8192, '\n')) << QStringList{"release"} << tooLarge;
        // A body with no end: it is cut at the bound, not read on until the watchdog.
        TReply endless = TReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; i < 8; ++i)
            endless.pieces.append({"400\r\n" + QByteArray(1024, 's') + "\r\n", 0});
        QTest::newRow("endless, chunked") << manifest << endless << QStringList{"release"} << tooLarge;
        QTest::newRow("signed by an untrusted key")
            << manifest << TReply::ok(FKeys.sign("stranger", manifest)) << QStringList{"release"}
            << refused + "the signature was made with key " +
                   minisignKeyIdText(
                       parseMinisignPublicKey(FKeys.publicKeyLine("stranger"))->keyId) +
                   ", which is not trusted";
        QTest::newRow("one byte of the manifest changed")
            << changed << TReply::ok(sig) << QStringList{"release"}
            << refused + "the signature does not match the manifest";
        QTest::newRow("trusted comment changed")
            << manifest << TReply::ok(withTrustedComment(sig, "timestamp:1"))
            << QStringList{"release"}
            << refused + "the signature of the trusted comment does not match";
        QTest::newRow("server stalls")
            << manifest << TReply::status(200, "OK") << QStringList{"release"} << "";
        const QByteArray unpinned = testManifest(6, {{"a.txt", "/a", ""}});
        QTest::newRow("signed, but a file not pinned")
            << unpinned << TReply::ok(FKeys.sign("release", unpinned)) << QStringList{"release"}
            << "An error occurred during parsing version information: Size or sha256 attribute of "
               "file node not found";
    }
    void run()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(TReply, signature);
        QFETCH(QStringList, trusted);
        QFETCH(QString, refusal);
        const bool stalls = QByteArray(QTest::currentDataTag()) == "server stalls";
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(manifest));
        server.on("/version.xml.minisig", signature);
        server.on("/a", TReply::ok(Body));
        TEngineRun run(server.port());
        for (const QString& name : trusted)
            run.environment.settings.trustedKeys.append(
                QString::fromLatin1(FKeys.publicKeyLine(name)));
        run.write("state.xml", testState(5, "app", "<param>--installed</param>"));
        run.placeRecorder("app");
        run.write("a.txt", "old a");
        run.start();
        QVERIFY(run.waitEnded());
        const QStringList log = run.access().log();
        const QString appDir = QDir(run.dir()).canonicalPath();
        if (refusal.isEmpty() && !stalls) {
            QVERIFY2(log.contains(u"The manifest signature is valid"_qs),
                     qPrintable(log.join('\n')));
            QCOMPARE(run.read("a.txt"), Body);
            QCOMPARE(run.started("app"), (QStringList{appDir, "--from", "launcher"}));
            return;
        }
        // Refused: one line says why, the failure box shows, nothing is downloaded and the
        // installed application starts.
        if (!stalls)
            QCOMPARE(log.filter("signature was refused").size() +
                         log.filter("parsing version").size(),
                     1);
        if (!stalls)
            QVERIFY2(log.contains(refusal), qPrintable(log.join('\n')));
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].text, u"Failed to get version information"_qs);
        QCOMPARE(run.read("a.txt"), QByteArray("old a"));
        for (const QByteArray& request : server.requests)
            QVERIFY2(!request.startsWith("GET /a "), request.constData());
        QCOMPARE(run.started("app"), (QStringList{appDir, "--installed"}));
    }
};

QTEST_MAIN(TestSignature)
#include "tst_signature.moc"
