#include "HttpClient.h"

#include "NetworkEventGate.h"

#include <QSslSocket>

#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {
// A header block past this bound is not a response we can use.
constexpr std::uint32_t HeaderLimit = 64 * 1024;
constexpr qint64 ReadBufferSize = 1024 * 1024;
} // namespace

// Frames the response bytes and turns each element into one event of the connection.
struct THttpResponseParser final : http::basic_parser<false> {
    explicit THttpResponseParser(THttpSocket& owner) : FOwner(owner)
    {
        header_limit(HeaderLimit);
        // Bodies go straight on to the handlers, so no size bound applies. (An empty
        // optional here compares below every length in this Boost, hence the maximum.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(false);
    }

    void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}

    void on_response_impl(int code, string_view reason, int, error_code&) override
    {
        FOwner.FStatus = code;
        FOwner.FReason = QString::fromUtf8(reason.data(), qsizetype(reason.size()));
    }

    void on_field_impl(http::field, string_view name, string_view value, error_code&) override
    {
        FOwner.FHeaders.append({QByteArray(name.data(), qsizetype(name.size())),
                                QByteArray(value.data(), qsizetype(value.size()))});
    }

    void on_header_impl(error_code& ec) override
    {
        THttpSocket& s = FOwner;
        s.FGate.deliver([&s] {
            if (s.FClient.OnProcessHeaders)
                s.FClient.OnProcessHeaders(s);
        });
        if (s.FFinished)
            ec = http::error::end_of_stream;
    }

    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}

    std::size_t on_body_impl(string_view body, error_code& ec) override { return input(body, ec); }

    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override
    {
        return input(body, ec);
    }

    void on_finish_impl(error_code&) override {}

    std::size_t input(string_view body, error_code& ec)
    {
        THttpSocket& s = FOwner;
        if (s.FDiscarding)
            return body.size();
        qint64 taken = 0;
        s.FGate.deliver([&] {
            if (s.FClient.OnInput)
                taken = s.FClient.OnInput(s, body.data(), qint64(body.size()));
            else
                taken = qint64(body.size());
        });
        if (s.FFinished) {
            ec = http::error::end_of_stream;
            return 0;
        }
        if (s.FDiscarding)
            return body.size();
        return std::size_t(std::clamp<qint64>(taken, 0, qint64(body.size())));
    }

    THttpSocket& FOwner;
};

THttpSocket::THttpSocket(THttpClient& client, TNetworkEventGate& gate)
    : QObject(&client), FClient(client), FGate(gate),
      FParser(std::make_unique<THttpResponseParser>(*this))
{
    connect(&FGate, &TNetworkEventGate::released, this, &THttpSocket::pump);
}

THttpSocket::~THttpSocket() = default;

std::optional<QByteArray> THttpSocket::headerValue(const QByteArray& name) const
{
    for (const auto& [field, value] : FHeaders)
        if (field.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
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
    error_code ec;
    const std::size_t used =
        FParser->put(boost::asio::const_buffer(FBuffer.constData(), std::size_t(FBuffer.size())), ec);
    if (FFinished)
        return;
    if (qsizetype(used) == FBuffer.size())
        FBuffer.resize(0); // keeps the allocation for the next piece
    else
        FBuffer.remove(0, qsizetype(used));
    if (ec == http::error::need_more) {
        stalled = used == 0;
        return;
    }
    if (ec) {
        // A status line, header block or framing we cannot read: the response is dropped
        // and the connection closed, which the disconnect event reports.
        FFramingFailed = true;
        FBuffer.clear();
        if (FPhase != TPhase::Closed)
            dropConnection();
        FDisconnectPending = true;
        return;
    }
    stalled = used == 0;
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
        // that a piece of body is as large as what arrived.
        // The buffer keeps its allocation from piece to piece.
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
        if (!FDiscarding && !FFramingFailed && !FParser->is_done() && !FBuffer.isEmpty()) {
            parseBuffered(stalled);
            if (!stalled)
                continue;
        }
        if (!FDiscarding && !FFramingFailed && FParser->is_done() && !FDoneDelivered) {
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
