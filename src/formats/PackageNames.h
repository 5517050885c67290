#pragma once

#include "AppPaths.h"

#include <QString>
#include <optional>

// The launcher's own files in its folder. No package file may take one of these names.
namespace LauncherFiles
{
inline const QString State = QStringLiteral("state.xml");
inline const QString StateTemporaryPrefix = QStringLiteral("state.xml.tmp-");
inline const QString BackupSuffix = QStringLiteral(".obsolette");
inline const QString StagingSuffix = QStringLiteral(".quillmoth-part");
// A finished-with file that could not be removed yet (a running program's image on Windows).
inline const QString DiscardedSuffix = QStringLiteral(".quillmoth-discarded");
inline const QString Journal = QStringLiteral("quillmoth-update.journal");
// What a partly downloaded file needs to be taken up by a later run.
inline const QString Partial = QStringLiteral("quillmoth-update.partial");
} // namespace LauncherFiles

// A package file name as the launcher compares names: "." segments dropped, one "/"
// between segments, and on Windows "\" read as "/" and letter case folded.
QString normalisedPackageName(const QString& name, TPathStyle style = NativePathStyle);

// Why a package file name is refused, from its text alone: empty or ".." segments, an
// absolute name, or a name that would write to one of the launcher's own files. Nothing
// when the name is acceptable.
std::optional<QString> packageNameRefusal(const QString& name, TPathStyle style = NativePathStyle);
