#include "Http2Session.h"

#include "HttpClient.h"
#include "HttpResponseFraming.h"

#include <QSslSocket>
#include <nghttp2/nghttp2.h>
#include <vector>

namespace
{
// The window of one stream: a round trip's worth of bytes at several hundred Mbit/s, so that
// one large file is not held back by it. And of the whole connection: what all streams
// together may have received and not handed on.
constexpr qint32 StreamWindow = 1024 * 1024;
constexpr qint32 ConnectionWindow = 8 * 1024 * 1024;

// The reason phrase an HTTP/1.1 server would give: HTTP/2 carries none, and the log names it.
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Not Allowed";
    case 406:
        return "Not Acceptable";
    case 408:
        return "Request Time-out";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request-URI Too Large";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Requested Range Not Satisfiable";
    case 421:
        return "Misdirected Request";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Temporarily Unavailable";
    case 504:
        return "Gateway Time-out";
    case 505:
        return "HTTP Version Not Supported";
    case 507:
        return "Insufficient Storage";
    default:
        return "";
    }
}

// Header lines of an HTTP/1.1 request that mean nothing (or are refused) in HTTP/2.
bool connectionSpecific(const QByteArray& name)
{
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "te" || name == "host";
}

nghttp2_nv pair(const QByteArray& name, const QByteArray& value)
{
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.constData())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.constData())), size_t(name.size()),
            size_t(value.size()), NGHTTP2_NV_FLAG_NONE};
}
} // namespace

// The library's callbacks, with access to the session's streams.
struct THttp2Callbacks {
    static THttp2Session& of(void* user) { return *static_cast<THttp2Session*>(user); }
    static THttp2Session::TStream* stream(void* user, qint32 id)
    {
        auto& streams = of(user).FStreams;
        const auto found = streams.find(id);
        return found == streams.end() ? nullptr : &found->second;
    }

    static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user)
    {
        if (auto* s = stream(user, frame->hd.stream_id); s && !s->headersDone)
            s->head.clear();
        return 0;
    }

    static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t,
                      void* user)
    {
        THttp2Session::TStream* s = stream(user, frame->hd.stream_id);
        // Trailers after the body are not handed on.
        if (!s || s->headersDone)
            return 0;
        const QByteArray n(reinterpret_cast<const char*>(name), qsizetype(nameLength));
        const QByteArray v(reinterpret_cast<const char*>(value), qsizetype(valueLength));
        if (n == ":status") {
            s->status = v.toInt();
            s->head = "HTTP/1.1 " + v + ' ' + reasonFor(s->status) + "\r\n";
            return 0;
        }
        if (n.startsWith(':'))
            return 0;
        if (n == "content-length")
            s->chunked = false;
        // Past the bound the block is no response the framing takes: it stops growing here,
        // and the framing refuses it.
        if (s->head.size() <= qsizetype(THttpResponseFraming::HeaderLimit))
            s->head += n + ": " + v + "\r\n";
        return 0;
    }

    static int frameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user)
    {
        THttp2Session& session = of(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            session.FGoingAway = true;
            return 0;
        }
        THttp2Session::TStream* s = stream(user, frame->hd.stream_id);
        if (!s)
            return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && !s->headersDone && s->status >= 200) {
            s->headersDone = true;
            // Without a length the body ends with the stream: it is handed on in chunks, so
            // that its end is framed as any other.
            s->chunked = s->chunked && s->status != 204 && s->status != 304;
            if (s->chunked)
                s->head += "transfer-encoding: chunked\r\n";
            s->buffer += s->head + "\r\n";
            s->head.clear();
            session.notifyReadable(*s);
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && s->headersDone && s->chunked) {
            s->buffer += "0\r\n\r\n";
            s->chunked = false;
            session.notifyReadable(*s);
        }
        return 0;
    }

    static int beginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user)
    {
        // A response's length is known only once its header block has been read: until then
        // a stream's body is taken to run to its end.
        if (hd->type == NGHTTP2_HEADERS)
            if (auto* s = stream(user, hd->stream_id); s && !s->headersDone)
                s->chunked = true;
        return 0;
    }

    static int dataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                         size_t length, void* user)
    {
        THttp2Session::TStream* s = stream(user, id);
        if (!s) {
            // Nobody takes it any more: the window it used is given back at once.
            nghttp2_session_consume(session, id, length);
            return 0;
        }
        if (s->chunked)
            s->buffer += QByteArray::number(qulonglong(length), 16) + "\r\n";
        s->buffer.append(reinterpret_cast<const char*>(data), qsizetype(length));
        if (s->chunked)
            s->buffer += "\r\n";
        s->unconsumed += qint64(length);
        of(user).notifyReadable(*s);
        return 0;
    }

    static int streamClosed(nghttp2_session*, int32_t id, uint32_t error, void* user)
    {
        THttp2Session::TStream* s = stream(user, id);
        if (!s || s->closed)
            return 0;
        s->closed = true;
        if (!s->exchange)
            return 0;
        // Refused streams were not taken up by the server (it goes away): they may be asked
        // for again. Any other reset is an error of the stream.
        std::optional<QString> message;
        if (error != NGHTTP2_NO_ERROR && error != NGHTTP2_REFUSED_STREAM)
            message = QStringLiteral("The server reset the stream (%1)")
                          .arg(QString::fromUtf8(nghttp2_http2_strerror(error)));
        s->exchange->streamClosed(error == NGHTTP2_REFUSED_STREAM, message);
        return 0;
    }
};

THttp2Session::THttp2Session(QSslSocket* socket, QObject* parent) : QObject(parent), FSocket(socket)
{
    socket->setParent(this);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, THttp2Callbacks::beginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                            THttp2Callbacks::beginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, THttp2Callbacks::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, THttp2Callbacks::frameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                              THttp2Callbacks::dataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           THttp2Callbacks::streamClosed);
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    // The window is given back as the exchanges take their bytes, not as they arrive.
    nghttp2_option_set_no_auto_window_update(options, 1);
    nghttp2_session_client_new2(&FSession, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, StreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, THttpResponseFraming::HeaderLimit},
    };
    nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(FSession, NGHTTP2_FLAG_NONE, 0, ConnectionWindow);

    connect(socket, &QIODevice::readyRead, this, &THttp2Session::readSocket);
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this] { fail(FSocket ? FSocket->errorString() : QString()); });
    connect(socket, &QAbstractSocket::disconnected, this, [this] { fail(QString()); });
    flush();
    // What arrived with the handshake.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &THttp2Session::readSocket, Qt::QueuedConnection);
}

THttp2Session::~THttp2Session()
{
    if (FSocket) {
        FSocket->disconnect(this);
        FSocket->abort();
    }
    nghttp2_session_del(FSession);
}

bool THttp2Session::usable() const
{
    return !FFailed && !FGoingAway && FSocket &&
           FSocket->state() == QAbstractSocket::ConnectedState &&
           nghttp2_session_get_next_stream_id(FSession) < (1u << 30);
}

qint32 THttp2Session::submit(THttpSocket* exchange, const QByteArray& request)
{
    if (!usable())
        return -1;
    // "GET <target> HTTP/1.1", then the header lines.
    const QList<QByteArray> lines = request.left(request.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3)
        return -1;
    std::vector<QByteArray> names{":method", ":scheme", ":path", ":authority"};
    std::vector<QByteArray> values{requestLine.at(0), "https", requestLine.at(1), QByteArray()};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "host")
            values[3] = value;
        if (connectionSpecific(name))
            continue;
        names.push_back(name);
        values.push_back(value);
    }
    std::vector<nghttp2_nv> headers;
    for (size_t i = 0; i < names.size(); ++i)
        headers.push_back(pair(names[i], values[i]));
    const qint32 id =
        nghttp2_submit_request(FSession, nullptr, headers.data(), headers.size(), nullptr, nullptr);
    if (id < 0)
        return -1;
    FStreams[id].exchange = exchange;
    flush();
    return id;
}

qint64 THttp2Session::pending(qint32 id) const
{
    const auto found = FStreams.find(id);
    return found == FStreams.end() ? 0 : found->second.buffer.size();
}

QByteArray THttp2Session::take(qint32 id, qint64 max)
{
    const auto found = FStreams.find(id);
    if (found == FStreams.end() || max <= 0)
        return QByteArray();
    TStream& stream = found->second;
    QByteArray taken;
    if (stream.buffer.size() <= max) {
        taken = std::exchange(stream.buffer, QByteArray());
        consume(id, stream, stream.unconsumed);
    } else {
        taken = stream.buffer.left(qsizetype(max));
        stream.buffer.remove(0, qsizetype(max));
        // The framing's own bytes are few: counting them as body only gives the window back a
        // little early, and what is left is given back once all is taken.
        consume(id, stream, std::min(max, stream.unconsumed));
    }
    return taken;
}

void THttp2Session::consume(qint32 id, TStream& stream, qint64 bytes)
{
    if (bytes <= 0)
        return;
    stream.unconsumed -= bytes;
    nghttp2_session_consume(FSession, id, size_t(bytes));
    flush();
}

void THttp2Session::release(qint32 id)
{
    const auto found = FStreams.find(id);
    if (found == FStreams.end())
        return;
    if (!found->second.closed && !FFailed)
        nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    if (!FFailed)
        nghttp2_session_consume(FSession, id, size_t(found->second.unconsumed));
    FStreams.erase(found);
    flush();
    checkGone();
}

void THttp2Session::abort()
{
    FFailed = true;
    FStreams.clear();
    if (FSocket) {
        FSocket->disconnect(this);
        FSocket->abort();
    }
    checkGone();
}

void THttp2Session::notifyReadable(TStream& stream)
{
    if (stream.exchange)
        stream.exchange->streamReadable();
}

void THttp2Session::readSocket()
{
    if (FFailed || !FSocket)
        return;
    char data[64 * 1024];
    while (FSocket->bytesAvailable() > 0) {
        const qint64 got = FSocket->read(data, sizeof data);
        if (got <= 0)
            break;
        const ssize_t used =
            nghttp2_session_mem_recv(FSession, reinterpret_cast<const uint8_t*>(data), size_t(got));
        if (used < 0) {
            fail(QStringLiteral("HTTP/2 error: %1")
                     .arg(QString::fromUtf8(nghttp2_strerror(int(used)))));
            return;
        }
    }
    flush();
    checkGone();
}

// Sends what the library has queued (requests, window updates, acknowledgements).
void THttp2Session::flush()
{
    if (FFailed || !FSocket)
        return;
    const uint8_t* data = nullptr;
    for (;;) {
        const ssize_t size = nghttp2_session_mem_send(FSession, &data);
        if (size < 0) {
            fail(QStringLiteral("HTTP/2 error: %1")
                     .arg(QString::fromUtf8(nghttp2_strerror(int(size)))));
            return;
        }
        if (size == 0)
            break;
        FSocket->write(reinterpret_cast<const char*>(data), size);
    }
    if (!nghttp2_session_want_read(FSession) && !nghttp2_session_want_write(FSession))
        FGoingAway = true;
}

// The connection broke or closed: every stream still open on it ends, with `message` as the
// error where there is one.
void THttp2Session::fail(const QString& message)
{
    if (FFailed)
        return;
    FFailed = true;
    if (FSocket) {
        FSocket->disconnect(this);
        FSocket->abort();
    }
    std::vector<QPointer<THttpSocket>> open;
    for (auto& [id, stream] : FStreams)
        if (!stream.closed) {
            stream.closed = true;
            open.push_back(stream.exchange);
        }
    for (const QPointer<THttpSocket>& exchange : open)
        if (exchange)
            exchange->streamClosed(false, message.isEmpty() ? std::nullopt
                                                            : std::optional<QString>(message));
    checkGone();
}

void THttp2Session::checkGone()
{
    if (!usable() && FStreams.empty())
        Q_EMIT gone();
}
