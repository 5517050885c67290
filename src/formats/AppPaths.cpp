#include "AppPaths.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

bool isDelimiter(QChar c) { return c == u'\\' || c == u'/'; }
bool isDirEnd(QChar c) { return isDelimiter(c) || c == u':'; }

} // namespace

QString extractFileDir(const QString& path)
{
    qsizetype cut = path.size();
    while (cut > 0 && !isDirEnd(path[cut - 1]))
        --cut;
    QString dir = path.left(cut);
    if (dir.size() > 1 && isDelimiter(dir.back()) && !isDirEnd(dir[dir.size() - 2]))
        dir.chop(1);
    return dir;
}

QString applicationDirectory(const QString& executablePath, QChar delimiter)
{
    QString dir = extractFileDir(executablePath);
    if (dir.isEmpty() || !isDelimiter(dir.back()))
        dir += delimiter;
    return dir;
}

bool isStrictlyInside(const QString& name)
{
    if (name.isEmpty() || isDelimiter(name.front()))
        return false;
    // A drive prefix ("C:") makes a name absolute on Windows; a colon has no business in a
    // package file name anyway.
    if (name.size() >= 2 && name[1] == u':')
        return false;
    // Walk the segments: the name stays inside as long as ".." never climbs above the
    // directory, and it must name something below it, not the directory itself.
    int depth = 0;
    const QStringList segments = name.split(QRegularExpression(QStringLiteral("[\\\\/]")));
    for (const QString& segment : segments) {
        if (segment.isEmpty() || segment == u".")
            continue;
        if (segment == u"..") {
            if (--depth < 0)
                return false;
            continue;
        }
        ++depth;
    }
    return depth > 0;
}
