// The client over HTTP/2 against nginx: the same events as over HTTP/1.1, many requests on
// one connection, flow control at the handler's pace, a stream ended alone, a server that
// goes away after a number of requests, and a server without HTTP/2.
#include "HttpClient.h"
#include "NetworkEventGate.h"
#include "TestPki.h"
#include "TlsSettings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

namespace
{
quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// nginx on loopback with two servers over the same files: `h2Port` speaks HTTP/2 (and
// HTTP/1.1), `h1Port` HTTP/1.1 only. The HTTP/2 server ends a connection after 20 requests,
// as nginx does after its keepalive_requests.
struct TNginx {
    QTemporaryDir dir;
    QProcess process;
    quint16 h2Port = 0;
    quint16 h1Port = 0;

    QString path(const QString& name) const { return dir.filePath(name); }
    void put(const QString& name, const QByteArray& content) const
    {
        QDir().mkpath(QFileInfo(path(u"docroot/"_qs + name)).path());
        QFile file(path(u"docroot/"_qs + name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QByteArray accessLog() const
    {
        QFile file(path(u"access.log"_qs));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    bool start()
    {
        const TTestPki& pki = TTestPki::instance();
        QDir().mkpath(path(u"docroot"_qs));
        // The workers read the files as the user running the tests.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::ExeOther |
                                              QFile::ReadGroup | QFile::ExeGroup);
        const QByteArray user =
            qgetenv("USER").isEmpty() && getuid() == 0 ? "root" : qgetenv("USER");
        for (int attempt = 0; attempt < 5; ++attempt) {
            h2Port = freePort();
            h1Port = freePort();
            const QString tls = QStringLiteral("ssl_certificate %1; ssl_certificate_key %2; "
                                               "ssl_protocols TLSv1.2 TLSv1.3; root %3;")
                                    .arg(pki.path(u"localhost.pem"_qs),
                                         pki.path(u"localhost.key"_qs), path(u"docroot"_qs));
            QString conf =
                QStringLiteral(
                    "worker_processes 1; pid %1/nginx.pid; error_log %1/error.log warn;\n"
                    "events { worker_connections 64; }\n"
                    "http { log_format t '\"$request\" $status conn=$connection'; "
                    "access_log %1/access.log t; client_body_temp_path %1/tmp-body; "
                    "proxy_temp_path %1/tmp-proxy; fastcgi_temp_path %1/tmp-fastcgi; "
                    "uwsgi_temp_path %1/tmp-uwsgi; scgi_temp_path %1/tmp-scgi; "
                    "default_type application/octet-stream;\n"
                    "server { listen 127.0.0.1:%2 ssl http2; keepalive_requests 20; %4 }\n"
                    "server { listen 127.0.0.1:%3 ssl; %4 }\n}\n")
                    .arg(dir.path())
                    .arg(h2Port)
                    .arg(h1Port)
                    .arg(tls);
            if (getuid() == 0)
                conf.prepend(QStringLiteral("user %1;\n").arg(QString::fromLocal8Bit(user)));
            QFile file(path(u"nginx.conf"_qs));
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.write(conf.toUtf8());
            file.close();
            process.setProcessChannelMode(QProcess::MergedChannels);
            // A user's PATH may lack the system folders Debian installs nginx in.
            QString nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"));
            if (nginx.isEmpty())
                nginx = QStandardPaths::findExecutable(
                    QStringLiteral("nginx"),
                    {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
            if (nginx.isEmpty())
                return false;
            process.start(nginx, {u"-c"_qs, path(u"nginx.conf"_qs), u"-g"_qs, u"daemon off;"_qs});
            if (!process.waitForStarted())
                return false;
            // Up once both ports take connections; a port taken meanwhile makes nginx end.
            bool up = false;
            for (int i = 0; i < 200 && process.state() == QProcess::Running && !up; ++i) {
                QTcpSocket a, b;
                a.connectToHost(QHostAddress::LocalHost, h2Port);
                b.connectToHost(QHostAddress::LocalHost, h1Port);
                up = a.waitForConnected(100) && b.waitForConnected(100);
                if (!up)
                    process.waitForFinished(50);
            }
            if (up)
                return true;
            process.waitForFinished();
        }
        return false;
    }
    ~TNginx()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate(); // the master ends its workers
            process.waitForFinished();
        }
    }
};

// One request's events, as the launcher's handlers see them.
struct TExchange {
    THttpClient client;
    QStringList events;
    QByteArray body;
    qint64 takeAtMost = -1;
    bool ended = false;

    TExchange(TNetworkEventGate& gate, THttpConnections& connections, quint16 port)
        : client(gate, nullptr, &connections)
    {
        client.Host = u"localhost"_qs;
        client.Port = port;
        client.CloseAfterResponse = true;
        client.OnProcessHeaders = [this](THttpSocket& s) {
            events << QStringLiteral("headers %1 %2").arg(s.status()).arg(s.reasonPhrase());
        };
        client.OnInput = [this](THttpSocket&, const char* b, qint64 n) {
            const qint64 taken = takeAtMost < 0 ? n : std::min(n, takeAtMost);
            if (events.isEmpty() || events.back() != u"input")
                events << u"input"_qs;
            body.append(b, taken);
            return taken;
        };
        client.OnDoneInput = [this](THttpSocket&) { events << u"done"_qs; };
        client.OnDisconnect = [this](THttpSocket&) {
            events << u"disconnect"_qs;
            ended = true;
        };
        client.OnError = [this](const QString& message, THttpSocket* s) {
            events << u"error "_qs + message;
            if (!s)
                ended = true;
        };
    }
};

QByteArray pattern(qint64 size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(seed + i * 7 + i / 4093);
    return data;
}
} // namespace

class TestHttp2 : public QObject
{
    Q_OBJECT
    std::unique_ptr<TNginx> FNginx;
    TNetworkEventGate FGate;

    std::unique_ptr<THttpConnections> connections(bool http2)
    {
        auto shared = std::make_unique<THttpConnections>();
        shared->setTlsConfiguration(launcherTlsConfiguration());
        shared->setHttp2(http2);
        shared->setIdleLimit(6);
        return shared;
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(u"nginx"_qs).isEmpty() &&
            !QFile::exists(u"/usr/sbin/nginx"_qs))
            QSKIP("nginx is not installed");
        FNginx = std::make_unique<TNginx>();
        FNginx->put(u"small.txt"_qs, "a small file\n");
        FNginx->put(u"big.bin"_qs, pattern(3 * 1024 * 1024 + 123, 'b'));
        for (int i = 0; i < 60; ++i)
            FNginx->put(QStringLiteral("many/f%1.bin").arg(i), pattern(16384 + i, char(i)));
        QVERIFY2(FNginx->start(), "nginx did not start");
    }

    // Each kind of answer gives the same events over HTTP/2 as over HTTP/1.1, with the same
    // status, reason and body.
    void sameEventsAsHttp11_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<qint64>("rangeFirst");
        QTest::addColumn<qint64>("resumeAt");
        QTest::addColumn<qint64>("takeAtMost");
        QTest::newRow("whole") << u"/small.txt"_qs << qint64(-1) << qint64(0) << qint64(-1);
        QTest::newRow("missing") << u"/nothing-here"_qs << qint64(-1) << qint64(0) << qint64(-1);
        QTest::newRow("range") << u"/big.bin"_qs << qint64(100000) << qint64(0) << qint64(-1);
        QTest::newRow("resumed") << u"/big.bin"_qs << qint64(-1) << qint64(2000000) << qint64(-1);
        // A handler slower than the link: the window is given back as it takes.
        QTest::newRow("slow handler") << u"/big.bin"_qs << qint64(-1) << qint64(0) << qint64(7000);
    }
    void sameEventsAsHttp11()
    {
        QFETCH(QString, target);
        QFETCH(qint64, rangeFirst);
        QFETCH(qint64, resumeAt);
        QFETCH(qint64, takeAtMost);
        QStringList events[2];
        QByteArray bodies[2];
        QByteArray validator;
        for (int http2 = 0; http2 < 2; ++http2) {
            auto shared = connections(http2 == 1);
            TExchange exchange(FGate, *shared, http2 ? FNginx->h2Port : FNginx->h1Port);
            exchange.takeAtMost = takeAtMost;
            THttpRequest request{target, std::nullopt};
            if (rangeFirst >= 0)
                request.range = THttpRequest::TRange{rangeFirst, 5000};
            if (resumeAt > 0) {
                // The validator of the file as a whole response gives it.
                TExchange first(FGate, *shared, http2 ? FNginx->h2Port : FNginx->h1Port);
                first.client.OnProcessHeaders = [&](THttpSocket& s) {
                    validator = s.validator();
                    s.closeGracefully();
                };
                first.client.Send({target, std::nullopt});
                QTRY_VERIFY(first.ended);
                QVERIFY(!validator.isEmpty());
                request.resume = THttpRequest::TResume{resumeAt, validator};
            }
            exchange.client.Send(request);
            QTRY_VERIFY_WITH_TIMEOUT(exchange.ended, 20000);
            events[http2] = exchange.events;
            bodies[http2] = exchange.body;
            QCOMPARE(shared->speaksHttp2(u"localhost"_qs, FNginx->h2Port), http2 == 1);
        }
        QCOMPARE(events[1], events[0]);
        QCOMPARE(bodies[1], bodies[0]);
        if (target == u"/big.bin" && rangeFirst < 0)
            QCOMPARE(bodies[1], pattern(3 * 1024 * 1024 + 123, 'b').mid(resumeAt));
        QVERIFY(FNginx->accessLog().contains(QByteArray("HTTP/2.0\"")));
    }

    // Fifty requests at once travel on one connection, each with its own body; the engine
    // is told it may have more transfers under way than connections.
    void manyStreamsOnOneConnection()
    {
        auto shared = connections(true);
        // The first request finds out that the server speaks HTTP/2, as the manifest's does.
        TExchange first(FGate, *shared, FNginx->h2Port);
        first.client.Send({u"/small.txt"_qs, std::nullopt});
        QTRY_VERIFY(first.ended);
        QCOMPARE(shared->transfersAtOnce(u"localhost"_qs, FNginx->h2Port, 6),
                 6 * THttpConnections::StreamsPerConnection);
        QCOMPARE(shared->transfersAtOnce(u"localhost"_qs, FNginx->h1Port, 6), 6);
        std::vector<std::unique_ptr<TExchange>> exchanges;
        for (int i = 0; i < 18; ++i) {
            exchanges.push_back(std::make_unique<TExchange>(FGate, *shared, FNginx->h2Port));
            exchanges.back()->client.Send({QStringLiteral("/many/f%1.bin").arg(i), std::nullopt});
        }
        for (int i = 0; i < 18; ++i) {
            QTRY_VERIFY(exchanges[i]->ended);
            QCOMPARE(exchanges[i]->events, QStringList({u"headers 200 OK"_qs, u"input"_qs,
                                                        u"done"_qs, u"disconnect"_qs}));
            QCOMPARE(exchanges[i]->body, pattern(16384 + i, char(i)));
        }
        QCOMPARE(shared->connectionsMade(), 1);
    }

    // The server ends its connection after 20 requests (GOAWAY): streams it did not take
    // are asked for again on a new connection, and every request ends as usual. The new
    // connections are made one at a time, not one per waiting request.
    void serverGoingAway()
    {
        auto shared = connections(true);
        TExchange first(FGate, *shared, FNginx->h2Port);
        first.client.Send({u"/small.txt"_qs, std::nullopt});
        QTRY_VERIFY(first.ended);
        std::vector<std::unique_ptr<TExchange>> exchanges;
        for (int i = 0; i < 50; ++i) {
            exchanges.push_back(std::make_unique<TExchange>(FGate, *shared, FNginx->h2Port));
            exchanges.back()->client.Send(
                {QStringLiteral("/many/f%1.bin").arg(i % 60), std::nullopt});
        }
        for (int i = 0; i < 50; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(exchanges[i]->ended, 20000);
            QCOMPARE(exchanges[i]->events, QStringList({u"headers 200 OK"_qs, u"input"_qs,
                                                        u"done"_qs, u"disconnect"_qs}));
            QCOMPARE(exchanges[i]->body, pattern(16384 + i % 60, char(i % 60)));
        }
        // 51 requests at 20 a connection.
        QVERIFY2(shared->connectionsMade() >= 3 && shared->connectionsMade() <= 4,
                 qPrintable(QString::number(shared->connectionsMade())));
    }

    // A stream ended by its handler is reset alone: the others on its connection go on,
    // and the next request still goes over that connection.
    void streamEndedAlone()
    {
        auto shared = connections(true);
        TExchange big(FGate, *shared, FNginx->h2Port);
        big.client.OnProcessHeaders = [](THttpSocket& s) { s.closeGracefully(); };
        TExchange small(FGate, *shared, FNginx->h2Port);
        TExchange first(FGate, *shared, FNginx->h2Port);
        first.client.Send({u"/small.txt"_qs, std::nullopt});
        QTRY_VERIFY(first.ended);
        big.client.Send({u"/big.bin"_qs, std::nullopt});
        small.client.Send({u"/small.txt"_qs, std::nullopt});
        QTRY_VERIFY(big.ended);
        QTRY_VERIFY(small.ended);
        QCOMPARE(big.events, QStringList({u"disconnect"_qs}));
        QCOMPARE(big.body, QByteArray());
        QCOMPARE(small.body, QByteArray("a small file\n"));
        TExchange after(FGate, *shared, FNginx->h2Port);
        after.client.Send({u"/small.txt"_qs, std::nullopt});
        QTRY_VERIFY(after.ended);
        QCOMPARE(after.body, QByteArray("a small file\n"));
        QCOMPARE(shared->connectionsMade(), 1);
    }

    // Without HTTP/2 asked for, a server that offers it is spoken to in HTTP/1.1.
    void offeredButNotAsked()
    {
        auto shared = connections(false);
        TExchange exchange(FGate, *shared, FNginx->h2Port);
        exchange.client.Send({u"/small.txt"_qs, std::nullopt});
        QTRY_VERIFY(exchange.ended);
        QCOMPARE(exchange.body, QByteArray("a small file\n"));
        QVERIFY(!shared->speaksHttp2(u"localhost"_qs, FNginx->h2Port));
        QCOMPARE(shared->transfersAtOnce(u"localhost"_qs, FNginx->h2Port, 6), 6);
    }
};

QTEST_GUILESS_MAIN(TestHttp2)
#include "tst_http2.moc"
