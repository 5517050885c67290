#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

class QSslSocket;

// What the server does on a connection once a request arrived.
struct TReply {
    struct TPiece {
        QByteArray bytes;
        int delayMs = 0; // wait before this piece
    };
    enum class TEnd {
        KeepOpen, // as a keep-alive server does: the connection stays until the client closes
        Close,    // the server closes after the last piece
        Abort,    // the server resets the connection after the last piece (no TLS close either)
    };
    QList<TPiece> pieces;
    TEnd end = TEnd::KeepOpen;

    // 200 (or another status) with Content-Length.
    static TReply ok(const QByteArray& body, int status = 200, const QByteArray& reason = "OK");
    // 200 with chunked coding, one chunk per part.
    static TReply chunked(const QList<QByteArray>& parts);
    // 200 with neither length nor chunks; the server closes to end the body.
    static TReply unframed(const QByteArray& body);
    // Status line and header, then nothing: the server stalls.
    static TReply status(int code, const QByteArray& reason);
    static TReply raw(const QByteArray& bytes, TEnd end = TEnd::KeepOpen);
    // Nothing at all: the server never answers.
    static TReply silence();
};

// A loopback HTTPS server scripted per request target. Unknown targets get 404.
class TTlsTestServer : public QTcpServer
{
    Q_OBJECT
public:
    // `certificate` names one of the minted ones: "localhost", "other-host", "stranger".
    explicit TTlsTestServer(const QString& certificate = QStringLiteral("localhost"),
                            const QHostAddress& address = QHostAddress::LocalHost);

    quint16 port() const { return serverPort(); }
    void on(const QByteArray& target, const TReply& reply) { FReplies[target] = reply; }
    // Replies given once each, in order, before the one set with on().
    void once(const QByteArray& target, const TReply& reply) { FOnce[target].append(reply); }

    QList<QByteArray> requests; // every request as received, headers included
    int connections = 0;
    // The application protocols (ALPN) the server accepts; empty: it takes part in none.
    QList<QByteArray> protocols;
    // What was agreed on each connection, in order.
    QList<QByteArray> negotiated;

Q_SIGNALS:
    void requestReceived(const QByteArray& target);

protected:
    void incomingConnection(qintptr handle) override;

private:
    void answer(QSslSocket* socket, const TReply& reply, int index);

    QSslCertificate FCertificate;
    QSslKey FKey;
    QHash<QByteArray, TReply> FReplies;
    QHash<QByteArray, QList<TReply>> FOnce;
};

// A port on which nothing listens.
quint16 refusedPort();
// A port that takes connections and never answers: a run against it waits for its watchdog.
quint16 silentPort();
