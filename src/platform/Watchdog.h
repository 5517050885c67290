#pragma once

#include <QObject>
#include <QTimer>

// The transfer watchdog. Unlike QTimer::start, start keeps a running countdown; restart
// renews it. While running it expires every interval until stopped.
class TWatchdog : public QObject
{
    Q_OBJECT
public:
    explicit TWatchdog(int intervalMs, QObject* parent = nullptr);

    void start();
    void stop();
    void restart();
    bool isRunning() const { return FTimer.isActive(); }
    int interval() const { return FTimer.interval(); }
    int remainingTime() const { return FTimer.remainingTime(); }

Q_SIGNALS:
    void expired();

private:
    QTimer FTimer;
};
