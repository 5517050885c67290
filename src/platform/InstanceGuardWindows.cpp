// Where the single-instance channel lives on Windows: the lock file in a folder of the
// user's own (%LOCALAPPDATA%), the channel a named pipe of this logon session that only the
// user may open.
#include "InstanceGuard.h"

#include <QDir>

#include <windows.h>

QString TInstanceGuard::channelDirectory()
{
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (local.isEmpty())
        return QString();
    const QString folder =
        QDir::fromNativeSeparators(local) + QStringLiteral("/quillmoth-launcher");
    return QDir().mkpath(folder) ? folder : QString();
}

std::optional<TInstanceGuard::TChannel> TInstanceGuard::channel(const QString& identity)
{
    const QString dir = channelDirectory();
    DWORD session = 0;
    if (dir.isEmpty() || !::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
        return std::nullopt;
    // File names compare without letter case here: so does the guard's identity.
    const QString name = identity.toLower();
    return TChannel{dir + QStringLiteral("/quillmoth-") + name + QStringLiteral(".lock"),
                    QStringLiteral("quillmoth-%1-%2").arg(session).arg(name)};
}
