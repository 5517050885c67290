#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <map>

class QSslSocket;
class THttpSocket;
struct nghttp2_session;

// One HTTP/2 connection (negotiated by ALPN) that carries the requests of many exchanges at
// once, each on a stream of its own. The response of a stream is handed to its exchange as
// the bytes of an HTTP/1.1 response (a status line and header block, then the body, chunked
// when no length was given), so that the exchange frames and bounds it as it does any other.
// What a stream's exchange has not taken yet is bounded by the stream's flow-control window:
// the server may send no more until it has been taken.
class THttp2Session : public QObject
{
    Q_OBJECT
public:
    // Takes over `socket`, whose TLS handshake chose "h2".
    THttp2Session(QSslSocket* socket, QObject* parent);
    ~THttp2Session() override;

    // Takes new streams: open, and the server has not said it goes away.
    bool usable() const;
    // Streams under way.
    int streams() const { return int(FStreams.size()); }

    // Sends `request` (the bytes of an HTTP/1.1 GET request) on a new stream whose events go
    // to `exchange`. Returns the stream's id, or -1 when the session takes no new streams.
    qint32 submit(THttpSocket* exchange, const QByteArray& request);
    // Bytes of the stream's response not taken yet.
    qint64 pending(qint32 id) const;
    // Takes at most `max` of them; the server may then send as many more.
    QByteArray take(qint32 id, qint64 max);
    // The exchange is done with the stream: a stream still open is cancelled, and nothing of
    // it reaches the exchange any more.
    void release(qint32 id);
    // Ends the connection and every stream on it without any event.
    void abort();

Q_SIGNALS:
    // The session took its last stream and will take no new one.
    void gone();

private:
    struct TStream {
        QPointer<THttpSocket> exchange;
        QByteArray buffer;     // the response as HTTP/1.1 bytes, from what is not taken yet
        qint64 unconsumed = 0; // body bytes received but not yet given back to the window
        QByteArray head;       // the header block being received
        int status = 0;
        bool chunked = false; // no length given: the body is handed on in chunks
        bool headersDone = false;
        bool closed = false;
    };
    friend struct THttp2Callbacks;

    void readSocket();
    void flush();
    void fail(const QString& message);
    void notifyReadable(TStream& stream);
    void consume(qint32 id, TStream& stream, qint64 bytes);
    void checkGone();

    QPointer<QSslSocket> FSocket;
    nghttp2_session* FSession = nullptr;
    std::map<qint32, TStream> FStreams;
    bool FFailed = false;
    bool FGoingAway = false;
    bool FFlushQueued = false;
};
