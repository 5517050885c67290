#pragma once

#include <QByteArray>
#include <QStringList>
#include <QVector>
#include <cstdint>
#include <functional>

// One package file of the manifest.
struct TFileEntry {
    QString Name;
    QString Url;
    bool Exec = false;
};

// The os/platform pair whose runCommand and file elements this build takes.
struct TManifestTarget {
    QString os;
    QString platform;
};

// Where the reading puts what it finds. The fields belong to the caller and keep whatever
// was filled before a failure.
struct TManifestFields {
    QVector<TFileEntry>& files;
    QStringList& latestParams;
    std::int32_t& latestVersion;
    QString& latestRunCommand;
    // Called once with the number of accepted files, before the version code is converted.
    std::function<void(int)> filesCounted;
};

// The texts shown to the user, as written in the manifest.
struct TManifestDisplay {
    QString versionCode;
    QString date;
    QString whatsNew;
};

// Reads "version.xml". Throws EXmlReadError, EInvalidVersionInfoFormat or EConvertError.
TManifestDisplay readVersionManifest(const QByteArray& bytes, const TManifestTarget& target,
                                     TManifestFields& fields);
