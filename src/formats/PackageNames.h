#pragma once

#include "AppPaths.h"

#include <QString>
#include <QStringList>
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
inline const QString JournalCopy = QStringLiteral("quillmoth-update.journal-copy");
// What a partly downloaded file needs to be taken up by a later run.
inline const QString Partial = QStringLiteral("quillmoth-update.partial");
// The files of an update in subfolders, named before any of them is staged.
inline const QString StagingRecord = QStringLiteral("quillmoth-update.staging");
// The highest manifest sequence the folder accepted.
inline const QString Sequence = QStringLiteral("quillmoth-update.sequence");
// The previous version's replaced files and state, kept after an update for going back to
// it ("state.xml" and the record of what was kept and what the update added, beside them);
// and the copy an update builds before it takes that place.
inline const QString Previous = QStringLiteral("quillmoth-update.previous");
inline const QString PreviousNew = QStringLiteral("quillmoth-update.previous-new");
// The copy kept before, set aside while an update switches files: it comes back if the
// update is undone, and goes once the new state is recorded.
inline const QString PreviousOld = QStringLiteral("quillmoth-update.previous-old");
inline const QString PreviousRecord = QStringLiteral("quillmoth-update.kept");
// Where earlier launchers listed the files the update added, with nothing to check the
// copy by.
inline const QString PreviousAdded = QStringLiteral("quillmoth-update.added");
// The last manifest accepted, its signature and its server's validators, for a check that
// asks whether it changed.
inline const QString KeptManifest = QStringLiteral("quillmoth-update.manifest");
// The publisher's key statements this folder accepted, with their signatures, in order.
inline const QString Keys = QStringLiteral("quillmoth-update.keys");
// The folder's own choices: its channel, its rollout number, the versions it went back from.
inline const QString Settings = QStringLiteral("quillmoth-update.settings");
// How many scheduled runs failed in a row, and when the next one may ask the server again.
inline const QString Backoff = QStringLiteral("quillmoth-update.backoff");
// Where one of those files that cannot be read is moved, for a person to look at.
inline const QString DamagedSuffix = QStringLiteral(".damaged");
// Every top-level name the launcher keeps for itself starts so: the journal, the record of
// a partial download, the folder's lock (where the system needs a file for it) and the
// temporary files of each.
inline const QString OwnPrefix = QStringLiteral("quillmoth-update");
// The file that shows whether the folder can be written, made and removed at once.
inline const QString WriteProbePrefix = QStringLiteral(".quillmoth-write-test");
} // namespace LauncherFiles

// A package file name as the launcher compares names: "." segments dropped, one "/"
// between segments, and on Windows "\" read as "/" and letter case folded.
QString normalisedPackageName(const QString& name, TPathStyle style = NativePathStyle);
// The segments of a package name as they are written (no case folded), "." ones dropped; on
// Windows "\" separates them too.
QStringList packageNameSegments(const QString& name, TPathStyle style = NativePathStyle);

// Why a package file name is refused, from its text alone: empty or ".." segments, a
// control character, an absolute name, or a name that would write to one of the launcher's
// own files; in the Windows style also a name Windows cannot create (a character it does not allow,
// a trailing dot or space, a device's name). Nothing when the name is acceptable.
std::optional<QString> packageNameRefusal(const QString& name, TPathStyle style = NativePathStyle);
