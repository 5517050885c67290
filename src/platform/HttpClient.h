#pragma once

#include "HttpResponseFraming.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QSslSocket;
class TNetworkEventGate;
class THttpClient;

// One request's connection, handed to every event of it. Owned by its client; valid while
// the event that received it runs.
class THttpSocket : public QObject, private THttpResponseFraming::TReceiver {
    Q_OBJECT
public:
    ~THttpSocket() override;

    // Status code and reason phrase of the status line.
    int status() const { return FFraming.status(); }
    QString reasonPhrase() const { return FFraming.reasonPhrase(); }
    // Value of a response header as received (name compared without letter case).
    std::optional<QByteArray> headerValue(const QByteArray& name) const { return FFraming.headerValue(name); }

    // Ends the exchange: later input is discarded, no input or done event follows, the TLS
    // close notification is sent, and the disconnect event comes once the connection closed.
    // Does nothing on a connection that is already closed.
    void closeGracefully();
    // Closes the connection now; no event of it follows.
    void closeAtOnce();

private:
    friend class THttpClient;
    enum class TPhase { Connecting, Connected, Closed };

    THttpSocket(THttpClient& client, TNetworkEventGate& gate);
    void start(const QString& host, quint16 port, const QByteArray& request,
               const QSslConfiguration& tls);
    void failWithoutSocket(const QString& message);
    void pump();
    void pumpEvents();
    void parseBuffered(bool& stalled);
    void dropConnection();
    void socketError();
    void socketClosed();
    void finish();
    void headersRead() override;
    qint64 bodyPiece(const char* data, qint64 size) override;
    bool ended() const override { return FFinished; }

    THttpClient& FClient;
    TNetworkEventGate& FGate;
    QSslSocket* FSocket = nullptr;
    THttpResponseFraming FFraming;
    QByteArray FRequest;
    QByteArray FBuffer;
    TPhase FPhase = TPhase::Connecting;
    bool FHasSocket = true;
    bool FDiscarding = false;    // closed gracefully: input is no longer handed on
    bool FFramingFailed = false; // the response could not be read
    bool FDoneDelivered = false;
    bool FDisconnectPending = false;
    bool FFinished = false;      // no event of this connection comes any more
    int FActive = 0;             // pumps on the stack
    bool FPumpQueued = false;
    std::optional<QString> FPendingError;
};

// An HTTP/1.1 client over TLS whose events come one at a time through the shared gate.
// One request at a time: a new request starts on a new connection.
class THttpClient : public QObject {
    Q_OBJECT
public:
    THttpClient(TNetworkEventGate& gate, QObject* parent = nullptr);
    ~THttpClient() override;

    QString Host;
    quint16 Port = 443;
    QString URI;

    std::function<void(THttpSocket&)> OnProcessHeaders;
    // Returns the number of bytes taken; bytes not taken stay undelivered.
    std::function<qint64(THttpSocket&, const char*, qint64)> OnInput;
    std::function<void(THttpSocket&)> OnDoneInput;
    std::function<void(THttpSocket&)> OnDisconnect;
    std::function<void(const QString&, THttpSocket*)> OnError;

    void setTlsConfiguration(const QSslConfiguration& config) { FTls = config; }

    // "GET <URI> HTTP/1.1" with only the Host header. Returns at once; results are events.
    void SendRequest();
    // Closes every connection of this client at once, without any event.
    void DisconnectAtOnce();

    // The exact request bytes for a target; a target with spaces or control characters
    // could smuggle header lines and is refused (empty result).
    static QByteArray requestBytes(const QString& host, quint16 port, const QString& uri);

private:
    friend class THttpSocket;
    TNetworkEventGate& FGate;
    QSslConfiguration FTls;
    QList<QPointer<THttpSocket>> FConnections;
};
