#pragma once

#include "VersionManifest.h"

#include <QByteArray>

// One platform's part of a release: its run command and its files.
struct TManifestPlatform {
    TManifestTarget target;
    QString runCommand;
    QStringList params;
    QVector<TFileEntry> files;
};

// What binds a release's manifest to its product and its time (see ManifestTrust.h); an
// empty text writes no element.
struct TManifestBinding {
    QString product;
    QString expires;
    QString sequence;
    QStringList mirrors;   // "https://host[:port][/prefix]" addresses
    QString channel;       // the channel it is published on
    QString rollout;       // the percentage of installs offered it as an update
    QStringList withdrawn; // the versions its publisher withdrew
};

// A new "version.xml" for one platform. Every file carries the platform pair, so that a
// second platform can be added beside it.
QByteArray newVersionManifest(const QString& versionCode, const QString& date,
                              const QString& whatsNew, const TManifestPlatform& platform,
                              const TManifestBinding& binding = {});

// `manifest` with a further platform's run command and files. Throws EXmlReadError, or
// EInvalidVersionInfoFormat when it is not a manifest or already has that platform.
QByteArray addManifestPlatform(const QByteArray& manifest, const TManifestPlatform& platform);

// `manifest` with its rollout set to `percent`, and its sequence, where it has one, raised
// by one; nothing else of its bytes changes. Throws EInvalidVersionInfoFormat when it is
// not a manifest, or its sequence is the largest there is.
QByteArray setManifestRollout(const QByteArray& manifest, int percent);

// `manifest` with `version` added to the versions its publisher withdrew, and its sequence,
// where it has one, raised by one; nothing else of its bytes changes. Throws
// EInvalidVersionInfoFormat when it is not a manifest, offers that version itself, lists it
// already, or its sequence is the largest there is.
QByteArray addManifestWithdrawn(const QByteArray& manifest, std::int32_t version);
