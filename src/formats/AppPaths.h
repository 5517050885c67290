#pragma once

#include <QString>

// How paths of the system at hand are spelled. On Windows "\\", "/" and a drive ":" end a
// directory part; elsewhere only "/" does, and "\\" or ":" are ordinary name characters.
enum class TPathStyle { Posix, Windows };

#ifdef Q_OS_WIN
inline constexpr TPathStyle NativePathStyle = TPathStyle::Windows;
#else
inline constexpr TPathStyle NativePathStyle = TPathStyle::Posix;
#endif

// The directory part of a path: cut after the last delimiter, then drop that trailing
// delimiter unless it follows another delimiter or a drive colon (so roots keep theirs).
QString extractFileDir(const QString& path, TPathStyle style = NativePathStyle);

// The application directory of an executable: its directory with exactly one trailing
// delimiter. `delimiter` is what gets appended where none is left.
QString applicationDirectory(const QString& executablePath, QChar delimiter = QChar(u'/'),
                             TPathStyle style = NativePathStyle);
