/*
 * Opens a path, judges what was opened, and reads it into a buffer bounded by the limit. Once the
 * open succeeds, type and size are taken from the descriptor and not the name, so a file swapped
 * in under that name cannot change what is read. A refusal carries a status and a reason but no
 * bytes; only a read that reached the end of the file returns Read.
 */
#include "FileReading.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

QString typeRefusal(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder, not a file");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a FIFO, not a file");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket, not a file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device, not a file");
    return QStringLiteral("it is not a regular file");
}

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

} // namespace

TOwnFile readOwnFile(const QString& path, qint64 limit)
{
    const QByteArray native = QFile::encodeName(path);
    int fd;
    // O_NONBLOCK lets a FIFO without a writer open at once, to be refused by its type below;
    // O_NOFOLLOW makes a link in the last place fail with ELOOP.
    do
        fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved now, since the lstat below can overwrite errno.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return refused(TOwnFile::TStatus::Missing, QStringLiteral("it is missing"));
        if (error == ELOOP)
            return refused(TOwnFile::TStatus::Damaged, QStringLiteral("it is a link"));
        struct stat st {
        };
        // A socket cannot be opened at all, so its type is asked by name.
        if (::lstat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return refused(TOwnFile::TStatus::Damaged, typeRefusal(st.st_mode));
        return refused(TOwnFile::TStatus::Unreadable, QStringLiteral("it cannot be read: ") +
                                                          QString::fromLocal8Bit(strerror(error)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {
    };
    if (::fstat(fd, &st) != 0)
        return refused(TOwnFile::TStatus::Unreadable, QStringLiteral("it cannot be read: ") +
                                                          QString::fromLocal8Bit(strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return refused(TOwnFile::TStatus::Damaged, typeRefusal(st.st_mode));
    if (st.st_size > limit)
        return refused(TOwnFile::TStatus::Damaged, tooLarge(st.st_size, limit));
    // The size can change while it is read: never more than the bound is held.
    TOwnFile result;
    // The spare byte lets the end show without growing the buffer: a 100-byte file gets 101, the
    // first read can take 100 and the next returns 0.
    result.bytes.resize(qsizetype(std::min<qint64>(st.st_size, limit) + 1));
    qint64 have = 0;
    for (;;) {
        const ssize_t n =
            ::read(fd, result.bytes.data() + have, size_t(result.bytes.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refused(TOwnFile::TStatus::Unreadable,
                           QStringLiteral("it cannot be read: ") +
                               QString::fromLocal8Bit(strerror(errno)));
        if (n == 0)
            break;
        have += n;
        if (have > limit)
            return refused(TOwnFile::TStatus::Damaged, tooLarge(have, limit));
        // A full buffer means the file grew. It must gain room, or a zero-length read would pass
        // for the end: with a limit of 1000, 101 bytes become 202, and 600 become 1001.
        if (have == result.bytes.size())
            result.bytes.resize(qsizetype(std::min<qint64>(have * 2, limit + 1)));
    }
    result.bytes.truncate(qsizetype(have));
    result.status = TOwnFile::TStatus::Read;
    return result;
}
