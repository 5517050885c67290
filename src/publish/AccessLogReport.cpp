#include "AccessLogReport.h"

#include <QCryptographicHash>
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
const QString Other = QStringLiteral("(other)");

// $remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent
// "$http_referer" "$http_user_agent", and whatever a longer format adds after it. nginx
// writes a '"' inside a field as \x22, so no field holds one.
const QRegularExpression& combinedLine()
{
    static const QRegularExpression line(QStringLiteral(
        R"re(^(\S+) \S+ \S+ \[([^\]]*)\] "([^"]*)" \d{3} (?:\d+|-) "[^"]*" "([^"]*)")re"));
    return line;
}

// "<Product>-Launcher/<version> (<os>/<arch>; channel <c>; version <n>)", and the form of
// launchers from before it, "<Product>-Launcher/<version> (<os>; <arch>)".
const QRegularExpression& launcherAgent()
{
    static const QRegularExpression agent(QStringLiteral(
        R"re(^([!#$%&'*+.^_`|~0-9A-Za-z-]+-Launcher/[!#$%&'*+.^_`|~0-9A-Za-z-]+) \([^;()]+/[^;()]+; channel ([a-z0-9-]+); version (-?[0-9]{1,10})\)$)re"));
    return agent;
}
const QRegularExpression& olderAgent()
{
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
    return path.endsWith(u'/' + manifest);
}

void count(QMap<QString, TAccessLogRow>& rows, const QString& key, bool newInstall, bool& tooMany)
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
    ++row->requests;
    if (newInstall)
        ++row->installs;
}

void readLine(TAccessLogReport& report, const QString& line, const QString& manifest)
{
    const QRegularExpressionMatch fields = combinedLine().match(line);
    if (!fields.hasMatch()) {
        ++report.unreadable;
        return;
    }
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
    const QByteArray pair = fields.captured(1).toUtf8() + '\n' + agent.toUtf8();
    const QByteArray digest = QCryptographicHash::hash(pair, QCryptographicHash::Sha256).left(16);
    bool newInstall = false;
    if (!report.seen.contains(digest)) {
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
}

void printRows(const QString& heading, const QMap<QString, TAccessLogRow>& rows,
               const std::function<bool(const QString&, const QString&)>& before,
               const std::function<QString(const QString&)>& label, QTextStream& out)
{
    QStringList keys = rows.keys();
    std::sort(keys.begin(), keys.end(), before);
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
        QByteArray line = log.readLine(MaxLine + 1);
        if (line.isEmpty() && !log.atEnd())
            break; // a read error: what was read is reported
        ++report.lines;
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
    return report;
}

void printAccessLogReport(const TAccessLogReport& report, const QString& name,
                          const QString& manifest, QTextStream& out)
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
    if (report.requests > 0) {
        const auto numeric = [](const QString& a, const QString& b) {
            // Versions in order, the ones not sent last.
            if (a.isEmpty() != b.isEmpty())
                return b.isEmpty();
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
    }
    if (report.others > 0 || report.unreadable > 0)
        out << "\nLeft out: " << report.others << " other requests (other files, other clients), "
            << report.unreadable << " lines not in nginx's combined format\n";
    if (report.tooManyInstalls)
        out << "Past " << MaxInstalls << " installs, further ones were counted as requests only\n";
    if (report.tooManyKinds)
        out << "Past " << MaxKinds
            << " different values of one kind, further ones are counted as (other)\n";
}
