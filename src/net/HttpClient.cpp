#include "HttpClient.h"

#include "Http2Session.h"
#include "NetworkEventGate.h"

#include <QNetworkProxy>
#include <QSslSocket>

namespace
{
// The socket's buffers are allocated and freed for every read of up to this size: below
// the allocator's mmap threshold (128 KiB) they are reused from the heap; above it each one
// is mapped, faulted in page by page and unmapped again, which made a large download
// several times slower.
constexpr qint64 ReadBufferSize = 64 * 1024;
// A proxy's answer to CONNECT is a status line and header lines, bounded as a response's are.
constexpr qsizetype TunnelAnswerLimit = THttpResponseFraming::HeaderLimit;

// The same request for the bytes from `offset` on, if the file is still the one `validator`
// names. A Range header the request had already is replaced.
QByteArray rangeRequest(const QByteArray& request, qint64 offset, const QByteArray& validator)
{
    QByteArray head =
        request.left(request.indexOf("\r\nRange: ") >= 0 ? request.indexOf("\r\nRange: ") + 2
                                                         : request.lastIndexOf("\r\n\r\n") + 2);
    return head + "Range: bytes=" + QByteArray::number(offset) + "-\r\nIf-Range: " + validator +
           "\r\n\r\n";
}

// The same request for bytes first .. first + length - 1 of whatever the server has.
QByteArray explicitRangeRequest(const QByteArray& request, const THttpRequest::TRange& range)
{
    return request.left(request.lastIndexOf("\r\n\r\n") + 2) +
           "Range: bytes=" + QByteArray::number(range.first) + '-' +
           QByteArray::number(range.first + range.length - 1) + "\r\n\r\n";
}

// A header value we send (a validator from the server, the User-Agent): no line breaks or
// other control characters.
bool headerSafe(const QByteArray& value)
{
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

const QString NoHttp11 = QStringLiteral("the server does not speak HTTP/1.1");

// A host as the Host header and a URL write it: an IPv6 literal in brackets.
QByteArray hostField(const QString& host)
{
    return host.contains(u':') ? '[' + host.toUtf8() + ']' : host.toUtf8();
}

QString endpointKey(const QString& host, quint16 port)
{
    return host + u':' + QString::number(port);
}
} // namespace

// ---- Connections shared by the clients of one server ----

THttpConnections::THttpConnections(QObject* parent) : QObject(parent)
{
    setTlsConfiguration(QSslConfiguration::defaultConfiguration());
}

THttpConnections::~THttpConnections() = default;

void THttpConnections::setTlsConfiguration(const QSslConfiguration& config)
{
    FTls = config;
    // The session is kept so that a new connection can resume it instead of a full handshake.
    FTls.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    FSessionTicket.clear();
    dropIdle();
}

QSslConfiguration THttpConnections::configuration() const
{
    QSslConfiguration config = FTls;
    // Said in the handshake, so that a server able to speak HTTP/2 as well picks HTTP/1.1,
    // unless HTTP/2 is wanted too.
    if (FHttp2)
        config.setAllowedNextProtocols({QByteArray(QSslConfiguration::ALPNProtocolHTTP2),
                                        QByteArray(QSslConfiguration::NextProtocolHttp1_1)});
    else
        config.setAllowedNextProtocols({QByteArray(QSslConfiguration::NextProtocolHttp1_1)});
    if (!FSessionTicket.isEmpty())
        config.setSessionTicket(FSessionTicket);
    return config;
}

void THttpConnections::rememberSession(const QSslSocket& socket)
{
    const QByteArray ticket = socket.sslConfiguration().sessionTicket();
    if (!ticket.isEmpty())
        FSessionTicket = ticket;
}

QSslSocket* THttpConnections::takeIdle(const QString& host, quint16 port)
{
    const QString key = endpointKey(host, port);
    // The newest usable one; any that cannot carry a request any more goes on the way.
    for (qsizetype i = FIdle.size() - 1; i >= 0; --i) {
        QSslSocket* socket = FIdle.at(i).socket;
        const bool alive = socket && socket->state() == QAbstractSocket::ConnectedState &&
                           socket->isEncrypted() && socket->bytesAvailable() == 0;
        if (!alive) {
            dropIdle(socket);
            FIdle.removeAt(i);
            continue;
        }
        if (FIdle.at(i).key != key)
            continue;
        FIdle.removeAt(i);
        socket->disconnect(this);
        return socket;
    }
    // With room for one only, a connection to another server is not worth keeping.
    if (FIdleLimit == 1)
        dropIdle();
    return nullptr;
}

void THttpConnections::putIdle(const QString& host, quint16 port, QSslSocket* socket)
{
    while (FIdle.size() >= FIdleLimit) {
        dropIdle(FIdle.first().socket);
        FIdle.removeFirst();
    }
    socket->setParent(this);
    FIdle.append(TIdle{socket, endpointKey(host, port)});
    // An idle connection that closes, fails or receives anything cannot carry a request.
    const auto drop = [this, socket] {
        for (qsizetype i = 0; i < FIdle.size(); ++i)
            if (FIdle.at(i).socket == socket) {
                FIdle.removeAt(i);
                dropIdle(socket);
                return;
            }
    };
    connect(socket, &QAbstractSocket::disconnected, this, drop);
    connect(socket, &QAbstractSocket::errorOccurred, this, drop);
    connect(socket, &QIODevice::readyRead, this, drop);
}

void THttpConnections::dropIdle(QSslSocket* socket)
{
    if (!socket)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void THttpConnections::dropIdle()
{
    const QList<TIdle> idle = std::exchange(FIdle, {});
    for (const TIdle& entry : idle)
        dropIdle(entry.socket);
    // HTTP/2 connections that carry nothing go as well; those still carrying streams of
    // other clients stay until the streams have ended, and take no new ones.
    for (const TSession& entry : std::as_const(FSessions))
        if (entry.session && entry.session->streams() == 0)
            entry.session->abort();
}

void THttpConnections::setHttp2(bool on)
{
#ifdef QUILLMOTH_HTTP2
    FHttp2 = on;
#else
    Q_UNUSED(on)
#endif
    dropIdle();
}

bool THttpConnections::speaksHttp2(const QString& host, quint16 port) const
{
    return FHttp2 && FHttp2Endpoints.contains(endpointKey(host, port));
}

int THttpConnections::transfersAtOnce(const QString& host, quint16 port, int connections) const
{
    return speaksHttp2(host, port) ? connections * StreamsPerConnection : connections;
}

THttp2Session* THttpConnections::session(const QString& host, quint16 port) const
{
    if (!FHttp2)
        return nullptr;
    const QString key = endpointKey(host, port);
    THttp2Session* best = nullptr;
    for (const TSession& entry : FSessions)
        if (entry.key == key && entry.session && entry.session->usable() &&
            (!best || entry.session->streams() < best->streams()))
            best = entry.session;
    return best;
}

void THttpConnections::addSession(const QString& host, quint16 port, QSslSocket* socket)
{
    const QString key = endpointKey(host, port);
    auto* session = new THttp2Session(socket, this);
    FSessions.removeIf([](const TSession& entry) { return !entry.session; });
    FSessions.append(TSession{session, key});
    connect(socket, &QSslSocket::newSessionTicketReceived, this,
            [this, socket] { rememberSession(*socket); });
    connect(session, &THttp2Session::gone, session, &QObject::deleteLater);
    FHttp2Endpoints.insert(key);
}

bool THttpConnections::waitForOpening(const QString& host, quint16 port, THttpSocket* exchange)
{
    const QString key = endpointKey(host, port);
    if (!speaksHttp2(host, port))
        return false;
    const QPointer<THttpSocket> opener = FOpeners.value(key);
    if (opener && opener != exchange) {
        FWaiting[key].append(exchange);
        return true;
    }
    FOpeners.insert(key, exchange);
    return false;
}

void THttpConnections::openingEnded(THttpSocket* exchange)
{
    for (auto it = FOpeners.begin(); it != FOpeners.end(); ++it) {
        if (it.value() && it.value() != exchange)
            continue;
        // (A copy: the entry it names goes at once.)
        const QString key = it.key(); // NOLINT(performance-unnecessary-copy-initialization)
        FOpeners.erase(it);
        // Each goes on from the event loop: over the new session, or on a connection it
        // makes itself (one at a time again, if the endpoint still speaks HTTP/2).
        for (const QPointer<THttpSocket>& waiting : FWaiting.take(key))
            QMetaObject::invokeMethod(
                this,
                [waiting] {
                    if (waiting && waiting->FStage == THttpSocket::TStage::Connecting &&
                        !waiting->attached())
                        waiting->connectNew();
                },
                Qt::QueuedConnection);
        return;
    }
}

// ---- One exchange ----

THttpSocket::THttpSocket(THttpClient& client, TNetworkEventGate& gate,
                         THttpConnections& connections)
    : QObject(&client), FClient(client), FGate(gate), FConnections(connections), FFraming(*this)
{
    connect(&FGate, &TNetworkEventGate::released, this, &THttpSocket::pump);
}

THttpSocket::~THttpSocket() = default;

namespace
{
// The total of a 206 response's "bytes first-last/total" when it is exactly that, with
// last = total - 1; -1 otherwise.
qint64 contentRangeTotal(const std::optional<QByteArray>& value, qint64 first)
{
    if (!value)
        return -1;
    const QByteArray range = value->trimmed();
    const QByteArray prefix = "bytes " + QByteArray::number(first) + '-';
    bool ok = false;
    const qint64 total = range.mid(range.indexOf('/') + 1).toLongLong(&ok);
    return ok && total > first &&
                   range == prefix + QByteArray::number(total - 1) + '/' + QByteArray::number(total)
               ? total
               : -1;
}
} // namespace

void THttpSocket::deliverHeaders()
{
    FGate.deliver([this] {
        // A response the client cannot use ends here; its handler still sees its headers.
        if (FClient.CloseAfterResponse &&
            !(status() == 200 || (status() == 206 && (FResumedFrom > 0 || FRangeAnswered))))
            closeGracefully();
        if (FClient.OnProcessHeaders)
            FClient.OnProcessHeaders(*this);
    });
}

std::optional<QString> THttpSocket::redirectRefusal(const QUrl& target) const
{
    if (FRedirects >= FClient.MaxRedirects)
        return QStringLiteral("The server redirected more than %1 times").arg(FClient.MaxRedirects);
    if (!target.isValid() || target.host().isEmpty())
        return QStringLiteral("The server redirected to an address that cannot be read");
    if (target.scheme().toLower() != u"https")
        return QStringLiteral("The server redirected to %1, which is not https://")
            .arg(target.toString(QUrl::RemoveUserInfo));
    const bool sameOrigin =
        target.host().compare(FHost, Qt::CaseInsensitive) == 0 && target.port(443) == FPort;
    if (!sameOrigin && !FClient.CrossHostRedirects)
        return QStringLiteral("The server redirected to another host (%1), which only content "
                              "pinned by its digest may come from")
            .arg(target.host());
    return std::nullopt;
}

THttpResult THttpSocket::result() const
{
    THttpResult r;
    r.status = FResponse == TResponse::Awaiting ? 0 : FFraming.status();
    r.reasonPhrase = r.status ? FFraming.reasonPhrase() : QString();
    r.validator = FValidator;
    r.resumedFrom = FResumedFrom;
    r.totalLength = FLength;
    r.error = FError;
    r.connectFailed = connectFailed();
    r.unreadable = FUnreadable;
    return r;
}

QString THttpSocket::location() const
{
    const QByteArray line = FRequest.left(FRequest.indexOf("\r\n"));
    return QStringLiteral("https://%1%2")
        .arg(QString::fromUtf8(THttpClient::authority(FHost, FPort)),
             QString::fromUtf8(line.mid(4, line.lastIndexOf(' ') - 4)));
}

void THttpSocket::headersRead()
{
    const int status = FFraming.status();
    if (FClient.MaxRedirects > 0 &&
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
        if (const auto to = FFraming.headerValue("Location")) {
            const QUrl target = QUrl(location()).resolved(QUrl(QString::fromUtf8(to->trimmed())));
            FRedirect = TRedirect{target, redirectRefusal(target).value_or(QString())};
            return;
        }
    }
    if (FRange) {
        // Exactly the bytes asked for, or a response of its own.
        const THttpRequest::TRange range = *FRange;
        const std::optional<QByteArray> value = FFraming.headerValue("Content-Range");
        const QByteArray exact = "bytes " + QByteArray::number(range.first) + '-' +
                                 QByteArray::number(range.first + range.length - 1) + '/';
        if (FFraming.status() == 206 && value && value->trimmed().startsWith(exact)) {
            bool ok = false;
            const qint64 total = value->trimmed().mid(exact.size()).toLongLong(&ok);
            FRangeAnswered = ok && total >= range.first + range.length;
            if (FRangeAnswered) {
                FResponse = TResponse::Body;
                FResumedFrom = range.first;
                FLength = total;
                FValidator.clear();
                deliverHeaders();
                return;
            }
        }
    }
    if (FResumingEarlier) {
        FResumingEarlier = false;
        const qint64 total =
            FFraming.status() == 206
                ? contentRangeTotal(FFraming.headerValue("Content-Range"), FBodyTaken)
                : -1;
        if (total > 0) {
            // The rest of what an earlier run received: the handler takes it up.
            FResponse = TResponse::Body;
            FTakenUp = true;
            FResumedFrom = FBodyTaken;
            FLength = total;
            deliverHeaders();
            return;
        }
        FBodyTaken = 0;
        FValidator.clear();
    }
    if (FResuming) {
        FResuming = false;
        // The rest of the same file: the body goes on, no event.
        if (FFraming.status() == 206 &&
            contentRangeTotal(FFraming.headerValue("Content-Range"), FBodyTaken) == FLength) {
            FTakenUp = true;
            return;
        }
        // Anything else is a response of its own; a whole body (200) starts over.
        FBodyTaken = 0;
        FTakenUp = false;
    }
    FResponse = TResponse::Body;
    FLength = -1;
    FValidator.clear();
    if (FFraming.status() == 200) {
        if (const auto length = FFraming.headerValue("Content-Length"))
            FLength = length->trimmed().toLongLong();
        const auto etag = FFraming.headerValue("ETag");
        // A weak tag does not promise the same bytes; If-Range takes only a strong one.
        if (etag && !etag->trimmed().startsWith("W/"))
            FValidator = etag->trimmed();
        else if (const auto modified = FFraming.headerValue("Last-Modified"))
            FValidator = modified->trimmed();
        if (!headerSafe(FValidator))
            FValidator.clear();
    }
    deliverHeaders();
}

qint64 THttpSocket::bodyPiece(const char* data, qint64 size)
{
    if (discarding())
        return size;
    qint64 taken = size;
    FGate.deliver([&] {
        if (FClient.OnInput)
            taken = FClient.OnInput(*this, data, size);
    });
    // Closed gracefully meanwhile: the rest of the response is discarded.
    if (discarding())
        return size;
    FBodyTaken += std::clamp<qint64>(taken, 0, size);
    return taken;
}

void THttpSocket::start(const QString& host, quint16 port, const QByteArray& request,
                        const THttpRequest& what)
{
    FHost = host;
    FPort = port;
    FRequest = request;
    FHeaders = what.headers;
    FResumesLeft = FClient.ResumeAttempts;
    const std::optional<THttpRequest::TResume>& resume = what.resume;
    if (what.range && what.range->first >= 0 && what.range->length > 0) {
        FRange = what.range;
        FRequest = explicitRangeRequest(FRequest, *FRange);
        FResumesLeft = 0;
    } else if (resume && resume->offset > 0 && !resume->validator.isEmpty() &&
               headerSafe(resume->validator)) {
        FBodyTaken = resume->offset;
        FValidator = resume->validator;
        FRequest = rangeRequest(FRequest, FBodyTaken, FValidator);
        FResumingEarlier = true;
    }
    if (QSslSocket* idle = FConnections.takeIdle(host, port)) {
        FReused = true;
        adopt(idle);
        FStage = TStage::Exchanging;
        sendRequest();
        return;
    }
    connectNew();
}

void THttpSocket::connectNew()
{
    if (attachStream())
        return;
    if (FConnections.waitForOpening(FHost, FPort, this)) {
        FStage = TStage::Connecting;
        return;
    }
    const TProxyChoice choice = FConnections.proxyFor(FHost);
    if (!choice.error.isEmpty()) {
        FConnections.openingEnded(this);
        FStage = TStage::Refused;
        FPendingError = choice.error;
        QMetaObject::invokeMethod(this, &THttpSocket::pump, Qt::QueuedConnection);
        return;
    }
    FProxy = choice.proxy;
    auto* socket = new QSslSocket(this);
    socket->setSslConfiguration(FConnections.configuration());
    socket->setPeerVerifyName(FHost);
    // What is not handed on yet waits in the kernel, not in our memory: the memory of a
    // download stays flat whatever the file's size.
    socket->setReadBufferSize(ReadBufferSize);
    // The tunnel through an HTTP proxy is ours; SOCKS5 is the toolkit's, with the host name
    // handed to the proxy. No other proxy setting of the toolkit applies.
    if (FProxy && FProxy->socks5)
        socket->setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, FProxy->host, FProxy->port,
                                       FProxy->user, FProxy->password));
    else
        socket->setProxy(QNetworkProxy::NoProxy);
    adopt(socket);
    ++FConnections.FConnectionsMade;
    FStage = TStage::Connecting;
    if (FProxy && !FProxy->socks5)
        socket->connectToHost(FProxy->host, FProxy->port);
    else
        socket->connectToHostEncrypted(FHost, FPort);
}

void THttpSocket::adopt(QSslSocket* socket)
{
    FSocket = socket;
    socket->setParent(this);
    connect(socket, &QAbstractSocket::connected, this, [this] {
        if (FStage != TStage::Connecting)
            return;
        if (!FProxy || FProxy->socks5) {
            FStage = TStage::Handshake;
            return;
        }
        const QByteArray authority = THttpClient::authority(FHost, FPort);
        QByteArray connectRequest =
            "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (const QByteArray credentials = FProxy->basicCredentials(); !credentials.isEmpty())
            connectRequest += "Proxy-Authorization: " + credentials + "\r\n";
        if (!FConnections.userAgent().isEmpty())
            connectRequest += "User-Agent: " + FConnections.userAgent() + "\r\n";
        FStage = TStage::Tunnel;
        FSocket->write(connectRequest + "\r\n");
    });
    connect(socket, &QSslSocket::encrypted, this, [this] {
        FConnections.rememberSession(*FSocket);
        const QByteArray protocol = FSocket->sslConfiguration().nextNegotiatedProtocol();
        if (protocol == QSslConfiguration::ALPNProtocolHTTP2 && FConnections.http2()) {
            // The connection becomes the endpoint's HTTP/2 session, and this exchange its
            // first stream. Tickets the server sends later still reach the shared session.
            QSslSocket* shared = std::exchange(FSocket, nullptr);
            shared->disconnect(this);
            FConnections.addSession(FHost, FPort, shared);
            FConnections.openingEnded(this);
            if (!attachStream()) {
                FPendingError = QStringLiteral("The HTTP/2 connection took no request");
                dropConnection();
                pump();
            }
            return;
        }
        FConnections.FHttp2Endpoints.remove(endpointKey(FHost, FPort));
        FConnections.openingEnded(this);
        if (!protocol.isEmpty() && protocol != QSslConfiguration::NextProtocolHttp1_1) {
            FPendingError = NoHttp11;
            dropConnection();
            pump();
            return;
        }
        FStage = TStage::Exchanging;
        sendRequest();
    });
    // A TLS 1.3 server sends its session tickets after the handshake.
    connect(socket, &QSslSocket::newSessionTicketReceived, this,
            [this] { FConnections.rememberSession(*FSocket); });
    // QSslSocket announces every decrypted block of a few KiB; one pump after it is done
    // hands on all of them as one piece.
    connect(socket, &QIODevice::readyRead, this, [this] {
        if (FStage == TStage::Tunnel) {
            readTunnelAnswer();
        } else if (!FPumpQueued) {
            FPumpQueued = true;
            QMetaObject::invokeMethod(this, &THttpSocket::pump, Qt::QueuedConnection);
        }
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, &THttpSocket::socketError);
    connect(socket, &QAbstractSocket::disconnected, this, &THttpSocket::socketClosed);
}

void THttpSocket::sendRequest()
{
    FSocket->write(FRequest);
}

void THttpSocket::readTunnelAnswer()
{
    FBuffer += FSocket->readAll();
    const qsizetype end = FBuffer.indexOf("\r\n\r\n");
    if (end < 0 && FBuffer.size() <= TunnelAnswerLimit)
        return;
    const QList<QByteArray> statusLine = FBuffer.left(FBuffer.indexOf("\r\n")).split(' ');
    const bool readable = end >= 0 && end + 4 <= TunnelAnswerLimit;
    const int status = readable && statusLine.size() >= 2 && statusLine.at(0).startsWith("HTTP/1.")
                           ? statusLine.at(1).toInt()
                           : 0;
    FBuffer.clear();
    if (end >= 0 && status == 200) {
        FStage = TStage::Handshake;
        FSocket->startClientEncryption();
        return;
    }
    FPendingError = status == 0 ? QStringLiteral("The proxy %1 sent an answer that cannot be read")
                                      .arg(FProxy->displayName())
                                : QStringLiteral("The proxy %1 refused the connection: %2 %3")
                                      .arg(FProxy->displayName())
                                      .arg(status)
                                      .arg(QString::fromLatin1(statusLine.mid(2).join(' ')));
    FStage = TStage::Refused;
    FSocket->disconnect(this);
    FSocket->abort();
    pump();
}

void THttpSocket::failWithoutSocket(const QString& message)
{
    FStage = TStage::NotSent;
    FPendingError = message;
    QMetaObject::invokeMethod(this, &THttpSocket::pump, Qt::QueuedConnection);
}

// A connection that carried an earlier response may have been closed by the server before
// this request reached it; the request is then sent again once on a new connection.
bool THttpSocket::retryOnFreshConnection()
{
    if (!FReused || !FFraming.untouched() || !FBuffer.isEmpty() || FStage != TStage::Exchanging)
        return false;
    replaceConnection();
    return true;
}

// A body that broke off is asked for again from where the handler stopped taking, only if
// the file is still the same one.
bool THttpSocket::resumeOnFreshConnection()
{
    if (!attached() || FResponse != TResponse::Body || FFraming.done() || FResumesLeft <= 0 ||
        FLength <= 0 || FValidator.isEmpty() || FBodyTaken >= FLength)
        return false;
    --FResumesLeft;
    ++FBreaks;
    FResumedAt = FBodyTaken;
    FRequest = rangeRequest(FRequest, FBodyTaken, FValidator);
    FResuming = true;
    replaceConnection();
    return true;
}

void THttpSocket::replaceConnection()
{
    FReused = false;
    FConnections.openingEnded(this);
    detachStream();
    if (FSocket) {
        FSocket->disconnect(this);
        FSocket->abort();
        FSocket->deleteLater();
        FSocket = nullptr;
    }
    FBuffer.clear();
    FFraming.restart();
    FClosedByServer = false;
    connectNew();
}

void THttpSocket::socketError()
{
    if (FStage >= TStage::Closed)
        return;
    FConnections.openingEnded(this);
    const QAbstractSocket::SocketError error = FSocket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        socketClosed();
        return;
    }
    // A connection that breaks (reset, not closed) loses what it held: the body is asked for
    // again from what the handler took.
    if (retryOnFreshConnection() || (FStage == TStage::Exchanging && resumeOnFreshConnection()))
        return;
    if (FStage == TStage::Connecting || FStage == TStage::Tunnel) {
        // Nothing was ever connected to the server, so no disconnect event follows, except
        // for an exchange that already had its headers on an earlier connection.
        FPendingError = FProxy ? QStringLiteral("Error on connect to the proxy %1: %2")
                                     .arg(FProxy->displayName(), FSocket->errorString())
                               : QStringLiteral("Error on connect: connection refused");
        FStage = FResponse == TResponse::Awaiting ? TStage::Refused : TStage::Closed;
        FSocket->disconnect(this);
        FSocket->abort();
    } else {
        QString message = FSocket->errorString();
        if (!FSocket->sslHandshakeErrors().isEmpty())
            message = FSocket->sslHandshakeErrors().constFirst().errorString();
        // A server that speaks only HTTP/2 ends the handshake with this TLS alert.
        if (FStage == TStage::Handshake &&
            message.contains(u"no application protocol", Qt::CaseInsensitive))
            message = NoHttp11;
        FPendingError = message;
        dropConnection();
    }
    pump();
}

void THttpSocket::socketClosed()
{
    if (FStage >= TStage::Closed)
        return;
    FConnections.openingEnded(this);
    if (FStage == TStage::Connecting || FStage == TStage::Tunnel) {
        FPendingError =
            QStringLiteral("Error on connect to the proxy %1: the connection was closed")
                .arg(FProxy ? FProxy->displayName() : FHost);
        FStage = TStage::Refused;
        FSocket->disconnect(this);
        pump();
        return;
    }
    if (retryOnFreshConnection())
        return;
    FStage = TStage::Closed;
    // Only a close the server said in TLS (close_notify) ends a body that runs until the
    // close; a connection cut under it may have lost the body's end.
    FClosedByServer = FSocket && FSocket->errorString() ==
                                     QSslSocket::tr("The TLS/SSL connection has been closed");
    pump();
}

void THttpSocket::dropConnection()
{
    FStage = TStage::Closed;
    FConnections.openingEnded(this);
    detachStream();
    if (FSocket) {
        FSocket->disconnect(this);
        FSocket->abort();
    }
}

void THttpSocket::closeGracefully()
{
    if (FStage == TStage::Finished)
        return;
    FResponse = TResponse::Discarded;
    if (FStage == TStage::Closing || FStage >= TStage::Closed)
        return;
    // A stream ends alone: the session goes on carrying the others.
    if (FStream) {
        detachStream();
        FStage = TStage::Closed;
        QMetaObject::invokeMethod(this, &THttpSocket::pump, Qt::QueuedConnection);
        return;
    }
    // A response read to its end leaves the connection ready for the next request.
    if (FSocket && FStage == TStage::Exchanging && FFraming.keepAlive() && FBuffer.isEmpty() &&
        FSocket->bytesAvailable() == 0 && FSocket->state() == QAbstractSocket::ConnectedState) {
        FSocket->disconnect(this);
        FConnections.putIdle(FHost, FPort, FSocket);
        FSocket = nullptr;
        FStage = TStage::Closed;
        QMetaObject::invokeMethod(this, &THttpSocket::pump, Qt::QueuedConnection);
        return;
    }
    if (FStage == TStage::Exchanging || FStage == TStage::Handshake) {
        FStage = TStage::Closing;
        FSocket->disconnectFromHost();
        return;
    }
    dropConnection();
    QMetaObject::invokeMethod(this, &THttpSocket::pump, Qt::QueuedConnection);
}

void THttpSocket::closeAtOnce()
{
    if (FStage == TStage::Finished)
        return;
    finish();
}

void THttpSocket::finish()
{
    FStage = TStage::Finished;
    FConnections.openingEnded(this);
    detachStream();
    if (FSocket) {
        FSocket->disconnect(this);
        FSocket->abort();
    }
    disconnect(&FGate, nullptr, this, nullptr);
    // A pump further up the stack (a modal box inside a handler) still uses this object.
    if (FActive == 0)
        deleteLater();
}

// The next request goes to the redirect's target on a new connection, for the same bytes
// (a Range the request had is kept); the handler sees only the final response.
void THttpSocket::followRedirect()
{
    const TRedirect redirect = *FRedirect;
    FRedirect.reset();
    // Not followed: the error event says why, and the disconnect follows.
    const auto refuse = [this](const QString& reason) {
        FPendingError = reason;
        FBuffer.clear();
        dropConnection();
    };
    if (!redirect.refusal.isEmpty()) {
        refuse(redirect.refusal);
        return;
    }
    const QString path = redirect.target.path(QUrl::FullyEncoded).isEmpty()
                             ? u"/"_qs
                             : redirect.target.path(QUrl::FullyEncoded);
    const QString uri =
        redirect.target.hasQuery() ? path + u'?' + redirect.target.query(QUrl::FullyEncoded) : path;
    const quint16 port = quint16(redirect.target.port(443));
    QByteArray request = THttpClient::requestBytes(redirect.target.host(), port, uri,
                                                   FConnections.userAgent(), FHeaders);
    if (request.isEmpty()) {
        refuse(QStringLiteral("The server redirected to an address that cannot be read"));
        return;
    }
    if (FRange)
        request = explicitRangeRequest(request, *FRange);
    else if (FRequest.contains("\r\nRange: "))
        request = rangeRequest(request, FBodyTaken, FValidator);
    ++FRedirects;
    FHost = redirect.target.host();
    FPort = port;
    FRequest = request;
    // The new connection takes the proxy rules for the new host.
    replaceConnection();
}

void THttpSocket::parseBuffered(bool& stalled)
{
    const THttpResponseFraming::TResult result = FFraming.feed(FBuffer);
    if (FStage == TStage::Finished)
        return;
    if (FRedirect) {
        followRedirect();
        return;
    }
    if (result == THttpResponseFraming::TResult::Failed) {
        // A status line, header block or framing we cannot read: the response is dropped
        // and the connection closed, which the disconnect event reports.
        FUnreadable = FFraming.failure();
        FResponse = TResponse::Discarded;
        FBuffer.clear();
        dropConnection();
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
    if (--FActive == 0 && FStage == TStage::Finished)
        deleteLater();
}

// Bytes are only taken from the socket here, never while the parser holds them, and only
// up to the bound of what may wait for the handler. QSslSocket hands out what it decrypted
// a block at a time: take all there is, so that a piece of body is as large as what
// arrived. The buffer keeps its allocation.
void THttpSocket::readAvailable()
{
    if (!attached() || FStage < TStage::Exchanging)
        return;
    if (FStream) {
        FBuffer += FStream->take(FStreamId, THttpClient::PendingBound - FBuffer.size());
        return;
    }
    while (FBuffer.size() < THttpClient::PendingBound && FSocket->bytesAvailable() > 0) {
        const qsizetype kept = FBuffer.size();
        const qint64 wanted =
            std::min<qint64>(FSocket->bytesAvailable(), THttpClient::PendingBound - kept);
        FBuffer.resize(kept + qsizetype(wanted));
        const qint64 got = FSocket->read(FBuffer.data() + kept, wanted);
        FBuffer.resize(kept + qsizetype(std::max<qint64>(got, 0)));
        if (got <= 0)
            break;
    }
}

// The one place that decides which event of this exchange comes next: an error, a piece of
// the response (its header block or body), the end of the body, then the disconnect.
void THttpSocket::pumpEvents()
{
    while (FStage != TStage::Finished && !FGate.busy()) {
        readAvailable();
        if (discarding())
            FBuffer.clear();
        if (FPendingError) {
            const QString message = *FPendingError;
            FPendingError.reset();
            FError = message;
            THttpSocket* socket = FStage == TStage::NotSent ? nullptr : this;
            FGate.deliver([&] {
                if (FClient.OnError)
                    FClient.OnError(message, socket);
            });
            // No connection came about: nothing follows the error. Otherwise the exchange
            // is of no more use, and its disconnect event follows.
            if (FStage == TStage::NotSent || FStage == TStage::Refused)
                finish();
            else if (FClient.CloseAfterResponse)
                closeGracefully();
            continue;
        }
        if (!discarding() && !FFraming.done() && !FBuffer.isEmpty()) {
            bool stalled = false;
            parseBuffered(stalled);
            if (!stalled)
                continue;
        }
        // A body that runs until the close ends once the server closed and all it sent
        // was framed.
        if (FClosedByServer && !discarding() && !FFraming.done() && FBuffer.isEmpty() &&
            waiting() == 0)
            FFraming.finishAtClose();
        if ((FResponse == TResponse::Awaiting || FResponse == TResponse::Body) && FFraming.done()) {
            FResponse = TResponse::Done;
            FGate.deliver([this] {
                // The connection is handed on before the handler runs, so that a request
                // it sends next goes over it.
                if (FClient.CloseAfterResponse)
                    closeGracefully();
                if (FClient.OnDoneInput)
                    FClient.OnDoneInput(*this);
            });
            continue;
        }
        if (FStage == TStage::Closed) {
            // Closed before the body's end, once all it had was taken: the rest is asked for
            // on a new connection, if it can be.
            if (attached() && waiting() == 0 && resumeOnFreshConnection())
                return;
            FGate.deliver([this] {
                if (FClient.OnDisconnect)
                    FClient.OnDisconnect(*this);
            });
            finish();
        }
        return;
    }
}

// ---- Over an HTTP/2 stream ----

bool THttpSocket::attachStream()
{
    THttp2Session* session = FConnections.session(FHost, FPort);
    if (!session)
        return false;
    const qint32 id = session->submit(this, FRequest);
    if (id < 0)
        return false;
    FStream = session;
    FStreamId = id;
    FStage = TStage::Exchanging;
    return true;
}

void THttpSocket::detachStream()
{
    if (FStream)
        FStream->release(FStreamId);
    FStream = nullptr;
    FStreamId = -1;
}

qint64 THttpSocket::waiting() const
{
    if (FSocket)
        return FSocket->bytesAvailable();
    return FStream ? FStream->pending(FStreamId) : 0;
}

void THttpSocket::streamReadable()
{
    if (!FPumpQueued) {
        FPumpQueued = true;
        QMetaObject::invokeMethod(this, &THttpSocket::pump, Qt::QueuedConnection);
    }
}

// Called from inside the session: acted on from the event loop.
void THttpSocket::streamClosed(bool refused, const std::optional<QString>& error)
{
    const QPointer<THttp2Session> session = FStream;
    const qint32 id = FStreamId;
    QMetaObject::invokeMethod(
        this,
        [this, session, id, refused, error] {
            if (FStream == session && FStreamId == id)
                streamEnded(refused, error);
        },
        Qt::QueuedConnection);
}

void THttpSocket::streamEnded(bool refused, const std::optional<QString>& error)
{
    if (!FStream || FStage != TStage::Exchanging)
        return;
    // Not taken up by a server that goes away: asked for again, nothing of it was lost.
    if (refused && FFraming.untouched() && FBuffer.isEmpty() && waiting() == 0 && FRefusals++ < 3) {
        replaceConnection();
        return;
    }
    if (error) {
        // Broken under the body: it is asked for again from what the handler took.
        if (resumeOnFreshConnection())
            return;
        FPendingError = *error;
        dropConnection();
        pump();
        return;
    }
    // What the stream brought is handed on; a body it did not end is asked for again, as
    // after a closed connection.
    FStage = TStage::Closed;
    pump();
}

// ---- The client ----

THttpClient::THttpClient(TNetworkEventGate& gate, QObject* parent, THttpConnections* connections)
    : QObject(parent), FGate(gate),
      FConnections(connections ? connections : new THttpConnections(this))
{
}

THttpClient::~THttpClient() = default;

QByteArray THttpClient::requestBytes(const QString& host, quint16 port, const QString& uri,
                                     const QByteArray& userAgent,
                                     const QList<std::pair<QByteArray, QByteArray>>& headers)
{
    const QByteArray target = uri.toUtf8();
    for (const char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return QByteArray();
    if (!headerSafe(userAgent) || target.isEmpty())
        return QByteArray();
    QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: ";
    request += hostField(host);
    if (port != 80)
        request += ':' + QByteArray::number(port);
    if (!userAgent.isEmpty())
        request += "\r\nUser-Agent: " + userAgent;
    for (const auto& [name, value] : headers) {
        if (name.isEmpty() || name.contains(':') || name.contains(' ') || !headerSafe(name) ||
            !headerSafe(value))
            return QByteArray();
        request += "\r\n" + name + ": " + value;
    }
    request += "\r\n\r\n";
    return request;
}

QByteArray THttpClient::authority(const QString& host, quint16 port)
{
    return hostField(host) + ':' + QByteArray::number(port);
}

void THttpClient::Send(const THttpRequest& request)
{
    auto* exchange = new THttpSocket(*this, FGate, *FConnections);
    FExchanges.append(exchange);
    FExchanges.removeAll(nullptr);
    const QByteArray bytes =
        requestBytes(Host, Port, request.target, FConnections->userAgent(), request.headers);
    if (bytes.isEmpty()) {
        exchange->failWithoutSocket(
            QStringLiteral("Invalid request target: %1").arg(request.target));
        return;
    }
    exchange->start(Host, Port, bytes, request);
}

void THttpClient::CloseExchanges()
{
    const QList<QPointer<THttpSocket>> exchanges = std::exchange(FExchanges, {});
    for (const QPointer<THttpSocket>& exchange : exchanges)
        if (exchange)
            exchange->closeAtOnce();
}

void THttpClient::DisconnectAtOnce()
{
    for (const QPointer<THttpSocket>& exchange : std::as_const(FExchanges))
        if (exchange)
            exchange->closeAtOnce();
    FExchanges.clear();
    FConnections->dropIdle();
}
