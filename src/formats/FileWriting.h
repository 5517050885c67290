#pragma once

#include <QByteArray>
#include <QString>

// Whole-file writes that report every short write. (QFile can report success for a write
// cut short by a file size limit, so these go to the descriptor themselves.)

// Creates or truncates `path` and writes `content` in place. Throws EFileError
// "Unable to create file \"<path>\"" or "Stream write error".
void writeFileInPlace(const QString& path, const QByteArray& content);

// Writes `content` to a temporary file beside `path`, flushes it to disk and renames it
// over `path`: readers see the old file or the new one, never a part. The new file keeps
// the old one's permission bits. Throws EFileError "Unable to create file \"<path>\"";
// the old file is then untouched.
void writeFileAtomically(const QString& path, const QByteArray& content);
