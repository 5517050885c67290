#pragma once

#include <QObject>
#include <exception>
#include <functional>

// Delivers network events one at a time across every HTTP client that shares it. While a
// handler runs, and while a modal box opened from it is shown, no other network event is
// delivered; connections that became ready meanwhile are resumed after it returns.
class TNetworkEventGate : public QObject
{
    Q_OBJECT
public:
    using TErrorReport = std::function<void(const std::exception&)>;

    explicit TNetworkEventGate(QObject* parent = nullptr) : QObject(parent) {}

    bool busy() const { return FDepth > 0; }

    // A connection found the gate busy: it is resumed by `released` once the gate is free.
    void waitForRelease() { FWaiting = true; }

    // Where an error that leaves a handler goes (the application's top-level report). It is
    // called with the gate still held.
    void setErrorReport(TErrorReport report) { FReport = std::move(report); }

    // Runs one handler with the gate held. No exception leaves this call.
    void deliver(const std::function<void()>& handler);

Q_SIGNALS:
    // Queued after the last handler returned: waiting connections go on.
    void released();

private:
    int FDepth = 0;
    bool FWaiting = false;
    TErrorReport FReport;
};
