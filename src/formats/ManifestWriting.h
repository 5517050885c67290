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

// A new "version.xml" for one platform. Every file carries the platform pair, so that a
// second platform can be added beside it.
QByteArray newVersionManifest(const QString& versionCode, const QString& date,
                              const QString& whatsNew, const TManifestPlatform& platform);

// `manifest` with a further platform's run command and files. Throws EXmlReadError, or
// EInvalidVersionInfoFormat when it is not a manifest or already has that platform.
QByteArray addManifestPlatform(const QByteArray& manifest, const TManifestPlatform& platform);
