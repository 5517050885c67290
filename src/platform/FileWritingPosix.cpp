#include "FileWriting.h"

#include "AppPaths.h"
#include "Errors.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

[[noreturn]] void cannotCreate(const QString& path)
{
    throw EFileError(QStringLiteral("Unable to create file \"%1\"").arg(path));
}

bool writeAll(int fd, const QByteArray& content)
{
    const char* p = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

void writeFileInPlace(const QString& path, const QByteArray& content)
{
    const QByteArray native = QFile::encodeName(path);
    // Never through a link: a link named like the file would send the bytes elsewhere.
    const int fd =
        ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        cannotCreate(path);
    const bool written = writeAll(fd, content);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed)
        throw EFileError(QStringLiteral("Stream write error"));
}

void writeFileAtomically(const QString& path, const QByteArray& content,
                         const std::function<void()>& beforeRename)
{
    const QByteArray native = QFile::encodeName(path);
    const QByteArray temp =
        native + ".tmp-" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
    struct stat old {
    };
    const bool existed = ::stat(native.constData(), &old) == 0;
    // A new file gets the usual 0666 less the umask; a replacement keeps the old bits.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        cannotCreate(path);
    bool ok = writeAll(fd, content);
    // Its owner must be able to read it back: a file nobody can read would count as
    // "nothing installed" at the next start.
    // A file system without permission bits (FAT) has nothing to keep.
    if (existed && ::fchmod(fd, (old.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0 &&
        errno != ENOSYS && errno != EOPNOTSUPP)
        ok = false;
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && beforeRename)
        beforeRename();
    ok = ok && ::rename(temp.constData(), native.constData()) == 0;
    if (!ok) {
        ::unlink(temp.constData());
        cannotCreate(path);
    }
    const QString folder = extractFileDir(path, TPathStyle::Posix);
    syncPath(folder.isEmpty() ? QStringLiteral(".") : folder);
}

bool syncDescriptor(int fd)
{
    int r;
    do
        r = ::fsync(fd);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

bool syncPath(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = syncDescriptor(fd);
    ::close(fd);
    return ok;
}

bool renameWithoutReplacing(const QString& from, const QString& to)
{
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a check, then the rename.
    struct stat st {
    };
    if (::lstat(b.constData(), &st) == 0 || errno != ENOENT)
        return false;
    return ::rename(a.constData(), b.constData()) == 0;
}

bool renameReplacing(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

bool createNewFile(const QString& path)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool folderWritable(const QString& folder)
{
    // The probe is made relative to the folder: a folder whose own path is near the system's
    // limit can still be written, even where the probe's full path would be too long.
    const int dir =
        ::open(QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder).constData(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    // A file without a name where the file system makes one: a kill leaves nothing behind.
    int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        if (fd >= 0)
            ::close(fd);
        ::close(dir);
        return fd >= 0;
    }
    const QByteArray probe = ".quillmoth-write-test-" + QByteArray::number(::getpid());
    fd = ::openat(dir, probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlinkat(dir, probe.constData(), 0);
    }
    ::close(dir);
    return fd >= 0;
}
