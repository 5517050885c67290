// The publisher's count of launchers in an access log: which lines are launchers asking for
// the manifest, how installs are told apart, and what is left out.
#include "AccessLogReport.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QTest>

namespace
{

const QByteArray Agent4 =
    "Lantern-Launcher/1.1+0123456789ab (Linux/x86_64; channel stable; version 4)";
const QByteArray Agent3 =
    "Lantern-Launcher/1.0+ba9876543210 (Linux/x86_64; channel stable; version 3)";
const QByteArray AgentBeta =
    "Lantern-Launcher/1.1+0123456789ab (Win32/i386; channel beta; version 5)";
const QByteArray AgentOld = "Quillmoth-Launcher/1.0 (Linux; x86_64)";
// A launcher built with keys names the last key statement it accepted.
QByteArray keyed(const QByteArray& agent, int keys)
{
    return agent.chopped(1) + "; keys " + QByteArray::number(keys) + ")";
}

// A key whose id is `id` repeated: enough for statements that are read, not verified.
TMinisignKey fakeKey(char id)
{
    return {QByteArray(8, id), QByteArray(32, 'k')};
}
QString idOf(char id)
{
    return minisignKeyIdText(QByteArray(8, id));
}

// One line as nginx's combined format writes it.
QByteArray line(const QByteArray& address, const QByteArray& request, const QByteArray& agent,
                const QByteArray& status = "200")
{
    return address + " - - [17/Dec/2026:21:05:01 +0000] \"" + request + "\" " + status +
           " 812 \"-\" \"" + agent + "\"\n";
}
const QByteArray Get = "GET /version.xml HTTP/1.1";

// "key=installs/requests" for each row, in key order.
QString rows(const QMap<QString, TAccessLogRow>& map)
{
    QStringList parts;
    for (auto it = map.begin(); it != map.end(); ++it)
        parts.append(QStringLiteral("%1=%2/%3").arg(it.key()).arg(it->installs).arg(it->requests));
    return parts.join(u';');
}

} // namespace

class TestAccessLogReport : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void counts_data()
    {
        QTest::addColumn<QByteArray>("log");
        QTest::addColumn<qint64>("requests");
        QTest::addColumn<qint64>("installs");
        QTest::addColumn<qint64>("others");
        QTest::addColumn<qint64>("unreadable");
        QTest::addColumn<QString>("versions");
        QTest::addColumn<QString>("launchers");
        QTest::addColumn<QString>("channels");
        QTest::addColumn<QString>("keys"); // installs here are addresses
        QTest::newRow("one install asking three times")
            << line("10.0.0.1", Get, Agent4).repeated(3) << qint64(3) << qint64(1) << qint64(0)
            << qint64(0) << "4=1/3"
            << "Lantern-Launcher/1.1+0123456789ab=1/3"
            << "stable=1/3"
            << "=1/3";
        QTest::newRow("two versions behind one address")
            << line("10.0.0.1", Get, Agent4) + line("10.0.0.1", Get, Agent3) << qint64(2)
            << qint64(2) << qint64(0) << qint64(0) << "3=1/1;4=1/1"
            << "Lantern-Launcher/1.0+ba9876543210=1/1;Lantern-Launcher/1.1+0123456789ab=1/1"
            << "stable=2/2"
            << "=1/2";
        QTest::newRow("one User-Agent from two addresses")
            << line("10.0.0.1", Get, Agent4) + line("2001:db8::7", Get, Agent4) << qint64(2)
            << qint64(2) << qint64(0) << qint64(0) << "4=2/2"
            << "Lantern-Launcher/1.1+0123456789ab=2/2"
            << "stable=2/2"
            << "=2/2";
        QTest::newRow("a channel's manifest, a mirror's prefix, a failed answer")
            << line("10.0.0.2", "GET /channels/beta/version.xml HTTP/1.1", AgentBeta) +
                   line("10.0.0.2", "GET /pub/lantern/version.xml?x=1 HTTP/2.0", Agent4, "404")
            << qint64(2) << qint64(2) << qint64(0) << qint64(0) << "4=1/1;5=1/1"
            << "Lantern-Launcher/1.1+0123456789ab=2/2"
            << "beta=1/1;stable=1/1"
            << "=1/2";
        QTest::newRow("the signature, files, other methods, other clients")
            << line("10.0.0.1", "GET /version.xml.minisig HTTP/1.1", Agent4) +
                   line("10.0.0.1", "GET /v4/version.xml.blocks HTTP/1.1", Agent4) +
                   line("10.0.0.1", "HEAD /version.xml HTTP/1.1", Agent4) +
                   line("10.0.0.1", Get, "curl/7.88.1") +
                   line("10.0.0.1", Get, "Lantern-Launcher/1.1 (Linux/x86_64; channel stable)") +
                   line("10.0.0.1", Get,
                        "Lantern-Launcher/1.1 (Linux/x86_64; channel \\x22; version 4)")
            << qint64(0) << qint64(0) << qint64(6) << qint64(0) << ""
            << ""
            << ""
            << "";
        QTest::newRow("launchers from before the channel and version were sent")
            << line("10.0.0.3", Get, AgentOld).repeated(2) << qint64(2) << qint64(1) << qint64(0)
            << qint64(0) << "=1/2"
            << "Quillmoth-Launcher/1.0=1/2"
            << "=1/2"
            << "=1/2";
        QTest::newRow("lines in another format, a line too long, and one after them")
            << QByteArray("10.0.0.1 \"GET /version.xml HTTP/1.1\" 200 812\n\n") +
                   QByteArray(40000, 'x') + '\n' + line("10.0.0.1", Get, Agent4)
            << qint64(1) << qint64(1) << qint64(0) << qint64(3) << "4=1/1"
            << "Lantern-Launcher/1.1+0123456789ab=1/1"
            << "stable=1/1"
            << "=1/1";
        QTest::newRow("CR LF, and no line end at the end")
            << line("10.0.0.1", Get, Agent4).replace("\n", "\r\n") +
                   line("10.0.0.4", Get, Agent4).chopped(1)
            << qint64(2) << qint64(2) << qint64(0) << qint64(0) << "4=2/2"
            << "Lantern-Launcher/1.1+0123456789ab=2/2"
            << "stable=2/2"
            << "=2/2";
        // An install that follows the chain asks with a new User-Agent from then on: by the
        // key statement it counts once, where it got to, and one that only ever named an
        // older one counts there.
        QTest::newRow("keys: one address followed the chain, another did not")
            << line("10.0.0.1", Get, keyed(Agent3, 0)) + line("10.0.0.1", Get, keyed(Agent4, 2)) +
                   line("10.0.0.2", Get, keyed(Agent3, 1)).repeated(2)
            << qint64(4) << qint64(3) << qint64(0) << qint64(0) << "3=2/3;4=1/1"
            << "Lantern-Launcher/1.0+ba9876543210=2/3;Lantern-Launcher/1.1+0123456789ab=1/1"
            << "stable=3/4"
            << "0=0/1;1=1/2;2=1/1";
        QTest::newRow("keys: an older launcher, then one with keys, behind one address")
            << line("10.0.0.3", Get, AgentOld) + line("10.0.0.3", Get, keyed(Agent4, 0)) +
                   line("10.0.0.4", Get, AgentOld)
            << qint64(3) << qint64(3) << qint64(0) << qint64(0) << "=2/2;4=1/1"
            << "Lantern-Launcher/1.1+0123456789ab=1/1;Quillmoth-Launcher/1.0=2/2"
            << "=2/2;stable=1/1"
            << "=1/2;0=1/1";
        QTest::newRow("keys: not a sequence")
            << line("10.0.0.1", Get, keyed(Agent4, -1)) +
                   line("10.0.0.1", Get, keyed(Agent4, 1).replace("; keys", ";keys")) +
                   line("10.0.0.1", Get, Agent4.chopped(1) + "; keys 1234567890123456789)")
            << qint64(0) << qint64(0) << qint64(3) << qint64(0) << ""
            << ""
            << ""
            << "";
    }
    void counts()
    {
        QFETCH(QByteArray, log);
        QBuffer device(&log);
        QVERIFY(device.open(QIODevice::ReadOnly));
        const TAccessLogReport report = readAccessLog(device, QStringLiteral("version.xml"));
        QTEST(report.requests, "requests");
        QTEST(report.installs, "installs");
        QTEST(report.others, "others");
        QTEST(report.unreadable, "unreadable");
        QTEST(rows(report.byVersion), "versions");
        QTEST(rows(report.byLauncher), "launchers");
        QTEST(rows(report.byChannel), "channels");
        QTEST(rows(report.byKeys), "keys");
    }

    // What the report says a count is, and the rows a person reads.
    void printed()
    {
        QByteArray log = line("10.0.0.1", Get, Agent4) + line("10.0.0.2", Get, AgentOld) +
                         line("10.0.0.3", Get, "curl/7.88.1");
        QBuffer device(&log);
        QVERIFY(device.open(QIODevice::ReadOnly));
        QString text;
        QTextStream out(&text);
        printAccessLogReport(readAccessLog(device, QStringLiteral("version.xml")),
                             QStringLiteral("access.log"), QStringLiteral("version.xml"), out);
        out.flush();
        const QStringList lines = text.split(u'\n');
        QCOMPARE(lines.value(0), u"Launchers in access.log, 3 lines, from 17/Dec/2026:21:05:01 "
                                 "+0000 to 17/Dec/2026:21:05:01 +0000"_qs);
        QVERIFY2(lines.value(1).startsWith(u"A log holds requests, not persons or machines."_qs),
                 qPrintable(text));
        QCOMPARE(lines.value(2),
                 u"2 requests for version.xml by launchers, from about 2 installs"_qs);
        // Rows under "installs  requests", right-aligned.
        QVERIFY2(text.contains(u"\nInstalled version                installs  requests\n"
                               "  4                                     1         1\n"
                               "  (not sent: an older launcher)         1         1\n"_qs),
                 qPrintable(text));
        QVERIFY2(text.contains(u"\nLeft out: 1 other requests"_qs), qPrintable(text));
        QVERIFY2(!text.contains(u"Key statement"_qs), qPrintable(text));
    }

    // With the publisher's statements, who has not followed the chain to its end: for each
    // statement, the installs that have yet to take it and the keys they go by meanwhile.
    void printedKeys()
    {
        QTemporaryDir dir;
        TKeyStatement first{u"lantern"_qs, 1, {fakeKey('\x0a')}, {}};
        TKeyStatement second{u"lantern"_qs, 2, {fakeKey('\x0b')}, {QByteArray(8, '\x0c')}};
        TKeyStatement third{u"lantern"_qs, 3, {}, {QByteArray(8, '\x0a')}};
        for (const TKeyStatement& statement : {first, second, third}) {
            QFile f(dir.filePath(QStringLiteral("%1.txt").arg(statement.sequence)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(statement.toBytes());
        }
        const auto chain = readKeyChain(dir.path());
        QVERIFY(std::holds_alternative<TKeyChain>(chain));
        QByteArray log = line("10.0.0.1", Get, keyed(Agent4, 0)) +
                         line("10.0.0.2", Get, keyed(Agent4, 0)) +
                         line("10.0.0.3", Get, keyed(Agent4, 2)) + line("10.0.0.4", Get, AgentOld);
        QBuffer device(&log);
        QVERIFY(device.open(QIODevice::ReadOnly));
        QString text;
        QTextStream out(&text);
        printAccessLogReport(readAccessLog(device, QStringLiteral("version.xml")),
                             QStringLiteral("access.log"), QStringLiteral("version.xml"), out,
                             &std::get<TKeyChain>(chain));
        out.flush();
        QVERIFY2(text.contains(u"\nKey statement accepted                                      "
                               "installs  requests\n"
                               "  0 (none yet)                                                  "
                               "   2         2\n"
                               "  2                                                             "
                               "   1         1\n"
                               "  (not sent: an older launcher, or one built without keys)      "
                               "   1         1\n"_qs),
                 qPrintable(text));
        const QString a = idOf('\x0a'), b = idOf('\x0b'), c = idOf('\x0c');
        QVERIFY2(text.endsWith(
                     u"\nKey statements in %1: 3, the last keys/3.txt. Installs that have not "
                     "taken each yet, and the keys they go by meanwhile:\n"
                     "  keys/1.txt: 2 installs, going by the keys built into their launcher; "
                     "yet to trust %2, %3; yet to revoke %4, %2\n"
                     "  keys/2.txt: 0 installs, going by the keys built into their launcher and "
                     "%2; yet to trust %3; yet to revoke %4, %2\n"
                     "  keys/3.txt: 1 installs, going by the keys built into their launcher and "
                     "%2, %3, less %4; yet to revoke %2\n"_qs.arg(dir.path(), a, b, c)),
                 qPrintable(text));
    }

    // A folder of statements that cannot be the chain is refused with the reason; the chain
    // ends at the first statement missing.
    void keyChainFolder_data()
    {
        QTest::addColumn<QStringList>("files"); // "name=content"
        QTest::addColumn<QString>("result");    // the sequences read, or the error's end
        const QString one = TKeyStatement{u"lantern"_qs, 1, {fakeKey('a')}, {}}.toBytes();
        const QString two = TKeyStatement{u"lantern"_qs, 2, {fakeKey('b')}, {}}.toBytes();
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("two, and one past a gap")
            << QStringList{"1.txt=" + one, "2.txt=" + two, "4.txt=" + two} << "1,2";
        QTest::newRow("a gap at the start") << QStringList{"2.txt=" + two} << "";
        QTest::newRow("out of order")
            << QStringList{"1.txt=" + two} << "1.txt has the sequence 2, not 1";
        QTest::newRow("not a statement")
            << QStringList{"1.txt=" + one, "2.txt=quillmoth-keys 1\n"}
            << "2.txt is not a key statement: it names no product or no sequence";
    }
    void keyChainFolder()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, result);
        QTemporaryDir dir;
        for (const QString& file : std::as_const(files)) {
            QFile f(dir.filePath(file.section(u'=', 0, 0)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file.section(u'=', 1).toUtf8());
        }
        const auto chain = readKeyChain(dir.path());
        if (const QString* error = std::get_if<QString>(&chain)) {
            QVERIFY2(error->endsWith(result), qPrintable(*error));
            return;
        }
        QStringList sequences;
        for (const TKeyStatement& s : std::get<TKeyChain>(chain).statements)
            sequences.append(QString::number(s.sequence));
        QCOMPARE(sequences.join(u','), result);
    }
};

QTEST_GUILESS_MAIN(TestAccessLogReport)
#include "tst_accesslogreport.moc"
