#include "Watchdog.h"

#include <QSignalSpy>
#include <QTest>

class TestWatchdog : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void startKeepsRunningCountdown()
    {
        TWatchdog w(1000);
        w.start();
        QTest::qWait(300);
        w.start();
        QVERIFY(w.isRunning());
        QVERIFY2(w.remainingTime() <= 750, qPrintable(QString::number(w.remainingTime())));
    }

    void restartRenewsCountdown()
    {
        TWatchdog w(1000);
        w.start();
        QTest::qWait(300);
        w.restart();
        QVERIFY2(w.remainingTime() > 900, qPrintable(QString::number(w.remainingTime())));
    }

    void stopLeavesNothingPending()
    {
        TWatchdog w(50);
        QSignalSpy expired(&w, &TWatchdog::expired);
        w.start();
        w.stop();
        QVERIFY(!w.isRunning());
        QCOMPARE(w.remainingTime(), -1);
        QCOMPARE(expired.count(), 0);
    }

    void expiresRepeatedlyUntilStopped()
    {
        TWatchdog w(20);
        QSignalSpy expired(&w, &TWatchdog::expired);
        w.start();
        QTRY_VERIFY(expired.count() >= 2);
        QVERIFY(w.isRunning());
    }
};

QTEST_GUILESS_MAIN(TestWatchdog)
#include "tst_watchdog.moc"
