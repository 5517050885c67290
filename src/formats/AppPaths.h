#pragma once

#include <QString>
#include <QStringList>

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

// The one command line a Windows program is started from: Q(program), then for each
// argument a space and Q(argument), where Q(s) is s in double quotes when it holds a space
// and no double quote, and s as it is otherwise. Nothing else is escaped.
QString windowsCommandLine(const QString& program, const QStringList& arguments);
