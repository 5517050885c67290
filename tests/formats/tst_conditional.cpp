// What a conditional check keeps and reads: the kept manifest's record, and a busy
// server's Retry-After.
#include "KeptManifest.h"
#include "RetryAfter.h"

#include <QTest>
#include <QTimeZone>

class TestConditional : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Every field comes back as written, bytes that look like the record's own included.
    void keptManifestRoundTrip()
    {
        TKeptManifest kept;
        kept.source = u"https://[::1]:8443/channels/beta/version.xml"_qs;
        kept.etag = "W/\"6763-1a2b\" \n";
        kept.lastModified = "Fri, 18 Dec 2026 03:00:00 GMT";
        kept.signature = QByteArray("untrusted comment: x\n\0sig\n", 26);
        kept.manifest = "<currentVersion>\n\nmanifest 1 x\n</currentVersion>";
        const auto back = TKeptManifest::parse(kept.toBytes());
        QVERIFY(std::holds_alternative<TKeptManifest>(back));
        const TKeptManifest& read = std::get<TKeptManifest>(back);
        QCOMPARE(read.source, kept.source);
        QCOMPARE(read.etag, kept.etag);
        QCOMPARE(read.lastModified, kept.lastModified);
        QCOMPARE(read.signature, kept.signature);
        QCOMPARE(read.manifest, kept.manifest);
        QVERIFY(read.hasValidator());
    }

    void keptManifestDamage_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("reason");
        QTest::newRow("cut in the manifest")
            << QByteArray("</x>") << QByteArray("</") << "its manifest is not the one it recorded";
        QTest::newRow("a byte changed")
            << QByteArray("<x>") << QByteArray("<y>") << "its manifest is not the one it recorded";
        QTest::newRow("cut in the header")
            << QByteArray("\n\n<x>") << QByteArray("") << "it ends before its manifest";
        QTest::newRow("another format")
            << QByteArray("quillmoth-kept-manifest 1") << QByteArray("quillmoth-kept-manifest 2")
            << "it is not a kept manifest of this launcher";
        QTest::newRow("an unknown line")
            << QByteArray("etag ") << QByteArray("colour ") << "it has a line it should not have";
        QTest::newRow("a signature that is no base64")
            << QByteArray("signature ") << QByteArray("signature *")
            << "its signature cannot be read";
        QTest::newRow("no source")
            << QByteArray("source ") << QByteArray("etag ") << "it names no source or no manifest";
    }
    void keptManifestDamage()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, reason);
        TKeptManifest kept;
        kept.source = u"https://localhost:443/version.xml"_qs;
        kept.etag = "\"1\"";
        kept.signature = "sig";
        kept.manifest = "<x></x>";
        QByteArray bytes = kept.toBytes();
        QVERIFY(bytes.contains(from));
        bytes.replace(bytes.indexOf(from), from.size(), to);
        const auto read = TKeptManifest::parse(bytes);
        QVERIFY(std::holds_alternative<QString>(read));
        QCOMPARE(std::get<QString>(read), reason);
    }

    void retryAfter_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("seconds"); // -1: not read
        QTest::newRow("seconds") << QByteArray("120") << qint64(120);
        QTest::newRow("zero") << QByteArray(" 0 ") << qint64(0);
        QTest::newRow("more than a day") << QByteArray("604800") << qint64(86400);
        QTest::newRow("absurdly many digits")
            << QByteArray("99999999999999999999999") << qint64(86400);
        QTest::newRow("a date an hour ahead")
            << QByteArray("Fri, 18 Dec 2026 06:00:00 GMT") << qint64(3600);
        QTest::newRow("a date past") << QByteArray("Thu, 17 Dec 2026 06:00:00 GMT") << qint64(0);
        QTest::newRow("a date a year ahead")
            << QByteArray("Sat, 18 Dec 2027 05:00:00 GMT") << qint64(86400);
        QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
        QTest::newRow("words") << QByteArray("soon") << qint64(-1);
        QTest::newRow("empty") << QByteArray("") << qint64(-1);
        QTest::newRow("a date in another form") << QByteArray("2026-12-18T06:00:00Z") << qint64(-1);
    }
    void retryAfter()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, seconds);
        const QDateTime now(QDate(2026, 12, 18), QTime(5, 0), QTimeZone::utc());
        const std::optional<qint64> read = readRetryAfter(value, now);
        QCOMPARE(read.value_or(-1), seconds);
    }
};

QTEST_GUILESS_MAIN(TestConditional)
#include "tst_conditional.moc"
