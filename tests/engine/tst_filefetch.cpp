// One file's fetch on its own, against loopback TLS servers: its sources in order, a stalled
// source handed to the next, a transfer taken up where it broke off, the pinned size as
// the most written, and a block build that falls back to the whole file. Each fetch ends
// once, with its value, and what it received is what the transaction installs.
#include "BlockIndex.h"
#include "FileFetch.h"
#include "HttpClient.h"
#include "NetworkEventGate.h"
#include "Sha256.h"
#include "TlsSettings.h"
#include "TlsTestServer.h"
#include "UpdateTransaction.h"

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

namespace
{
const QByteArray Body = "0123456789";

QByteArray partial(qint64 from)
{
    return "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes " +
           QByteArray::number(from) + "-9/10\r\nContent-Length: " + QByteArray::number(10 - from) +
           "\r\n\r\n" + Body.mid(from);
}

struct TRow {
    const char* name;
    std::function<void(TTlsTestServer& host, TTlsTestServer& mirror)> serve;
    bool withMirror;
    bool received;
    QString line;        // a line the fetch logs (or, failed, its reason)
    bool blocks = false; // pinned with a block index, over an installed copy
};
// What a fetch needs of its run: the network's shared parts, a log, and the transaction.
struct TRig {
    TRig(TUpdateTransaction& update, const QString& folder, quint16 port)
    {
        connections.setTlsConfiguration(launcherTlsConfiguration());
        context.update = &update;
        context.directory = folder;
        context.host = u"localhost"_qs;
        context.port = port;
        context.watchdogMs = 400;
        context.gate = &gate;
        context.connections = &connections;
        context.log = [this](const QString& line) { log.append(line); };
        context.progressed = [] {};
        context.guarded = [](const std::function<void()>& handler) { handler(); };
    }
    TNetworkEventGate gate;
    THttpConnections connections;
    QStringList log;
    TFileFetch::TContext context;
};
} // namespace

class TestFileFetch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void oneFileFromItsSources()
    {
        const QList<TRow> rows{
            {"from the host",
             [](TTlsTestServer& h, TTlsTestServer&) { h.on("/a", TReply::ok(Body)); }, false, true,
             "a.bin : 10 bytes"},
            {"404 on the host, the mirror serves",
             [](TTlsTestServer&, TTlsTestServer& m) { m.on("/a", TReply::ok(Body)); }, true, true,
             "File a.bin: trying the mirror localhost"},
            {"the host stalls, the mirror serves",
             [](TTlsTestServer& h, TTlsTestServer& m) {
                 h.on("/a", TReply::silence());
                 m.on("/a", TReply::ok(Body));
             },
             true, true, "No data came from the server for 1 s while downloading a.bin"},
            {"broken off, taken up where it stopped",
             [](TTlsTestServer& h, TTlsTestServer&) {
                 h.once("/a", TReply::raw("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: "
                                          "10\r\n\r\n012",
                                          TReply::TEnd::Abort));
                 h.on("/a", TReply::raw(partial(3)));
             },
             false, true,
             "The transfer of a.bin broke off after 3 bytes; asking for the rest from there"},
            {"more than the pin, nowhere else",
             [](TTlsTestServer& h, TTlsTestServer&) { h.on("/a", TReply::ok(Body + "!")); }, false,
             false, "The server announced 11 bytes for a.bin, the manifest pins 10"},
            {"404 everywhere", [](TTlsTestServer&, TTlsTestServer&) {}, true, false,
             "The server answered the request for a.bin: 404 Not Found"},
            {"block index missing: the whole file",
             [](TTlsTestServer& h, TTlsTestServer&) { h.on("/a", TReply::ok(Body)); }, false, true,
             "File a.bin: the server answered 404 Not Found for its block index; downloading the "
             "whole file",
             true},
        };
        for (const TRow& row : rows) {
            TTlsTestServer host;
            TTlsTestServer mirror;
            row.serve(host, mirror);
            QTemporaryDir dir;
            const QString folder = dir.path() + u'/';
            if (row.blocks) {
                QFile installed(folder + u"a.bin"_qs);
                QVERIFY(installed.open(QIODevice::WriteOnly) &&
                        installed.write("0123456780") == 10);
            }
            TFileEntry entry{u"a.bin"_qs, u"/a"_qs, false, 10, TSha256::of(Body)};
            if (row.blocks) {
                entry.Blocks = u"/a.blocks"_qs;
                entry.BlocksSha256 = TSha256::of("an index");
            }
            TUpdateTransaction update(folder, {entry});
            QVERIFY(!update.check());
            TRig rig(update, folder, host.port());
            if (row.withMirror)
                rig.context.mirrors = {TMirror{u"localhost"_qs, mirror.port(), {}}};
            const QStringList& log = rig.log;
            TFileFetch fetch(rig.context, 0, entry, std::nullopt);
            QList<TFileFetch::TResult> results;
            fetch.ended = [&results](const TFileFetch::TResult& r) { results.append(r); };
            fetch.start();
            QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
            const TFileFetch::TResult& result = results.first();
            QVERIFY2(result.received == row.received, row.name);
            QVERIFY2(log.contains(row.line) || result.reason == row.line,
                     qPrintable(QString::fromLatin1(row.name) + u'\n' + log.join(u'\n') +
                                u"\nreason: "_qs + result.reason));
            if (row.received) {
                QVERIFY2(result.reason.isEmpty(), row.name);
                QVERIFY2(update.commit("<config/>", [](const QString&) {}), row.name);
                QFile installed(folder + u"a.bin"_qs);
                QVERIFY(installed.open(QIODevice::ReadOnly));
                QCOMPARE(installed.readAll(), Body);
            } else {
                update.rollback();
                QVERIFY2(!result.reason.isEmpty(), row.name);
            }
            QVERIFY(fetch.isOver());
        }
    }

    // A block build with several connections asks for later ranges ahead; a server that
    // answers them whole (no Range) makes the file one whole download, said once, with the
    // right bytes.
    void rangesAskedAheadFallBack()
    {
        QByteArray old(64 * 1024, Qt::Uninitialized);
        QRandomGenerator random(11);
        for (char& c : old)
            c = char(random.generate());
        QByteArray fresh = old;
        for (const int at : {5000, 30000, 60000})
            fresh[at] = char(~fresh[at]);
        QBuffer device(&fresh);
        device.open(QIODevice::ReadOnly);
        const QByteArray index = BlockIndex::write(*BlockIndex::ofDevice(device, 1024));
        TTlsTestServer host;
        host.on("/a.blocks", TReply::ok(index));
        host.on("/a", TReply::ok(fresh));
        QTemporaryDir dir;
        const QString folder = dir.path() + u'/';
        QFile installed(folder + u"a.bin"_qs);
        QVERIFY(installed.open(QIODevice::WriteOnly) && installed.write(old) == old.size());
        installed.close();
        const TFileEntry entry{u"a.bin"_qs,       u"/a"_qs,           false,
                               fresh.size(),      TSha256::of(fresh), u"/a.blocks"_qs,
                               TSha256::of(index)};
        TUpdateTransaction update(folder, {entry});
        QVERIFY(!update.check());
        TRig rig(update, folder, host.port());
        rig.context.parallel = 3;
        TFileFetch fetch(rig.context, 0, entry, std::nullopt);
        QList<TFileFetch::TResult> results;
        fetch.ended = [&results](const TFileFetch::TResult& r) { results.append(r); };
        fetch.start();
        QTRY_COMPARE_WITH_TIMEOUT(results.size(), 1, 10000);
        QVERIFY2(results.first().received, qPrintable(rig.log.join(u'\n')));
        QCOMPARE(rig.log.filter(u"downloading the whole file"_qs),
                 QStringList{u"File a.bin: the server does not answer requests for byte ranges; "
                             "downloading the whole file"_qs});
        // Whatever of the ranges ahead reached the server, one whole download followed.
        int whole = 0;
        for (const QByteArray& request : std::as_const(host.requests))
            whole += request.startsWith("GET /a ") && !request.contains("\r\nRange: ") ? 1 : 0;
        QCOMPARE(whole, 1);
        QVERIFY(update.commit("<config/>", [](const QString&) {}));
        QVERIFY(installed.open(QIODevice::ReadOnly));
        QCOMPARE(installed.readAll(), fresh);
    }
};

QTEST_MAIN(TestFileFetch)
#include "tst_filefetch.moc"
