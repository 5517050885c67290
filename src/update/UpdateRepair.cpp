// The repair at start: what a crash or an older run left in the application folder, settled
// in four steps, each on its own: the journal's switch finished or undone, the copies of the
// previous version, the record of files staged in subfolders, and what lies in the folder's
// top level outside any record.
#include "AppPaths.h"
#include "FileWriting.h"
#include "FolderHandle.h"
#include "PackageNames.h"
#include "StagingFiles.h"
#include "UpdateJournal.h"
#include "UpdateTransaction.h"

#include <QDir>

using Staging::exists;
using Staging::removeFile;

class TUpdateTransaction::TRepair
{
public:
    TRepair(const QString& directory, const TLog& log, const TTrace& trace, const TLog& noted)
        : FDirectory(directory), FLog(log), FTrace(trace), FNoted(noted)
    {
    }

    std::optional<QString> run()
    {
        if (exists(FDirectory + LauncherFiles::Journal) ||
            exists(FDirectory + LauncherFiles::JournalCopy)) {
            if (std::optional<QString> reason = replayJournal())
                return reason;
        } else {
            // Set aside before the journal was written: the update had not begun.
            settlePreviousCopies();
        }
        settlePartialRecord();
        settleStagingRecord();
        removeLeftovers();
        return std::nullopt;
    }

private:
    // What it found and left as it is, with nothing for a person to do.
    void note(const QString& line) const { (FNoted ? FNoted : FLog)(line); }

    // Finishes the switch the journal describes when its new state is the recorded one,
    // undoes it otherwise. Why the folder is left as it is, when it is.
    std::optional<QString> replayJournal()
    {
        const std::variant<TUpdateJournal, QString> parsed = UpdateJournal::readTrusted(FDirectory);
        if (const QString* why = std::get_if<QString>(&parsed)) {
            // Without a journal it can trust, the repair cannot tell the old files from the
            // new: it leaves every file as it is, the journal included, rather than guess.
            const QString reason =
                QStringLiteral(
                    "The update journal %1 cannot be trusted (%2): the files were left as they are")
                    .arg(FDirectory + LauncherFiles::Journal, *why);
            FLog(reason);
            return reason;
        }
        const TUpdateJournal& journal = std::get<TUpdateJournal>(parsed);
        FRecorded = readState(FDirectory) == journal.state;
        // Every step is checked: a folder only partly put back is said to be so, never
        // reported repaired.
        QStringList failures;
        QStringList names;
        for (const auto& [name, existed] : journal.files) {
            settleJournalFile(name, existed, failures);
            names.append(name);
        }
        if (const std::optional<QString> failure = flushFoldersOf(FDirectory, names))
            failures.append(*failure);
        if (!failures.isEmpty()) {
            // The journal stays, for a later start to try again; nothing half switched may
            // be started meanwhile.
            const QString reason =
                (FRecorded ? QStringLiteral("An interrupted update could not be completed: ")
                           : QStringLiteral("An interrupted update could not be undone: ")) +
                failures.join(QStringLiteral(", ")) +
                QStringLiteral(". The folder is left as it is until it can be repaired");
            FLog(reason);
            return reason;
        }
        settlePreviousCopies();
        if (FRecorded)
            removeWhatWent(journal);
        finishJournal();
        return std::nullopt;
    }

    // One file the journal names, finished or put back; each step that fails is added to
    // `failures`.
    void settleJournalFile(const QString& name, bool existed, QStringList& failures)
    {
        const QString target = FDirectory + name;
        const TFolderHandle folder(FDirectory, name);
        const QString leaf = folder.leaf();
        const QString staged = leaf + LauncherFiles::StagingSuffix;
        const QString backup = leaf + LauncherFiles::BackupSuffix;
        const auto step = [&](bool done, const QString& what) {
            if (!done)
                failures.append(QStringLiteral("%1 (%2)").arg(what, folder.errorString()));
        };
        if (!folder.isOpen()) {
            // A folder that is not there holds nothing of the update.
            if (!folder.isMissing())
                step(false, target);
            return;
        }
        if (FRecorded) {
            step(folder.discard(backup), folder.pathOf(backup));
            // Only the launcher's own file is still staged once the new state is recorded:
            // it waited for the launcher to end, and goes in place in one step now, or keeps
            // waiting while a launcher still runs from its file.
            const auto stagedFile = folder.entry(staged);
            if (stagedFile && stagedFile->file && folder.entry(leaf)) {
                if (!folder.renameReplacing(staged, leaf)) {
                    FWaiting.append(target + LauncherFiles::StagingSuffix);
                    return;
                }
                FLog(QStringLiteral("The new copy of %1 was put in place").arg(target));
            }
        } else if (folder.entry(backup)) {
            step(folder.restoreBackup(backup, leaf), folder.pathOf(backup));
        } else if (!existed && !folder.entry(staged)) {
            // Switched in, and nothing was there before.
            step(folder.remove(leaf), target);
        }
        step(folder.remove(staged), folder.pathOf(staged));
    }

    // What the version gone back from added, removed once the state is recorded.
    void removeWhatWent(const TUpdateJournal& journal)
    {
        for (const auto& [name, folder] :
             removeNamed(FDirectory, journal.removed, journal.removedFolders, FTrace))
            FLog((folder ? QStringLiteral("The folder %1 left empty by an interrupted rollback "
                                          "was removed")
                         : QStringLiteral("The file %1, which the version gone back from "
                                          "added, was removed"))
                     .arg(FDirectory + name));
    }

    void finishJournal()
    {
        if (!FWaiting.isEmpty()) {
            // The journal stays: it says what is still to do once the launcher has ended.
            for (const QString& staged : std::as_const(FWaiting))
                FLog(
                    QStringLiteral("The new copy of %1 is put in place once the launcher has ended")
                        .arg(staged.chopped(LauncherFiles::StagingSuffix.size())));
            return;
        }
        FLog(FRecorded ? QStringLiteral(
                             "An interrupted update was completed: the new version was already "
                             "recorded, its backup copies were removed")
                       : QStringLiteral("An interrupted update was undone: the files of the "
                                        "installed version were put back"));
        removeFile(FDirectory + LauncherFiles::Journal);
        removeFile(FDirectory + LauncherFiles::JournalCopy);
        syncPath(FDirectory);
        if (FTrace)
            FTrace(QStringLiteral("journal repaired"));
    }

    // What a crash left of the previous version's copies. Once the new state is recorded, a
    // whole fresh copy takes its place, a part of one goes, and so does the copy set aside
    // (it belongs to an older version). Otherwise the update was undone: the copy set aside
    // comes back.
    void settlePreviousCopies()
    {
        const QString fresh = FDirectory + LauncherFiles::PreviousNew;
        const QString previous = FDirectory + LauncherFiles::Previous;
        const QString aside = FDirectory + LauncherFiles::PreviousOld;
        if (Staging::isFolder(fresh)) {
            if (FRecorded && Staging::regularFileSize(fresh + u'/' + LauncherFiles::State, false) &&
                !exists(previous) && renameWithoutReplacing(fresh, previous)) {
                FLog(QStringLiteral(
                    "The previous version kept by an interrupted update was put in place"));
            } else {
                QDir(fresh).removeRecursively();
                FLog(QStringLiteral("An unfinished copy of the previous version was removed"));
            }
        }
        if (!Staging::isFolder(aside))
            return;
        if (!FRecorded && !exists(previous) && renameWithoutReplacing(aside, previous))
            FLog(QStringLiteral("The copy of the previous version set aside by an interrupted "
                                "update was put back"));
        else if (QDir(aside).removeRecursively())
            FLog(QStringLiteral("The copy of a version before the installed one was removed"));
    }

    // A partly downloaded file named by its record stays for the next update; a record
    // without its file goes.
    void settlePartialRecord()
    {
        QString damage;
        const std::optional<TPartial> partial = readPartial(FDirectory, &damage);
        if (partial)
            FPartialFile = FDirectory + partial->name + LauncherFiles::StagingSuffix;
        if (partial && Staging::regularFileSize(FPartialFile, false))
            return;
        const QString record = FDirectory + LauncherFiles::Partial;
        const bool removed = removeFile(record);
        if (damage.isEmpty())
            return;
        const QString line =
            QStringLiteral("The record of a partial download %1 cannot be read (%2): it was ")
                .arg(record, damage);
        if (removed)
            FLog(line + QStringLiteral("removed"));
        else
            note(line + QStringLiteral("left as it is"));
    }

    // Files in subfolders that a crash left while they were staged, found by the names the
    // record of the update gives.
    void settleStagingRecord()
    {
        const QString stagingPath = FDirectory + LauncherFiles::StagingRecord;
        if (!exists(stagingPath))
            return;
        const std::variant<TUpdateJournal, QString> record = UpdateJournal::readFile(stagingPath);
        if (const TUpdateJournal* staging = std::get_if<TUpdateJournal>(&record)) {
            const QString root = QDir(FDirectory).canonicalPath();
            QStringList touched;
            for (const auto& [name, unused] : staging->files)
                if (!packageNameRefusal(name) && !leadsOutside(root, FDirectory + name) &&
                    removeStagedInSubfolder(name))
                    touched.append(name);
            // Folders made for files that are not installed go; a recorded update keeps them.
            if (!FRecorded) {
                QStringList folders;
                for (const QString& folder : staging->folders)
                    if (!packageNameRefusal(folder) && !leadsOutside(root, FDirectory + folder))
                        folders.append(folder);
                removeFoldersMade(FDirectory, folders, FLog);
            }
            flushFoldersOf(FDirectory, touched);
        } else {
            const QString line =
                QStringLiteral("The record of staged files %1 cannot be trusted (%2): it was ")
                    .arg(stagingPath, std::get<QString>(record));
            if (removeFile(stagingPath))
                FLog(line + QStringLiteral("removed"));
            else
                note(line + QStringLiteral("left as it is"));
        }
        removeFile(stagingPath);
    }

    // The staging file of `name` (unless it is the partial download kept) and a replaced copy
    // a running program held; whether either went.
    bool removeStagedInSubfolder(const QString& name)
    {
        const TFolderHandle folder(FDirectory, name);
        const QString stagedLeaf = folder.leaf() + LauncherFiles::StagingSuffix;
        const QString discardedLeaf =
            folder.leaf() + LauncherFiles::BackupSuffix + LauncherFiles::DiscardedSuffix;
        const QString staged = FDirectory + name + LauncherFiles::StagingSuffix;
        bool touched = false;
        const auto stagedFile = folder.entry(stagedLeaf);
        if (staged != FPartialFile && stagedFile && stagedFile->file && folder.remove(stagedLeaf)) {
            FLog(QStringLiteral("A partly downloaded %1 left by an interrupted run was removed")
                     .arg(staged));
            touched = true;
        }
        if (folder.entry(discardedLeaf) && folder.remove(discardedLeaf)) {
            FLog(QStringLiteral("The replaced copy %1 left by an earlier update was removed")
                     .arg(FDirectory + name + LauncherFiles::BackupSuffix +
                          LauncherFiles::DiscardedSuffix));
            touched = true;
        }
        return touched;
    }

    // What an older run left outside any journal, in the folder's own top level only: the
    // repair never walks into subfolders, and never through a link.
    void removeLeftovers()
    {
        const QStringList found =
            QDir(FDirectory)
                .entryList({QStringLiteral("*") + LauncherFiles::BackupSuffix,
                            QStringLiteral("*") + LauncherFiles::StagingSuffix,
                            QStringLiteral("*") + LauncherFiles::DiscardedSuffix,
                            LauncherFiles::StateTemporaryPrefix + u'*',
                            LauncherFiles::OwnPrefix + QStringLiteral("*.tmp-*"),
                            LauncherFiles::WriteProbePrefix + u'*'},
                           QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        bool changed = false;
        for (const QString& name : found)
            changed = settleLeftover(FDirectory + name) || changed;
        if (changed)
            syncPath(FDirectory);
    }

    // One file of ours at the top level; whether the folder changed (or was tried).
    bool settleLeftover(const QString& path)
    {
        if (path.endsWith(LauncherFiles::DiscardedSuffix)) {
            // The old copy of a file that a program still ran from when its update ended.
            if (removeFile(path))
                FLog(QStringLiteral("The replaced copy %1 left by an earlier update was removed")
                         .arg(path));
        } else if (path.endsWith(LauncherFiles::BackupSuffix)) {
            const QString target = path.chopped(LauncherFiles::BackupSuffix.size());
            // No journal says which of the two belongs to the recorded version: a backup
            // whose file is missing can only be the better of nothing, one beside its file
            // stays until the next update of that file replaces both.
            if (exists(target)) {
                note(QStringLiteral("The backup copy %1 has no journal saying whether it is still "
                                    "needed: it was left as it is")
                         .arg(path));
                return false;
            }
            if (renameWithoutReplacing(path, target))
                FLog(QStringLiteral("The backup copy of %1 left by an interrupted run was put back")
                         .arg(target));
        } else if (path.endsWith(LauncherFiles::StagingSuffix)) {
            if (path == FPartialFile || FWaiting.contains(path))
                return false;
            if (removeFile(path))
                FLog(QStringLiteral("A partly downloaded %1 left by an interrupted run was removed")
                         .arg(path));
        } else if (removeFile(path)) {
            FLog(QStringLiteral("A temporary file %1 left by an interrupted run was removed")
                     .arg(path));
        }
        return true;
    }

    const QString& FDirectory;
    const TLog& FLog;
    const TTrace& FTrace;
    const TLog& FNoted;
    QStringList FWaiting;   // new copies of the launcher's own file that stay staged
    bool FRecorded = false; // the journal's new state is the recorded one
    QString FPartialFile;   // the partly downloaded file its record names, kept
};

std::optional<QString> TUpdateTransaction::repair(const QString& directory, const TLog& log,
                                                  const TTrace& trace, const TLog& noted)
{
    // Only a folder named for certain is repaired: never the file system's root, never a
    // folder guessed from an empty name.
    if (directory.size() < 2 || !(directory.endsWith(u'/') || directory.endsWith(u'\\')))
        return std::nullopt;
    return TRepair(directory, log, trace, noted).run();
}
