#pragma once

#include "VersionManifest.h"

#include <QDateTime>
#include <optional>

// What binds a manifest to this product and to its time, beyond its signature: the product
// it names, the moment it stops counting, and its place in the publisher's sequence. An old
// signed manifest served again, one held back past its expiry, or one made for another
// product is refused by these, where its signature alone would pass.
struct TManifestRules {
    QString product;       // the build's product id
    bool required = false; // a build that trusts keys: each element must be present
    QDateTime now;
    std::optional<quint64> highestSequence;     // the highest accepted before, if any
    QString channel = QStringLiteral("stable"); // the folder's
};

// Another place that serves the same files, "https://host[:port][/prefix]": a file's address
// there is the prefix followed by the file's url. Files pinned by digest may come from
// anywhere, so a mirror needs no trust of its own.
struct TMirror {
    QString host;
    quint16 port = 443;
    QString prefix; // empty, or "/a/b" (no "/" at its end)

    QString target(const QString& url) const;
    bool operator==(const TMirror&) const = default;
};
// Nothing when `address` is not of that form (another scheme, user info, a query or a
// fragment, no host).
std::optional<TMirror> parseMirror(const QString& address);

struct TManifestJudgement {
    // The log line that says why the manifest is refused; nothing when it counts.
    std::optional<QString> refusal;
    // It is refused as an older one than this folder accepted before, or as expired: a
    // source that has not caught up, which another may have.
    bool outdated = false;
    // Its sequence, when it carries one.
    std::optional<quint64> sequence;
    // Its mirrors, in document order.
    QList<TMirror> mirrors;
    // The percentage of installs it is offered to as an update; nothing: every install.
    std::optional<int> rollout;
    // The versions its publisher withdrew: an install on one of them goes to the version
    // offered, even an older one.
    QList<std::int32_t> withdrawn;
};

TManifestJudgement judgeManifest(const TVersionManifest& manifest, const TManifestRules& rules);

// "YYYY-MM-DDThh:mm:ssZ", exactly; an invalid date time otherwise.
QDateTime readManifestTime(const QString& text);
// The current time as a manifest writes it.
QString manifestTimeText(const QDateTime& time);
// An unsigned 64-bit decimal, digits only.
std::optional<quint64> readSequence(const QString& text);
