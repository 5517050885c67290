// Where the single-instance channel lives on POSIX systems: a lock file and a local socket
// in a private folder of the user's.
#include "InstanceGuard.h"

#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool isPrivateDirectory(const QString& path)
{
    struct stat st {
    };
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

} // namespace

QString TInstanceGuard::channelDirectory()
{
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && isPrivateDirectory(runtime))
        return runtime;
    // Without a runtime folder, a folder of ours under the user's own cache folder: a name
    // under the shared temporary folder could be taken first by another user, who would
    // switch the guard off.
    QString cache = QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME"));
    if (cache.isEmpty() || !cache.startsWith(u'/')) {
        const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
        if (home.isEmpty())
            return QString();
        cache = home + QStringLiteral("/.cache");
    }
    QDir().mkpath(cache);
    const QString fallback = cache + QStringLiteral("/quillmoth-launcher");
    const QByteArray native = QFile::encodeName(fallback);
    ::mkdir(native.constData(), 0700);
    // Someone else's folder, or one others may write to, is not used: no channel then.
    return isPrivateDirectory(fallback) ? fallback : QString();
}

std::optional<TInstanceGuard::TChannel> TInstanceGuard::channel(const QString& identity)
{
    const QString dir = channelDirectory();
    if (dir.isEmpty())
        return std::nullopt;
    const QString base = dir + u'/' + QStringLiteral("quillmoth-") + identity;
    return TChannel{base + QStringLiteral(".lock"), base + QStringLiteral(".socket")};
}
