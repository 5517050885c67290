#include "ProcessStarter.h"

#include "AppPaths.h"
#include "Errors.h"

#include <QDir>

#include <windows.h>

namespace
{

[[noreturn]] void systemError(DWORD code)
{
    wchar_t* text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const QString message = text ? QString::fromWCharArray(text).trimmed() : QString();
    ::LocalFree(text);
    throw Exception(QStringLiteral("System error %1: %2").arg(code).arg(message));
}

} // namespace

void TWindowsProcessStarter::start(const QString& program, const QStringList& arguments,
                                   const QString& workingDirectory)
{
    if (program.isEmpty())
        throw Exception(QStringLiteral("Cannot execute empty command-line"));
    // CreateProcessW may write into the command line: it gets a copy of its own.
    std::wstring line = windowsCommandLine(program, arguments).toStdWString();
    const std::wstring folder = QDir::toNativeSeparators(workingDirectory).toStdWString();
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
