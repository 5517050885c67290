// What the progress bars say.
#include "ProgressText.h"

#include <QTest>

// The tests hand in byte counts and elapsed milliseconds as plain numbers instead of timing a
// transfer, so a row can stand for minutes or gigabytes without waiting for them.
class TestProgressText : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fileText_data()
    {
        // Qt Test checks the type of each streamed value against its column when the row is built,
        // hence the qint64 casts below; a bare 0 would be an int.
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total"); // -1: unknown
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<QString>("text");
        // Decimal units: 1 MB = 10^6 bytes.
        const qint64 MB = 1000 * 1000;
        QTest::newRow("known length, just started")
            << qint64(0) << 4 * MB << qint64(0) << "a.bin: 0 bytes of 4.0 MB";
        QTest::newRow("known length, under a second")
            << MB << 4 * MB << qint64(900) << "a.bin: 1.0 MB of 4.0 MB";
        // Speed is the average since the start: 2 MB in 2000 ms is 1.0 MB/s, so the 10 MB still to
        // come take 10 s. At 900 ms, in the row before, there is no speed yet; at 1000 ms, in the
        // hours row, there is.
        QTest::newRow("known length, speed and time left")
            << 2 * MB << 12 * MB << qint64(2000) << "a.bin: 2.0 MB of 12.0 MB, 1.0 MB/s, 10 s left";
        // 1024 MB remain at 1 MB/s, and 1024 s is 17 min 4 s: the seconds are dropped.
        QTest::newRow("minutes left") << 10 * MB << 1034 * MB << qint64(10000)
                                      << "a.bin: 10.0 MB of 1.03 GB, 1.0 MB/s, 17 min left";
        QTest::newRow("hours left") << MB << 8000 * MB << qint64(1000)
                                    << "a.bin: 1.0 MB of 8.00 GB, 1.0 MB/s, 2 h 13 min left";
        QTest::newRow("unknown length")
            << 3 * MB / 2 << qint64(-1) << qint64(500) << "a.bin: 1.5 MB";
        QTest::newRow("unknown length with speed")
            << 3 * MB << qint64(-1) << qint64(3000) << "a.bin: 3.0 MB, 1.0 MB/s";
        // No speed although 1500 ms have passed, since nothing arrived. A total of 0 is a known
        // length, unlike -1, so the "of" part stays.
        QTest::newRow("empty file")
            << qint64(0) << qint64(0) << qint64(1500) << "a.bin: 0 bytes of 0 bytes";
        QTest::newRow("complete") << 4 * MB << 4 * MB << qint64(2000)
                                  << "a.bin: 4.0 MB of 4.0 MB, 2.0 MB/s";
        QTest::newRow("over 2 GB") << 2500 * MB << 3000 * MB << qint64(5000)
                                   << "a.bin: 2.50 GB of 3.00 GB, 500.0 MB/s, 1 s left";
        QTest::newRow("kilobytes")
            << qint64(1500) << qint64(10000) << qint64(0) << "a.bin: 1.5 KB of 10.0 KB";
        QTest::newRow("a million bytes is a megabyte, not 0.95")
            << qint64(999) << qint64(6000000) << qint64(0) << "a.bin: 999 bytes of 6.0 MB";
    }
    void fileText()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(qint64, elapsedMs);
        QFETCH(QString, text);
        QCOMPARE(fileProgressText("a.bin", received, total, elapsedMs), text);
    }

    // What a transfer must move per watchdog interval: a trickle fails it, a slow but real
    // link and a fast one that slows down within reason pass.
    void requiredProgress_data()
    {
        QTest::addColumn<qint64>("intervalMs");
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<qint64>("moved"); // in the last interval
        QTest::addColumn<bool>("alive");
        const qint64 MiB = 1024 * 1024;
        QTest::newRow("one byte every 2 s from the start")
            << 15000LL << 7LL << 14000LL << 7LL << false;
        QTest::newRow("one byte every 14 s") << 15000LL << 1LL << 14000LL << 1LL << false;
        QTest::newRow("a 2 KB/s link") << 15000LL << 60LL * 1024 << 30000LL << 30LL * 1024 << true;
        // With no time elapsed there is no average to take, yet zero bytes moved must still fail:
        // the requirement is at least one byte even here.
        QTest::newRow("nothing received yet, nothing moved")
            << 15000LL << 0LL << 0LL << 0LL << false;
        // 200 MiB in 20 s average 150 MiB per 15 s interval. 75 KiB is far below that and fails;
        // the 3 MiB of the next row are 2 % of it and pass.
        QTest::newRow("10 MB/s turned into a 5 KB/s trickle")
            << 15000LL << 200 * MiB << 20000LL << 75LL * 1024 << false;
        QTest::newRow("10 MB/s turned into 200 KB/s")
            << 15000LL << 200 * MiB << 20000LL << 3 * MiB << true;
        // The average is 10 * 400 / 2000 = 2 bytes per interval, exactly what moved, so the
        // average alone would let this pass. It takes a floor above 2 bytes to fail it.
        QTest::newRow("short interval of the tests, a trickle")
            << 400LL << 10LL << 2000LL << 2LL << false;
    }
    void requiredProgress()
    {
        QFETCH(qint64, intervalMs);
        QFETCH(qint64, received);
        QFETCH(qint64, elapsedMs);
        QFETCH(qint64, moved);
        QFETCH(bool, alive);
        // The :: reaches the function under test, which the slot of the same name hides inside the
        // class.
        QCOMPARE(moved >= ::requiredProgress(intervalMs, received, elapsedMs), alive);
    }

    void packageText()
    {
        QCOMPARE(packageProgressText(2, 3), u"File 2 of 3"_qs);
        QCOMPARE(packageProgressText(3, 3), u"File 3 of 3"_qs); // the last file
    }
};

QTEST_APPLESS_MAIN(TestProgressText)
#include "tst_progresstext.moc"
