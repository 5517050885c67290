/*
 * Splits paths by the rules of a given style, not of the build platform, so either style can be
 * handled anywhere. applicationDirectory builds on extractFileDir and restores the delimiter that
 * it drops.
 */
#include "AppPaths.h"

namespace
{

bool isDelimiter(QChar c)
{
    return c == u'\\' || c == u'/';
}

bool isDelimiter(QChar c, TPathStyle style)
{
    return style == TPathStyle::Windows ? isDelimiter(c) : c == u'/';
}

bool isDirEnd(QChar c, TPathStyle style)
{
    return isDelimiter(c, style) || (style == TPathStyle::Windows && c == u':');
}

} // namespace

QString extractFileDir(const QString& path, TPathStyle style)
{
    qsizetype cut = path.size();
    while (cut > 0 && !isDirEnd(path[cut - 1], style))
        --cut;
    QString dir = path.left(cut);
    // "C:\a\b.exe" gives "C:\a", but "C:\b.exe" keeps "C:\", since "C:" alone would mean the
    // drive's current directory.
    if (dir.size() > 1 && isDelimiter(dir.back(), style) && !isDirEnd(dir[dir.size() - 2], style))
        dir.chop(1);
    return dir;
}

QString applicationDirectory(const QString& executablePath, QChar delimiter, TPathStyle style)
{
    QString dir = extractFileDir(executablePath, style);
    // A root such as "/" still ends in its delimiter and gets no second one.
    if (dir.isEmpty() || !isDelimiter(dir.back(), style))
        dir += delimiter;
    return dir;
}

QString windowsCommandLine(const QString& program, const QStringList& arguments)
{
    const auto quoted = [](const QString& s) {
        return s.contains(u' ') && !s.contains(u'"') ? u'"' + s + u'"' : s;
    };
    QString line = quoted(program);
    for (const QString& argument : arguments)
        line += u' ' + quoted(argument);
    return line;
}
