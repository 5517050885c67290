/*
 * Converts paths and error codes between Qt strings and the Windows wide-character calls.
 */
#include "WindowsSystem.h"

#include <QDir>

#include <windows.h>

std::wstring widePath(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QString systemMessage(unsigned long code)
{
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // Copied into a QString before LocalFree releases the buffer that FormatMessageW allocated.
    const QString message =
        length ? QString::fromWCharArray(text, int(length)).trimmed() : QString();
    ::LocalFree(text);
    return message;
}
