// Staging on Windows: wide-character paths, C runtime descriptors over handles opened with
// CreateFileW, and one FlushFileBuffers per received file (a volume can be flushed only by
// an administrator).
#include "StagingFiles.h"

#include "FileWriting.h"
#include "PackageNames.h"
#include "WindowsSystem.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace
{

// The system's words for `error`, or its number when it has none.
QString systemText(DWORD error)
{
    const QString message = systemMessage(error);
    return message.isEmpty() ? QStringLiteral("System error %1").arg(error) : message;
}

bool gone(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

int descriptorOf(HANDLE file, int flags)
{
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    const int fd = ::_open_osfhandle(intptr_t(file), flags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        ::CloseHandle(file);
    return fd;
}

// The volume and index of the file at `path` (not through a link).
std::optional<std::pair<DWORD, quint64>> fileIdentity(const QString& path)
{
    const HANDLE file = ::CreateFileW(
        widePath(path).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!ok)
        return std::nullopt;
    return std::pair{info.dwVolumeSerialNumber,
                     (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool sameFile(const QString& a, const QString& b)
{
    const auto first = fileIdentity(a);
    return first && first == fileIdentity(b);
}

} // namespace

namespace Staging
{

bool exists(const QString& path)
{
    return ::GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isFolder(const QString& path)
{
    const DWORD attributes = ::GetFileAttributesW(widePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<qint64> regularFileSize(const QString& path, bool followLinks)
{
    const HANDLE file = ::CreateFileW(
        widePath(path).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!ok || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    return (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool removeFile(const QString& path)
{
    const std::wstring name = widePath(path);
    if (::DeleteFileW(name.c_str()) || gone(::GetLastError()))
        return true;
    // A read-only file goes as it would on other systems.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return false;
    ::SetFileAttributesW(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return ::DeleteFileW(name.c_str()) || gone(::GetLastError());
}

bool discardFile(const QString& path)
{
    if (removeFile(path))
        return true;
    // A running program's image can be renamed, not removed.
    const QString aside = path + LauncherFiles::DiscardedSuffix;
    removeFile(aside);
    return ::MoveFileExW(widePath(path).c_str(), widePath(aside).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool linkBackup(const QString& path, const QString& backup)
{
    return ::CreateHardLinkW(widePath(backup).c_str(), widePath(path).c_str(), nullptr) != 0;
}

// A second name where the volume gives one (NTFS), so that the new file replaces the old in
// one step; elsewhere (FAT, a file the system will not link) the old file moves aside, and
// the journal written before says how to put it back.
bool keepBackup(const QString& path, const QString& backup)
{
    if (linkBackup(path, backup))
        return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || gone(error))
        return false;
    return renameWithoutReplacing(path, backup);
}

bool restoreBackup(const QString& backup, const QString& path)
{
    if (!exists(backup))
        return true;
    // A backup that is a second name of the file at `path` only goes; the file may be a
    // running program's image, which keeps the name being removed until it ends.
    if (sameFile(backup, path))
        return discardFile(backup);
    return renameReplacing(backup, path);
}

int createExclusive(const QString& path, const QString& permissionsOf)
{
    Q_UNUSED(permissionsOf); // Windows files carry no permission bits of their own here
    const HANDLE file = ::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    return descriptorOf(file, _O_WRONLY);
}

int openForAppend(const QString& path)
{
    const HANDLE file = ::CreateFileW(
        widePath(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(file);
        return -1;
    }
    return descriptorOf(file, _O_RDWR | _O_APPEND);
}

qint64 readAt(int fd, char* data, qint64 size, qint64 offset)
{
    const HANDLE file = HANDLE(::_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(quint64(offset) >> 32);
    DWORD got = 0;
    if (!::ReadFile(file, data, DWORD(std::min<qint64>(size, 1 << 30)), &got, &at))
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}

void makeExecutable(int) {}

void makeExecutable(const QString&) {}

void startWriteback(int, qint64, qint64) {}

std::optional<TFlushFailure> flushFiles(const QStringList& paths)
{
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const HANDLE file = ::CreateFileW(widePath(paths[i]).c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const bool ok = file != INVALID_HANDLE_VALUE && ::FlushFileBuffers(file);
        const DWORD error = ::GetLastError();
        if (file != INVALID_HANDLE_VALUE)
            ::CloseHandle(file);
        if (!ok)
            return TFlushFailure{i, systemText(error)};
    }
    return std::nullopt;
}

} // namespace Staging
