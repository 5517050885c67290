#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// Whole-file writes that report every short write, and the few file operations an update
// needs to be durable. (QFile can report success for a write cut short by a file size
// limit, so these go to the descriptor themselves.)

// Creates or truncates `path` and writes `content` in place. Throws EFileError
// "Unable to create file \"<path>\"" or "Stream write error".
void writeFileInPlace(const QString& path, const QByteArray& content);

// Writes `content` to a temporary file beside `path`, flushes it to disk, renames it over
// `path` and flushes the folder: readers see the old file or the new one, never a part,
// and after a power loss the folder holds one of them whole. The new file keeps the old
// one's permission bits, with read and write for its owner added. `beforeRename` runs once
// the temporary file is on disk. Throws EFileError "Unable to create file \"<path>\"";
// the old file is then untouched.
void writeFileAtomically(const QString& path, const QByteArray& content,
                         const std::function<void()>& beforeRename = {});

// Flushes a file or folder to disk. False when it cannot be opened or flushed.
bool syncPath(const QString& path);

// Flushes an open descriptor's data and metadata to disk.
bool syncDescriptor(int fd);

// Renames `from` to `to` only when nothing is at `to`. False otherwise, and on any error.
bool renameWithoutReplacing(const QString& from, const QString& to);

// Renames `from` over `to`, replacing what is there in one step.
bool renameReplacing(const QString& from, const QString& to);

// Creates `path` empty only when nothing is there yet. True when this call created it.
bool createNewFile(const QString& path);

// Whether a file can be created in `folder` (tried, not guessed from permission bits: a
// read-only mount refuses even its owner).
bool folderWritable(const QString& folder);
