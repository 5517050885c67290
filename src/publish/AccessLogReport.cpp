/*
 * Turns a web server's access log into estimated counts of launcher installs, and compares them
 * with a folder of key statements. Log lines are matched against regular expressions one at a time
 * and added to the maps of a report, with digests to recognise pairs of address and User-Agent
 * already met. The install counts by key statement are filled in after the last line, since they
 * need each address's highest sequence. Printing takes the finished report, and a key chain read
 * separately if there is one. Caps on line length, digests and rows bound the memory used.
 */
#include "AccessLogReport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <functional>

namespace
{

// A launcher's log line is far shorter; a longer one is no launcher's and is passed over.
constexpr qint64 MaxLine = 16 * 1024;
// Each pair met costs a digest; past this many the log is larger than any one publisher's
// launchers make in the span of one log, and the rest are counted as requests only.
constexpr qsizetype MaxInstalls = 1000000;
// Values of one kind (versions, launchers, channels) beyond this are not launchers' own.
constexpr qsizetype MaxKinds = 1000;

const QString NotSent = QStringLiteral("");
// Cannot collide with a real value, as the User-Agent patterns let no parenthesis into a capture.
const QString Other = QStringLiteral("(other)");

// $remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent
// "$http_referer" "$http_user_agent", and whatever a longer format adds after it. nginx
// writes a '"' inside a field as \x22, so no field holds one.
const QRegularExpression& combinedLine()
{
    // Captures 1 to 4 are the address, the time, the request and the User-Agent. The pattern has
    // no anchor at its end, which is what lets a longer format through.
    static const QRegularExpression line(QStringLiteral(
        R"re(^(\S+) \S+ \S+ \[([^\]]*)\] "([^"]*)" \d{3} (?:\d+|-) "[^"]*" "([^"]*)")re"));
    return line;
}

// "<Product>-Launcher/<version> (<os>/<arch>; channel <c>; version <n>)", with "; keys <k>"
// before the ")" in builds with keys, and the form of launchers from before it,
// "<Product>-Launcher/<version> (<os>; <arch>)".
const QRegularExpression& launcherAgent()
{
    // Captures 1 to 4 are the launcher with its own version, the channel, the installed version
    // and the key sequence, the last one unset when that part is missing. At most 18 digits keep
    // the sequence within a qint64.
    static const QRegularExpression agent(QStringLiteral(
        R"re(^([!#$%&'*+.^_`|~0-9A-Za-z-]+-Launcher/[!#$%&'*+.^_`|~0-9A-Za-z-]+) \([^;()]+/[^;()]+; channel ([a-z0-9-]+); version (-?[0-9]{1,10})(?:; keys ([0-9]{1,18}))?\)$)re"));
    return agent;
}
const QRegularExpression& olderAgent()
{
    // Has capture 1 alone, so readLine must not ask it for a channel or version. Barring the slash
    // keeps the newer os/arch form from matching here.
    static const QRegularExpression agent(QStringLiteral(
        R"re(^([!#$%&'*+.^_`|~0-9A-Za-z-]+-Launcher/[!#$%&'*+.^_`|~0-9A-Za-z-]+) \([^;()/]+; [^;()/ ]+\)$)re"));
    return agent;
}

// Whether the request line asks for the manifest: a GET of a path whose last segment is
// `manifest` (on a channel, under a mirror's prefix), with or without a query.
bool asksForManifest(const QString& request, const QString& manifest)
{
    const QStringList parts = request.split(u' ');
    if (parts.size() != 3 || parts[0] != u"GET")
        return false;
    const QString path = parts[1].section(u'?', 0, 0);
    // The slash keeps longer names out: for version.xml, /beta/version.xml?x=1 matches once its
    // query is cut off, while /myversion.xml does not.
    return path.endsWith(u'/' + manifest);
}

// Finds or adds the row for a key. A key already present is still found when the map is full; a
// new one then shares the Other row, which may itself be added on top of the limit, so a map holds
// at most 1001 rows.
QMap<QString, TAccessLogRow>::iterator rowOf(QMap<QString, TAccessLogRow>& rows, const QString& key,
                                             bool& tooMany)
{
    auto row = rows.find(key);
    if (row == rows.end()) {
        if (rows.size() >= MaxKinds) {
            tooMany = true;
            row = rows.find(Other);
            if (row == rows.end())
                row = rows.insert(Other, {});
        } else {
            row = rows.insert(key, {});
        }
    }
    return row;
}

// The caller decides once per line whether it is a new install and passes the same answer for
// launcher, channel and version, so the install columns of those three tables have the same sum.
void count(QMap<QString, TAccessLogRow>& rows, const QString& key, bool newInstall, bool& tooMany)
{
    const auto row = rowOf(rows, key, tooMany);
    ++row->requests;
    if (newInstall)
        ++row->installs;
}

// Counts the line as exactly one of unreadable, others or requests. With the overlong lines that
// readAccessLog adds to unreadable, the three sum to report.lines.
void readLine(TAccessLogReport& report, const QString& line, const QString& manifest)
{
    const QRegularExpressionMatch fields = combinedLine().match(line);
    if (!fields.hasMatch()) {
        ++report.unreadable;
        return;
    }
    // Taken before the launcher check, so the span printed also covers requests by other clients.
    if (report.first.isEmpty())
        report.first = fields.captured(2);
    report.last = fields.captured(2);
    const QString agent = fields.captured(4);
    QRegularExpressionMatch launcher = launcherAgent().match(agent);
    const bool current = launcher.hasMatch();
    if (!current)
        launcher = olderAgent().match(agent);
    if (!launcher.hasMatch() || !asksForManifest(fields.captured(3), manifest)) {
        ++report.others;
        return;
    }
    ++report.requests;
    // The address matched as non-space characters and cannot hold a newline, so two different
    // pairs never join into the same text. Keeping 16 bytes of the digest makes an entry's size
    // independent of the User-Agent's length.
    const QByteArray pair = fields.captured(1).toUtf8() + '\n' + agent.toUtf8();
    const QByteArray digest = QCryptographicHash::hash(pair, QCryptographicHash::Sha256).left(16);
    bool newInstall = false;
    if (!report.seen.contains(digest)) {
        // At the limit an unknown pair is not remembered and newInstall stays false: its requests
        // still count in every table, its install in none of the first three.
        if (report.seen.size() < MaxInstalls) {
            report.seen.insert(digest);
            newInstall = true;
            ++report.installs;
        } else {
            report.tooManyInstalls = true;
        }
    }
    count(report.byLauncher, launcher.captured(1), newInstall, report.tooManyKinds);
    count(report.byChannel, current ? launcher.captured(2) : NotSent, newInstall,
          report.tooManyKinds);
    count(report.byVersion, current ? launcher.captured(3) : NotSent, newInstall,
          report.tooManyKinds);
    const QString keys = current ? launcher.captured(4) : NotSent;
    report.keysSent = report.keysSent || !keys.isEmpty();
    // Passes false because one address may send several sequences within a log; readAccessLog adds
    // these installs at the end.
    count(report.byKeys, keys, false, report.tooManyKinds);
    const QByteArray address =
        QCryptographicHash::hash(fields.captured(1).toUtf8(), QCryptographicHash::Sha256).left(16);
    // -1 ranks below every real sequence, 0 included, so the maximum drops it once the address
    // names one: -1, 2, 1 ends as 2.
    const qint64 sequence = keys.isEmpty() ? -1 : keys.toLongLong();
    const auto newest = report.newestKeys.find(address);
    if (newest != report.newestKeys.end())
        *newest = std::max(*newest, sequence);
    else if (report.newestKeys.size() < MaxInstalls)
        report.newestKeys.insert(address, sequence);
    else
        report.tooManyInstalls = true;
}

QString keyIds(const QList<QByteArray>& ids)
{
    QStringList texts;
    for (const QByteArray& id : ids)
        texts.append(minisignKeyIdText(id));
    return texts.join(QStringLiteral(", "));
}

// For each statement of the chain, the installs that took the ones before it and not it
// (yet): the keys they go by, which the statements before it lead to, and what the rest of
// the chain would change. The keys a launcher was built with are not named in the chain.
void printBehind(const TKeyChain& chain, const TAccessLogReport& report, QTextStream& out)
{
    const qsizetype last = chain.statements.size();
    out << "\nKey statements in " << chain.folder << ": ";
    if (last == 0) {
        out << "none\n";
        return;
    }
    out << last << ", the last keys/" << last
        << ".txt. Installs that have not taken each yet, and the keys they go by meanwhile:\n";
    // The state of an install that has taken the first n statements: ids trusted so far and not
    // revoked since, and ids revoked. Both move forward at the end of each pass, so the line
    // printed for a statement describes the keys in use before it.
    QList<QByteArray> added, revoked;
    for (qsizetype n = 0; n < last; ++n) {
        const TKeyStatement& next = chain.statements.at(n);
        QList<QByteArray> coming, revoking;
        // Starts at this statement and runs to the end, since an install waiting here has all of
        // those still to take. Ids already in effect or already listed are skipped.
        for (qsizetype later = n; later < last; ++later) {
            for (const TMinisignKey& key : chain.statements.at(later).trust)
                if (!coming.contains(key.keyId) && !added.contains(key.keyId))
                    coming.append(key.keyId);
            for (const QByteArray& id : chain.statements.at(later).revoke)
                if (!revoking.contains(id) && !revoked.contains(id))
                    revoking.append(id);
        }
        QString goBy = QStringLiteral("the keys built into their launcher");
        if (!added.isEmpty())
            goBy += QStringLiteral(" and ") + keyIds(added);
        if (!revoked.isEmpty())
            goBy += QStringLiteral(", less ") + keyIds(revoked);
        // Index n holds statement n + 1, so the installs waiting for it last accepted n:
        // keys/3.txt looks up row 2, keys/1.txt row 0. An install is listed at the first statement
        // it lacks, not again at later ones. A missing row gives 0.
        out << "  keys/" << next.sequence
            << ".txt: " << report.byKeys.value(QString::number(n)).installs
            << " installs, going by " << goBy;
        if (!coming.isEmpty())
            out << "; yet to trust " << keyIds(coming);
        if (!revoking.isEmpty())
            out << "; yet to revoke " << keyIds(revoking);
        out << "\n";
        for (const TMinisignKey& key : next.trust)
            if (!added.contains(key.keyId))
                added.append(key.keyId);
        // Applied after the trusted keys, so an id that one statement both trusts and revokes ends
        // up revoked.
        for (const QByteArray& id : next.revoke) {
            added.removeAll(id);
            if (!revoked.contains(id))
                revoked.append(id);
        }
    }
}

// Sorting works on the raw keys and only the output uses the labels, so a row's place does not
// depend on its wording. The order passed in must be strict, as std::sort requires.
void printRows(const QString& heading, const QMap<QString, TAccessLogRow>& rows,
               const std::function<bool(const QString&, const QString&)>& before,
               const std::function<QString(const QString&)>& label, QTextStream& out)
{
    QStringList keys = rows.keys();
    std::sort(keys.begin(), keys.end(), before);
    // The first column fits the heading or the longest label with its indent of two: "Channel" (7)
    // and "stable" (6 + 2) give 8. The number columns are 10 wide, like the heading words with
    // their leading spaces.
    int width = heading.size();
    for (const QString& key : std::as_const(keys))
        width = std::max(width, int(label(key).size()) + 2);
    out << heading.leftJustified(width) << "  installs  requests\n";
    for (const QString& key : std::as_const(keys))
        out << (QStringLiteral("  ") + label(key)).leftJustified(width)
            << QString::number(rows[key].installs).rightJustified(10)
            << QString::number(rows[key].requests).rightJustified(10) << "\n";
}

} // namespace

TAccessLogReport readAccessLog(QIODevice& log, const QString& manifest)
{
    TAccessLogReport report;
    while (!log.atEnd()) {
        // The extra byte is room for the newline: a line of 16384 bytes still arrives with its
        // own, a longer one without.
        QByteArray line = log.readLine(MaxLine + 1);
        if (line.isEmpty() && !log.atEnd())
            break; // a read error: what was read is reported
        ++report.lines;
        // The last line of a log may lack a newline, so a missing one means too long only when
        // more data follows.
        if (!line.endsWith('\n') && !log.atEnd()) {
            // Too long: the rest of it is passed over without being kept.
            ++report.unreadable;
            while (!log.atEnd() && !log.readLine(MaxLine + 1).endsWith('\n')) {
            }
            continue;
        }
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        readLine(report, QString::fromUtf8(line), manifest);
    }
    // Runs once each address's highest sequence is final. It calls rowOf and not count because the
    // requests were already added line by line: an address that sent 2 and later 3 adds one
    // install to row 3 and none to row 2.
    for (const qint64 sequence : std::as_const(report.newestKeys))
        ++rowOf(report.byKeys, sequence < 0 ? NotSent : QString::number(sequence),
                report.tooManyKinds)
              ->installs;
    return report;
}

std::variant<TKeyChain, QString> readKeyChain(const QString& folder)
{
    TKeyChain chain{folder, {}};
    const QDir dir(folder);
    if (!dir.exists())
        return QStringLiteral("No folder %1").arg(folder);
    // With 1.txt, 2.txt and 4.txt the chain has two statements. A folder without 1.txt gives an
    // empty chain, not an error.
    for (quint64 n = 1; n <= quint64(MaxKeyChainLength); ++n) {
        QFile file(dir.filePath(QStringLiteral("%1.txt").arg(n)));
        if (!file.exists())
            break;
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("Cannot read %1: %2").arg(file.fileName(), file.errorString());
        // Reading one byte past the limit lets the parser see that a file is oversized, instead of
        // getting a cut-off beginning that looks complete.
        const auto parsed = TKeyStatement::parse(file.read(MaxKeyStatementSize + 1));
        if (const QString* reason = std::get_if<QString>(&parsed))
            return QStringLiteral("%1 is not a key statement: %2").arg(file.fileName(), *reason);
        // printBehind finds install counts by position, so the statement at index n must have the
        // sequence n + 1.
        if (std::get<TKeyStatement>(parsed).sequence != n)
            return QStringLiteral("%1 has the sequence %2, not %3")
                .arg(file.fileName())
                .arg(std::get<TKeyStatement>(parsed).sequence)
                .arg(n);
        chain.statements.append(std::get<TKeyStatement>(parsed));
    }
    return chain;
}

void printAccessLogReport(const TAccessLogReport& report, const QString& name,
                          const QString& manifest, QTextStream& out, const TKeyChain* chain)
{
    out << "Launchers in " << name << ", " << report.lines << " lines";
    if (!report.first.isEmpty())
        out << ", from " << report.first << " to " << report.last;
    out << "\n";
    out << "A log holds requests, not persons or machines. An install here is one address "
           "with one User-Agent that asked for "
        << manifest
        << ": installs that share an address and send the same User-Agent count once, and "
           "one install counts again for each address it came from and for each version it "
           "ran in the log's span.\n";
    out << report.requests << " requests for " << manifest << " by launchers, from about "
        << report.installs << " installs\n";
    // Without launcher requests the tables would have no rows; the chain and the closing notes are
    // printed all the same.
    if (report.requests > 0) {
        const auto numeric = [](const QString& a, const QString& b) {
            // Versions in order, the ones not sent last.
            if (a.isEmpty() != b.isEmpty())
                return b.isEmpty();
            // Handled before the conversion, which would read "(other)" as 0 and sort it among the
            // versions. The resulting order is 0, 9, 10, (other), not sent.
            if (a == Other || b == Other)
                return b == Other && a != Other;
            return a.toLongLong() < b.toLongLong();
        };
        const auto text = [](const QString& a, const QString& b) {
            if (a.isEmpty() != b.isEmpty())
                return b.isEmpty();
            return a < b;
        };
        out << "\n";
        printRows(
            QStringLiteral("Installed version"), report.byVersion, numeric,
            [](const QString& v) {
                return v.isEmpty() ? QStringLiteral("(not sent: an older launcher)")
                       : v == u"0" ? QStringLiteral("0 (not installed yet)")
                                   : v;
            },
            out);
        out << "\n";
        printRows(
            QStringLiteral("Launcher"), report.byLauncher, text, [](const QString& v) { return v; },
            out);
        out << "\n";
        printRows(
            QStringLiteral("Channel"), report.byChannel, text,
            [](const QString& v) {
                return v.isEmpty() ? QStringLiteral("(not sent: an older launcher)") : v;
            },
            out);
        // A chain alone is reason enough for this table, since printBehind takes its counts from
        // the same rows.
        if (report.keysSent || chain) {
            out << "\n";
            printRows(
                QStringLiteral("Key statement accepted"), report.byKeys, numeric,
                [](const QString& v) {
                    return v.isEmpty() ? QStringLiteral("(not sent: an older launcher, or one "
                                                        "built without keys)")
                           : v == u"0" ? QStringLiteral("0 (none yet)")
                                       : v;
                },
                out);
            out << "(An install here is one address, counted once at the last statement its "
                   "launchers named: a launcher names a new one once it has followed the "
                   "chain.)\n";
        }
    }
    if (chain)
        printBehind(*chain, report, out);
    if (report.others > 0 || report.unreadable > 0)
        out << "\nLeft out: " << report.others << " other requests (other files, other clients), "
            << report.unreadable << " lines not in nginx's combined format\n";
    // The flag is shared by two sets with the same limit, the address and User-Agent pairs and the
    // addresses kept for key statements.
    if (report.tooManyInstalls)
        out << "Past " << MaxInstalls << " installs, further ones were counted as requests only\n";
    if (report.tooManyKinds)
        out << "Past " << MaxKinds
            << " different values of one kind, further ones are counted as (other)\n";
}
