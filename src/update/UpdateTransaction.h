#pragma once

#include "FolderHandle.h"
#include "Sha256.h"
#include "VersionManifest.h"

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class TUpdateTransaction;

// A file of an update as it arrives, under its staging name: each piece is written, counted,
// hashed when the manifest pins the file's digest, and handed on to the disk while the rest
// still comes. Given back to its transaction (settle) when its transfer ends.
class TStagedFile
{
public:
    // Returns the bytes written: fewer than `size` (or -1) when the disk refused the rest,
    // errorString() says why.
    qint64 write(const char* data, qint64 size);
    qint64 write(const QByteArray& bytes) { return write(bytes.constData(), bytes.size()); }
    QString errorString() const { return FFile->errorString(); }

private:
    friend class TUpdateTransaction;
    TStagedFile(TUpdateTransaction& transaction, int index, std::unique_ptr<QFile> file)
        : FTransaction(transaction), FIndex(index), FFile(std::move(file))
    {
    }
    TUpdateTransaction& FTransaction;
    int FIndex;
    std::unique_ptr<QFile> FFile;
};

// One update as a transaction over the application folder. Nothing installed changes
// while the files arrive: each is received under a staging name beside its target
// ("<name>.quillmoth-part"). Only when all of them are there do they take their targets'
// places, each old file kept as "<name>.obsolette" until the new state is recorded; then
// the backups go. A journal written before the first old file moves says how to undo or
// finish the switch, so that a crash at any instant is repaired at the next start.
//
//   check → create/settle per file → commit (switchFiles → state written → complete)
//   any failure before the state is written → rollback
class TUpdateTransaction
{
public:
    // Every step that makes something durable or moves a file is reported here once done,
    // in order (tests record them; a test build can stop the process at one of them).
    using TTrace = std::function<void(const QString& step)>;
    // Lines for the activity log.
    using TLog = std::function<void(const QString& line)>;

    struct TRefusal {
        QString name;
        QString reason;
    };

    // `directory` is the application directory with its trailing delimiter; `files` the
    // package in manifest order.
    TUpdateTransaction(QString directory, QVector<TFileEntry> files, TTrace trace = {});
    ~TUpdateTransaction();
    TUpdateTransaction(const TUpdateTransaction&) = delete;
    TUpdateTransaction& operator=(const TUpdateTransaction&) = delete;

    // The first name that must not be written, and why: a launcher's own file, a
    // duplicate, an empty or ".." segment, a folder reached through a link that leads
    // outside, an existing folder as target. Looks at the folder but changes nothing.
    std::optional<TRefusal> check() const;

    // The target path of entry `index`: the directory followed by its name.
    QString targetPath(int index) const;

    // Creates the staging file of entry `index` with the permissions of the file it will
    // replace. Throws EFileError "Unable to create file \"<target path>\"".
    std::unique_ptr<TStagedFile> createStaged(int index);

    // A partly downloaded file survives a failed or interrupted run when the manifest pins
    // its digest and its server named a validator: a record beside it says which entry it
    // belongs to, and a later update whose entry is the same (url, size, sha256) asks only
    // for the rest.
    struct TResumePoint {
        qint64 offset = 0;
        QByteArray validator;
    };
    // Files smaller than this are simply downloaded again.
    static constexpr qint64 PartialThreshold = 1024 * 1024;
    // Records that entry `index`, `length` bytes long, is being received from a server that
    // proves the file unchanged with `validator`. Nothing is recorded for a small file or
    // without a validator.
    void notePartial(int index, const QByteArray& validator, qint64 length);
    // Where the download of entry `index` can be taken up, if an earlier run left part of it.
    std::optional<TResumePoint> resumePoint(int index) const;
    // Opens the partly downloaded staging file of entry `index` to append the rest; what it
    // holds is counted and hashed first. Throws EFileError as createStaged does.
    std::unique_ptr<TStagedFile> continueStaged(int index);
    // Whether what arrived of entry `index` is what the manifest pins (size and SHA-256);
    // a log line saying how it differs when not.
    std::optional<QString> mismatch(int index);
    // The body of entry `index` arrived whole.
    void markReceived(int index) { FItems[index].counted = true; }
    // The body of entry `index` came to its end, whether or not it is what the manifest
    // pins: nothing of it is worth keeping for a later run.
    void markEnded(int index) { FItems[index].ended = true; }
    // The server will not give the rest of entry `index`: what an earlier run left of it goes.
    void discardPartial(int index);
    // True when the installed file of entry `index` already has the size and digest the
    // manifest pins: it is kept as it is and counts as received, with no download.
    bool keepIfUnchanged(int index);
    // The transfer of entry `index` has ended; its stream is closed here. A received file
    // is made executable when its entry says so and its writing to disk begins (the switch
    // waits for all of them); anything else of it is removed.
    bool settle(int index, std::unique_ptr<TStagedFile> stream);

    // The end of the update in the order that keeps the folder whole: the switch, the state
    // file replaced whole with `newState` (traced "state written" once its new copy is on
    // disk, "state replaced" once it is in place), then completion. Anything failing before the
    // state is recorded is logged and undone (rollback). True when the new version is
    // installed.
    bool commit(const QByteArray& newState, const TLog& log);
    // Anything not completed is undone: staged files removed, switched files put back.
    void rollback();

    // At start, before anything else: finishes or undoes an update a crash interrupted,
    // and settles what an older run left behind (a backup copy is put back, staging and
    // temporary files removed). What it did is logged, one line per repair.
    // A journal that cannot be trusted (damaged, foreign, naming a file the package check
    // would refuse) leaves every file as it is, and says why; so does a step of finishing or
    // undoing the update that fails, the journal kept for a later start. Either way the
    // reason is returned (and logged): the folder may be neither version, and nothing in it
    // may be started. What it found and left as it is, with nothing for a person to do, goes
    // to `noted` (to `log` when none is given).
    static std::optional<QString> repair(const QString& directory, const TLog& log,
                                         const TTrace& trace = {}, const TLog& noted = {});

    // With `keep`, the commit keeps the files it replaces, with the state they belonged to,
    // as the previous version (LauncherFiles::Previous), in place of the one kept before;
    // otherwise (and when nothing was installed) whatever was kept goes once the new state
    // is recorded.
    void setKeepPrevious(bool keep) { FKeepPrevious = keep; }

    // The copy of the previous version as its update kept it, checked before anything is
    // gone back to: its record is whole, every file it names is there as a regular file of
    // the size it was kept with (`files` carry the size and SHA-256 for the staging to
    // check the bytes), nothing else is there, no link, and its state is the one kept.
    // Otherwise why it cannot be gone back to. A copy kept by a launcher that recorded no
    // digests is refused as well: nothing could tell it whole.
    struct TKeptCopy {
        QByteArray state;
        QVector<TFileEntry> files;
        QStringList added;   // the files the update after it added
        QStringList folders; // the folders that update made, parents before their subfolders
    };
    static std::variant<TKeptCopy, QString> readKeptCopy(const QString& directory);
    // The record that lies beside a kept copy's state: each name base64-encoded, every file
    // with its size and SHA-256, and a checksum over it all.
    static QByteArray keptRecord(const TKeptCopy& copy);

    // Once the new state is recorded, `files` go, then `folders` (parents before their
    // subfolders, as a kept copy lists them) where they are empty, never through a link. The
    // journal names them, so that a repair finishes what a crash interrupted; removed() then
    // says what went, each name with whether it was a folder.
    void setRemovedOnceRecorded(const QStringList& files, const QStringList& folders);
    QList<std::pair<QString, bool>> removed() const { return FRemovedNow; }

    // Where the digests of installed files come from (by default they are read whole): a
    // caller that has read them already, for the same question, need not read them again.
    using TDigestOf = std::function<std::optional<TSha256::TFileDigest>(const QString& path)>;
    void setDigestOf(TDigestOf digestOf) { FDigestOf = std::move(digestOf); }

    // Where the system cannot give a running program's file a new content (Windows), the
    // launcher's own file `name` is not switched with the others. Its old copy stays where it
    // is, so that there is a launcher to start at every instant; its new copy stays staged,
    // and the journal with it, once the new state is recorded. A repair run after the
    // launcher has ended then puts the new copy in place in one step (waitsForExit tells
    // that one is due); a repair run by the launcher itself leaves it waiting.
    void setReplacedAfterExit(const QString& name);
    // The launcher's own file `name` is never missing from its place: where the file system
    // gives no second name for its backup copy, the backup is a copy, never the file moved.
    void setOwnFile(const QString& name);
    // Whether the update recorded in `directory` still waits for the launcher's own file
    // `name` to be put in place.
    static bool waitsForExit(const QString& directory, const QString& name);

private:
    friend class TStagedFile;
    class TRepair; // the steps of repair(), in UpdateRepair.cpp

    // Flushes every received file to disk, then puts each in its target's place, each old
    // one kept as its backup copy. `newState` is what the state file will hold afterwards: the
    // journal keeps it, so a repair knows whether the switch was recorded. False, with the folder
    // as it was and the reason logged, when a file cannot be moved.
    bool switchFiles(const QByteArray& newState, const TLog& log);
    // The state file records the new version: the backups and the journal go.
    void complete();
    // Replaces the state file of `directory` whole with `state`; `written` runs once it is
    // durable. Throws EFileError as writeFileAtomically does.
    static void writeState(const QString& directory, const QByteArray& state,
                           const std::function<void()>& written = {});
    // The recorded state, or nothing when it cannot be read.
    static std::optional<QByteArray> readState(const QString& directory);
    static std::optional<QString> flushFoldersOf(const QString& directory,
                                                 const QStringList& names);
    // The files and folders a recorded journal says go; the names removed, each with whether
    // it was a folder.
    static QList<std::pair<QString, bool>> removeNamed(const QString& directory,
                                                       const QStringList& files,
                                                       const QStringList& folders,
                                                       const TTrace& trace);
    // Bytes of entry `index` as they reach its staging file: counted, and hashed when the
    // manifest pins the file's digest.
    void wrote(int index, const char* data, qint64 size);
    std::unique_ptr<TStagedFile> staged(int index, std::unique_ptr<QFile> file)
    {
        return std::unique_ptr<TStagedFile>(new TStagedFile(*this, index, std::move(file)));
    }

    struct TItem {
        QString target;
        QString staged;
        QString backup;
        bool exec = false;
        bool staging = false; // a staging file of ours is there
        bool counted = false; // its body arrived whole
        bool received = false;
        bool existed = false;   // the target existed at the switch
        bool backedUp = false;  // the target was moved to its backup copy
        bool switched = false;  // the staged file took the target's place
        bool kept = false;      // installed already as the manifest pins it
        bool ended = false;     // its body came to its end
        bool afterExit = false; // the launcher's own file: put in place once it has ended
        bool own = false;       // the launcher's own file: its backup never moves it
        qint64 written = 0;
        int fd = -1;              // the staging file's descriptor while it is written
        qint64 writebackFrom = 0; // where the disk has not been asked to write yet
        std::shared_ptr<TSha256> hash;
        std::optional<TSha256::TFileDigest> replaced; // of the file it replaces, when kept
    };

    struct TPartial {
        QString name;
        QString url;
        QByteArray validator;
        qint64 size = -1;
        QByteArray sha256;
    };
    // `damage` says why a record that is there was not read.
    static std::optional<TPartial> readPartial(const QString& directory, QString* damage = nullptr);
    bool partialMatches(int index) const;
    bool keepsPartial(int index) const;
    void forgetPartial();

    bool flushReceived(const TLog& log);
    void trace(const QString& step) const;
    void writeJournal(const QByteArray& newState);
    void removeJournal();
    // The first folder that cannot be flushed, with the reason.
    std::optional<QString> syncFolders() const;
    TFolderHandle folderOf(qsizetype index) const;
    bool removeStaged(qsizetype index) const;
    static bool isNested(const QString& name);
    void noteStaging(const QString& target);
    static void removeFoldersMade(const QString& directory, const QStringList& folders,
                                  const TLog& log);
    void forgetStaging();
    bool keepPrevious(qsizetype index, const QString& into);
    void finishPrevious(const QString& fresh, bool whole);
    void removeOnceRecorded();

    QString FDirectory;
    QVector<TFileEntry> FFiles;
    QVector<TItem> FItems;
    TTrace FTrace;
    bool FJournalWritten = false;
    bool FStagingNoted = false;       // the record of files staged in subfolders is written
    QStringList FFoldersToMake;       // missing when the record was written; the record names them
    std::optional<TPartial> FPartial; // the record in the folder
    int FPartialIndex = -1;           // the entry it names in this update
    bool FKeepPrevious = false;
    QByteArray FPreviousState;
    TDigestOf FDigestOf = TSha256::ofFile; // the state the replaced files belong to
    QStringList FRemoveFiles;
    QStringList FRemoveFolders;
    QList<std::pair<QString, bool>> FRemovedNow;
};
