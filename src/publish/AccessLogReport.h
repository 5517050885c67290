#pragma once

#include "KeyStatement.h"

#include <QHash>
#include <QIODevice>
#include <QMap>
#include <QSet>
#include <QTextStream>
#include <variant>

// What a web server's access log (nginx's combined format) tells of the launchers that ask
// for the version information: the User-Agent each sends names its launcher, platform,
// channel, installed version and (in builds with keys) the last key statement it accepted,
// and nothing of a person or a machine. So the log counts requests; an "install" is
// estimated as one address with one User-Agent.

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
    // Keyed by the sequence of the last key statement the launcher accepted ("" when not
    // sent: an older launcher, or one built without keys). A launcher that follows the chain
    // sends a new User-Agent from then on, so here an install is one address, counted once
    // at the highest sequence sent from it.
    QMap<QString, TAccessLogRow> byKeys;
    QHash<QByteArray, qint64> newestKeys; // digests of addresses: the highest sequence, or -1
    bool keysSent = false;                // some launcher named its key statement
    bool tooManyInstalls = false;         // past the bound, further installs were not told apart
    bool tooManyKinds = false; // past the bound, further values were counted as "(other)"
    QSet<QByteArray> seen;     // digests of the (address, User-Agent) pairs met
};

// Reads `log` line by line, in bounded memory whatever it holds. `manifest` is the file name
// the launchers ask for (version.xml), on any channel or mirror prefix.
TAccessLogReport readAccessLog(QIODevice& log, const QString& manifest);

// The publisher's key statements as `quillmoth-publish keys` writes them, 1.txt, 2.txt, ...
// in a folder, read in order up to the first one missing.
struct TKeyChain {
    QString folder;
    QList<TKeyStatement> statements;
};
// The chain, or why it cannot be read (a statement that is not one, or out of order).
std::variant<TKeyChain, QString> readKeyChain(const QString& folder);

// With a chain, also who has not followed it to its end: for each statement, the installs
// that have yet to take it and the keys they go by meanwhile.
void printAccessLogReport(const TAccessLogReport& report, const QString& name,
                          const QString& manifest, QTextStream& out,
                          const TKeyChain* chain = nullptr);
