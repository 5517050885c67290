// Signatures made by the real minisign tool, checked by the launcher's own verification.
#include "Minisign.h"
#include "MinisignKeys.h"
#include "Sha256.h"

#include <QTest>

namespace
{

// The signatures cover these exact bytes, line ends included.
const QByteArray Manifest =
    "<?xml version=\"1.0\"?>\n<currentVersion><versionCode>7</versionCode></currentVersion>\n";

} // namespace

// The release key signs most messages, old plays the key from before a rotation, and stranger is a
// real key that no row trusts.
class TestMinisign : public QObject
{
    Q_OBJECT
    TMinisignKeys FKeys;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(FKeys.generate("release"), "minisign is needed");
        QVERIFY(FKeys.generate("old"));
        QVERIFY(FKeys.generate("stranger"));
    }

    // Signs while building the rows, so that verify() only has to check. Reasons that name a key
    // are put together here, as ids change with each run.
    void verify_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<QStringList>("trusted");
        QTest::addColumn<QString>("reason"); // empty: valid
        const QByteArray prehashed = FKeys.sign("release", Manifest);
        // The legacy form signs the message itself, while the prehashed one signs its BLAKE2b
        // hash. The launcher has to accept both.
        const QByteArray legacy = FKeys.sign("release", Manifest, true, "legacy release");
        QVERIFY(!prehashed.isEmpty() && !legacy.isEmpty());
        QByteArray changed = Manifest;
        // Byte 40 is the first e of the opening versionCode tag, so the length stays the same and
        // only the content differs.
        changed[40] = '8';
        const QString strangerId =
            minisignKeyIdText(parseMinisignPublicKey(FKeys.publicKeyLine("stranger"))->keyId);
        QTest::newRow("good prehashed") << Manifest << prehashed << QStringList{"release"} << "";
        QTest::newRow("good legacy") << Manifest << legacy << QStringList{"release"} << "";
        QTest::newRow("signed by another key")
            << Manifest << FKeys.sign("stranger", Manifest) << QStringList{"release"}
            << "the signature was made with key " + strangerId + ", which is not trusted";
        QTest::newRow("one byte of the manifest changed")
            << changed << prehashed << QStringList{"release"}
            << "the signature does not match the manifest";
        QTest::newRow("one byte changed, legacy") << changed << legacy << QStringList{"release"}
                                                  << "the signature does not match the manifest";
        // The trusted comment has a signature of its own, so the one over the manifest still
        // matches and the reason must name the comment.
        QTest::newRow("trusted comment changed")
            << Manifest << withTrustedComment(prehashed, "timestamp:0\tfile:version.xml")
            << QStringList{"release"} << "the signature of the trusted comment does not match";
        QTest::newRow("garbage") << Manifest << QByteArray("<html>Not Found</html>\n")
                                 << QStringList{"release"} << "the signature file is malformed";
        QTest::newRow("empty") << Manifest << QByteArray() << QStringList{"release"}
                               << "the signature file is malformed";
        // Every R turns into an asterisk, which base64 does not have. The signature line starts
        // with an R, so it is hit in any run.
        QTest::newRow("bad base64") << Manifest << QByteArray(prehashed).replace('R', '*')
                                    << QStringList{"release"} << "the signature file is malformed";
        // An empty list of keys must refuse, not let everything through; the reason is the same as
        // for a stranger's key.
        QTest::newRow("no key trusted")
            << Manifest << prehashed << QStringList{}
            << "the signature was made with key " +
                   minisignKeyIdText(
                       parseMinisignPublicKey(FKeys.publicKeyLine("release"))->keyId) +
                   ", which is not trusted";
        // Rotation: a build trusting the old and the new key accepts both.
        QTest::newRow("two trusted keys, new one signs")
            << Manifest << prehashed << QStringList{"old", "release"} << "";
        // Together with the row before, this shows that the place of a key in the list does not
        // matter.
        QTest::newRow("two trusted keys, old one signs")
            << Manifest << FKeys.sign("old", Manifest) << QStringList{"old", "release"} << "";
    }
    void verify()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);
        QFETCH(QStringList, trusted);
        QFETCH(QString, reason);
        QList<TMinisignKey> keys;
        // The names stand for keys generated in initTestCase(); any other name would leave nothing
        // to dereference.
        for (const QString& name : trusted)
            keys.append(*parseMinisignPublicKey(FKeys.publicKeyLine(name)));
        const TMinisignVerdict verdict = verifyMinisign(message, signature, keys);
        QCOMPARE(verdict.reason, reason);
        // The verdict must be consistent: valid exactly when there is no reason.
        QCOMPARE(verdict.valid, reason.isEmpty());
    }

    void publicKeys_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("key line") << FKeys.publicKeyLine("release") << true;
        QFile pub(FKeys.path("release.pub"));
        pub.open(QIODevice::ReadOnly);
        // The file has a comment line above the key, which the parser must skip.
        QTest::newRow("whole .pub file") << pub.readAll() << true;
        // A key line has 56 characters for 42 bytes; 30 characters hold only 22, too few for the
        // key.
        QTest::newRow("truncated") << FKeys.publicKeyLine("release").left(30) << false;
        QTest::newRow("not base64") << QByteArray("RWQ*notakey") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void publicKeys()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QCOMPARE(parseMinisignPublicKey(text).has_value(), valid);
    }

    // Key ids: all 16 digits where the launcher reads them, and also without leading zeros
    // where a person gives one (minisign's .pub comment writes it so).
    void keyIds_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("strict"); // as read strictly; empty: refused
        QTest::addColumn<QString>("given");  // as a person gives it; empty: refused
        QTest::newRow("16 digits") << "00C0FFEE12345678"
                                   << "00C0FFEE12345678"
                                   << "00C0FFEE12345678";
        // 14 digits: the strict reader refuses them, the lenient one puts two zeros in front.
        QTest::newRow("leading zeros left out") << "C0FFEE12345678"
                                                << ""
                                                << "00C0FFEE12345678";
        QTest::newRow("lower case") << "00c0ffee12345678"
                                    << "00C0FFEE12345678"
                                    << "00C0FFEE12345678";
        // One digit too many is refused by both readers, not cut down to the last 16.
        QTest::newRow("17 digits") << "100C0FFEE12345678"
                                   << ""
                                   << "";
        QTest::newRow("not hexadecimal") << "00C0FFEE1234567G"
                                         << ""
                                         << "";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }
    void keyIds()
    {
        QFETCH(QString, text);
        QFETCH(QString, strict);
        QFETCH(QString, given);
        // Shows a refused id as an empty string, which is how the table writes a refusal.
        const auto shown = [](const std::optional<QByteArray>& id) {
            return id ? minisignKeyIdText(*id) : QString();
        };
        QCOMPARE(shown(parseMinisignKeyId(text)), strict);
        QCOMPARE(shown(parseGivenMinisignKeyId(text)), given);
    }

    // Adding "abc" in two parts must give the published digest of the whole. The second result()
    // is expected to be the digest of empty input, so result() also has to start the hash afresh.
    void sha256()
    {
        TSha256 hash;
        hash.add("ab", 2);
        hash.add("c", 1);
        QCOMPARE(hash.result().toHex(),
                 QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        QCOMPARE(hash.result().toHex(),
                 QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    }
};

// Runs the tests without creating an application object.
QTEST_APPLESS_MAIN(TestMinisign)
#include "tst_minisign.moc"
