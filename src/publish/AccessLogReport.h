#pragma once

#include <QIODevice>
#include <QMap>
#include <QSet>
#include <QTextStream>

// What a web server's access log (nginx's combined format) tells of the launchers that ask
// for the version information: the User-Agent each sends names its launcher, platform,
// channel and installed version, and nothing of a person or a machine. So the log counts
// requests; an "install" is estimated as one address with one User-Agent.

struct TAccessLogRow {
    qint64 requests = 0;
    qint64 installs = 0;
};

struct TAccessLogReport {
    qint64 lines = 0;
    qint64 unreadable = 0; // lines not in the combined format, or too long for one
    qint64 others = 0;     // requests of other files, or by other clients
    qint64 requests = 0;   // manifest requests by launchers
    qint64 installs = 0;
    QString first, last; // the times of the first and the last line read, as logged
    // Keyed by the installed version ("" when the launcher does not send it), the launcher
    // ("<Product>-Launcher/<version>") and the channel ("" when not sent).
    QMap<QString, TAccessLogRow> byVersion, byLauncher, byChannel;
    bool tooManyInstalls = false; // past the bound, further installs were not told apart
    bool tooManyKinds = false;    // past the bound, further values were counted as "(other)"
    QSet<QByteArray> seen;        // digests of the (address, User-Agent) pairs met
};

// Reads `log` line by line, in bounded memory whatever it holds. `manifest` is the file name
// the launchers ask for (version.xml), on any channel or mirror prefix.
TAccessLogReport readAccessLog(QIODevice& log, const QString& manifest);
void printAccessLogReport(const TAccessLogReport& report, const QString& name,
                          const QString& manifest, QTextStream& out);
