/*
 * Reaches a folder below the application folder one segment at a time and then runs file
 * operations relative to the descriptor it ended on. The constructor splits off the last segment
 * as the leaf, lets TWalk go down the others, and takes over the last descriptor; if that fails,
 * the descriptor stays -1 and the operations give up at once. Failed system calls leave their text
 * in the shared state for errorString, while some methods also read errno from the call before
 * them, so nothing may come between the two.
 */
#include "FolderHandle.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

struct TFolderHandle::TState {
    // Stays -1 when the walk failed, which is what every operation tests first.
    int fd = -1;
    bool missing = false;
    QString path; // the folder's full path with its trailing '/', for messages
    // A later success does not clear this, so it describes the last failure and has meaning only
    // right after one.
    mutable QString error;
};

namespace
{

const QString LeadsOutside =
    QStringLiteral("a link on the way leads outside the application folder");

// As many links on one way as the system itself follows.
constexpr int MaxLinks = 40;

QByteArray native(const QString& name)
{
    return QFile::encodeName(name);
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// With O_NOFOLLOW a link in the last place makes the open fail, so a link is never entered here;
// the caller finds out afterwards whether that was the cause. O_CLOEXEC keeps the descriptor out
// of programs started later.
int openFolderAt(int at, const QByteArray& name)
{
    int fd;
    do
        fd = ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool syncFd(int fd)
{
    int r;
    do
        r = ::fsync(fd);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

// The way down from the application folder: one open folder per segment, the application
// folder first. ".." closes the last one and never climbs above the first.
class TWalk
{
public:
    TWalk(const QString& root, const TFolderHandle::TMayMake& mayMake,
          const std::function<void(const QString&)>& made)
        : FRoot(root), FMayMake(mayMake), FMade(made)
    {
    }
    // Closes whatever is still held, on success the folders above the result and on failure all of
    // them.
    ~TWalk()
    {
        for (const int fd : FFds)
            ::close(fd);
    }
    TWalk(const TWalk&) = delete;
    TWalk& operator=(const TWalk&) = delete;

    bool start()
    {
        // The application folder itself may be reached through a link, so O_NOFOLLOW is absent
        // here; an empty root means the current folder.
        const int fd = ::open(native(FRoot.isEmpty() ? QStringLiteral(".") : FRoot).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            error = systemText(errno);
            return false;
        }
        FFds.push_back(fd);
        return true;
    }

    // Also called from follow, for the segments of a link's target. With "a/b" where a links to
    // "c/d", the inner call walks c and d, then the outer loop goes on with b.
    bool walk(const QStringList& segments)
    {
        for (const QString& segment : segments)
            if (!step(segment))
                return false;
        return true;
    }

    // The last folder reached, handed over to its owner.
    int take()
    {
        // Taking the descriptor off the list keeps the destructor from closing it.
        const int fd = FFds.back();
        FFds.pop_back();
        return fd;
    }
    QString folderName() const { return FNames.join(u'/'); }

    QString error;
    bool missing = false;

private:
    bool step(const QString& segment)
    {
        if (segment.isEmpty() || segment == u".")
            return true;
        if (segment == u"..") {
            // One open descriptor means the walk stands in the application folder. In "x/../.."
            // the first ".." closes x and the second is refused. Going up returns to a descriptor
            // already held and does not ask the file system for a parent.
            if (FFds.size() == 1) {
                error = LeadsOutside;
                return false;
            }
            ::close(FFds.back());
            FFds.pop_back();
            FNames.removeLast();
            return true;
        }
        const QByteArray name = native(segment);
        // Opening comes before any look at the name, so there is no gap between a check and the
        // use of what was checked.
        int fd = openFolderAt(FFds.back(), name);
        if (fd >= 0) {
            push(fd, segment);
            return true;
        }
        // Saved because the fstatat below may overwrite errno.
        const int openError = errno;
        struct stat st {
        };
        if (::fstatat(FFds.back(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return follow(name);
        // Once a link has been followed, a missing folder is an error even when the caller allows
        // making it.
        if (openError == ENOENT && FMayMake && !FThroughLink) {
            const QString folder = FNames.isEmpty() ? segment : folderName() + u'/' + segment;
            if (!FMayMake(folder)) {
                error = systemText(ENOENT);
                return false;
            }
            // A folder the update makes is on disk before anything is put in it.
            if (::mkdirat(FFds.back(), name.constData(), 0777) != 0 || !syncFd(FFds.back())) {
                error = systemText(errno);
                return false;
            }
            // Runs after the parent was flushed, so a folder reported here has its entry on disk.
            if (FMade)
                FMade(folder);
            // Opened under the same no-link rule, so a link put in place of the new folder is
            // refused.
            fd = openFolderAt(FFds.back(), name);
            if (fd < 0) {
                error = systemText(errno);
                return false;
            }
            push(fd, segment);
            return true;
        }
        // A link whose target does not exist ends up here too, through the walk of its target.
        missing = openError == ENOENT;
        error = systemText(openError);
        return false;
    }

    // The link's own words, walked from where it is (from the application folder when they
    // name a place inside it in full).
    bool follow(const QByteArray& name)
    {
        // The count covers the whole walk, nested links included, and so bounds the recursion: a
        // link to itself fails at the 41st step.
        if (++FLinks > MaxLinks) {
            error = systemText(ELOOP);
            return false;
        }
        FThroughLink = true;
        char buffer[PATH_MAX];
        const ssize_t length = ::readlinkat(FFds.back(), name.constData(), buffer, sizeof buffer);
        // readlinkat neither terminates the text nor reports truncation, so a completely filled
        // buffer is treated as too long.
        if (length < 0 || size_t(length) >= sizeof buffer) {
            error = systemText(length < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        QString target = QFile::decodeName(QByteArray(buffer, length));
        if (target.startsWith(u'/')) {
            const QString root = realRoot();
            // The added '/' makes the comparison stop at a segment's end: with the root
            // "/opt/app", "/opt/app/data" is inside and "/opt/application" is not. Any ".." in the
            // rest is still judged by step.
            if (root.isEmpty() || (target != root && !target.startsWith(root + u'/'))) {
                error = LeadsOutside;
                return false;
            }
            // Goes back to the application folder, from which the rest of the target is walked;
            // its leading '/' yields an empty segment, which step skips.
            while (FFds.size() > 1) {
                ::close(FFds.back());
                FFds.pop_back();
            }
            FNames.clear();
            target = target.mid(root.size());
        }
        return walk(target.split(u'/'));
    }

    // Resolves links in the root's own path so that absolute targets can be compared with it. An
    // empty result stands for a failure and for a root of "/", and in both cases absolute links
    // are refused.
    QString realRoot() const
    {
        char* real = ::realpath(native(FRoot).constData(), nullptr);
        if (!real)
            return {};
        QString result = QFile::decodeName(real);
        std::free(real);
        return result == u"/" ? QString() : result;
    }

    // The two lists change together: there is always one more descriptor than names, because the
    // application folder has no name of its own.
    void push(int fd, const QString& segment)
    {
        FFds.push_back(fd);
        FNames.append(segment);
    }

    QString FRoot;
    // This and the next member are references, so the functions passed in must outlive the walk.
    const TFolderHandle::TMayMake& FMayMake;
    const std::function<void(const QString&)>& FMade;
    std::vector<int> FFds;
    QStringList FNames;
    int FLinks = 0;
    bool FThroughLink = false;
};

} // namespace

TFolderHandle::TFolderHandle(const QString& root, const QString& name, const TMayMake& mayMake,
                             const std::function<void(const QString& folder)>& made)
    : F(std::make_unique<TState>())
{
    // "assets/logo.png" gives the leaf "logo.png" and the segment "assets"; a plain "logo.png"
    // leaves no segments, and the folder is then the application folder itself.
    QStringList segments = name.split(u'/');
    FLeaf = segments.takeLast();
    F->path = root.endsWith(u'/') || root.isEmpty() ? root : root + u'/';
    // The path follows the name as written, with links and ".." unresolved, and takes no part in
    // any operation.
    for (const QString& segment : std::as_const(segments))
        if (!segment.isEmpty() && segment != u".")
            F->path += segment + u'/';
    // Checked before the walk, so a bad name neither opens nor makes a folder.
    if (FLeaf.isEmpty() || FLeaf == u"." || FLeaf == u"..") {
        F->error = QStringLiteral("the name is not a file's");
        return;
    }
    TWalk walk(root, mayMake, made);
    if (!walk.start() || !walk.walk(segments)) {
        F->error = walk.error;
        F->missing = walk.missing;
        return;
    }
    F->fd = walk.take();
}

TFolderHandle::~TFolderHandle()
{
    // The state is null in an object that was moved from.
    if (F && F->fd >= 0)
        ::close(F->fd);
}

TFolderHandle::TFolderHandle(TFolderHandle&&) noexcept = default;
TFolderHandle& TFolderHandle::operator=(TFolderHandle&&) noexcept = default;

bool TFolderHandle::isOpen() const
{
    return F->fd >= 0;
}

bool TFolderHandle::isMissing() const
{
    return F->missing;
}

QString TFolderHandle::errorString() const
{
    return F->error;
}

QString TFolderHandle::pathOf(const QString& leaf) const
{
    return F->path + leaf;
}

namespace
{

// Records the system's words for the last error; false, for a caller to return.
bool failed(QString& error, int code)
{
    error = systemText(code);
    return false;
}

} // namespace

std::optional<TFolderHandle::TEntry> TFolderHandle::entry(const QString& leaf) const
{
    struct stat st {
    };
    // A failure is not recorded as an error text; errno is left for restoreBackup, which must tell
    // a missing file from other failures.
    if (F->fd < 0 || ::fstatat(F->fd, native(leaf).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return TEntry{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), qint64(st.st_size), quint64(st.st_dev),
                  quint64(st.st_ino)};
}

int TFolderHandle::createExclusive(const QString& leaf, const QString& permissionsOf) const
{
    if (F->fd < 0)
        return -1;
    // O_EXCL fails on anything that has the name, even a link that points nowhere.
    const int fd = ::openat(F->fd, native(leaf).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        failed(F->error, errno);
        return -1;
    }
    // The mode given at creation is narrowed by the umask, but fchmod is not, so the old file's
    // bits are carried over exactly.
    struct stat old {
    };
    // A file system without permission bits (FAT) refuses the change; the file stays as made.
    if (!permissionsOf.isEmpty() &&
        ::fstatat(F->fd, native(permissionsOf).constData(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode))
        ::fchmod(fd, old.st_mode & 07777);
    return fd;
}

namespace
{

// `fd` when it is a regular file; closed otherwise.
int regularOnly(int fd, QString& error)
{
    struct stat st {
    };
    if (fd < 0) {
        failed(error, errno);
        return -1;
    }
    // The type is read from the open descriptor, so it belongs to the very file that will be used.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = QStringLiteral("it is not a regular file");
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int TFolderHandle::openForAppend(const QString& leaf) const
{
    if (F->fd < 0)
        return -1;
    // Without O_NONBLOCK, opening a named pipe could wait for its other end before regularOnly
    // gets to refuse it.
    return regularOnly(::openat(F->fd, native(leaf).constData(),
                                O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                       F->error);
}

int TFolderHandle::openToRead(const QString& leaf) const
{
    if (F->fd < 0)
        return -1;
    return regularOnly(
        ::openat(F->fd, native(leaf).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
        F->error);
}

bool TFolderHandle::remove(const QString& leaf) const
{
    if (F->fd < 0)
        return false;
    // A file that is already gone counts as removed; a folder is refused because AT_REMOVEDIR is
    // not given.
    return ::unlinkat(F->fd, native(leaf).constData(), 0) == 0 || errno == ENOENT ||
           failed(F->error, errno);
}

bool TFolderHandle::discard(const QString& leaf) const
{
    // An open or running file can lose its name here, so no renaming aside is needed.
    return remove(leaf);
}

bool TFolderHandle::renameReplacing(const QString& from, const QString& to) const
{
    if (F->fd < 0)
        return false;
    return ::renameat(F->fd, native(from).constData(), F->fd, native(to).constData()) == 0 ||
           failed(F->error, errno);
}

bool TFolderHandle::renameWithoutReplacing(const QString& from, const QString& to) const
{
    if (F->fd < 0)
        return false;
    const QByteArray a = native(from);
    const QByteArray b = native(to);
    if (::renameat2(F->fd, a.constData(), F->fd, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // These two codes mean that the file system or the kernel lacks the flag; any other, such as
    // EEXIST for a taken name, is the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return failed(F->error, errno);
    // A file system without the flag: a check, then the rename.
    struct stat st {
    };
    if (::fstatat(F->fd, b.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return failed(F->error, EEXIST);
    // Only ENOENT shows that the name is free; another error leaves that unknown, so the rename is
    // not tried.
    if (errno != ENOENT)
        return failed(F->error, errno);
    return ::renameat(F->fd, a.constData(), F->fd, b.constData()) == 0 || failed(F->error, errno);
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
    if (F->fd < 0)
        return false;
    if (hardLinksRefused) {
        // keepBackup chooses its fallback by errno, so the simulated refusal has to set it as a
        // real one would.
        errno = EPERM;
        return failed(F->error, EPERM);
    }
    return ::linkat(F->fd, native(leaf).constData(), F->fd, native(backup).constData(), 0) == 0 ||
           failed(F->error, errno);
}

// Tries a second name first, since that leaves the file untouched. Only errors that mean links are
// not to be had lead on to a rename or a copy; an existing backup gives EEXIST and ends the
// attempt.
bool TFolderHandle::keepBackup(const QString& leaf, const QString& backup, bool neverMissing) const
{
    if (linkBackup(leaf, backup))
        return true;
    const int error = errno;
    // A file system without hard links, or one that will not link this file.
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS && error != EMLINK)
        return false;
    if (!neverMissing)
        return renameWithoutReplacing(leaf, backup);
    const int from = openToRead(leaf);
    if (from < 0)
        return false;
    // Fails when the backup name is taken, and returns before the clean-up below, which therefore
    // removes only a file made here.
    const int to = createExclusive(backup, leaf);
    if (to < 0) {
        ::close(from);
        return false;
    }
    bool ok = true;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0 || failed(F->error, errno);
            break;
        }
        // A write may accept less than it was given: after 40000 of 65536 bytes the next round
        // offers the remaining 25536.
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t n = ::write(to, buffer + done, size_t(got - done));
            if (n < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes is reported as a full disk, since repeating it might never end.
            ok = n > 0 || failed(F->error, n < 0 ? errno : ENOSPC);
            done += n > 0 ? n : 0;
        }
        if (!ok)
            break;
    }
    // The copy's contents must be on disk before the caller replaces the original.
    ok = ok && (syncFd(to) || failed(F->error, errno));
    // close stands first so that it runs even after an earlier failure, and its own error also
    // spoils the copy.
    ok = (::close(to) == 0 || failed(F->error, errno)) && ok;
    ::close(from);
    if (!ok)
        ::unlinkat(F->fd, native(backup).constData(), 0);
    return ok;
}

bool TFolderHandle::restoreBackup(const QString& backup, const QString& leaf) const
{
    if (F->fd < 0)
        return false;
    const auto b = entry(backup);
    // A missing backup counts as restored, so the call can be repeated after an interruption.
    if (!b)
        return errno == ENOENT || failed(F->error, errno);
    const auto p = entry(leaf);
    // Renaming one name of a file over another name of it changes nothing: the backup goes.
    if (p && p->device == b->device && p->index == b->index)
        return remove(backup);
    return renameReplacing(backup, leaf);
}

bool TFolderHandle::removeFolder(const QString& leaf) const
{
    if (F->fd < 0)
        return false;
    return ::unlinkat(F->fd, native(leaf).constData(), AT_REMOVEDIR) == 0 ||
           failed(F->error, errno);
}

bool TFolderHandle::flush() const
{
    if (F->fd < 0)
        return false;
    // The creations, renames and removals above do not flush the folder themselves, so a caller
    // that needs them to survive a power loss calls this afterwards.
    return syncFd(F->fd) || failed(F->error, errno);
}
