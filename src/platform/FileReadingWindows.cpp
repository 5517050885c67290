// The launcher's own files on Windows: the type is told by the handle (GetFileType and the
// handle's attributes), and a reparse point is opened as itself, never followed.
#include "FileReading.h"

#include "WindowsSystem.h"

#include <windows.h>

namespace
{

TOwnFile refused(TOwnFile::TStatus status, QString reason)
{
    TOwnFile result;
    result.status = status;
    result.reason = std::move(reason);
    return result;
}

QString tooLarge(qint64 size, qint64 limit)
{
    return QStringLiteral("it is %1 bytes, more than the %2 it can hold").arg(size).arg(limit);
}

TOwnFile cannotRead(DWORD error)
{
    return refused(TOwnFile::TStatus::Unreadable,
                   QStringLiteral("it cannot be read: ") + systemMessage(error));
}

} // namespace

TOwnFile readOwnFile(const QString& path, qint64 limit)
{
    // A folder opens only with backup semantics: asked for, so that it is told apart from a
    // file that cannot be read.
    const HANDLE file = ::CreateFileW(
        widePath(path).c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return refused(TOwnFile::TStatus::Missing, QStringLiteral("it is missing"));
        return cannotRead(error);
    }
    struct Closer {
        HANDLE handle;
        ~Closer() { ::CloseHandle(handle); }
    } closer{file};
    if (::GetFileType(file) != FILE_TYPE_DISK)
        return refused(TOwnFile::TStatus::Damaged, QStringLiteral("it is a device, not a file"));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info))
        return cannotRead(::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return refused(TOwnFile::TStatus::Damaged, QStringLiteral("it is a link"));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return refused(TOwnFile::TStatus::Damaged, QStringLiteral("it is a folder, not a file"));
    const qint64 size = (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit)
        return refused(TOwnFile::TStatus::Damaged, tooLarge(size, limit));
    // The size can change while it is read: never more than the bound is held.
    TOwnFile result;
    result.bytes.resize(qsizetype(size + 1));
    qint64 have = 0;
    for (;;) {
        DWORD n = 0;
        const DWORD want = DWORD(std::min<qint64>(result.bytes.size() - have, 1 << 30));
        if (!::ReadFile(file, result.bytes.data() + have, want, &n, nullptr))
            return cannotRead(::GetLastError());
        if (n == 0)
            break;
        have += n;
        if (have > limit)
            return refused(TOwnFile::TStatus::Damaged, tooLarge(have, limit));
        if (have == result.bytes.size())
            result.bytes.resize(qsizetype(std::min<qint64>(have * 2, limit + 1)));
    }
    result.bytes.truncate(qsizetype(have));
    result.status = TOwnFile::TStatus::Read;
    return result;
}
