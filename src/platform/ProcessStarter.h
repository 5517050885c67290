#pragma once

#include <QStringList>

// Starts a program from an argument vector, detached: it keeps running after the launcher
// ends, is never left a zombie, is out of the launcher's session and process group, and
// inherits the environment and the standard streams.
class IProcessStarter
{
public:
    virtual ~IProcessStarter() = default;
    // Throws Exception with the reason when the program cannot be started.
    virtual void start(const QString& program, const QStringList& arguments,
                       const QString& workingDirectory) = 0;
};

class TPosixProcessStarter final : public IProcessStarter
{
public:
    void start(const QString& program, const QStringList& arguments,
               const QString& workingDirectory) override;

    // Where a run command is taken from: one with a directory part as it is (relative to the
    // working directory), a bare name from `applicationDirectory` first, then along PATH.
    // Empty when no executable file is found.
    static QString resolveProgram(const QString& program, const QString& applicationDirectory);
};

// Windows: the child is created from one command line (windowsCommandLine), detached from
// any console, in its own process group; the system finds a bare program name in the
// launcher's own folder first.
class TWindowsProcessStarter final : public IProcessStarter
{
public:
    void start(const QString& program, const QStringList& arguments,
               const QString& workingDirectory) override;
};

// The starter of the system the launcher is built for.
#ifdef Q_OS_WIN
using TSystemProcessStarter = TWindowsProcessStarter;
#else
using TSystemProcessStarter = TPosixProcessStarter;
#endif
