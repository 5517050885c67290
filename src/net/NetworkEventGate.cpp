/*
 * Counts nested handler runs and, once the outermost returns, queues one wake-up for the
 * connections that waited.
 */
#include "NetworkEventGate.h"

#include <QMetaObject>

void TNetworkEventGate::deliver(const std::function<void()>& handler)
{
    ++FDepth;
    try {
        handler();
    } catch (const std::exception& e) {
        if (FReport)
            FReport(e);
    } catch (...) {
        if (FReport)
            FReport(std::runtime_error("Unknown error"));
    }
    if (--FDepth == 0 && FWaiting) {
        // Cleared first: a connection that finds the gate busy again must ask again.
        FWaiting = false;
        QMetaObject::invokeMethod(this, &TNetworkEventGate::released, Qt::QueuedConnection);
    }
}
