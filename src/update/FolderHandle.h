#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

// The folder that holds one name of the application folder, reached from the application
// folder one segment at a time, each segment opened without following a link. Every
// operation names a file of that folder only, so a folder replaced by a link after a name
// was checked cannot send a write, a rename or a removal elsewhere.
//
// A link on the way to an existing folder is followed by the same walk, one segment at a
// time, only while it stays inside the application folder (on Windows a reparse point on
// the way is refused). No folder is made below a link.
class TFolderHandle
{
public:
    // Asked for each folder on the way that is missing (its name inside the application
    // folder, segments joined by '/'): true when it may be made here.
    using TMayMake = std::function<bool(const QString& folder)>;

    // Opens the folder of `name` (a name inside `root` such as "assets/logo.png"; "."
    // segments are skipped, ".." never climbs above `root`). With `mayMake`, missing folders
    // it allows are made, each flushed into its parent; `made` then runs for each.
    TFolderHandle(const QString& root, const QString& name, const TMayMake& mayMake = {},
                  const std::function<void(const QString& folder)>& made = {});
    ~TFolderHandle();
    TFolderHandle(TFolderHandle&&) noexcept;
    TFolderHandle& operator=(TFolderHandle&&) noexcept;
    TFolderHandle(const TFolderHandle&) = delete;
    TFolderHandle& operator=(const TFolderHandle&) = delete;

    bool isOpen() const;
    // Not open because a folder on the way is not there.
    bool isMissing() const;
    // Why the folder could not be opened or the last operation failed, in the system's words
    // or naming the segment that is a link leading outside.
    QString errorString() const;
    // The last segment of the name: the file the operations below are usually about.
    const QString& leaf() const { return FLeaf; }
    // The full path of `leaf` in this folder, for messages.
    QString pathOf(const QString& leaf) const;

    struct TEntry {
        bool file = false;   // a regular file
        bool folder = false; // a folder, not a link to one
        qint64 size = 0;
        quint64 device = 0;
        quint64 index = 0;
    };
    // What is at `leaf` (a link is neither a file nor a folder), or nothing.
    std::optional<TEntry> entry(const QString& leaf) const;

    // Creates `leaf` for writing where nothing is (never through a link), with the
    // permission bits of the regular file at `permissionsOf` when there is one. A
    // descriptor, or -1.
    int createExclusive(const QString& leaf, const QString& permissionsOf) const;
    // Opens the regular file at `leaf` (not a link) to read and append. A descriptor, or -1.
    int openForAppend(const QString& leaf) const;
    // Opens the regular file at `leaf` (not a link) to read. A descriptor, or -1.
    int openToRead(const QString& leaf) const;

    // True when nothing is at `leaf` afterwards.
    bool remove(const QString& leaf) const;
    // Removes a file the update has finished with; on Windows one that cannot go yet (the
    // image of a running program) is renamed to "<leaf>.quillmoth-discarded".
    bool discard(const QString& leaf) const;
    bool renameReplacing(const QString& from, const QString& to) const;
    bool renameWithoutReplacing(const QString& from, const QString& to) const;

    // Keeps `leaf` as its backup `backup` before a new file takes its place: a second name
    // of it where the file system has them. Elsewhere the file moves aside, or with
    // `neverMissing` is copied, so that `leaf` is there at every instant. False when
    // something is at `backup` already, or on any error.
    bool keepBackup(const QString& leaf, const QString& backup, bool neverMissing) const;
    // A second name only: `leaf` is never moved. False where there are none.
    bool linkBackup(const QString& leaf, const QString& backup) const;
    // Puts `backup` back at `leaf`, replacing what is there; a backup that is a second name
    // of that file only goes. True when `backup` is gone afterwards.
    bool restoreBackup(const QString& backup, const QString& leaf) const;

    // Removes the folder `leaf` where it is empty (and not a link).
    bool removeFolder(const QString& leaf) const;
    // Flushes the folder's entries to disk.
    bool flush() const;

    // A file system without hard links, for tests on one that has them: every second name
    // is refused as such a file system refuses it.
    static void setHardLinksRefused(bool refused);

private:
    struct TState;
    std::unique_ptr<TState> F;
    QString FLeaf;
};
