/*
 * Checks how an activity log gets its file name and its bytes, and how writeFileInPlace() puts
 * bytes on disk. The name and content tests compare logFileName() and logFileContent() with tables
 * of expected results. The write tests work in a temporary folder that goes away with its
 * QTemporaryDir, and expect failures as an EFileError whose message tells a failed create from a
 * failed write.
 */
#include "ActivityLog.h"
#include "Errors.h"
#include "FileWriting.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

class TestActivityLog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fileName_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("n");
        // Day and month are padded to two digits, hour and minute are not, and the seconds are
        // dropped without rounding: 09:07:59 gives 05_03_9_7.
        QTest::newRow("09:07 on 5 March")
            << QDateTime(QDate(2026, 3, 5), QTime(9, 7, 59)) << "log_05_03_9_7.log" << 1;
        QTest::newRow("10:05 on 5 March")
            << QDateTime(QDate(2026, 3, 5), QTime(10, 5)) << "log_05_03_10_5.log" << 1;
        QTest::newRow("14:30 on 21 December")
            << QDateTime(QDate(2026, 12, 21), QTime(14, 30)) << "log_21_12_14_30.log" << 1;
        QTest::newRow("23:59 on 31 December")
            << QDateTime(QDate(2026, 12, 31), QTime(23, 59)) << "log_31_12_23_59.log" << 1;
        QTest::newRow("midnight on 1 January")
            << QDateTime(QDate(2027, 1, 1), QTime(0, 0)) << "log_01_01_0_0.log" << 1;
        // The first log of a minute has no number; from the second on, n is appended, here as _2.
        QTest::newRow("second log of a minute")
            << QDateTime(QDate(2026, 3, 5), QTime(9, 7)) << "log_05_03_9_7_2.log" << 2;
        QTest::newRow("twelfth log of a minute")
            << QDateTime(QDate(2026, 3, 5), QTime(9, 7)) << "log_05_03_9_7_12.log" << 12;
    }
    void fileName()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, name);
        QFETCH(int, n);
        QCOMPARE(logFileName(time, n), name);
    }

    void content_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("three lines") << QStringList{"Process started...", "a", "b"}
                                     << QByteArray("Process started...\r\na\r\nb\r\n");
        QTest::newRow("non-ascii as utf-8, no bom")
            << QStringList{"Zoë ✓"} << QByteArray("Zo\xC3\xAB \xE2\x9C\x93\r\n");
        // An empty line is still a line and gives its own CRLF, while an empty list gives no bytes
        // at all.
        QTest::newRow("empty line kept") << QStringList{"", "x"} << QByteArray("\r\nx\r\n");
        QTest::newRow("no lines") << QStringList{} << QByteArray();
    }
    void content()
    {
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, bytes);
        QCOMPARE(logFileContent(lines), bytes);
    }

    void writeReplacesWholeFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("log_05_03_9_7.log");
        writeFileInPlace(path, "first\r\nsecond\r\n");
        // The second text is shorter, 3 bytes against 15, so a write that did not cut the old file
        // off would leave its tail behind.
        writeFileInPlace(path, "x\r\n");
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("x\r\n"));
    }

    void writeErrors()
    {
        QTemporaryDir dir;
        // A folder that cannot hold files: a regular file stands where it should be.
        QFile blocker(dir.filePath("notadir"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString path = dir.filePath("notadir/log_05_03_9_7.log");
        try {
            writeFileInPlace(path, "x\r\n");
            QFAIL("no error");
        } catch (const EFileError& e) {
            QCOMPARE(e.message(), QStringLiteral("Unable to create file \"%1\"").arg(path));
        }
        try {
            // On Linux /dev/full can be opened for writing but fails writes for lack of space, so
            // this reaches the error that comes after a successful open.
            writeFileInPlace("/dev/full", "x\r\n");
            QFAIL("no error");
        } catch (const EFileError& e) {
            QCOMPARE(e.message(), QStringLiteral("Stream write error"));
        }
    }
};

QTEST_APPLESS_MAIN(TestActivityLog)
#include "tst_activitylog.moc"
