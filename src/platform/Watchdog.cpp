/*
 * Wraps one repeating timer and passes its timeout on as expired.
 */
#include "Watchdog.h"

TWatchdog::TWatchdog(int intervalMs, QObject* parent) : QObject(parent)
{
    FTimer.setInterval(intervalMs);
    FTimer.setSingleShot(false);
    FTimer.setTimerType(Qt::PreciseTimer);
    connect(&FTimer, &QTimer::timeout, this, &TWatchdog::expired);
}

void TWatchdog::start()
{
    if (!FTimer.isActive())
        FTimer.start();
}

void TWatchdog::stop()
{
    FTimer.stop();
}

void TWatchdog::restart()
{
    // Stopping first makes the full interval count again from now.
    FTimer.stop();
    FTimer.start();
}
