/*
 * Serves scripted HTTP replies over TLS, on loopback unless told otherwise. The builders turn a
 * body into pieces of bytes; incomingConnection() gathers a request up to its blank line, picks
 * the reply for its target and hands it to answer(), which sends piece after piece. All of it runs
 * on the event loop, so a test must let events run before a reply can go out.
 */
#include "TlsTestServer.h"

#include "TestPki.h"

#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#ifdef Q_OS_WIN
#include <winsock2.h>
using SOCKET_TYPE = SOCKET;
#else
#include <sys/socket.h>
using SOCKET_TYPE = int;
#endif

TReply TReply::ok(const QByteArray& body, int status, const QByteArray& reason)
{
    TReply r;
    r.pieces.append({"HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
                         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                         body,
                     0});
    return r;
}

TReply TReply::chunked(const QList<QByteArray>& parts)
{
    TReply r;
    r.pieces.append({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0});
    // Chunk sizes are hexadecimal: a part of 26 bytes goes out after "1a". An empty part would
    // read as the closing chunk and end the body early.
    for (const QByteArray& part : parts)
        r.pieces.append({QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n", 0});
    r.pieces.append({"0\r\n\r\n", 0});
    return r;
}

TReply TReply::unframed(const QByteArray& body)
{
    TReply r;
    r.pieces.append({"HTTP/1.1 200 OK\r\n\r\n" + body, 0});
    r.end = TEnd::Close;
    return r;
}

TReply TReply::status(int code, const QByteArray& reason)
{
    // The header promises 100 bytes that never follow, which keeps a client that wants the body
    // waiting.
    TReply r;
    r.pieces.append(
        {"HTTP/1.1 " + QByteArray::number(code) + ' ' + reason + "\r\nContent-Length: 100\r\n\r\n",
         0});
    return r;
}

TReply TReply::raw(const QByteArray& bytes, TEnd end)
{
    TReply r;
    r.pieces.append({bytes, 0});
    r.end = end;
    return r;
}

TReply TReply::silence()
{
    return TReply();
}

TTlsTestServer::TTlsTestServer(const QString& certificate, const QHostAddress& address)
{
    const TTestPki& pki = TTestPki::instance();
    QFile cert(pki.path(certificate + QStringLiteral(".pem")));
    QFile key(pki.path(certificate + QStringLiteral(".key")));
    cert.open(QIODevice::ReadOnly);
    key.open(QIODevice::ReadOnly);
    FCertificate = QSslCertificate(cert.readAll());
    FKey = QSslKey(key.readAll(), QSsl::Ec);
    // With no port given the system picks a free one, which port() then reports.
    listen(address);
}

void TTlsTestServer::incomingConnection(qintptr handle)
{
    // Counted before the handshake, so a client that rejects the certificate still counts.
    ++connections;
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(FCertificate);
    socket->setPrivateKey(FKey);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    if (!protocols.isEmpty()) {
        QSslConfiguration config = socket->sslConfiguration();
        config.setAllowedNextProtocols(protocols);
        socket->setSslConfiguration(config);
    }
    // Without an agreed protocol an empty entry is added, so entries match completed handshakes,
    // not connections.
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        negotiated.append(socket->sslConfiguration().nextNegotiatedProtocol());
    });
    // One buffer per connection, since a request may arrive over several reads; it is freed on
    // disconnect.
    auto* buffer = new QByteArray;
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray request = buffer->left(end + 4);
        buffer->remove(0, end + 4); // a later request on the connection is read afresh
        requests.append(request);
        // "GET /a HTTP/1.1" gives "/a"; value() gives an empty target where there is no second
        // word.
        const QByteArray target = request.split(' ').value(1);
        // Emitted before the reply is looked up, so a directly connected slot can still set the
        // reply to this very request.
        Q_EMIT requestReceived(target);
        QList<TReply>& once = FOnce[target];
        answer(socket,
               !once.isEmpty() ? once.takeFirst()
                               : FReplies.value(target, TReply::ok("not here", 404, "Not Found")),
               0);
    });
    connect(socket, &QSslSocket::disconnected, socket, [socket, buffer] {
        delete buffer;
        socket->deleteLater();
    });
    connect(socket, &QSslSocket::errorOccurred, socket, [socket] {
        if (socket->error() != QAbstractSocket::RemoteHostClosedError)
            socket->abort();
    });
    // Comes last: the certificate, key and protocols must be in place when the handshake starts.
    socket->startServerEncryption();
}

void TTlsTestServer::answer(QSslSocket* socket, const TReply& reply, int index)
{
    QPointer<QSslSocket> guard(socket);
    // All pieces are sent. A reply without pieces, as from silence(), gets here at index 0 and
    // leaves the connection open.
    if (index == reply.pieces.size()) {
        if (reply.end == TReply::TEnd::Close)
            socket->disconnectFromHost();
        else if (reply.end == TReply::TEnd::Abort) {
            // abort() drops what is still unsent, so the pieces are pushed out first.
            socket->flush();
            // A reset, not a close: no linger, so the kernel sends RST.
            const linger reset{1, 0};
            ::setsockopt(SOCKET_TYPE(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                         reinterpret_cast<const char*>(&reset), sizeof reset);
            socket->abort();
        }
        return;
    }
    const TReply::TPiece& piece = reply.pieces[index];
    // The reply is captured by value because a delayed piece outlives the caller's reference, and
    // the guard notices a socket deleted meanwhile.
    auto send = [this, guard, reply, index] {
        if (!guard || guard->state() != QAbstractSocket::ConnectedState)
            return;
        guard->write(reply.pieces[index].bytes);
        guard->flush();
        answer(guard, reply, index + 1);
    };
    if (piece.delayMs > 0)
        QTimer::singleShot(piece.delayMs, socket, send);
    else
        send();
}

quint16 refusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort(); // closed again when probe goes
}

quint16 silentPort()
{
    // Lives as long as the test: connections are taken by the kernel and never answered.
    static QTcpServer* listener = [] {
        auto* server = new QTcpServer;
        server->listen(QHostAddress::LocalHost);
        server->pauseAccepting();
        return server;
    }();
    return listener->serverPort();
}
