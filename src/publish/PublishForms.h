#pragma once

#include "VersionManifest.h"

#include <QDir>
#include <QHash>
#include <QStringList>
#include <optional>

// The compressed copies and patches a release publishes beside its files.

// An earlier release whose users get patches: each of its files by name, where it lies.
struct TPatchSource {
    QString label; // as the report names it
    QHash<QString, QString> files;
};

// Whether `name`, in a release folder listing `listed`, is a form this tool wrote beside a
// release file: "<file>.zst" or "<file>.<64 hex digits>.patch".
bool isFormFileName(const QString& name, const QSet<QString>& listed);

// Every file of the folder `folder` by its name inside it.
TPatchSource patchSourceFolder(const QString& folder);

// The releases recorded in `docroot` (see recordRelease) before `version`, newest first,
// at most `count`, each with its files for `target` where they lie in the docroot.
QList<TPatchSource> recordedReleases(const QString& docroot, const TManifestTarget& target,
                                     std::int32_t version, int count);

// Keeps `manifest` in `docroot` as the record of release `versionCode`, so that later
// releases find it for their patches. Throws as writeFileAtomically does.
void recordRelease(const QString& docroot, const QString& versionCode, const QByteArray& manifest);

// Writes, beside each file of the release folder `root` of at least `compressMin` bytes
// (-1: none), its compressed copy and its patches from `sources`, and pins them in `files`;
// removes those of an earlier run that are no longer wanted. Lines for the report go to
// `report`. The reason when a form cannot be written.
std::optional<QString> writeFileForms(const QDir& root, QVector<TFileEntry>& files,
                                      qint64 compressMin, const QList<TPatchSource>& sources,
                                      QStringList& report);

// What is wrong with `form` of `entry` under `docroot`: its pin, and for a compressed copy
// whether it decodes to the file; empty when nothing is.
QString fileFormProblem(const QString& path, const TFileEntry& entry, const TFileForm& form);
