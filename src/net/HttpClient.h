#pragma once

#include "Http2Session.h"
#include "HttpResponseFraming.h"
#include "ProxySettings.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QSslSocket;
class TNetworkEventGate;
class THttpClient;
class THttpSocket;

// One request of a client: what it asks for, and where an earlier transfer of the same file
// broke off.
struct THttpRequest {
    QString target;
    // Ask only for the bytes from `offset` on, if the file is still the one `validator`
    // names ("Range" guarded by "If-Range"). A 206 answer gives a header event with status
    // 206 and resumedFrom() == offset; anything else is a response as usual.
    struct TResume {
        qint64 offset = 0;
        QByteArray validator;
    };
    std::optional<TResume> resume;
    // Ask only for `length` bytes from `first` on, whatever version of the file the server
    // has (the caller checks what it builds from them). A 206 answer whose Content-Range is
    // exactly that range gives a header event with status 206 and rangeAnswered(); anything
    // else (a whole 200, a 416, ...) is a response as usual. Such a body is not taken up
    // after a break.
    struct TRange {
        qint64 first = 0;
        qint64 length = 0;
    };
    std::optional<TRange> range = {};
    // Further header lines of this request ("If-None-Match", "Accept-Encoding", ...), sent
    // again after a redirect. A name or value with a line break or another control
    // character would smuggle header lines: such a request is refused.
    QList<std::pair<QByteArray, QByteArray>> headers = {};
};

// What an exchange came to, as a value: the response's status (0 before one arrived, or
// when none will), the validator that proves its file unchanged, where a resumed body
// starts and the file's whole length, the last error, and whether no connection came about.
struct THttpResult {
    int status = 0;
    QString reasonPhrase;
    QByteArray validator;
    qint64 resumedFrom = 0;
    qint64 totalLength = -1;
    std::optional<QString> error;
    bool connectFailed = false;
    // Why the answer could not be read as HTTP (a status line, header block or framing),
    // when that is how it ended.
    QString unreadable;
};

// What the clients of one server share: the TLS settings, the proxy, the User-Agent, the
// connection left open by the last complete response, and the TLS session to resume when a
// new connection is needed.
class THttpConnections : public QObject
{
    Q_OBJECT
public:
    explicit THttpConnections(QObject* parent = nullptr);
    ~THttpConnections() override;

    void setTlsConfiguration(const QSslConfiguration& config);
    // Sent as the User-Agent header of every request; empty sends none.
    void setUserAgent(const QByteArray& userAgent) { FUserAgent = userAgent; }
    QByteArray userAgent() const { return FUserAgent; }
    // Where the proxy settings come from (the process environment unless told otherwise).
    void setEnvironment(TEnvironmentLookup environment) { FEnvironment = std::move(environment); }
    TProxyChoice proxyFor(const QString& host) const { return ::proxyFor(host, FEnvironment); }

    // New TCP connections made so far (a measure of reuse).
    int connectionsMade() const { return FConnectionsMade; }
    // How many connections left open by complete responses are kept for later requests
    // (1 unless several clients send side by side); the oldest goes first.
    void setIdleLimit(int limit) { FIdleLimit = std::max(1, limit); }

    // Offers HTTP/2 in the TLS handshake (ALPN) besides HTTP/1.1. A server that takes it
    // carries every request to it on one connection, each on a stream of its own; a server
    // that does not is spoken to in HTTP/1.1 as before. Off unless set.
    void setHttp2(bool on);
    bool http2() const { return FHttp2; }
    // The last connection made to `host:port` chose HTTP/2.
    bool speaksHttp2(const QString& host, quint16 port) const;
    // How many transfers to `host:port` are worth having under way at once for `connections`
    // connections: as many on HTTP/1.1, StreamsPerConnection times as many over HTTP/2,
    // where a stream costs no connection and a round trip each is what many small files
    // would otherwise wait for.
    int transfersAtOnce(const QString& host, quint16 port, int connections) const;
    static constexpr int StreamsPerConnection = 8;

private:
    friend class THttpSocket;
    friend class THttpClient;
    // An HTTP/2 connection to `host:port` that takes new streams (the one carrying the
    // fewest), or null.
    THttp2Session* session(const QString& host, quint16 port) const;
    // `socket` chose HTTP/2: it serves every later request to its endpoint. The exchanges
    // waiting for it are sent over it.
    void addSession(const QString& host, quint16 port, QSslSocket* socket);
    // With HTTP/2 to `host:port`, one new connection is made at a time: `exchange` waits for
    // the one under way (true), or is the one that makes it (false).
    bool waitForOpening(const QString& host, quint16 port, THttpSocket* exchange);
    // `exchange` is done making its connection: the exchanges waiting for it make their own
    // or go over the session it brought.
    void openingEnded(THttpSocket* exchange);
    // A connection to `host:port` that is open and idle, or null.
    QSslSocket* takeIdle(const QString& host, quint16 port);
    // Keeps a connection whose response was read to its end for the next request.
    void putIdle(const QString& host, quint16 port, QSslSocket* socket);
    void dropIdle();
    QSslConfiguration configuration() const;
    void rememberSession(const QSslSocket& socket);

    QSslConfiguration FTls;
    QByteArray FUserAgent;
    TEnvironmentLookup FEnvironment = processEnvironment;
    QByteArray FSessionTicket;
    struct TIdle {
        QPointer<QSslSocket> socket;
        QString key;
    };
    QList<TIdle> FIdle;
    int FIdleLimit = 1;
    bool FHttp2 = false;
    struct TSession {
        QPointer<THttp2Session> session;
        QString key;
    };
    QList<TSession> FSessions;
    QSet<QString> FHttp2Endpoints;
    // The exchange making a new connection to an HTTP/2 endpoint, and those waiting for it.
    QHash<QString, QPointer<THttpSocket>> FOpeners;
    QHash<QString, QList<QPointer<THttpSocket>>> FWaiting;
    void dropIdle(QSslSocket* socket);
    int FConnectionsMade = 0;
};

// One request's exchange, handed to every event of it. Owned by its client; valid while
// the event that received it runs.
class THttpSocket : public QObject, private THttpResponseFraming::TReceiver
{
    Q_OBJECT
public:
    ~THttpSocket() override;

    // What the exchange came to so far.
    THttpResult result() const;

    // Status code and reason phrase of the status line.
    int status() const { return FFraming.status(); }
    QString reasonPhrase() const { return FFraming.reasonPhrase(); }
    // Value of a response header as received (name compared without letter case).
    std::optional<QByteArray> headerValue(const QByteArray& name) const
    {
        return FFraming.headerValue(name);
    }

    // Ends the exchange: later input is discarded, no input or done event follows, and the
    // disconnect event comes once the connection is closed or, after a response read to its
    // end, handed on to the next request. Does nothing on a connection that is already closed.
    void closeGracefully();
    // Closes the connection now; no event of it follows.
    void closeAtOnce();

    // Of a 206 answer to a request with a resume point: where its body starts in the
    // file, and the file's whole length. 0 and the Content-Length otherwise.
    qint64 resumedFrom() const { return FResumedFrom; }
    // Part of the body came from a Range request: after a break in this run, or from an
    // earlier run's (resumedFrom() > 0).
    bool resumed() const { return FTakenUp; }
    // The body broke off this many times in this exchange and was asked for again, the last
    // time from byte resumedAt() of the file.
    int breaks() const { return FBreaks; }
    qint64 resumedAt() const { return FResumedAt; }
    // The body's end was framed: its length or its last chunk arrived (or the server's TLS
    // close ended a body without either).
    bool bodyComplete() const { return FFraming.done(); }
    qint64 totalLength() const { return FLength; }
    // The server answered a request for a byte range with exactly that range.
    bool rangeAnswered() const { return FRangeAnswered; }
    // What proves the file unchanged for a later Range request: the strong ETag, else the
    // Last-Modified date of a 200 response. Empty when it has neither.
    QByteArray validator() const { return FValidator; }

    // Where the response came from after redirects: "https://host:port/path"; and whether
    // any redirect was followed.
    QString location() const;
    bool redirected() const { return FRedirects > 0; }

    // The error came before any connection to the server was made (refused, no such host,
    // unreachable, a proxy that refused or is down): it is final, and no disconnect follows.
    bool connectFailed() const { return FStage == TStage::Refused; }

private:
    friend class THttpClient;
    friend class THttpConnections;
    friend class THttp2Session;
    friend struct THttp2Callbacks;
    // Where the exchange's connection stands, and where its response does. The next event
    // is decided from the two in one place, pumpEvents().
    enum class TStage {
        Connecting, // TCP to the server or the proxy
        Tunnel,     // CONNECT sent to the proxy, its answer awaited
        Handshake,  // TLS with the server
        Exchanging, // the request is out; the response is framed as it arrives
        Closing,    // closed gracefully: input is discarded until the connection closes
        Closed,     // the connection is gone or handed on: the disconnect event is owed
        Refused,    // no connection came about: the error is final, no disconnect follows
        NotSent,    // refused before any connection: the error names no exchange
        Finished,   // no event of this exchange comes any more
    };
    enum class TResponse {
        Awaiting,  // the handler has not had a header block
        Body,      // it has, and the body goes to it
        Done,      // the body's end was given to it
        Discarded, // ended by its handler, or unreadable: nothing more of it is given
    };

    THttpSocket(THttpClient& client, TNetworkEventGate& gate, THttpConnections& connections);
    void start(const QString& host, quint16 port, const QByteArray& request,
               const THttpRequest& what);
    void failWithoutSocket(const QString& message);
    void connectNew();
    void adopt(QSslSocket* socket);
    void sendRequest();
    void readTunnelAnswer();
    void pump();
    void pumpEvents();
    void readAvailable();
    void parseBuffered(bool& stalled);
    void dropConnection();
    void socketError();
    void socketClosed();
    bool retryOnFreshConnection();
    bool resumeOnFreshConnection();
    void replaceConnection();
    void finish();
    // Over HTTP/2: sends the request on a stream of a session to the endpoint, if one takes
    // it; the stream's response arrives as bytes to frame, as a connection's would.
    bool attachStream();
    void detachStream();
    void streamReadable();
    // The stream ended: refused by a server that goes away (asked again elsewhere), reset
    // or broken with `error`, or closed.
    void streamClosed(bool refused, const std::optional<QString>& error);
    void streamEnded(bool refused, const std::optional<QString>& error);
    // A connection or stream carries the exchange; and what it holds not yet read.
    bool attached() const { return FSocket || FStream; }
    qint64 waiting() const;
    void deliverHeaders();
    void headersRead() override;
    qint64 bodyPiece(const char* data, qint64 size) override;
    bool ended() const override { return FStage == TStage::Finished || FRedirect.has_value(); }
    std::optional<QString> redirectRefusal(const QUrl& target) const;
    void followRedirect();
    bool discarding() const { return FResponse == TResponse::Discarded; }

    THttpClient& FClient;
    TNetworkEventGate& FGate;
    THttpConnections& FConnections;
    QSslSocket* FSocket = nullptr;
    QPointer<THttp2Session> FStream; // the session whose stream FStreamId carries the exchange
    qint32 FStreamId = -1;
    int FRefusals = 0;
    THttpResponseFraming FFraming;
    QString FHost;
    quint16 FPort = 0;
    std::optional<TProxy> FProxy;
    QByteArray FRequest;
    QByteArray FBuffer;
    TStage FStage = TStage::Connecting;
    TResponse FResponse = TResponse::Awaiting;
    bool FReused = false; // the connection carried an earlier response
    // A dropped body is taken up where it broke off: the bytes the handler took, the whole
    // length, the validator that proves the file unchanged, and the tries left.
    qint64 FBodyTaken = 0;
    qint64 FLength = -1;
    QByteArray FValidator;
    int FResumesLeft = 0;
    bool FResuming = false;        // the response under way answers a Range request
    bool FResumingEarlier = false; // ... for bytes an earlier run received
    qint64 FResumedFrom = 0;
    bool FTakenUp = false; // a Range answer carried part of the body
    int FBreaks = 0;
    qint64 FResumedAt = 0;
    QString FUnreadable;                               // why the framing failed
    std::optional<THttpRequest::TRange> FRange;        // the byte range asked for, if one was
    QList<std::pair<QByteArray, QByteArray>> FHeaders; // the request's further header lines
    bool FRangeAnswered = false;
    std::optional<QString> FError; // the last error given to the handler
    // A redirect read in the header block: where to, or why it is not followed. Acted on
    // once the framing has returned.
    struct TRedirect {
        QUrl target;
        QString refusal;
    };
    std::optional<TRedirect> FRedirect;
    int FRedirects = 0;
    bool FClosedByServer = false; // the server ended the TLS session (close_notify)
    int FActive = 0;              // pumps on the stack
    bool FPumpQueued = false;
    std::optional<QString> FPendingError;
};

// An HTTP/1.1 client over TLS whose events come one at a time through the shared gate.
// One request at a time per client; clients that share their connections send their
// requests over one connection while the server keeps it open.
class THttpClient : public QObject
{
    Q_OBJECT
public:
    // Without `connections` the client has its own.
    THttpClient(TNetworkEventGate& gate, QObject* parent = nullptr,
                THttpConnections* connections = nullptr);
    ~THttpClient() override;

    QString Host;
    quint16 Port = 443;
    QString URI;

    std::function<void(THttpSocket&)> OnProcessHeaders;
    // Returns the number of bytes taken; bytes not taken stay undelivered, and no more is
    // read from the connection while they wait.
    std::function<qint64(THttpSocket&, const char*, qint64)> OnInput;
    std::function<void(THttpSocket&)> OnDoneInput;
    std::function<void(THttpSocket&)> OnDisconnect;
    std::function<void(const QString&, THttpSocket*)> OnError;

    // Redirects (301, 302, 303, 307, 308) followed for one request, at most; 0 follows none,
    // and the 3xx is the response. Only https:// targets are followed, with the certificate
    // checked against the new host and the proxy rules applied to it. Another host (or
    // port) only when CrossHostRedirects says so: for content whose digest or signature
    // is checked, which may then come from anywhere.
    int MaxRedirects = 0;
    bool CrossHostRedirects = false;

    // A 200 response with a length and a validator (ETag or Last-Modified) whose connection
    // drops is taken up on a new connection where it broke off ("Range" guarded by
    // "If-Range"), this many times at most. The handler sees no event of it: the body goes
    // on. A server that answers with the whole body again (200) gives a new header event,
    // from which the body starts over.
    int ResumeAttempts = 0;
    // Each exchange ends itself (closeGracefully) once its response is of no more use: a
    // status other than 200 (or 206 answering a resume point) before its header event, and
    // a body read to its end before its done event. The connection is then handed on to the
    // next request as soon as it can be, and the handlers need not end it themselves.
    bool CloseAfterResponse = false;
    void setTlsConfiguration(const QSslConfiguration& config)
    {
        FConnections->setTlsConfiguration(config);
    }
    THttpConnections& connections() { return *FConnections; }

    // "GET <target> HTTP/1.1" with the Host and User-Agent headers, and with a resume point
    // the Range request for the rest. Returns at once; results are events.
    void Send(const THttpRequest& request);
    // The request for URI.
    void SendRequest() { Send({URI, std::nullopt}); }
    // Closes every connection of this client at once, without any event.
    void DisconnectAtOnce();
    // Ends this client's exchanges at once, without any event; a connection another
    // exchange left idle stays for the next request.
    void CloseExchanges();

    // What the handler has not taken yet. Past this bound nothing more is read from the
    // connection: the rest waits in the kernel, and the server is slowed to the handler's pace.
    static constexpr qsizetype PendingBound = 1024 * 1024;

    // The Host header's value for `host` and `port`: an IPv6 literal in brackets.
    static QByteArray authority(const QString& host, quint16 port);
    // The exact request bytes for a target; a target with spaces or control characters
    // could smuggle header lines and is refused (empty result), and so is such a User-Agent.
    static QByteArray requestBytes(const QString& host, quint16 port, const QString& uri,
                                   const QByteArray& userAgent = QByteArray(),
                                   const QList<std::pair<QByteArray, QByteArray>>& headers = {});

private:
    friend class THttpSocket;
    TNetworkEventGate& FGate;
    THttpConnections* FConnections;
    QList<QPointer<THttpSocket>> FExchanges;
};
