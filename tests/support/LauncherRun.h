#pragma once

#include "LauncherEnvironment.h"
#include "MainForm.h"
#include "MainFormAccess.h"
#include "ProcessStarter.h"
#include "RunFolder.h"
#include "ScriptedBoxes.h"

#include <QDir>
#include <QSignalSpy>
#include <memory>

// One whole run of the window in a temporary application folder, with boxes answered by
// the test, a fixed clock and the real process starter.
class TLauncherRun : public TRunFolder
{
public:
    explicit TLauncherRun(quint16 port, int watchdogMs = 400);

    // Builds the window (not yet FormCreate) and, on the first call of start(), runs it.
    TMainForm& form();
    void start();
    TMainFormTestAccess access() { return TMainFormTestAccess{form()}; }

    // Waits until the launcher asked to end.
    bool waitEnded(int timeoutMs = 10000);
    bool ended() const { return FEnded; }

    TLauncherEnvironment environment;
    TScriptedBoxes boxes;
    TFixedClock clock;
    TPosixProcessStarter starter;

private:
    std::unique_ptr<TMainForm> FForm;
    bool FEnded = false;
};
