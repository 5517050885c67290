#include "FolderLock.h"

#include "PackageNames.h"
#include "WindowsSystem.h"

#include <windows.h>

TFolderLock::~TFolderLock()
{
    release();
}

TFolderLock::TResult TFolderLock::tryAcquire(const QString& directory)
{
    if (held())
        return TResult::Acquired;
    // A folder cannot be locked there: a file of ours in it, shared with nobody, stands for
    // it, and goes when its handle closes (a crash closes it too).
    const QString path = directory + LauncherFiles::OwnPrefix + QStringLiteral(".lock");
    const HANDLE file =
        ::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? TResult::Busy : TResult::Unavailable;
    FHandle = reinterpret_cast<long long>(file);
    return TResult::Acquired;
}

void TFolderLock::release()
{
    if (!held())
        return;
    ::CloseHandle(reinterpret_cast<HANDLE>(FHandle));
    FHandle = -1;
}
