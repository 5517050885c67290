/*
 * Carries out the file steps of an update with POSIX and Linux calls on paths and plain
 * descriptors. Before a file is replaced, its old content gets a second name by hard link, or is
 * moved to that name where links are not possible; restoring goes the other way and first checks
 * by inode whether the two names are still one file. Received data goes through descriptors opened
 * here, and a final flush puts it on disk. Failures come back as false, -1 or an empty optional,
 * with errno telling the cause.
 */
#include "StagingFiles.h"

#include "AppPaths.h"
#include "FileWriting.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// With followLinks false a symbolic link is described itself, so one that points nowhere still
// counts as present.
std::optional<struct stat> statOf(const QString& path, bool followLinks)
{
    struct stat st {
    };
    const int rc = followLinks ? ::stat(native(path).constData(), &st)
                               : ::lstat(native(path).constData(), &st);
    if (rc != 0)
        return std::nullopt;
    return st;
}

void addExecuteWhereReadable(int fd)
{
    struct stat st {
    };
    if (::fstat(fd, &st) != 0)
        return;
    // Each read bit brings its execute bit: 0640 becomes 0750, and 0600 becomes 0700.
    mode_t mode = st.st_mode & 07777;
    if (mode & S_IRUSR)
        mode |= S_IXUSR;
    if (mode & S_IRGRP)
        mode |= S_IXGRP;
    if (mode & S_IROTH)
        mode |= S_IXOTH;
    ::fchmod(fd, mode);
}

} // namespace

namespace Staging
{

bool exists(const QString& path)
{
    return statOf(path, false).has_value();
}

bool isFolder(const QString& path)
{
    const auto st = statOf(path, false);
    return st && S_ISDIR(st->st_mode);
}

std::optional<qint64> regularFileSize(const QString& path, bool followLinks)
{
    const auto st = statOf(path, followLinks);
    if (!st || !S_ISREG(st->st_mode))
        return std::nullopt;
    return qint64(st->st_size);
}

bool removeFile(const QString& path)
{
    // A file already gone counts as removed, so a step can be repeated after a crash.
    return ::unlink(native(path).constData()) == 0 || errno == ENOENT;
}

bool discardFile(const QString& path)
{
    return removeFile(path);
}

bool linkBackup(const QString& path, const QString& backup)
{
    return ::link(native(path).constData(), native(backup).constData()) == 0;
}

bool keepBackup(const QString& path, const QString& backup)
{
    if (linkBackup(path, backup))
        return true;
    // A file system without hard links: the old file moves aside, as it always could.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK)
        return renameWithoutReplacing(path, backup);
    // Other errors, such as EEXIST for a backup already there, leave both names as they were.
    return false;
}

bool restoreBackup(const QString& backup, const QString& path)
{
    const auto b = statOf(backup, false);
    if (!b)
        return true;
    // Both names share an inode when the backup was linked but no new file had yet taken the old
    // one's place.
    const auto p = statOf(path, false);
    // Renaming one name of a file over another name of it changes nothing: the backup goes.
    if (p && p->st_dev == b->st_dev && p->st_ino == b->st_ino)
        return removeFile(backup);
    return renameReplacing(backup, path);
}

int createExclusive(const QString& path, const QString& permissionsOf)
{
    const int fd = ::open(native(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // The umask cuts the mode given to open but not the one given to fchmod, so the old file's
    // bits arrive whole.
    if (const auto old = statOf(permissionsOf, true))
        ::fchmod(fd, old->st_mode & 07777);
    return fd;
}

int openForAppend(const QString& path)
{
    // Opened for reading too, so that readAt can use the same descriptor; without O_CREAT a
    // missing file is an error.
    return ::open(native(path).constData(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
}

qint64 readAt(int fd, char* data, qint64 size, qint64 offset)
{
    return ::pread(fd, data, size_t(size), off_t(offset));
}

void makeExecutable(int fd)
{
    addExecuteWhereReadable(fd);
}

void makeExecutable(const QString& path)
{
    if (const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        addExecuteWhereReadable(fd);
        ::close(fd);
    }
}

void startWriteback(int fd, qint64 offset, qint64 length)
{
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

// One flush of each file system that holds the files waits for all of them together,
// which costs one journal commit where a flush per file cost one for every file.
std::optional<TFlushFailure> flushFiles(const QStringList& paths)
{
    QSet<QString> folders;
    QSet<dev_t> flushed;
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString folder = extractFileDir(paths[i], TPathStyle::Posix);
        if (folders.contains(folder))
            continue;
        folders.insert(folder);
        const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {
        };
        // syncfs covers the whole file system, so three files in two folders of one disk cost two
        // opens and one flush.
        if (fd < 0 || ::fstat(fd, &st) != 0 ||
            (!flushed.contains(st.st_dev) && ::syncfs(fd) != 0)) {
            // Saved first, because close may change errno.
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            return TFlushFailure{i, QString::fromLocal8Bit(std::strerror(error))};
        }
        flushed.insert(st.st_dev);
        ::close(fd);
    }
    return std::nullopt;
}

} // namespace Staging
