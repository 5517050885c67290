// Windows opens no file relative to a folder's handle. Each folder on the way is opened
// instead, not through a reparse point, and held open without sharing its deletion: while
// the handle lives none of them can be renamed, removed or replaced by a link, so the
// operations by full path below reach the folder that was opened.
#include "FolderHandle.h"

#include "FileWriting.h"
#include "StagingFiles.h"
#include "WindowsSystem.h"

#include <fcntl.h>
#include <io.h>
#include <vector>
#include <windows.h>

// What a walk leaves behind: open with path set to the last folder, or not open with error set.
// After a failed walk the handles pinned so far stay here until the state goes.
struct TFolderHandle::TState {
    // Closed with the state, also when the walk that opened them ends in an exception (a
    // kill point of the tests, thrown from the callback that says a folder was made).
    ~TState()
    {
        for (const HANDLE handle : pinned)
            ::CloseHandle(handle);
    }
    std::vector<HANDLE> pinned; // the application folder first
    bool open = false;
    // Set only for a folder below the root that is not there and was not made; a root that cannot
    // be opened does not set it.
    bool missing = false;
    QString path; // the folder's full path with its trailing '\\'
    // Mutable because the const operations record their failures here. A later success does not
    // clear it, so it only means something after a failure.
    mutable QString error;
};

namespace
{

const QString LeadsOutside =
    QStringLiteral("a link on the way leads outside the application folder");

QString systemText(DWORD error)
{
    const QString message = systemMessage(error);
    return message.isEmpty() ? QStringLiteral("System error %1").arg(error) : message;
}

// CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. The root may itself be reached
// through a link; below it the link is opened instead of its target, so that the walk can see it
// is one.
HANDLE pin(const QString& folder, bool root)
{
    return ::CreateFileW(widePath(folder).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (root ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                         nullptr);
}

} // namespace

// Walks from the root one segment at a time and leaves the last part of the name as FLeaf. With
// root "C:\app" and name "a/b/c.txt" it pins C:\app\, a and b, FLeaf is "c.txt" and the path ends
// as C:\app\a\b\.
TFolderHandle::TFolderHandle(const QString& root, const QString& name, const TMayMake& mayMake,
                             const std::function<void(const QString& folder)>& made)
    : F(std::make_unique<TState>())
{
    QString spelled = name;
    // Windows takes both separators; left alone, "..\x" would be one segment and pass the test for
    // ".." below.
    spelled.replace(u'\\', u'/');
    QStringList segments = spelled.split(u'/');
    FLeaf = segments.takeLast();
    // An empty root stays empty, since a lone '\' would mean the root of the drive; the current
    // folder is then pinned as ".".
    QString path =
        root.endsWith(u'\\') || root.endsWith(u'/') || root.isEmpty() ? root : root + u'\\';
    F->path = path;
    if (FLeaf.isEmpty() || FLeaf == u"." || FLeaf == u"..") {
        F->error = QStringLiteral("the name is not a file's");
        return;
    }
    const HANDLE first = pin(path.isEmpty() ? QStringLiteral(".") : path, true);
    if (first == INVALID_HANDLE_VALUE) {
        F->error = systemText(::GetLastError());
        return;
    }
    F->pinned.push_back(first);
    QStringList names;
    // Runs in step with pinned, while names is one shorter for want of the root. For "a/../b/f"
    // the ".." drops a from all three, and b is looked for under the root again.
    QStringList paths{path};
    for (const QString& segment : std::as_const(segments)) {
        if (segment.isEmpty() || segment == u".")
            continue;
        if (segment == u"..") {
            if (F->pinned.size() == 1) {
                F->error = LeadsOutside;
                return;
            }
            ::CloseHandle(F->pinned.back());
            F->pinned.pop_back();
            names.removeLast();
            paths.removeLast();
            path = paths.back();
            continue;
        }
        const QString next = path + segment;
        HANDLE folder = pin(next, false);
        if (folder == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            const QString relative = names.isEmpty() ? segment : names.join(u'/') + u'/' + segment;
            // Only a folder that is not there may be made, and only with the caller's consent; an
            // empty mayMake makes the walk look without changing anything.
            if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) || !mayMake ||
                !mayMake(relative) || !::CreateDirectoryW(widePath(next).c_str(), nullptr)) {
                F->error = systemText(error == ERROR_SUCCESS ? ::GetLastError() : error);
                F->missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
                return;
            }
            // Told before the new folder is opened, so the caller knows of it even when that
            // opening fails.
            if (made)
                made(relative);
            folder = pin(next, false);
            if (folder == INVALID_HANDLE_VALUE) {
                F->error = systemText(::GetLastError());
                return;
            }
        }
        // Kept before it is examined, so that the early returns below leave its closing to the
        // state.
        F->pinned.push_back(folder);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(folder, &info)) {
            F->error = systemText(::GetLastError());
            return;
        }
        // Any reparse point is refused, also one that points inside the application folder, as its
        // target is not looked at.
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            F->error = LeadsOutside;
            return;
        }
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            F->error = systemText(ERROR_DIRECTORY);
            return;
        }
        names.append(segment);
        path = next + u'\\';
        paths.append(path);
    }
    F->path = path;
    F->open = true;
}

// Defaulted here, where TState is complete, as unique_ptr needs that to delete it.
TFolderHandle::~TFolderHandle() = default;

// A moved-from object has no state: it may only be destroyed or assigned to, since even isOpen()
// reads through F.
TFolderHandle::TFolderHandle(TFolderHandle&&) noexcept = default;
TFolderHandle& TFolderHandle::operator=(TFolderHandle&&) noexcept = default;

bool TFolderHandle::isOpen() const
{
    return F->open;
}

bool TFolderHandle::isMissing() const
{
    return F->missing;
}

QString TFolderHandle::errorString() const
{
    return F->error;
}

// The leaf is appended as it stands, so it must be a bare name: "x\y" would pass through a folder
// the walk did not check.
QString TFolderHandle::pathOf(const QString& leaf) const
{
    return F->path + leaf;
}

namespace
{

// The operation's result; its failure recorded in the system's words.
bool noted(bool ok, QString& error)
{
    if (!ok)
        error = systemText(::GetLastError());
    return ok;
}

} // namespace

// Nothing is returned both for an absent entry and for one that cannot be examined, and no error
// is recorded for either.
std::optional<TFolderHandle::TEntry> TFolderHandle::entry(const QString& leaf) const
{
    if (!F->open)
        return std::nullopt;
    const HANDLE file = ::CreateFileW(
        widePath(pathOf(leaf)).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!ok)
        return std::nullopt;
    // A link to a folder carries both attributes, so a link is reported as neither file nor
    // folder.
    const bool link = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const bool folder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // The halves are widened before the shift: high 1 and low 5 give 4294967301. The volume serial
    // and file index together are the same for two hard links to one file.
    return TEntry{!link && !folder, !link && folder,
                  (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow, info.dwVolumeSerialNumber,
                  (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

int TFolderHandle::createExclusive(const QString& leaf, const QString& permissionsOf) const
{
    if (!F->open)
        return -1;
    const int fd = Staging::createExclusive(pathOf(leaf), pathOf(permissionsOf));
    noted(fd >= 0, F->error);
    return fd;
}

int TFolderHandle::openForAppend(const QString& leaf) const
{
    if (!F->open)
        return -1;
    const int fd = Staging::openForAppend(pathOf(leaf));
    noted(fd >= 0, F->error);
    return fd;
}

int TFolderHandle::openToRead(const QString& leaf) const
{
    if (!F->open)
        return -1;
    const auto found = entry(leaf);
    if (!found || !found->file)
        return -1;
    const HANDLE file =
        ::CreateFileW(widePath(pathOf(leaf)).c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (!noted(file != INVALID_HANDLE_VALUE, F->error))
        return -1;
    // On success the descriptor owns the handle, and closing the descriptor closes both; only on
    // failure is the handle still ours to close.
    const int fd = ::_open_osfhandle(intptr_t(file), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0)
        ::CloseHandle(file);
    return fd;
}

bool TFolderHandle::remove(const QString& leaf) const
{
    return F->open && noted(Staging::removeFile(pathOf(leaf)), F->error);
}

bool TFolderHandle::discard(const QString& leaf) const
{
    return F->open && noted(Staging::discardFile(pathOf(leaf)), F->error);
}

bool TFolderHandle::renameReplacing(const QString& from, const QString& to) const
{
    // Without the leading :: the name would find this member and call itself.
    return F->open && noted(::renameReplacing(pathOf(from), pathOf(to)), F->error);
}

bool TFolderHandle::renameWithoutReplacing(const QString& from, const QString& to) const
{
    return F->open && noted(::renameWithoutReplacing(pathOf(from), pathOf(to)), F->error);
}

namespace
{
bool hardLinksRefused = false;
} // namespace

void TFolderHandle::setHardLinksRefused(bool refused)
{
    hardLinksRefused = refused;
}

bool TFolderHandle::linkBackup(const QString& leaf, const QString& backup) const
{
    // Fails with the error of a system that has no hard links, which keepBackup does not take as
    // final, so its other ways are tried.
    if (hardLinksRefused) {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return F->open && noted(Staging::linkBackup(pathOf(leaf), pathOf(backup)), F->error);
}

bool TFolderHandle::keepBackup(const QString& leaf, const QString& backup, bool neverMissing) const
{
    if (!F->open)
        return false;
    if (linkBackup(leaf, backup))
        return true;
    const DWORD error = ::GetLastError();
    // These are final: the backup's name is taken or there is no file to keep, and neither a
    // rename nor a copy would help.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_NOT_FOUND ||
        error == ERROR_PATH_NOT_FOUND)
        return noted(false, F->error);
    // A rename leaves no file at leaf until the new one arrives; a caller that cannot have that
    // gets a copy instead.
    if (!neverMissing)
        return renameWithoutReplacing(leaf, backup);
    return noted(
        ::CopyFileW(widePath(pathOf(leaf)).c_str(), widePath(pathOf(backup)).c_str(), TRUE) != 0,
        F->error);
}

bool TFolderHandle::restoreBackup(const QString& backup, const QString& leaf) const
{
    return F->open && noted(Staging::restoreBackup(pathOf(backup), pathOf(leaf)), F->error);
}

bool TFolderHandle::removeFolder(const QString& leaf) const
{
    if (!F->open)
        return false;
    // RemoveDirectoryW would also remove a link to a folder, so only a real folder gets that far;
    // one that still holds anything stays.
    const auto found = entry(leaf);
    return found && found->folder &&
           noted(::RemoveDirectoryW(widePath(pathOf(leaf)).c_str()) != 0, F->error);
}

bool TFolderHandle::flush() const
{
    // A folder's entries are made durable by the write-through renames.
    return F->open;
}
