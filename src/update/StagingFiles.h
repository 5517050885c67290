#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// The file operations of an update that each system does its own way. Files being received
// are written through a descriptor (a C runtime descriptor on Windows) that a QFile wraps.
namespace Staging
{

// Whether anything, a link included, is at `path`.
bool exists(const QString& path);
// Whether a folder (not a link to one) is at `path`.
bool isFolder(const QString& path);
// The size of the regular file at `path`; with `followLinks` false a link is not one.
std::optional<qint64> regularFileSize(const QString& path, bool followLinks);

// Removes the file at `path`. True when nothing is there afterwards.
bool removeFile(const QString& path);
// Removes a file the update has finished with. A file that cannot go yet (on Windows, the
// image of a running program) is renamed to "<path>.quillmoth-discarded" for the repair
// at the next start to remove. True when nothing is left at `path`.
bool discardFile(const QString& path);

// Keeps the file at `path` as its backup copy `backup` before a new file takes its place.
// Where the system allows, `backup` is a second name of the same file and `path` stays in
// place, so that the new file replaces it in one step and no instant finds `path` missing
// (a launcher replacing itself is always there to start again); elsewhere `path` is
// renamed. False when something is at `backup` already, or on any error.
bool keepBackup(const QString& path, const QString& backup);
// Keeps the file at `path` as `backup` only as a second name of it: `path` is never moved.
// False where the file system has no second names, when something is at `backup` already,
// or on any error.
bool linkBackup(const QString& path, const QString& backup);
// Puts the backup copy back at `path`, replacing what is there; a backup that is still a
// second name of the file at `path` only goes. True when `backup` is gone afterwards.
bool restoreBackup(const QString& backup, const QString& path);

// Creates `path` for writing, only where nothing is there and never through a link, with
// the permissions of the file at `permissionsOf` when there is one. A descriptor, or -1.
int createExclusive(const QString& path, const QString& permissionsOf);
// Opens the existing regular file at `path` (not through a link) to read and append.
// A descriptor, or -1.
int openForAppend(const QString& path);
// Reads up to `size` bytes at `offset`: how many were read, 0 at the end, -1 on an error.
qint64 readAt(int fd, char* data, qint64 size, qint64 offset);

// Where the file can be read, it may now be executed (nothing to do on Windows).
void makeExecutable(int fd);
void makeExecutable(const QString& path);

// Asks the system to start writing `length` bytes from `offset` to disk, without waiting
// (`length` 0: to the end). Only a hint.
void startWriteback(int fd, qint64 offset, qint64 length);

// Flushes the files at `paths` to disk, together where the system can. On failure, the
// index of a path that failed and the system's words.
struct TFlushFailure {
    qsizetype index = 0;
    QString reason;
};
std::optional<TFlushFailure> flushFiles(const QStringList& paths);

} // namespace Staging
