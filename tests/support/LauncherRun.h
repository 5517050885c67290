#pragma once

#include "LauncherEnvironment.h"
#include "MainForm.h"
#include "MainFormAccess.h"
#include "ProcessStarter.h"
#include "StandIns.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

// One whole run of the window in a temporary application folder, with boxes answered by
// the test, a fixed clock and the real process starter.
class TLauncherRun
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

    QString dir() const { return FDir.path(); }
    QString path(const QString& name) const { return FDir.filePath(name); }
    void write(const QString& name, const QByteArray& bytes) const;
    QByteArray read(const QString& name) const;
    bool exists(const QString& name) const { return QFile::exists(path(name)); }
    // Places the recording stand-in application as `name`.
    void placeRecorder(const QString& name) const;
    // How the stand-in called `name` was started: working directory, then its arguments;
    // waits for it to appear.
    QStringList started(const QString& name, int timeoutMs = 10000) const;
    QStringList logFiles() const;
    // Every file and folder below the application folder with its bytes ("<dir>" for a
    // folder, "<link …>" for a link), log files and the stand-in's records left out.
    QMap<QString, QByteArray> snapshot() const;

    TLauncherEnvironment environment;
    TScriptedBoxes boxes;
    TFixedClock clock;
    TPosixProcessStarter starter;

private:
    QTemporaryDir FDir;
    std::unique_ptr<TMainForm> FForm;
    bool FEnded = false;
};
