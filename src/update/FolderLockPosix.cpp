/*
 * Takes an flock on a descriptor opened on the directory itself and keeps that descriptor as the
 * lock.
 */
#include "FolderLock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

TFolderLock::~TFolderLock()
{
    release();
}

TFolderLock::TResult TFolderLock::tryAcquire(const QString& directory)
{
    // Holding any lock is enough: the directory is not compared with the one locked before.
    if (held())
        return TResult::Acquired;
    const int fd =
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return TResult::Unavailable;
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Read before close, which may change errno.
        const bool busy = errno == EWOULDBLOCK;
        ::close(fd);
        return busy ? TResult::Busy : TResult::Unavailable;
    }
    FHandle = fd;
    return TResult::Acquired;
}

void TFolderLock::release()
{
    if (!held())
        return;
    ::close(int(FHandle)); // the lock goes with the descriptor
    FHandle = -1;
}
