/*
 * Checks the requests THttpClient writes and, against servers on loopback, the events it reports
 * and how its connections end. A typical test starts a server, gives it replies by path, builds a
 * TNetworkEventGate and a client on it, sends, and lets QTRY_VERIFY run the event loop until the
 * disconnect event. TRecordingClient turns the callbacks into a list of strings, so a test
 * compares one list to check both which events came and their order. The small proxies and the
 * HTTP/2 server cover what lies between client and server. Gate, servers and shared connections
 * are declared before the clients that use them, so they are destroyed after them.
 */
#include "HttpClient.h"
#include "NetworkEventGate.h"
#include "TestPki.h"
#include "TlsSettings.h"
#include "TlsTestServer.h"

#include <QEventLoop>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// `client` to the test server on `port`, each exchange ending itself once its response is
// of no more use, as the launcher's clients do.
void connectClosingAfterResponse(THttpClient& client, quint16 port)
{
    client.Host = QStringLiteral("localhost");
    client.Port = port;
    client.setTlsConfiguration(launcherTlsConfiguration());
    // With this set the handlers need not call closeGracefully(); TRecordingClient leaves the
    // field alone and ends its exchanges from its handlers instead.
    client.CloseAfterResponse = true;
}

// A client wired the way the launcher uses it: close gracefully when the status is not
// 200 and when the body is complete. Every event is written down.
struct TRecordingClient {
    // Held by reference, so the gate has to outlive this object; the tests declare it first for
    // that reason.
    TNetworkEventGate& gate;
    THttpClient client;
    // One entry per event, except that input events in a row leave a single "input": how many
    // there are depends on how the bytes happen to arrive.
    QStringList events;
    // What OnInput took, joined over all responses of this client. A download that starts over is
    // therefore appended to the part received before it, as in "01234ABCDEFGHIJ".
    QByteArray body;
    // Becomes null by itself when the socket is destroyed, which lets a test wait for the real end
    // of the connection, after which no event can follow.
    QPointer<THttpSocket> last;
    qint64 takeAtMost = -1; // bytes taken per input event; -1 all
    // Ends the exchange at its headers even when the status is 200.
    bool closeOnHeaders = false;
    // Runs inside the header event, before the decision to close. It may run an event loop of its
    // own or throw, and the tests use it for both.
    std::function<void()> inHeaders;

    // The handlers capture this, so the object must stay where it was built. Tests that need other
    // behaviour assign a new handler to the client's member afterwards; the handlers they leave
    // alone go on recording.
    TRecordingClient(TNetworkEventGate& g, quint16 port, const QString& uri,
                     THttpConnections* shared = nullptr)
        : gate(g), client(g, nullptr, shared)
    {
        client.Host = QStringLiteral("localhost");
        client.Port = port;
        client.URI = uri;
        client.setTlsConfiguration(launcherTlsConfiguration());
        client.OnProcessHeaders = [this](THttpSocket& s) {
            last = &s;
            // Noted before inHeaders runs, so the entry is there even if the hook throws or
            // blocks.
            events << QStringLiteral("headers %1 %2").arg(s.status()).arg(s.reasonPhrase());
            if (inHeaders)
                inHeaders();
            // A 206 counts as "not 200" here too: such an exchange ends at its headers, and its
            // body does not reach OnInput.
            if (s.status() != 200 || closeOnHeaders)
                s.closeGracefully();
        };
        client.OnInput = [this](THttpSocket&, const char* b, qint64 n) {
            // The return value tells the client how many bytes were used; the rest are offered
            // again. With n = 7 and takeAtMost = 3, three bytes are appended and four come back in
            // a later call.
            const qint64 taken = takeAtMost < 0 ? n : std::min(n, takeAtMost);
            if (events.isEmpty() || events.back() != u"input")
                events << QStringLiteral("input");
            body.append(b, taken);
            return taken;
        };
        client.OnDoneInput = [this](THttpSocket& s) {
            events << QStringLiteral("done");
            s.closeGracefully();
        };
        client.OnDisconnect = [this](THttpSocket& s) {
            last = &s;
            events << QStringLiteral("disconnect");
        };
        // Apart from a refused connection, the wording is dropped and a plain "error" recorded, so
        // the expected lists do not depend on messages of the TLS library. Tests that care about
        // the text replace this handler.
        client.OnError = [this](const QString& message, THttpSocket* s) {
            last = s;
            events << QStringLiteral("error") + (message == u"Error on connect: connection refused"
                                                     ? u" refused"_qs
                                                     : u""_qs);
            // There is no socket when the request is refused before a connection is tried, as with
            // an invalid target.
            if (s)
                s->closeGracefully();
        };
    }
};

// An HTTP proxy that answers CONNECT with `answer`, written in pieces of `piece` bytes, and
// then carries bytes both ways to the port it was asked for on loopback.
class TTunnelProxy : public QTcpServer
{
public:
    // The piece size has to be above zero, because the loop that writes the answer advances by it.
    TTunnelProxy(QByteArray answer, qsizetype piece) : FAnswer(std::move(answer)), FPiece(piece)
    {
        // No port is given, so the system picks a free one; the tests read it from serverPort().
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so the queue is
            // emptied each time.
            while (QTcpSocket* client = nextPendingConnection())
                serve(client);
        });
    }
    // The head of each CONNECT request as it arrived, up to and including its blank line.
    QList<QByteArray> requests;

private:
    // Collects the request head, connects to the asked port, sends the answer and then links the
    // two sockets. What the answer says does not matter to the proxy: it connects upstream first
    // even when the answer is a refusal.
    void serve(QTcpSocket* client)
    {
        // On the heap because several handlers share it for as long as the client socket lives;
        // the destroyed handler frees it. Once it ends with a blank line it also serves as the
        // flag that the head is complete.
        auto* request = new QByteArray;
        connect(client, &QObject::destroyed, [request] { delete request; });
        connect(client, &QTcpSocket::readyRead, client, [this, client, request] {
            if (request->endsWith("\r\n\r\n"))
                return; // tunnelled bytes are carried by the upstream's handlers
            *request += client->readAll();
            // The head may come in several reads, so nothing happens until its blank line is
            // there.
            if (!request->endsWith("\r\n\r\n"))
                return;
            requests << *request;
            // "CONNECT localhost:4433 HTTP/1.1" split at its spaces has "localhost:4433" as item
            // 1; value() gives an empty array instead of failing when there is no such item.
            const QByteArray authority = request->split(' ').value(1);
            // A child of the client socket, so it is destroyed together with it.
            auto* upstream = new QTcpSocket(client);
            connect(upstream, &QTcpSocket::connected, client, [this, client, upstream] {
                // A 20279-byte answer in pieces of 1500 goes out as 14 writes, the last of 779
                // bytes, since mid() stops at the end of the data.
                for (qsizetype at = 0; at < FAnswer.size(); at += FPiece) {
                    client->write(FAnswer.mid(at, FPiece));
                    client->flush();
                    // Each piece is handed to the system before the next is queued. Without the
                    // flush and the wait, Qt could merge them into one write and the client would
                    // not have to put the answer together from parts.
                    client->waitForBytesWritten(1000);
                }
                // The carrying handlers are connected after the whole answer is written, so no
                // byte from the upstream can land between two of its pieces.
                connect(client, &QTcpSocket::readyRead, upstream,
                        [client, upstream] { upstream->write(client->readAll()); });
                connect(upstream, &QTcpSocket::readyRead, client,
                        [client, upstream] { client->write(upstream->readAll()); });
                // The end of either side ends the other. disconnectFromHost() first sends what is
                // still buffered, so the tail of a response is not lost.
                connect(upstream, &QTcpSocket::disconnected, client,
                        &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, upstream,
                        &QTcpSocket::disconnectFromHost);
            });
            // The host name is ignored and the port looked up on loopback. The last colon is the
            // one that counts, because an authority such as "[::1]:8443" has colons in its address
            // as well.
            upstream->connectToHost(
                QHostAddress::LocalHost,
                quint16(authority.mid(authority.lastIndexOf(':') + 1).toUInt()));
        });
        // Deleting the socket also deletes its upstream child and, through the destroyed handler,
        // the request buffer.
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
    QByteArray FAnswer;
    qsizetype FPiece;
};

// A SOCKS5 proxy (RFC 1928, with the user/password exchange of RFC 1929 when `user` is set)
// that carries the connection to the asked port on loopback and notes the asked address.
class TSocks5Proxy : public QTcpServer
{
public:
    // An empty user means that the proxy asks for no credentials and skips stage 1.
    explicit TSocks5Proxy(QByteArray user = {}, QByteArray password = {})
        : FUser(std::move(user)), FPassword(std::move(password))
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = nextPendingConnection())
                serve(client);
        });
    }
    QList<QByteArray> asked; // "host:port" of each connection request

private:
    // Reads the exchange as a small state machine. The stages are tested one after another rather
    // than as alternatives, so messages that arrive together are handled in one call. A stage
    // whose message is incomplete returns with its bytes kept in the buffer until more arrive.
    void serve(QTcpSocket* client)
    {
        // Buffer and stage outlive each call of the read handler and are shared with it by
        // pointer; they are freed when the client socket is destroyed.
        auto* in = new QByteArray;
        auto* stage = new int(0); // 0 greeting, 1 credentials, 2 request, 3 carrying
        connect(client, &QObject::destroyed, [in, stage] {
            delete in;
            delete stage;
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QTcpSocket::readyRead, client, [this, client, in, stage] {
            if (*stage == 3)
                return;
            *in += client->readAll();
            // Cuts the first n bytes off the buffer, so that the next stage finds its message at
            // index 0.
            const auto take = [in](qsizetype n) {
                const QByteArray b = in->left(n);
                in->remove(0, n);
                return b;
            };
            if (*stage == 0) {
                // A greeting is a version byte, a count and that many method bytes, so a count of
                // 1 makes 3 bytes in all. The cast to quint8 matters here and below: char may be
                // signed, and a length of 128 or more would turn negative.
                if (in->size() < 2 || in->size() < 2 + quint8(in->at(1)))
                    return;
                const QByteArray methods = take(2 + quint8(in->at(1))).mid(2);
                // Method 0 is no authentication, method 2 is user and password.
                const char wanted = FUser.isEmpty() ? 0 : 2;
                // The method is appended as a char, so a zero still becomes a byte of the reply;
                // as part of a C string it would end the text.
                client->write(QByteArray("\x05") + (methods.contains(wanted) ? wanted : '\xff'));
                *stage = FUser.isEmpty() ? 2 : 1;
            }
            if (*stage == 1) {
                // The message is 3 bytes plus both lengths: "ann" and "s3cr3t" make 3 + 3 + 6 =
                // 12. The second test comes before the third because it ensures that the
                // password's length byte, at index 2 + user length, has arrived before it is read.
                if (in->size() < 2 || in->size() < 3 + quint8(in->at(1)) ||
                    in->size() < 3 + quint8(in->at(1)) + quint8(in->at(2 + quint8(in->at(1)))))
                    return;
                const qsizetype ulen = quint8(in->at(1));
                const QByteArray user = in->mid(2, ulen);
                const QByteArray password = in->mid(3 + ulen, quint8(in->at(2 + ulen)));
                take(3 + ulen + password.size());
                const bool ok = user == FUser && password == FPassword;
                // The length is given explicitly because the accepting reply contains a zero byte,
                // at which a plain C string would end.
                client->write(ok ? QByteArray("\x01\x00", 2) : QByteArray("\x01\x01", 2));
                if (!ok) {
                    // The connection ends before stage 2, so a refused login leaves no entry in
                    // asked.
                    client->disconnectFromHost();
                    return;
                }
                *stage = 2;
            }
            if (*stage == 2) {
                // Five bytes are needed to look at the address type in byte 3 and, for a host
                // name, its length in byte 4.
                if (in->size() < 5)
                    return;
                const char type = in->at(3);
                // For "localhost" the address takes 1 + 9 = 10 bytes, its length byte included,
                // and the whole request 4 + 10 + 2 = 16.
                const qsizetype addressLength = type == 3   ? 1 + quint8(in->at(4))
                                                : type == 1 ? 4
                                                            : 16;
                if (in->size() < 4 + addressLength + 2)
                    return;
                const QByteArray request = take(4 + addressLength + 2);
                // A name starts after its length byte, hence 5 and the minus 1. An address in
                // binary form is noted as "(address)", so a client that resolved the name itself
                // would fail the comparison with "localhost:port".
                const QByteArray host =
                    type == 3 ? request.mid(5, addressLength - 1) : QByteArray("(address)");
                // The port follows the address, high byte first: 0x1F and 0x90 give 8080.
                const quint16 port = quint16((quint8(request.at(4 + addressLength)) << 8) |
                                             quint8(request.at(5 + addressLength)));
                asked << host + ':' + QByteArray::number(port);
                *stage = 3;
                auto* upstream = new QTcpSocket(client);
                connect(upstream, &QTcpSocket::connected, client, [client, upstream] {
                    // Sent once the upstream is connected, so the client starts its TLS handshake
                    // when there is a server to answer it. The reply has zero bytes inside, which
                    // is why its length is passed.
                    client->write(QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
                    // From stage 3 on the parsing handler returns without reading, which leaves
                    // the client's bytes to this one.
                    connect(client, &QTcpSocket::readyRead, upstream,
                            [client, upstream] { upstream->write(client->readAll()); });
                    connect(upstream, &QTcpSocket::readyRead, client,
                            [client, upstream] { client->write(upstream->readAll()); });
                    connect(upstream, &QTcpSocket::disconnected, client,
                            &QTcpSocket::disconnectFromHost);
                    connect(client, &QTcpSocket::disconnected, upstream,
                            &QTcpSocket::disconnectFromHost);
                });
                upstream->connectToHost(QHostAddress::LocalHost, port);
            }
        });
    }
    QByteArray FUser;
    QByteArray FPassword;
};

// A TLS server that speaks only HTTP/2: a client that offers no "h2" gets the handshake ended
// with the no_application_protocol alert, as such servers end it. One connection, then done.
class THttp2OnlyServer
{
public:
    // The listening socket is ready and its port known before the thread starts. A client may
    // therefore connect as soon as the constructor returns, even if accept() has not been reached:
    // the connection waits in the listen queue.
    THttp2OnlyServer()
    {
        FContext = SSL_CTX_new(TLS_server_method());
        const TTestPki& pki = TTestPki::instance();
        SSL_CTX_use_certificate_chain_file(FContext,
                                           pki.path(u"localhost.pem"_qs).toLocal8Bit().constData());
        SSL_CTX_use_PrivateKey_file(
            FContext, pki.path(u"localhost.key"_qs).toLocal8Bit().constData(), SSL_FILETYPE_PEM);
        // OpenSSL runs this during the handshake with the protocols the client offers, and the
        // result decides whether the handshake goes on.
        SSL_CTX_set_alpn_select_cb(
            FContext,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) -> int {
                // ALPN lists put a length before each name, so the 2 is the length of "h2". The
                // array is static because the selected pointer may point into it and is still read
                // after the callback has returned.
                static const unsigned char h2[] = {2, 'h', '2'};
                unsigned char* selected = nullptr;
                // The return value has to be tested, not the pointer: without a common protocol
                // this function still sets the pointer, to a fallback.
                if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2, in, inlen) !=
                    OPENSSL_NPN_NEGOTIATED)
                    return SSL_TLSEXT_ERR_ALERT_FATAL;
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        FListener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 and bind() picks a free one; getsockname() then writes the real
        // one back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(FListener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(FListener, 1);
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        // accept() and SSL_accept() block, while the client under test needs the main thread for
        // its event loop.
        FThread = std::thread([this] {
            // A negative result is what the destructor causes when no client ever came.
            const int connection = ::accept(FListener, nullptr, nullptr);
            if (connection < 0)
                return;
            SSL* ssl = SSL_new(FContext);
            SSL_set_fd(ssl, connection);
            // The result is not looked at: the alert goes out from within this call, and a failed
            // handshake is the expected end.
            SSL_accept(ssl);
            SSL_free(ssl);
            ::close(connection);
        });
    }
    // Shutting the listening socket down wakes an accept() that is still waiting on Linux;
    // otherwise join() would block forever in a test that never connected.
    ~THttp2OnlyServer()
    {
        ::shutdown(FListener, SHUT_RDWR);
        ::close(FListener);
        // The thread uses the context, so it has to be finished before the context is freed.
        FThread.join();
        SSL_CTX_free(FContext);
    }
    quint16 port() const { return FPort; }

private:
    SSL_CTX* FContext = nullptr;
    int FListener = -1;
    quint16 FPort = 0;
    std::thread FThread;
};

} // namespace

// Wraps a reply so that it can be a column value of the data-driven tests.
struct TReplyHolder {
    TReply reply;
};
Q_DECLARE_METATYPE(TReplyHolder)
using THeaders = QList<std::pair<QByteArray, QByteArray>>;
// The alias is needed for the macro: the comma inside std::pair<QByteArray, QByteArray> would be
// read as the border between two macro arguments.
Q_DECLARE_METATYPE(THeaders)

class TestHttpClient : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before the test functions, so the certificates' instance exists when the
    // first server asks for it.
    void initTestCase() { TTestPki::instance(); }

    void requestBytes_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QByteArray>("userAgent");
        // An empty array means that the target or the User-Agent is refused and no request is
        // built.
        QTest::addColumn<QByteArray>("request");
        const QString host = QStringLiteral("example.org");
        // The port is named although it is the usual one for https; port 80 is the one left out,
        // as the next row shows.
        QTest::newRow("port 443 named")
            << host << 443 << "/version.xml" << QByteArray()
            << QByteArray("GET /version.xml HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
        QTest::newRow("port 80 left out")
            << host << 80 << "/a?b=c" << QByteArray()
            << QByteArray("GET /a?b=c HTTP/1.1\r\nHost: example.org\r\n\r\n");
        // Without the brackets the colons of the address could not be told from the one before the
        // port.
        QTest::newRow("IPv6 literal in brackets")
            << "::1" << 8443 << "/v" << QByteArray()
            << QByteArray("GET /v HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n");
        QTest::newRow("IPv6 literal on port 80")
            << "fe80::1" << 80 << "/v" << QByteArray()
            << QByteArray("GET /v HTTP/1.1\r\nHost: [fe80::1]\r\n\r\n");
        QTest::newRow("User-Agent")
            << host << 443 << "/v" << QByteArray("Quillmoth-Launcher/1.0 (Linux; x86_64)")
            << QByteArray("GET /v HTTP/1.1\r\nHost: example.org:443\r\n"
                          "User-Agent: Quillmoth-Launcher/1.0 (Linux; x86_64)\r\n\r\n");
        // A line break in the value would start a header line of the caller's making, so the
        // request is refused as a whole rather than sent without the User-Agent.
        QTest::newRow("User-Agent with a line break refused")
            << host << 443 << "/v" << QByteArray("a\r\nX: y") << QByteArray();
        QTest::newRow("header smuggling refused")
            << host << 443 << "/a HTTP/1.1\r\nX: y" << QByteArray() << QByteArray();
        // A space would end the target early: the request line is split at its spaces.
        QTest::newRow("space refused") << host << 443 << "/a b" << QByteArray() << QByteArray();
        QTest::newRow("empty refused") << host << 443 << "" << QByteArray() << QByteArray();
    }
    void requestBytes()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, uri);
        QFETCH(QByteArray, userAgent);
        QFETCH(QByteArray, request);
        QCOMPARE(THttpClient::requestBytes(host, quint16(port), uri, userAgent), request);
    }

    // A request's further header lines go out in order; one that could smuggle a header
    // line refuses the request whole.
    void requestHeaders_data()
    {
        QTest::addColumn<THeaders>("headers");
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("in order")
            << THeaders{{"Accept-Encoding", "gzip"}, {"If-None-Match", "W/\"5f-1\""}}
            << QByteArray("GET /v HTTP/1.1\r\nHost: example.org:443\r\nAccept-Encoding: gzip\r\n"
                          "If-None-Match: W/\"5f-1\"\r\n\r\n");
        // In each refused row one bad header empties the whole result; the request is not sent
        // with that header left out.
        QTest::newRow("a value with a line break")
            << THeaders{{"If-None-Match", "\"a\"\r\nX: y"}} << QByteArray();
        QTest::newRow("a name with a colon") << THeaders{{"X: y", "z"}} << QByteArray();
        QTest::newRow("a name with a space") << THeaders{{"X y", "z"}} << QByteArray();
        QTest::newRow("an empty name") << THeaders{{"", "z"}} << QByteArray();
    }
    void requestHeaders()
    {
        QFETCH(THeaders, headers);
        QFETCH(QByteArray, request);
        // The User-Agent is passed empty, so the expected bytes have no such line.
        QCOMPARE(THttpClient::requestBytes(u"example.org"_qs, 443, u"/v"_qs, {}, headers), request);
    }

    // The headers go again with the request a redirect leads to.
    void headersFollowRedirects()
    {
        TTlsTestServer server;
        // The reply is built after the server, because its Location needs the port the server was
        // given. Host and port stay the same, so the redirect needs no leave to change hosts.
        server.on("/old", TReply::raw("HTTP/1.1 302 Found\r\nLocation: https://localhost:" +
                                      QByteArray::number(server.port()) +
                                      "/new\r\nContent-Length: 0\r\n\r\n"));
        server.on("/new", TReply::ok("<x/>"));
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/old"));
        // One redirect is just enough for /old to /new; the field is set because redirects are not
        // followed by default.
        c.client.MaxRedirects = 1;
        THttpRequest request{u"/old"_qs, std::nullopt};
        request.headers.append(std::pair<QByteArray, QByteArray>("If-None-Match", "\"v1\""));
        c.client.Send(request);
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        QCOMPARE(server.requests.size(), 2);
        // Both requests are searched, with the line breaks on either side, so that the header has
        // to stand as a whole line and not as part of another.
        for (const QByteArray& sent : std::as_const(server.requests))
            QVERIFY2(sent.contains("\r\nIf-None-Match: \"v1\"\r\n"), sent.constData());
        QCOMPARE(c.body, QByteArray("<x/>"));
    }

    void sendsExactRequest()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok("<x/>"));
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/version.xml"));
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        // Comparing the whole list also shows that exactly one request was sent and that it
        // carries no header beyond Host.
        QCOMPARE(server.requests,
                 QList<QByteArray>{"GET /version.xml HTTP/1.1\r\nHost: localhost:" +
                                   QByteArray::number(server.port()) + "\r\n\r\n"});
        QCOMPARE(c.body, QByteArray("<x/>"));
    }

    void eventOrder_data()
    {
        QTest::addColumn<QByteArray>("certificate");
        QTest::addColumn<TReplyHolder>("reply");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QByteArray>("body");
        // Large enough to be spread over many reads; the recorder still lists a single "input" for
        // them.
        const QByteArray big(300000, 'b');
        QTest::newRow("complete response")
            << QByteArray("localhost") << TReplyHolder{TReply::ok(big)}
            << QStringList{"headers 200 OK", "input", "done", "disconnect"} << big;
        // A body of no bytes brings no input event, but it does bring the done event.
        QTest::newRow("empty body")
            << QByteArray("localhost") << TReplyHolder{TReply::ok("")}
            << QStringList{"headers 200 OK", "done", "disconnect"} << QByteArray();
        QTest::newRow("chunked, de-chunked")
            << QByteArray("localhost") << TReplyHolder{TReply::chunked({"ab", "c", "de"})}
            << QStringList{"headers 200 OK", "input", "done", "disconnect"} << QByteArray("abcde");
        // The body ends with the empty line after the trailer, not with the chunk of size 0. The
        // pieces break the trailer line "X-T: 1" after its first letter, so the parser has to
        // carry on in the middle of a line.
        TReply lastChunkSplit =
            TReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n");
        lastChunkSplit.pieces.append({"X", 50});
        lastChunkSplit.pieces.append({"-T: 1\r\n", 50});
        lastChunkSplit.pieces.append({"\r\n", 50});
        QTest::newRow("final chunk and trailer in pieces")
            << QByteArray("localhost") << TReplyHolder{lastChunkSplit}
            << QStringList{"headers 200 OK", "input", "done", "disconnect"} << QByteArray("abc");
        QTest::newRow("not 200: closed after headers")
            << QByteArray("localhost") << TReplyHolder{TReply::status(404, "Not Found")}
            << QStringList{"headers 404 Not Found", "disconnect"} << QByteArray();
        QTest::newRow("redirect is not followed unless asked")
            << QByteArray("localhost")
            << TReplyHolder{TReply::raw("HTTP/1.1 301 Moved Permanently\r\nLocation: "
                                        "/elsewhere\r\nContent-Length: 0\r\n\r\n")}
            << QStringList{"headers 301 Moved Permanently", "disconnect"} << QByteArray();
        QTest::newRow("body until close")
            << QByteArray("localhost") << TReplyHolder{TReply::unframed("until close")}
            << QStringList{"headers 200 OK", "input", "done", "disconnect"}
            << QByteArray("until close");
        QTest::newRow("HTTP/1.0 body until close")
            << QByteArray("localhost")
            << TReplyHolder{TReply::raw("HTTP/1.0 200 OK\r\n\r\nten bytes!", TReply::TEnd::Close)}
            << QStringList{"headers 200 OK", "input", "done", "disconnect"}
            << QByteArray("ten bytes!");
        // Without a length, the close is the sign that the body is complete, and just a proper TLS
        // close counts as one. A cut connection delivers "cut" but no done event, so the handler
        // can tell a shortened file from a whole one.
        QTest::newRow("body until close cut without the TLS close: not done")
            << QByteArray("localhost")
            << TReplyHolder{TReply::raw("HTTP/1.1 200 OK\r\n\r\ncut", TReply::TEnd::Abort)}
            << QStringList{"headers 200 OK", "input", "disconnect"} << QByteArray("cut");
        QTest::newRow("interim answers passed over")
            << QByteArray("localhost")
            << TReplyHolder{TReply::raw(
                   "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}
            << QStringList{"headers 200 OK", "input", "done", "disconnect"} << QByteArray("ok");
        // The entry ends in a space because the recorder's format puts one between the status and
        // the empty reason.
        QTest::newRow("status line without a reason phrase")
            << QByteArray("localhost")
            << TReplyHolder{TReply::raw("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")}
            << QStringList{"headers 200 ", "input", "done", "disconnect"} << QByteArray("ok");
        QTest::newRow("garbage status line dropped")
            << QByteArray("localhost") << TReplyHolder{TReply::raw("SPDY/9 banana\r\n\r\n")}
            << QStringList{"disconnect"} << QByteArray();
        // 70000 bytes of filler exceed the bound of 65536, so not even a header event comes.
        QTest::newRow("header block over bound dropped")
            << QByteArray("localhost")
            << TReplyHolder{TReply::raw("HTTP/1.1 200 OK\r\nX-Filler: " + QByteArray(70000, 'x') +
                                        "\r\n\r\n")}
            << QStringList{"disconnect"} << QByteArray();
        // Four of the promised 100 bytes arrive. The missing done event is what tells the handler
        // that the body is incomplete.
        TReply midBody =
            TReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf", TReply::TEnd::Close);
        QTest::newRow("closed mid-body")
            << QByteArray("localhost") << TReplyHolder{midBody}
            << QStringList{"headers 200 OK", "input", "disconnect"} << QByteArray("half");
        // Both certificate rows fail in the handshake, so no header event precedes the error.
        QTest::newRow("unknown CA") << QByteArray("stranger") << TReplyHolder{TReply::ok("x")}
                                    << QStringList{"error", "disconnect"} << QByteArray();
        QTest::newRow("certificate for another host")
            << QByteArray("other-host") << TReplyHolder{TReply::ok("x")}
            << QStringList{"error", "disconnect"} << QByteArray();
    }
    void eventOrder()
    {
        QFETCH(QByteArray, certificate);
        QFETCH(TReplyHolder, reply);
        QFETCH(QStringList, events);
        QFETCH(QByteArray, body);
        TTlsTestServer server(QString::fromLatin1(certificate));
        server.on("/f", reply.reply);
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        // Waiting for the socket's destruction catches an event that comes late or twice; the
        // comparison right after "disconnect" would miss it.
        QTRY_VERIFY(c.last.isNull()); // the connection is gone: nothing more can come
        QCOMPARE(c.events, events);
        QCOMPARE(c.body, body);
    }

    // An answer that is no HTTP we can read is dropped, and the exchange says why. A header
    // block is bounded at 64 KiB whatever number of reads it takes, interim answers included;
    // so is a chunk header line.
    void unreadableAnswers_data()
    {
        QTest::addColumn<TReplyHolder>("reply");
        QTest::addColumn<QString>("unreadable"); // empty: read, with its body
        // Cuts an answer into pieces of 4096 bytes, so that the bound must hold over the sum of
        // the reads and not just within one. A block of 65536 bytes and its "ok" make 17 pieces,
        // the last holding the body alone.
        const auto inPieces = [](const QByteArray& bytes) {
            TReply r;
            for (qsizetype at = 0; at < bytes.size(); at += 4096)
                r.pieces.append({bytes.mid(at, 4096), 2});
            return r;
        };
        // A header block of exactly `size` bytes, "ok" its body.
        const auto headerOf = [](qsizetype size, const QByteArray& status = "HTTP/1.1 200 OK") {
            QByteArray head = status + "\r\nContent-Length: 2\r\n";
            // Fills up with lines of 10 + 986 + 2 = 998 bytes until at most 1000 bytes are left
            // besides the closing blank line, for which the 2 is kept back.
            while (size - head.size() - 2 > 1000)
                head += "X-Filler: " + QByteArray(986, 'f') + "\r\n";
            // The last line makes the size exact: "X-Last: " and the line break take 10 bytes, the
            // letters the rest. For a size of 65536, 65 filler lines leave 628 bytes, so 618
            // letters are added.
            head += "X-Last: " + QByteArray(size - head.size() - 2 - 10, 'l') + "\r\n";
            return head + "\r\n";
        };
        QTest::newRow("a status line that is no HTTP")
            << TReplyHolder{TReply::raw("SPDY/9 banana\r\n\r\n")} << "bad version";
        QTest::newRow("a header block of 64 KiB in many reads")
            << TReplyHolder{inPieces(headerOf(65536) + "ok")} << "";
        QTest::newRow("one byte more, in many reads")
            << TReplyHolder{inPieces(headerOf(65537) + "ok")}
            << "its header block is larger than 65536 bytes";
        QTest::newRow("70 KB in many reads") << TReplyHolder{inPieces(headerOf(70000) + "ok")}
                                             << "its header block is larger than 65536 bytes";
        QTest::newRow("one byte more, in one read")
            << TReplyHolder{TReply::raw(headerOf(65537) + "ok")}
            << "its header block is larger than 65536 bytes";
        // Neither block is over the bound alone, at about 40000 and 30000 bytes; their sum is. The
        // first loses its Content-Length because an interim answer has no body.
        QTest::newRow("interim answers count towards the bound")
            << TReplyHolder{inPieces(headerOf(40000, "HTTP/1.1 100 Continue")
                                         .replace("Content-Length: 2\r\n", "X-Pad: 12345678\r\n") +
                                     headerOf(30000))}
            << "its header block is larger than 65536 bytes";
        // The chunk size 2 is followed by an extension without a line end, so the chunk never
        // starts and no body byte may be delivered.
        QTest::newRow("a chunk extension that never ends")
            << TReplyHolder{inPieces("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=" +
                                     QByteArray(200000, 'e'))}
            << "a chunk header or trailer line is longer than 65536 bytes";
    }
    void unreadableAnswers()
    {
        QFETCH(TReplyHolder, reply);
        QFETCH(QString, unreadable);
        TTlsTestServer server;
        server.on("/f", reply.reply);
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        // Differs from each expected text, the empty one included, so a disconnect handler that
        // never ran would show up in the comparison.
        QString said = u"-"_qs;
        // A copy of the recorder's handler, taken before it is replaced, so that the event is
        // still written down.
        const auto disconnect = c.client.OnDisconnect;
        c.client.OnDisconnect = [&](THttpSocket& s) {
            said = s.result().unreadable;
            disconnect(s);
        };
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        QCOMPARE(said, unreadable);
        // The failing rows say nothing about the header event: the endless chunk extension follows
        // good headers, while the other rows fail before theirs are complete.
        if (unreadable.isEmpty())
            QCOMPARE(c.events, (QStringList{"headers 200 OK", "input", "done", "disconnect"}));
        else
            QVERIFY2(!c.events.contains(u"done"_qs) && !c.events.contains(u"input"_qs),
                     qPrintable(c.events.join(u' ')));
    }

    // The proxy's answer to CONNECT is read whole however many reads it takes, up to the
    // bound of a header block.
    void proxyAnswer_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QStringList>("events");
        const QByteArray ok = "HTTP/1.1 200 Connection established\r\n";
        // Each line has 10 + 1000 + 2 = 1012 bytes. Twenty of them stay well below the bound of
        // 65536, seventy make 70840 and pass it.
        const QByteArray filler = "X-Filler: " + QByteArray(1000, 'f') + "\r\n";
        QTest::newRow("plain") << ok + "\r\n"
                               << QStringList{"headers 200 OK", "input", "done", "disconnect"};
        QTest::newRow("a 20 KB header block in many reads")
            << ok + filler.repeated(20) + "\r\n"
            << QStringList{"headers 200 OK", "input", "done", "disconnect"};
        // The proxy's port is known only at run time; %1 keeps its place until the test fills it
        // in.
        QTest::newRow("a header block past the bound")
            << ok + filler.repeated(70) + "\r\n"
            << QStringList{"The proxy 127.0.0.1:%1 sent an answer that cannot be read"};
        QTest::newRow("refused")
            << QByteArray("HTTP/1.1 403 Forbidden\r\n\r\n")
            << QStringList{"The proxy 127.0.0.1:%1 refused the connection: 403 Forbidden"};
    }
    void proxyAnswer()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QStringList, events);
        TTlsTestServer server;
        server.on("/f", TReply::ok("through"));
        TTunnelProxy proxy(answer, 1500);
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        const QString proxyAddress = QStringLiteral("http://127.0.0.1:%1").arg(proxy.serverPort());
        // The client asks this function for its proxy variables, so the result does not depend on
        // the environment of the machine and that environment is left unchanged.
        c.client.connections().setEnvironment([proxyAddress](const char* name) {
            return qstrcmp(name, "https_proxy") == 0 ? proxyAddress : QString();
        });
        // Records the message and does not close, which is why the rows that fail expect the
        // message as their one entry.
        c.client.OnError = [&](const QString& message, THttpSocket*) { c.events << message; };
        c.client.SendRequest();
        QTRY_VERIFY(!c.events.isEmpty() &&
                    (c.events.back() == u"disconnect" || !c.events.back().startsWith(u"headers")));
        for (QString& e : events)
            e.replace(u"%1"_qs, QString::number(proxy.serverPort()));
        QCOMPARE(c.events, events);
        // One CONNECT also for the failing rows: an unreadable or refusing answer is not followed
        // by another try.
        QCOMPARE(proxy.requests.size(), 1);
        QVERIFY(proxy.requests.at(0).startsWith("CONNECT localhost:" +
                                                QByteArray::number(server.port())));
    }

    // HTTP/1.1 is offered in the handshake: a server that speaks HTTP/2 as well picks it.
    void applicationProtocol_data()
    {
        QTest::addColumn<QList<QByteArray>>("serverProtocols");
        QTest::addColumn<QByteArray>("negotiated");
        QTest::addColumn<QStringList>("events");
        const QStringList fine{"headers 200 OK", "input", "done", "disconnect"};
        QTest::newRow("HTTP/2 and HTTP/1.1")
            << QList<QByteArray>{"h2", "http/1.1"} << QByteArray("http/1.1") << fine;
        // The server negotiates nothing, which it notes as an empty name; the client takes that as
        // good enough for HTTP/1.1.
        QTest::newRow("no ALPN at all") << QList<QByteArray>{} << QByteArray() << fine;
    }
    void applicationProtocol()
    {
        QFETCH(QList<QByteArray>, serverProtocols);
        QFETCH(QByteArray, negotiated);
        QFETCH(QStringList, events);
        TTlsTestServer server;
        // Set before the request is sent, because the choice is made in the handshake.
        server.protocols = serverProtocols;
        server.on("/f", TReply::ok("x"));
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        c.client.OnError = [&](const QString& message, THttpSocket* s) {
            c.events << message;
            if (s)
                s->closeGracefully();
        };
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        QCOMPARE(c.events, events);
        QCOMPARE(server.negotiated, QList<QByteArray>{negotiated});
    }

    // all_proxy=socks5://… as many desktops set it: the request goes through the proxy, which
    // is handed the host name, and TLS is still checked against the update host.
    void socks5Proxy_data()
    {
        // Each value that is not empty ends with "@", so it can be put in front of the proxy's
        // address as it stands.
        QTest::addColumn<QString>("credentials"); // in the proxy address
        QTest::addColumn<QStringList>("events");
        const QStringList through{"headers 200 OK", "input", "done", "disconnect"};
        QTest::newRow("no credentials") << "" << through;
        QTest::newRow("user and password") << "ann:s3cr3t@" << through;
        QTest::newRow("wrong password") << "ann:wrong@" << QStringList{"error"};
    }
    void socks5Proxy()
    {
        QFETCH(QString, credentials);
        QFETCH(QStringList, events);
        TTlsTestServer server;
        server.on("/f", TReply::ok("through"));
        const bool withUser = !credentials.isEmpty();
        // The proxy asks for a login just in the rows that bring one, and expects the same pair
        // each time; the last row differs from it in the password.
        TSocks5Proxy proxy(withUser ? QByteArray("ann") : QByteArray(),
                           withUser ? QByteArray("s3cr3t") : QByteArray());
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        const QString address =
            u"socks5h://"_qs + credentials + QStringLiteral("127.0.0.1:%1").arg(proxy.serverPort());
        c.client.connections().setEnvironment([address](const char* name) {
            return qstrcmp(name, "all_proxy") == 0 ? address : QString();
        });
        QString message;
        c.client.OnError = [&](const QString& m, THttpSocket*) {
            message = m;
            c.events << QStringLiteral("error");
        };
        c.client.SendRequest();
        // Either event ends the wait, since a failure at the proxy is expected to bring an error
        // and no disconnect.
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs) || c.events.contains(u"error"_qs));
        QCOMPARE(c.events, events);
        // Refused credentials end before any address is asked for.
        QCOMPARE(proxy.asked,
                 message.isEmpty()
                     ? QList<QByteArray>{"localhost:" + QByteArray::number(server.port())}
                     : QList<QByteArray>{});
        // The error has to name the proxy's address but not the password: "wrong" is the one from
        // the proxy setting and must not appear in a message users may see or pass on.
        if (!message.isEmpty())
            QVERIFY2(
                message.startsWith(QStringLiteral("Error on connect to the proxy 127.0.0.1:%1: ")
                                       .arg(proxy.serverPort())) &&
                    !message.contains(u"wrong"),
                qPrintable(message));
        else
            QCOMPARE(c.body, QByteArray("through"));
    }

    // Redirects are followed to https:// only, to another host only when allowed, with the
    // new host's certificate checked and the Range of a resumed request kept.
    void redirects_data()
    {
        // Both servers get their ports at run time, so the rows use $OTHER and $MAIN and the test
        // puts the numbers in.
        QTest::addColumn<QByteArray>("location"); // "$OTHER": the second server's port
        QTest::addColumn<QByteArray>("otherCertificate");
        QTest::addColumn<bool>("crossHost");
        QTest::addColumn<bool>("resumed");
        QTest::addColumn<QString>("outcome");   // the body, or the error
        // Empty where the redirect fails: the header handler is then never called, since the 302
        // itself is not shown to it.
        QTest::addColumn<QString>("location2"); // location() of the final response
        // A relative target is resolved against the current address, so the final location is
        // absolute and keeps its query.
        QTest::newRow("same host, relative")
            << QByteArray("/b?x=1") << QByteArray("localhost") << false << false << "from a"
            << "https://localhost:$MAIN/b?x=1";
        QTest::newRow("another host, not allowed")
            << QByteArray("https://127.0.0.1:$OTHER/b") << QByteArray("localhost") << false << false
            << "error: The server redirected to another host (127.0.0.1), which only content "
               "pinned by its digest may come from"
            << "";
        QTest::newRow("another host, allowed")
            << QByteArray("https://127.0.0.1:$OTHER/b") << QByteArray("localhost") << true << false
            << "from other"
            << "https://127.0.0.1:$OTHER/b";
        QTest::newRow("another port of the same host is another host")
            << QByteArray("https://localhost:$OTHER/b") << QByteArray("localhost") << false << false
            << "error: The server redirected to another host (localhost), which only content "
               "pinned by its digest may come from"
            << "";
        // Changing hosts is allowed in this row, so that the scheme alone is the reason for the
        // refusal.
        QTest::newRow("plain http refused")
            << QByteArray("http://localhost:$OTHER/b") << QByteArray("localhost") << true << false
            << "error: The server redirected to http://localhost:$OTHER/b, which is not https://"
            << "";
        // /a leads to itself, so it takes the limit of 5 to end the exchange.
        QTest::newRow("a loop ends") << QByteArray("/a") << QByteArray("localhost") << true << false
                                     << "error: The server redirected more than 5 times"
                                     << "";
        // The second server presents a certificate for another name, so following the redirect
        // must fail in the handshake even though the change of host is allowed.
        QTest::newRow("the new host's certificate is checked")
            << QByteArray("https://127.0.0.1:$OTHER/b") << QByteArray("other-host") << true << false
            << "error: The host name did not match any of the valid hosts for this certificate"
            << "";
        // The expected body is empty because the recorder closes on any status but 200, and the
        // answer here is a 206. What counts in this row is the request the second server received.
        QTest::newRow("a resumed request keeps its range")
            << QByteArray("https://127.0.0.1:$OTHER/b") << QByteArray("localhost") << true << true
            << ""
            << "https://127.0.0.1:$OTHER/b";
        QTest::newRow("to an IPv6 literal")
            << QByteArray("https://[::1]:$OTHER/b") << QByteArray("localhost") << true << false
            << "from other"
            << "https://[::1]:$OTHER/b";
    }
    void redirects()
    {
        QFETCH(QByteArray, location);
        QFETCH(QByteArray, otherCertificate);
        QFETCH(bool, crossHost);
        QFETCH(bool, resumed);
        QFETCH(QString, outcome);
        QFETCH(QString, location2);
        TTlsTestServer server;
        const bool ipv6 = location.contains("[::1]");
        TTlsTestServer other(QString::fromLatin1(otherCertificate),
                             ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
        // Binding to ::1 fails on a machine without IPv6; the row is then skipped rather than
        // failed.
        if (!other.isListening())
            QSKIP("no IPv6 loopback here");
        location.replace("$OTHER", QByteArray::number(other.port()));
        // The redirect has a body of its own. Since the received body is compared whole, a leaked
        // "xyz" would fail the test.
        server.on("/a", TReply::raw("HTTP/1.1 302 Found\r\nLocation: " + location +
                                    "\r\nContent-Length: 3\r\n\r\nxyz"));
        server.on("/b?x=1", TReply::ok("from a"));
        // For a resume at 6, the ten bytes of "from other" are cut after "from o", and "ther" is
        // sent as bytes 6 to 9 of 10.
        other.on("/b",
                 resumed
                     ? TReply::raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 6-9/10\r\n"
                                   "Content-Length: 4\r\n\r\nther")
                     : TReply::ok("from other"));
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/a"));
        c.client.MaxRedirects = 5;
        c.client.CrossHostRedirects = crossHost;
        THttpRequest request{QStringLiteral("/a"), std::nullopt};
        if (resumed)
            request.resume = THttpRequest::TResume{6, "\"v1\""};
        QString error;
        QString finalLocation;
        c.client.OnError = [&](const QString& m, THttpSocket* s) {
            error = m;
            if (s)
                s->closeGracefully();
        };
        // The recorder's handler is kept and called from the new one, which first notes the
        // location while the socket is at hand.
        const auto headers = c.client.OnProcessHeaders;
        c.client.OnProcessHeaders = [&](THttpSocket& s) {
            finalLocation = s.location();
            headers(s);
        };
        c.client.Send(request);
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        const auto ports = [&](QString text) {
            return text.replace(u"$OTHER"_qs, QString::number(other.port()))
                .replace(u"$MAIN"_qs, QString::number(server.port()));
        };
        // Body and error share one expected text: an error gets the prefix "error: " and replaces
        // the body, so a body can never pass for an error.
        QCOMPARE(error.isEmpty() ? QString::fromUtf8(c.body) : u"error: "_qs + error,
                 ports(outcome));
        QCOMPARE(finalLocation, ports(location2));
        if (resumed)
            QCOMPARE(c.events.value(0), u"headers 206 Partial Content"_qs);
        // The range and its If-Range guard must reach the second server, otherwise it would send
        // the file from the start.
        if (resumed)
            QVERIFY2(
                other.requests.value(0).endsWith("Range: bytes=6-\r\nIf-Range: \"v1\"\r\n\r\n"),
                other.requests.value(0).constData());
        const QByteArray otherPort = QByteArray::number(other.port());
        // The Host line has to be written anew for the second server; carrying over the first
        // one's port with a literal address would not match here.
        if (!other.requests.isEmpty())
            QVERIFY2(other.requests.at(0).contains("\r\nHost: 127.0.0.1:" + otherPort) ||
                         other.requests.at(0).contains("\r\nHost: [::1]:" + otherPort + "\r\n") ||
                         other.requests.at(0).contains("\r\nHost: localhost:"),
                     other.requests.at(0).constData());
    }

    // A server that speaks only HTTP/2 is named as such, not taken for one that dropped.
    void http2OnlyServer()
    {
        // Declared first and so destroyed last: the client's socket is gone by the time the
        // destructor waits for the server's thread.
        THttp2OnlyServer server;
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        QString message;
        c.client.OnError = [&](const QString& m, THttpSocket* s) {
            message = m;
            if (s)
                s->closeGracefully();
        };
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        QCOMPARE(message, u"the server does not speak HTTP/1.1"_qs);
    }

    void refusedConnection()
    {
        TNetworkEventGate gate;
        TRecordingClient c(gate, refusedPort(), QStringLiteral("/f"));
        bool connectFailed = false;
        c.client.OnError = [&](const QString& message, THttpSocket* s) {
            c.events << message;
            // The handler does not close the socket, so this also shows that a failed connection
            // needs no help to end.
            connectFailed = s && s->connectFailed();
        };
        c.client.SendRequest();
        QTRY_VERIFY(!c.events.isEmpty());
        QVERIFY(connectFailed); // final: the caller need not wait for anything more
        QCOMPARE(c.events, QStringList{"Error on connect: connection refused"});
        // The client disposes of the failed socket itself, although the error handler left it
        // alone.
        QTRY_VERIFY(c.client.findChild<THttpSocket*>() == nullptr);
    }

    // Clients that share their connections send one request after another over one
    // connection while each response is read to its end; the events stay as they were.
    void sharedConnection_data()
    {
        QTest::addColumn<TReplyHolder>("first");
        // How many connections the two requests need together: 1 when the first is kept for the
        // second, 2 when it cannot be.
        QTest::addColumn<int>("connections");
        QTest::newRow("complete response: kept") << TReplyHolder{TReply::ok("first")} << 1;
        QTest::newRow("chunked response: kept")
            << TReplyHolder{TReply::chunked({"fi", "rst"})} << 1;
        QTest::newRow("Connection: close: new connection")
            << TReplyHolder{TReply::raw(
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nfirst")}
            << 2;
        QTest::newRow("HTTP/1.0: new connection")
            << TReplyHolder{TReply::raw("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfirst")} << 2;
        // The recorder closes on the 404 with the body still unread. Those bytes would stand in
        // front of the next response, so the connection cannot be used again.
        QTest::newRow("closed after its headers: new connection")
            << TReplyHolder{TReply::ok("not here", 404, "Not Found")} << 2;
        // The server closes the kept connection, before or after the next request went out
        // on it: that request goes out again on a new connection.
        QTest::newRow("closed by the server once idle")
            << TReplyHolder{TReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                                        TReply::TEnd::Close)}
            << 2;
    }
    void sharedConnection()
    {
        QFETCH(TReplyHolder, first);
        QFETCH(int, connections);
        for (const bool fromDone : {false, true}) {
            sharedConnectionCase(first.reply, connections, fromDone);
            // A failed QCOMPARE in the helper just returns from the helper. Without this check the
            // loop would go on, and the failure would not say which of the two ways of sending had
            // been used.
            if (QTest::currentTestFailed())
                QFAIL(fromDone ? "next request sent from the end of the body"
                               : "next request sent from the disconnect");
        }
    }
    // Takes parameters, so Qt Test does not run it as a test of its own although it stands among
    // the slots.
    void sharedConnectionCase(const TReply& first, int connections, bool fromDone)
    {
        TTlsTestServer server;
        server.on("/a", first);
        server.on("/b", TReply::ok("second"));
        TNetworkEventGate gate;
        // Declared before both clients, which hold it by pointer, so it outlives them.
        THttpConnections shared;
        TRecordingClient a(gate, server.port(), QStringLiteral("/a"), &shared);
        TRecordingClient b(gate, server.port(), QStringLiteral("/b"), &shared);
        // As the launcher does: the next request is sent from the end of the previous one,
        // its body's end (a manifest whose files follow) or its disconnect.
        a.client.OnDoneInput = [&](THttpSocket& s) {
            a.events << QStringLiteral("done");
            // The first exchange is ended before the second request is sent, which is what allows
            // that request to use the same connection from within the done handler.
            s.closeGracefully();
            if (fromDone)
                b.client.SendRequest();
        };
        a.client.OnDisconnect = [&](THttpSocket&) {
            a.events << QStringLiteral("disconnect");
            // A first response that was closed at its headers has no done event. The second
            // request is then sent from the disconnect in both modes; otherwise the test would
            // wait in vain.
            if (!fromDone || !a.events.contains(u"done"_qs))
                b.client.SendRequest();
        };
        a.client.SendRequest();
        QTRY_VERIFY_WITH_TIMEOUT(b.events.contains(u"disconnect"_qs), 5000);
        // Each exchange's events reach its own handler once.
        QCOMPARE(a.events.count(u"disconnect"_qs), 1);
        // The extra parentheses keep the commas of the list from being read as further macro
        // arguments.
        QCOMPARE(b.events, (QStringList{"headers 200 OK", "input", "done", "disconnect"}));
        QCOMPARE(b.body, QByteArray("second"));
        // Counted at both ends: what the server accepted and what the clients believe they opened
        // have to agree.
        QCOMPARE(server.connections, connections);
        QCOMPARE(shared.connectionsMade(), connections);
    }

    // A client that ends its exchanges itself: a status it cannot use ends before its header
    // event reaches the handler (no input, no done), and a body read to its end hands the
    // connection on before the done event, so a request sent from there goes over it.
    void closeAfterResponse()
    {
        TTlsTestServer server;
        server.on("/missing",
                  TReply::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"));
        server.on("/a", TReply::ok("first"));
        server.on("/b", TReply::ok("second"));
        TNetworkEventGate gate;
        THttpClient client(gate);
        connectClosingAfterResponse(client, server.port());
        QStringList events;
        // Also serves as the progress mark: it holds two entries until the 404 has ended, one
        // while /a is running and none after that.
        QStringList next{"/a", "/b"};
        client.OnProcessHeaders = [&](THttpSocket& s) { events << QString::number(s.status()); };
        client.OnInput = [&](THttpSocket&, const char* b, qint64 n) {
            events << QString::fromLatin1(b, int(n));
            return n;
        };
        client.OnDoneInput = [&](THttpSocket&) {
            events << u"done"_qs;
            // The request for /b goes out here, before the disconnect of /a, yet the expected list
            // has that disconnect before the events of /b.
            if (!next.isEmpty())
                client.Send({next.takeFirst(), std::nullopt});
        };
        client.OnDisconnect = [&](THttpSocket&) {
            events << u"disconnect"_qs;
            // True just for the 404's disconnect, which has no done event to continue from. When
            // /a and /b disconnect the list is already empty.
            if (next.size() == 2)
                client.Send({next.takeFirst(), std::nullopt});
        };
        client.Send({u"/missing"_qs, std::nullopt});
        QTRY_VERIFY_WITH_TIMEOUT(events.count(u"disconnect"_qs) == 3, 5000);
        QCOMPARE(events, (QStringList{"404", "disconnect", "200", "first", "done", "disconnect",
                                      "200", "second", "done", "disconnect"}));
        // The 404's unread body ended its connection; the other two shared one.
        QCOMPARE(client.connections().connectionsMade(), 2);
    }

    // A body whose connection drops is taken up where it broke off, if the file is provably
    // the same; the handler sees one response.
    void resume_data()
    {
        QTest::addColumn<QList<TReply>>("replies"); // in the order the requests get them
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("resumeHeaders"); // of the second request; empty: none
        // Promises ten bytes, sends "01234" and closes, so five bytes are missing and a resume has
        // to ask from byte 5.
        const auto first = [](const QByteArray& headers) {
            return TReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + headers + "\r\n01234",
                               TReply::TEnd::Close);
        };
        const TReply rest =
            TReply::raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\n"
                        "Content-Length: 5\r\n\r\n56789");
        const QStringList one{"headers 200 OK", "input", "done", "disconnect"};
        QTest::newRow("ETag: the rest comes as 206")
            << QList<TReply>{first("ETag: \"v1\"\r\n"), rest} << one << QByteArray("0123456789")
            << QByteArray("Range: bytes=5-\r\nIf-Range: \"v1\"\r\n");
        // A weak ETag does not promise equal bytes, so it cannot guard a range; the date of the
        // last change takes its place in If-Range.
        QTest::newRow("weak ETag: Last-Modified guards instead")
            << QList<TReply>{first("ETag: W/\"v1\"\r\nLast-Modified: Tue, 15 Dec 2026 10:00:00 "
                                   "GMT\r\n"),
                             rest}
            << one << QByteArray("0123456789")
            << QByteArray("Range: bytes=5-\r\nIf-Range: Tue, 15 Dec 2026 10:00:00 GMT\r\n");
        // A 200 in answer to the range request means the file is another one now. The handler sees
        // new headers and has to drop what it had; the recorder keeps both parts, hence the joined
        // body.
        QTest::newRow("changed meanwhile: the whole file again, from new headers")
            << QList<TReply>{first("ETag: \"v1\"\r\n"), TReply::ok("ABCDEFGHIJ")}
            << QStringList{"headers 200 OK", "input", "headers 200 OK",
                           "input",          "done",  "disconnect"}
            << QByteArray("01234ABCDEFGHIJ")
            << QByteArray("Range: bytes=5-\r\nIf-Range: \"v1\"\r\n");
        // Bytes 0 to 9 do not continue at byte 5, so they must not be appended. The handler gets
        // the 206 as a response of its own, and the recorder closes on it.
        QTest::newRow("206 for other bytes: a response of its own")
            << QList<TReply>{first("ETag: \"v1\"\r\n"),
                             TReply::raw(
                                 "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/10\r\n"
                                 "Content-Length: 10\r\n\r\n0123456789")}
            << QStringList{"headers 200 OK", "input", "headers 206 Partial Content", "disconnect"}
            << QByteArray("01234") << QByteArray("Range: bytes=5-\r\nIf-Range: \"v1\"\r\n");
        // Without an ETag or a date nothing shows that the file is still the same, so the drop is
        // reported at once and the second reply is never fetched.
        QTest::newRow("no validator: not resumed")
            << QList<TReply>{first(""), rest}
            << QStringList{"headers 200 OK", "input", "disconnect"} << QByteArray("01234")
            << QByteArray();
        // Each attempt gets a whole file that breaks off again, so the first request and three
        // resumes use up four replies. The fifth stays unused, and the last drop ends in a
        // disconnect without done.
        QTest::newRow("three drops in a row, then the end")
            << QList<TReply>{first("ETag: \"v1\"\r\n"), first("ETag: \"v1\"\r\n"),
                             first("ETag: \"v1\"\r\n"), first("ETag: \"v1\"\r\n"),
                             TReply::ok("never asked for")}
            << QStringList{"headers 200 OK", "input",          "headers 200 OK",
                           "input",          "headers 200 OK", "input",
                           "headers 200 OK", "input",          "disconnect"}
            << QByteArray("01234").repeated(4)
            << QByteArray("Range: bytes=5-\r\nIf-Range: \"v1\"\r\n");
    }
    void resume()
    {
        QFETCH(QList<TReply>, replies);
        QFETCH(QStringList, events);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, resumeHeaders);
        TTlsTestServer server;
        for (const TReply& reply : replies)
            server.once("/f", reply);
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        // Allows three further requests after the first, so at most four reach the server.
        c.client.ResumeAttempts = 3;
        c.client.OnInput = [&](THttpSocket&, const char* b, qint64 n) {
            if (c.events.back() != u"input")
                c.events << QStringLiteral("input");
            c.body.append(b, n);
            return n;
        };
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        QCOMPARE(c.events, events);
        QCOMPARE(c.body, body);
        // Without resume headers one request is expected, otherwise one per reply but no more than
        // 1 + 3 = 4. The row with five replies thus expects four.
        QCOMPARE(server.requests.size(),
                 std::min<qsizetype>(replies.size(), resumeHeaders.isEmpty() ? 1 : 4));
        if (!resumeHeaders.isEmpty())
            QVERIFY2(server.requests.at(1).endsWith(resumeHeaders + "\r\n"),
                     server.requests.at(1).constData());
    }

    // A request for a byte range: exactly those bytes, named by Content-Range, count as its
    // answer; other bytes are a response of their own, which the exchange ends itself on.
    void byteRange_data()
    {
        QTest::addColumn<TReply>("reply");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QByteArray>("body");
        const auto partial = [](const QByteArray& range, const QByteArray& body) {
            return TReply::raw("HTTP/1.1 206 Partial Content\r\nContent-Range: " + range +
                               "\r\nETag: \"v1\"\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\n\r\n" + body);
        };
        QTest::newRow("the bytes asked for")
            << partial("bytes 3-6/10", "3456") << true << QByteArray("3456");
        // Byte 6 is the last of 7, so this is the smallest total that can hold the range.
        QTest::newRow("from the first byte")
            << partial("bytes 3-6/7", "3456") << true << QByteArray("3456");
        QTest::newRow("other bytes") << partial("bytes 2-5/10", "2345") << false << QByteArray();
        // A file of 5 bytes has no byte 6, so the answer contradicts itself and is not accepted,
        // although its range and length are the ones asked for.
        QTest::newRow("a total that cannot hold them")
            << partial("bytes 3-6/5", "3456") << false << QByteArray();
        // The length is right, but nothing says which four bytes these are, so they do not count
        // as the answer.
        QTest::newRow("no Content-Range")
            << TReply::raw("HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n\r\n3456") << false
            << QByteArray();
        // A whole 200 is a response as usual: its handler decides what to do with it.
        QTest::newRow("Range ignored: the whole file")
            << TReply::ok("0123456789") << false << QByteArray("0123456789");
    }
    void byteRange()
    {
        QFETCH(TReply, reply);
        QFETCH(bool, answered);
        QFETCH(QByteArray, body);
        TTlsTestServer server;
        server.on("/f", reply);
        TNetworkEventGate gate;
        THttpClient client(gate);
        connectClosingAfterResponse(client, server.port());
        client.ResumeAttempts = 3;
        // Stays false both when the handler is told so and when the exchange ends before its
        // header event; the empty body tells the two apart from the plain 200.
        bool rangeAnswered = false;
        bool disconnected = false;
        QByteArray received;
        client.OnProcessHeaders = [&](THttpSocket& s) { rangeAnswered = s.rangeAnswered(); };
        client.OnInput = [&](THttpSocket&, const char* b, qint64 n) {
            received.append(b, n);
            return n;
        };
        client.OnDisconnect = [&](THttpSocket&) { disconnected = true; };
        THttpRequest request{u"/f"_qs, std::nullopt};
        // First byte and length, not first and last: 3 and 4 ask for bytes 3 to 3 + 4 - 1 = 6.
        request.range = THttpRequest::TRange{3, 4};
        client.Send(request);
        QTRY_VERIFY_WITH_TIMEOUT(disconnected, 5000);
        QCOMPARE(rangeAnswered, answered);
        QCOMPARE(received, body);
        // The range is the last header of the request: a plain range carries no If-Range, unlike a
        // resume.
        QVERIFY2(server.requests.at(0).endsWith("\r\nRange: bytes=3-6\r\n\r\n"),
                 server.requests.at(0).constData());
    }

    // What the handler has not taken is bounded: the client stops reading meanwhile, so a
    // handler that cannot keep up (a full disk) does not fill the memory.
    void readingWaitsForTheHandler()
    {
        TTlsTestServer server;
        // Eight times the bound, so the client has to stop and start reading again several times
        // before the body is through.
        const QByteArray body(8 * THttpClient::PendingBound, 'p');
        server.on("/f", TReply::ok(body));
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        qint64 largestOffer = 0;
        qint64 received = 0;
        c.client.OnInput = [&](THttpSocket&, const char*, qint64 n) {
            largestOffer = std::max(largestOffer, n);
            // Takes nothing until what waits reaches the bound, then all of it.
            const qint64 taken = n >= THttpClient::PendingBound ? n : 0;
            received += taken;
            return taken;
        };
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        QCOMPARE(received, body.size());
        // Both directions count: a larger offer would mean reading past the bound, while a smaller
        // one would never be taken by this handler and the transfer would stall.
        QCOMPARE(largestOffer, THttpClient::PendingBound);
    }

    void invalidTargetReportsErrorWithoutSocket()
    {
        TNetworkEventGate gate;
        // The line break makes the target invalid, so the request is refused before the port
        // matters; nothing is connected.
        TRecordingClient c(gate, refusedPort(), QStringLiteral("/a\r\nInjected: 1"));
        bool withoutSocket = false;
        c.client.OnError = [&](const QString&, THttpSocket* s) {
            withoutSocket = s == nullptr;
            c.events << QStringLiteral("error");
        };
        c.client.SendRequest();
        // The error arrives from the event loop or during the call; the wait covers both.
        QTRY_COMPARE(c.events, QStringList{"error"});
        QVERIFY(withoutSocket);
    }

    void gracefulCloseAfterHeadersDiscardsBody()
    {
        TTlsTestServer server;
        server.on("/f", TReply::ok(QByteArray(100000, 'z')));
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        c.closeOnHeaders = true;
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        QCOMPARE(c.events, (QStringList{"headers 200 OK", "disconnect"}));
    }

    void bytesNotTakenAreDeliveredAgain()
    {
        TTlsTestServer server;
        const QByteArray body = "0123456789abcdefghij";
        server.on("/f", TReply::chunked({body.left(7), body.mid(7)}));
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        // Twenty bytes at three a time need at least seven calls, and what a call leaves must come
        // back in front of the bytes of the next chunk.
        c.takeAtMost = 3;
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        QCOMPARE(c.body, body);
        QCOMPARE(c.events, (QStringList{"headers 200 OK", "input", "done", "disconnect"}));
    }

    void nothingTakenStallsUntilClose()
    {
        TTlsTestServer server;
        server.on("/f", TReply::unframed("never taken"));
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        // The handler takes nothing, so the done event cannot be relied on to end the exchange.
        // The test checks that the server's close still leads to the disconnect.
        c.takeAtMost = 0;
        c.client.SendRequest();
        QTRY_VERIFY(c.events.contains(u"disconnect"_qs));
        QCOMPARE(c.body, QByteArray());
    }

    void closeAtOnceEndsWithoutEvent()
    {
        TTlsTestServer server;
        server.on("/f", TReply::silence());
        TNetworkEventGate gate;
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        c.client.SendRequest();
        // Waits until the server has the request, so that the disconnect falls into an exchange
        // that is really under way and waiting for its answer.
        QTRY_COMPARE(server.requests.size(), 1);
        c.client.DisconnectAtOnce();
        // Null at once if the socket is already gone, otherwise cleared when it is destroyed; the
        // wait works for either.
        QPointer<QObject> any = c.client.findChild<THttpSocket*>();
        QTRY_VERIFY(any.isNull());
        QCOMPARE(c.events, QStringList{});
    }

    // While a handler of one client shows a modal box, the other client's events wait; timers
    // keep running in the box, and the waiting events follow in order once it is closed.
    void gateHoldsOtherClientDuringModalBox()
    {
        TTlsTestServer server;
        server.on("/a", TReply::ok("A"));
        server.on("/b", TReply::ok("B"));
        TNetworkEventGate gate;
        TRecordingClient a(gate, server.port(), QStringLiteral("/a"));
        TRecordingClient b(gate, server.port(), QStringLiteral("/b"));
        QStringList order;
        bool timerFiredInBox = false;
        QStringList bEventsDuringBox;
        a.inHeaders = [&] {
            // Sent from inside a handler of the other client, so the answer arrives while that
            // handler has not returned.
            b.client.SendRequest();
            QEventLoop box;
            QTimer::singleShot(400, &box, [&] {
                timerFiredInBox = true;
                box.quit();
            });
            // Stands for the modal box: a nested event loop that runs sockets and timers while the
            // header event of a is still open. The timer ends it after 400 ms.
            box.exec();
            // Copied before the handler returns, since the held events of b may be delivered from
            // then on.
            bEventsDuringBox = b.events;
        };
        a.client.SendRequest();
        QTRY_VERIFY(a.events.contains(u"disconnect"_qs) && b.events.contains(u"disconnect"_qs));
        QVERIFY(timerFiredInBox);
        QCOMPARE(server.requests.size(), 2); // b's request went out and was answered meanwhile
        QCOMPARE(bEventsDuringBox, QStringList{});
        QCOMPARE(b.events, (QStringList{"headers 200 OK", "input", "done", "disconnect"}));
        QCOMPARE(b.body, QByteArray("B"));
    }

    void errorLeavingHandlerGoesToReport()
    {
        TTlsTestServer server;
        server.on("/f", TReply::ok("x"));
        TNetworkEventGate gate;
        QStringList reported;
        // Receives what a handler throws, so that the exception does not travel on through the Qt
        // event loop, which is not made to pass exceptions.
        gate.setErrorReport(
            [&](const std::exception& e) { reported << QString::fromUtf8(e.what()); });
        TRecordingClient c(gate, server.port(), QStringLiteral("/f"));
        c.inHeaders = [] { throw std::runtime_error("boom"); };
        c.client.SendRequest();
        QTRY_COMPARE(reported, QStringList{"boom"});
    }
};

// Supplies main() with an application object, which the sockets and timers need for their event
// loop. The moc file is included below because the test class is declared in this source file and
// not in a header.
QTEST_MAIN(TestHttpClient)
#include "tst_httpclient.moc"
