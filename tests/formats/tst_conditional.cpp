// What a conditional check keeps and reads: the kept manifest's record, and a busy
// server's Retry-After; and the backoff of scheduled runs that failed.
#include "Backoff.h"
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
        // The header of the record is made of lines, so a line feed inside a value must be written
        // in a form that does not end its line.
        kept.etag = "W/\"6763-1a2b\" \n";
        kept.lastModified = "Fri, 18 Dec 2026 03:00:00 GMT";
        // The length is given because the text holds a zero byte, at which a plain conversion
        // would stop after 21 of the 26 bytes.
        kept.signature = QByteArray("untrusted comment: x\n\0sig\n", 26);
        // Holds a blank line and one that reads like a header line, the two things that parse
        // could mistake for the record's own parts.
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
        // Takes away the blank line that divides the header from the manifest; what is left of the
        // manifest then runs on in the last header line.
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
        // Renames the source line, so that the record has two etag lines and no source; the reason
        // given is the latter.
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
        // Guards the table: if the record's form changes and the text is no longer there, indexOf
        // gives -1 and the replacement below would not do the damage the case names.
        QVERIFY(bytes.contains(from));
        // Replaced by position, so that just the first occurrence changes.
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
        // Too many digits for 64 bits still mean a long wait and give the cap of a day, not an
        // unread value.
        QTest::newRow("absurdly many digits")
            << QByteArray("99999999999999999999999") << qint64(86400);
        QTest::newRow("a date an hour ahead")
            << QByteArray("Fri, 18 Dec 2026 06:00:00 GMT") << qint64(3600);
        // A time gone by means no wait, 0, which differs from the -1 of a value that cannot be
        // read.
        QTest::newRow("a date past") << QByteArray("Thu, 17 Dec 2026 06:00:00 GMT") << qint64(0);
        QTest::newRow("a date a year ahead")
            << QByteArray("Sat, 18 Dec 2027 05:00:00 GMT") << qint64(86400);
        QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
        QTest::newRow("words") << QByteArray("soon") << qint64(-1);
        QTest::newRow("empty") << QByteArray("") << qint64(-1);
        // The same moment as the date read above as 3600 seconds; it is the form that is refused.
        QTest::newRow("a date in another form") << QByteArray("2026-12-18T06:00:00Z") << qint64(-1);
    }
    void retryAfter()
    {
        QFETCH(QByteArray, value);
        QFETCH(qint64, seconds);
        // Fixed, as the dates in the table are measured from it: 06:00 less 05:00 is 3600 seconds.
        const QDateTime now(QDate(2026, 12, 18), QTime(5, 0), QTimeZone::utc());
        const std::optional<qint64> read = readRetryAfter(value, now);
        QCOMPARE(read.value_or(-1), seconds);
    }

    // Failures in a row: the next scheduled run waits 15 minutes, doubling up to a day; a
    // server's Retry-After sets the wait instead, longer or shorter; the record comes back
    // as written and holds runs back until its time, and a record from a clock set back
    // since holds nothing.
    void backoff_data()
    {
        QTest::addColumn<int>("failuresBefore"); // 0: no record
        QTest::addColumn<qint64>("retryAfter");  // -1: none
        QTest::addColumn<qint64>("wait");        // seconds from the failure to the next try
        QTest::newRow("first failure") << 0 << qint64(-1) << qint64(15 * 60);
        QTest::newRow("second") << 1 << qint64(-1) << qint64(30 * 60);
        // The wait is 15 minutes doubled once for each failure before: 15 * 2^3 = 120 minutes
        // here, 15 * 2^6 = 960 for the seventh. The eighth would get 1920, which is 32 hours, and
        // is held to 24.
        QTest::newRow("fourth") << 3 << qint64(-1) << qint64(2 * 3600);
        QTest::newRow("seventh: 16 h") << 6 << qint64(-1) << qint64(16 * 3600);
        QTest::newRow("eighth: a day at most") << 7 << qint64(-1) << qint64(24 * 3600);
        QTest::newRow("the thousandth") << 999 << qint64(-1) << qint64(24 * 3600);
        // The largest int: adding one, or doubling that many times, would overflow, so the count
        // has to be bounded first.
        QTest::newRow("beyond an int") << 2147483647 << qint64(-1) << qint64(24 * 3600);
        QTest::newRow("Retry-After longer") << 0 << qint64(7200) << qint64(7200);
        QTest::newRow("Retry-After shorter") << 5 << qint64(60) << qint64(60);
        QTest::newRow("Retry-After 0") << 2 << qint64(0) << qint64(0);
    }
    void backoff()
    {
        QFETCH(int, failuresBefore);
        QFETCH(qint64, retryAfter);
        QFETCH(qint64, wait);
        const QDateTime now(QDate(2026, 12, 18), QTime(5, 0), QTimeZone::utc());
        std::optional<TBackoff> before;
        // The hold of the earlier record ended a second ago, as it must have for a scheduled run
        // to start and fail again.
        if (failuresBefore > 0)
            before = TBackoff{failuresBefore, now.addSecs(-60), now.addSecs(-1)};
        const TBackoff after = recordFailure(
            before, now, retryAfter < 0 ? std::nullopt : std::optional<qint64>(retryAfter));
        // A count of 999 goes on to 1000, but the largest int comes back as 1001, which shows the
        // bound.
        QCOMPARE(after.failures, failuresBefore == 2147483647 ? 1001 : failuresBefore + 1);
        QCOMPARE(after.failedAt, now);
        QCOMPARE(now.secsTo(after.nextTry), wait);

        const std::optional<TBackoff> read = TBackoff::parse(after.toBytes());
        QVERIFY(read);
        QCOMPARE(read->toBytes(), after.toBytes());
        QCOMPARE(read->nextTry, after.nextTry);
        // Held back from the failure until the next try, and not a second longer.
        const std::optional<QDateTime> held =
            wait > 0 ? std::optional<QDateTime>(after.nextTry) : std::nullopt;
        // After a Retry-After of 0 the next try is the moment of failure itself, so nothing is
        // held.
        QCOMPARE(heldBackUntil(*read, now), held);
        if (wait > 0)
            QCOMPARE(heldBackUntil(*read, after.nextTry.addSecs(-1)), held);
        // The hold ends at nextTry itself: a run at that very second goes ahead.
        QCOMPARE(heldBackUntil(*read, after.nextTry), std::nullopt);
        // The clock went back by more than the longest wait since the record was written.
        QCOMPARE(heldBackUntil(*read, now.addSecs(-2 * 24 * 3600)), std::nullopt);
    }

    // A record that is not whole holds nothing back.
    void backoffDamage_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        // Stops in the middle of the last time, as a write broken off would leave it.
        QTest::newRow("cut short")
            << QByteArray("failures=2\nfailed=2026-12-18T05:00:00Z\nnext=2026-12-18T05:3");
        QTest::newRow("no next try") << QByteArray("failures=2\nfailed=2026-12-18T05:00:00Z\n");
        // Without the Z the time would mean a different moment in each zone, so it is refused.
        QTest::newRow("a local time")
            << QByteArray("failures=2\nfailed=2026-12-18T05:00:00Z\nnext=2026-12-18T05:30:00\n");
        QTest::newRow("no count") << QByteArray(
            "failed=2026-12-18T05:00:00Z\nnext=2026-12-18T05:30:00Z\n");
        QTest::newRow("count not a number")
            << QByteArray("failures=two\nfailed=2026-12-18T05:00:00Z\nnext=2026-12-18T05:30:00Z\n");
        QTest::newRow("no key") << QByteArray("2\n");
    }
    void backoffDamage()
    {
        QFETCH(QByteArray, bytes);
        QCOMPARE(TBackoff::parse(bytes).has_value(), false);
        // The same bytes whole read as a record.
        QVERIFY(TBackoff::parse(
            "failures=2\nfailed=2026-12-18T05:00:00Z\nnext=2026-12-18T05:30:00Z\n"));
    }
};

QTEST_GUILESS_MAIN(TestConditional)
#include "tst_conditional.moc"
