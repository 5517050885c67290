#pragma once

#include <QString>

// The directory part of a path: cut after the last "\", "/" or ":", then drop that trailing
// delimiter unless it follows another delimiter or a drive colon (so roots keep theirs).
QString extractFileDir(const QString& path);

// The application directory of an executable: its directory with exactly one trailing
// delimiter. `delimiter` is what gets appended where none is left.
QString applicationDirectory(const QString& executablePath, QChar delimiter = QChar(u'/'));

// Whether the application directory followed by `name`, once "." and ".." segments are
// resolved, names something strictly below that directory. Empty and absolute names never do.
bool isStrictlyInside(const QString& name);
