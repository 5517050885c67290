/*
 * Builds a TMainForm on first use, over an environment wired to the test's own boxes and process
 * starter, and waits until launcherEnded has set FEnded or the time runs out.
 */
#include "LauncherRun.h"

#include "EngineRun.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QTest>

TLauncherRun::TLauncherRun(quint16 port, int watchdogMs)
{
    prepareTestEnvironment(environment, *this, clock, port, watchdogMs);
    environment.messageBoxes = &boxes;
    environment.processStarter = &starter;
}

TMainForm& TLauncherRun::form()
{
    if (!FForm) {
        FForm = std::make_unique<TMainForm>(environment);
        QObject::connect(FForm.get(), &TMainForm::launcherEnded, [this] { FEnded = true; });
    }
    return *FForm;
}

void TLauncherRun::start()
{
    form().start();
}

bool TLauncherRun::waitEnded(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // qWait keeps the event loop running, which the window needs to get on.
    while (!FEnded && !deadline.hasExpired())
        QTest::qWait(5);
    return FEnded;
}
