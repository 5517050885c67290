// The durable file operations on Windows' own primitives: wide-character paths, writes
// through the handle, FlushFileBuffers, and MoveFileEx with write-through for renames.
#include "FileWriting.h"

#include "AppPaths.h"
#include "Errors.h"
#include "WindowsSystem.h"

#include <QRandomGenerator>

#include <io.h>
#include <windows.h>

namespace
{

// Never returns, so callers may use their handle after the check without an else branch.
[[noreturn]] void cannotCreate(const QString& path)
{
    throw EFileError(QStringLiteral("Unable to create file \"%1\"").arg(path));
}

// Share mode 0 keeps every other open of the file out until the handle is closed. The disposition
// settles what happens to an existing file: CREATE_ALWAYS empties it, CREATE_NEW fails.
HANDLE openForWriting(const QString& path, DWORD disposition)
{
    return ::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool writeAll(HANDLE file, const QByteArray& content)
{
    const char* p = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        // WriteFile counts in 32 bits, so larger content goes out in pieces of at most 1 GiB: 2.5
        // GiB takes passes of 1, 1 and 0.5.
        const DWORD piece = DWORD(std::min<qsizetype>(left, 1 << 30));
        DWORD written = 0;
        // A success that wrote nothing counts as failure, or the loop would never end.
        if (!::WriteFile(file, p, piece, &written, nullptr) || written == 0)
            return false;
        p += written;
        left -= written;
    }
    return true;
}

} // namespace

// The old content is gone as soon as the file opens, so a failed write leaves a partial file.
// Empty content leaves an empty one.
void writeFileInPlace(const QString& path, const QByteArray& content)
{
    const HANDLE file = openForWriting(path, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE)
        cannotCreate(path);
    const bool written = writeAll(file, content);
    const bool closed = ::CloseHandle(file) != 0;
    if (!written || !closed)
        throw EFileError(QStringLiteral("Stream write error"));
}

void writeFileAtomically(const QString& path, const QByteArray& content,
                         const std::function<void()>& beforeRename)
{
    // The temporary file sits beside its target because MoveFileEx, without MOVEFILE_COPY_ALLOWED,
    // cannot move a file to another volume.
    const QString temp = path + QStringLiteral(".tmp-") +
                         QString::number(QRandomGenerator::global()->generate(), 16);
    const HANDLE file = openForWriting(temp, CREATE_NEW);
    if (file == INVALID_HANDLE_VALUE)
        cannotCreate(path);
    bool ok = writeAll(file, content);
    // The call stands left of `&& ok` so that it runs even after a failed write; with the order
    // swapped below, the handle would leak.
    ok = ::FlushFileBuffers(file) != 0 && ok;
    ok = ::CloseHandle(file) != 0 && ok;
    // Runs once the new content is flushed and closed, while the target still holds the old.
    if (ok && beforeRename)
        beforeRename();
    // Its owner must be able to write it again: a read-only state file is replaced by a
    // writable one.
    ok = ok && ::MoveFileExW(widePath(temp).c_str(), widePath(path).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) {
        ::DeleteFileW(widePath(temp).c_str());
        cannotCreate(path);
    }
}

// Takes a C runtime descriptor, not a HANDLE.
bool syncDescriptor(int fd)
{
    return ::_commit(fd) == 0;
}

bool syncPath(const QString& path)
{
    // A folder's entries are made durable by the write-through renames; only files are
    // flushed here.
    const DWORD attributes = ::GetFileAttributesW(widePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return true;
    // FlushFileBuffers needs write access; full sharing tolerates handles others hold open.
    const HANDLE file = ::CreateFileW(widePath(path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = ::FlushFileBuffers(file) != 0;
    ::CloseHandle(file);
    return ok;
}

// Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail, so no separate check
// can race with it.
bool renameWithoutReplacing(const QString& from, const QString& to)
{
    return ::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

bool renameReplacing(const QString& from, const QString& to)
{
    return ::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// False means either that the name is taken or that creation failed.
bool createNewFile(const QString& path)
{
    const HANDLE file = openForWriting(path, CREATE_NEW);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    ::CloseHandle(file);
    return true;
}

// Really creates a file, since folder attributes don't reveal what the access rights allow. The
// process id keeps concurrent probes apart.
bool folderWritable(const QString& folder)
{
    const QString probe =
        folder + QStringLiteral("/.quillmoth-write-test-%1").arg(::GetCurrentProcessId());
    if (!createNewFile(probe))
        return false;
    ::DeleteFileW(widePath(probe).c_str());
    return true;
}
