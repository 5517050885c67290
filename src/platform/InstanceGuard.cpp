#include "InstanceGuard.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QByteArray Magic = "QMGUARD1";

bool isPrivateDirectory(const QString& path)
{
    struct stat st {
    };
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

} // namespace

TInstanceGuard::TInstanceGuard(const QString& identity, QObject* parent)
    : QObject(parent), FIdentity(identity)
{
}

TInstanceGuard::~TInstanceGuard() = default;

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

QByteArray TInstanceGuard::encodeMessage(const QStringList& parameters)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out.writeRawData(Magic.constData(), int(Magic.size()));
    out << quint32(parameters.size());
    for (const QString& p : parameters)
        out << p.toUtf8();
    return bytes;
}

bool TInstanceGuard::decodeMessage(const QByteArray& bytes, QStringList& parameters)
{
    if (bytes.size() > MaxMessageSize || !bytes.startsWith(Magic))
        return false;
    QDataStream in(bytes.mid(Magic.size()));
    in.setVersion(QDataStream::Qt_6_0);
    quint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok || count > quint32(bytes.size()))
        return false;
    QStringList result;
    for (quint32 i = 0; i < count; ++i) {
        QByteArray p;
        in >> p;
        if (in.status() != QDataStream::Ok)
            return false;
        result.append(QString::fromUtf8(p));
    }
    if (!in.atEnd())
        return false;
    parameters = result;
    return true;
}

bool TInstanceGuard::claim(const QStringList& parameters)
{
    const QString dir = channelDirectory();
    if (dir.isEmpty())
        return true; // no private place for a channel: run on our own rather than not at all
    const QString base = dir + u'/' + QStringLiteral("quillmoth-") + FIdentity;
    const QString socketPath = base + QStringLiteral(".socket");
    FLock = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
    // Age never makes a live owner's lock stale; a dead owner's lock is taken over.
    FLock->setStaleLockTime(0);
    if (FLock->tryLock(0)) {
        QLocalServer::removeServer(socketPath);
        FServer = new QLocalServer(this);
        FServer->setSocketOptions(QLocalServer::UserAccessOption);
        connect(FServer, &QLocalServer::newConnection, this, &TInstanceGuard::acceptConnections);
        FServer->listen(socketPath);
        return true;
    }
    FLock.reset();
    // The first instance may hold the lock but not be listening yet: try for a moment.
    const QByteArray message = encodeMessage(parameters);
    QDeadlineTimer deadline(3000);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(500)) {
            socket.write(message);
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState)
                socket.waitForDisconnected(1000);
            break;
        }
        QThread::msleep(50);
    }
    return false;
}

void TInstanceGuard::acceptConnections()
{
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
        auto* buffer = new QByteArray;
        connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
            *buffer += socket->readAll();
            if (buffer->size() > MaxMessageSize)
                socket->abort();
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            QStringList parameters;
            if (decodeMessage(*buffer, parameters))
                Q_EMIT otherInstance(int(parameters.size()), parameters);
            delete buffer;
            socket->deleteLater();
        });
    }
}
