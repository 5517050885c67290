#include "ProcessStarter.h"

#include "AppPaths.h"
#include "Errors.h"
#include "WindowsSystem.h"

#include <windows.h>

namespace
{

[[noreturn]] void systemError(DWORD code)
{
    throw Exception(QStringLiteral("System error %1: %2").arg(code).arg(systemMessage(code)));
}

} // namespace

void TWindowsProcessStarter::start(const QString& program, const QStringList& arguments,
                                   const QString& workingDirectory)
{
    if (program.isEmpty())
        throw Exception(QStringLiteral("Cannot execute empty command-line"));
    // CreateProcessW may write into the command line: it gets a copy of its own.
    std::wstring line = windowsCommandLine(program, arguments).toStdWString();
    const std::wstring folder = widePath(workingDirectory);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                          DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS |
                              CREATE_UNICODE_ENVIRONMENT,
                          nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &process))
        systemError(::GetLastError());
    // Nothing waits for the child: its handles go at once, and it keeps running.
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
}
