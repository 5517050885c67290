#include "HttpClient.h"

#include "NetworkEventGate.h"

#include <QSslSocket>

namespace {
// What is not handed on yet waits in the kernel, not in our memory. The socket's buffers
// are allocated and freed for every read of up to this size: below the allocator's mmap
// threshold (128 KiB) they are reused from the heap; above it each one is mapped, faulted
// in page by page and unmapped again, which made a large download several times slower.
constexpr qint64 ReadBufferSize = 64 * 1024;
} // namespace

THttpSocket::THttpSocket(THttpClient& client, TNetworkEventGate& gate)
    : QObject(&client), FClient(client), FGate(gate),
      FFraming(*this)
{
    connect(&FGate, &TNetworkEventGate::released, this, &THttpSocket::pump);
}

THttpSocket::~THttpSocket() = default;

void THttpSocket::headersRead()
{
    FGate.deliver([this] {
        if (FClient.OnProcessHeaders)
            FClient.OnProcessHeaders(*this);
    });
}

qint64 THttpSocket::bodyPiece(const char* data, qint64 size)
{
    if (FDiscarding)
        return size;
    qint64 taken = size;
    FGate.deliver([&] {
        if (FClient.OnInput)
            taken = FClient.OnInput(*this, data, size);
    });
    // Closed gracefully meanwhile: the rest of the response is discarded.
    return FDiscarding ? size : taken;
}

void THttpSocket::start(const QString& host, quint16 port, const QByteArray& request,
                        const QSslConfiguration& tls)
{
    FRequest = request;
    FSocket = new QSslSocket(this);
    FSocket->setSslConfiguration(tls);
    FSocket->setPeerVerifyName(host);
    // What is not handed on yet waits in the kernel, not in our memory: the memory of a
    // download stays flat whatever the file's size.
    FSocket->setReadBufferSize(ReadBufferSize);
    connect(FSocket, &QAbstractSocket::connected, this, [this] { FPhase = TPhase::Connected; });
    connect(FSocket, &QSslSocket::encrypted, this, [this] { FSocket->write(FRequest); });
    // QSslSocket announces every decrypted block of a few KiB; one pump after it is done
    // hands on all of them as one piece.
    connect(FSocket, &QIODevice::readyRead, this, [this] {
        if (!FPumpQueued) {
            FPumpQueued = true;
            QMetaObject::invokeMethod(this, &THttpSocket::pump, Qt::QueuedConnection);
        }
    });
    connect(FSocket, &QAbstractSocket::errorOccurred, this, &THttpSocket::socketError);
    connect(FSocket, &QAbstractSocket::disconnected, this, &THttpSocket::socketClosed);
    FSocket->connectToHostEncrypted(host, port);
}

void THttpSocket::failWithoutSocket(const QString& message)
{
    FHasSocket = false;
    FPhase = TPhase::Closed;
    FPendingError = message;
    QMetaObject::invokeMethod(this, &THttpSocket::pump, Qt::QueuedConnection);
}

void THttpSocket::socketError()
{
    if (FFinished || FPhase == TPhase::Closed)
        return;
    const QAbstractSocket::SocketError error = FSocket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        socketClosed();
        return;
    }
    if (FPhase == TPhase::Connecting) {
        // Nothing was ever connected, so no disconnect event follows the error.
        FPendingError = QStringLiteral("Error on connect: connection refused");
        FPhase = TPhase::Closed;
        FSocket->disconnect(this);
        FSocket->abort();
    } else {
        QString message = FSocket->errorString();
        if (!FSocket->sslHandshakeErrors().isEmpty())
            message = FSocket->sslHandshakeErrors().constFirst().errorString();
        FPendingError = message;
        dropConnection();
    }
    pump();
}

void THttpSocket::socketClosed()
{
    if (FFinished || FPhase == TPhase::Closed)
        return;
    FPhase = TPhase::Closed;
    FDisconnectPending = true;
    pump();
}

void THttpSocket::dropConnection()
{
    FPhase = TPhase::Closed;
    FDisconnectPending = true;
    FSocket->disconnect(this);
    FSocket->abort();
}

void THttpSocket::closeGracefully()
{
    FDiscarding = true;
    if (FSocket && FPhase == TPhase::Connected)
        FSocket->disconnectFromHost();
}

void THttpSocket::closeAtOnce()
{
    if (FFinished)
        return;
    finish();
}

void THttpSocket::finish()
{
    FFinished = true;
    FPhase = TPhase::Closed;
    if (FSocket) {
        FSocket->disconnect(this);
        FSocket->abort();
    }
    disconnect(&FGate, nullptr, this, nullptr);
    // A pump further up the stack (a modal box inside a handler) still uses this object.
    if (FActive == 0)
        deleteLater();
}

void THttpSocket::parseBuffered(bool& stalled)
{
    const THttpResponseFraming::TResult result = FFraming.feed(FBuffer);
    if (FFinished)
        return;
    if (result == THttpResponseFraming::TResult::Failed) {
        // A status line, header block or framing we cannot read: the response is dropped
        // and the connection closed, which the disconnect event reports.
        FFramingFailed = true;
        FBuffer.clear();
        if (FPhase != TPhase::Closed)
            dropConnection();
        FDisconnectPending = true;
        return;
    }
    stalled = result == THttpResponseFraming::TResult::Idle;
}

void THttpSocket::pump()
{
    FPumpQueued = false;
    if (FGate.busy()) {
        FGate.waitForRelease();
        return;
    }
    ++FActive;
    pumpEvents();
    if (--FActive == 0 && FFinished)
        deleteLater();
}

void THttpSocket::pumpEvents()
{
    while (!FFinished && !FGate.busy()) {
        // Bytes are only taken from the socket here, never while the parser holds them.
        // QSslSocket hands out what it decrypted a block at a time: take all there is, so
        // that a piece of body is as large as what arrived. The buffer keeps its allocation.
        while (FSocket && FSocket->bytesAvailable() > 0) {
            const qsizetype kept = FBuffer.size();
            const qint64 available = FSocket->bytesAvailable();
            FBuffer.resize(kept + qsizetype(available));
            const qint64 got = FSocket->read(FBuffer.data() + kept, available);
            FBuffer.resize(kept + qsizetype(std::max<qint64>(got, 0)));
            if (got <= 0)
                break;
        }
        if (FDiscarding || FFramingFailed)
            FBuffer.clear();
        if (FPendingError) {
            const QString message = *FPendingError;
            FPendingError.reset();
            THttpSocket* socket = FHasSocket ? this : nullptr;
            FGate.deliver([&] {
                if (FClient.OnError)
                    FClient.OnError(message, socket);
            });
            if (!FHasSocket || (FPhase == TPhase::Closed && !FDisconnectPending))
                finish();
            continue;
        }
        bool stalled = false;
        if (!FDiscarding && !FFramingFailed && !FFraming.done() && !FBuffer.isEmpty()) {
            parseBuffered(stalled);
            if (!stalled)
                continue;
        }
        if (!FDiscarding && !FFramingFailed && FFraming.done() && !FDoneDelivered) {
            FDoneDelivered = true;
            FGate.deliver([this] {
                if (FClient.OnDoneInput)
                    FClient.OnDoneInput(*this);
            });
            continue;
        }
        if (FDisconnectPending) {
            FDisconnectPending = false;
            FGate.deliver([this] {
                if (FClient.OnDisconnect)
                    FClient.OnDisconnect(*this);
            });
            finish();
        }
        return;
    }
}

THttpClient::THttpClient(TNetworkEventGate& gate, QObject* parent) : QObject(parent), FGate(gate) {}

THttpClient::~THttpClient() = default;

QByteArray THttpClient::requestBytes(const QString& host, quint16 port, const QString& uri)
{
    const QByteArray target = uri.toUtf8();
    for (const char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return QByteArray();
    if (target.isEmpty())
        return QByteArray();
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + host.toUtf8();
    if (port != 80)
        request += ':' + QByteArray::number(port);
    request += "\r\n\r\n";
    return request;
}

void THttpClient::SendRequest()
{
    auto* socket = new THttpSocket(*this, FGate);
    FConnections.append(socket);
    FConnections.removeAll(nullptr);
    const QByteArray request = requestBytes(Host, Port, URI);
    if (request.isEmpty()) {
        socket->failWithoutSocket(QStringLiteral("Invalid request target: %1").arg(URI));
        return;
    }
    socket->start(Host, Port, request, FTls);
}

void THttpClient::DisconnectAtOnce()
{
    for (const QPointer<THttpSocket>& socket : std::as_const(FConnections))
        if (socket)
            socket->closeAtOnce();
    FConnections.clear();
}
