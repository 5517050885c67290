#include "InstanceGuard.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>

namespace
{

const QByteArray Magic = "QMGUARD1";

} // namespace

TInstanceGuard::TInstanceGuard(const QString& identity, QObject* parent)
    : QObject(parent), FIdentity(identity)
{
}

TInstanceGuard::~TInstanceGuard() = default;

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
    const std::optional<TChannel> place = channel(FIdentity);
    if (!place)
        return true; // no private place for a channel: run on our own rather than not at all
    const QString socketPath = place->serverName;
    FLock = std::make_unique<QLockFile>(place->lockFile);
    // Age never makes a live owner's lock stale; a dead owner's lock is taken over.
    FLock->setStaleLockTime(0);
    if (FLock->tryLock(0)) {
        listen(socketPath);
        return true;
    }
    FLock.reset();
    // The first instance may hold the lock but not be listening yet: try for a moment.
    const QByteArray message = encodeMessage(parameters);
    QDeadlineTimer deadline(FAnswerWait);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(500)) {
            socket.write(message);
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState)
                socket.waitForDisconnected(1000);
            return false;
        }
        QThread::msleep(50);
    }
    // Nobody answers for the lock: it is damaged (empty, garbage, a folder) or its owner is
    // not a launcher any more. Staying quiet would silence every start for good, so the
    // lock is taken over; where even that fails, this launcher runs on its own.
    FTakenOverLock = place->lockFile;
    FLock = std::make_unique<QLockFile>(place->lockFile);
    FLock->setStaleLockTime(0);
    if (!FLock->removeStaleLockFile())
        QDir().rmdir(place->lockFile);
    if (!FLock->tryLock(0)) {
        FLock.reset();
        return true;
    }
    listen(socketPath);
    return true;
}

void TInstanceGuard::listen(const QString& socketPath)
{
    QLocalServer::removeServer(socketPath);
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FServer, &QLocalServer::newConnection, this, &TInstanceGuard::acceptConnections);
    FServer->listen(socketPath);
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
