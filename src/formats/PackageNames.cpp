#include "PackageNames.h"

#include <QRegularExpression>
#include <QStringList>

namespace
{

QStringList segmentsOf(const QString& name)
{
    // Both delimiters part a name here on every system: a package written for Windows
    // says "sub\x.dll" and means a folder, and a name that only climbs out on Windows is
    // still no name to accept.
    static const QRegularExpression delimiters(QStringLiteral("[\\\\/]"));
    return name.split(delimiters);
}

// Why Windows cannot create a file or folder of this name, if it cannot: a character it
// does not allow, a name ending in a dot or a space, or a device's name.
std::optional<QString> windowsSegmentRefusal(const QString& segment)
{
    if (segment == u".")
        return std::nullopt;
    for (const QChar c : segment)
        if (QStringLiteral("<>:\"|?*").contains(c))
            return QStringLiteral("Windows does not allow the character '%1' in a name").arg(c);
    if (segment.endsWith(u'.') || segment.endsWith(u' '))
        return QStringLiteral("a name on Windows cannot end with a dot or a space");
    static const QRegularExpression device(
        QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    if (device.match(segment).hasMatch())
        return QStringLiteral("the name %1 belongs to a device on Windows")
            .arg(segment.section(u'.', 0, 0));
    return std::nullopt;
}

bool isLogFileName(const QString& name, Qt::CaseSensitivity cs)
{
    return name.startsWith(QStringLiteral("log_"), cs) && name.endsWith(QStringLiteral(".log"), cs);
}

} // namespace

QString normalisedPackageName(const QString& name, TPathStyle style)
{
    QStringList kept;
    const QStringList segments =
        style == TPathStyle::Windows ? segmentsOf(name) : name.split(QLatin1Char('/'));
    for (const QString& segment : segments)
        if (segment != u".")
            kept.append(segment);
    const QString joined = kept.join(QLatin1Char('/'));
    return style == TPathStyle::Windows ? joined.toCaseFolded() : joined;
}

QStringList packageNameSegments(const QString& name, TPathStyle style)
{
    QString spelled = name;
    if (style == TPathStyle::Windows)
        spelled.replace(u'\\', u'/');
    QStringList segments = spelled.split(u'/');
    segments.removeAll(QStringLiteral("."));
    return segments;
}

std::optional<QString> packageNameRefusal(const QString& name, TPathStyle style)
{
    if (name.isEmpty())
        return QStringLiteral("the name is empty");
    // A line break or another control character in a name would let one name pass for two
    // wherever names are listed one a line, and no person can read it from a log.
    for (const QChar c : name)
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("the name holds the control character \\x%1")
                .arg(c.unicode(), 2, 16, QChar(u'0'));
    if (name.front() == u'/' || name.front() == u'\\' || (name.size() >= 2 && name[1] == u':'))
        return QStringLiteral("the name is an absolute path");
    for (const QString& segment : segmentsOf(name)) {
        if (segment.isEmpty())
            return QStringLiteral("the name has an empty segment");
        if (segment == u"..")
            return QStringLiteral("the name climbs out with \"..\"");
        if (style == TPathStyle::Windows)
            if (std::optional<QString> reason = windowsSegmentRefusal(segment))
                return reason;
    }
    const QString normal = normalisedPackageName(name, style);
    if (normal.isEmpty())
        return QStringLiteral("the name is the folder itself");
    const Qt::CaseSensitivity cs =
        style == TPathStyle::Windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    const QString last = normal.section(QLatin1Char('/'), -1);
    const bool topLevel = !normal.contains(QLatin1Char('/'));
    if (topLevel && (normal.compare(LauncherFiles::State, cs) == 0 ||
                     normal.startsWith(LauncherFiles::StateTemporaryPrefix, cs)))
        return QStringLiteral("it is the launcher's state file");
    if (topLevel && normal.compare(LauncherFiles::Journal, cs) == 0)
        return QStringLiteral("it is the launcher's update journal");
    if (topLevel && normal.compare(LauncherFiles::Partial, cs) == 0)
        return QStringLiteral("it is the launcher's record of a partial download");
    if (topLevel && (normal.startsWith(LauncherFiles::OwnPrefix, cs) ||
                     normal.startsWith(LauncherFiles::WriteProbePrefix, cs)))
        return QStringLiteral("it is one of the launcher's own files");
    if (topLevel && isLogFileName(normal, cs))
        return QStringLiteral("it is a log file name of the launcher");
    if (last.endsWith(LauncherFiles::BackupSuffix, cs))
        return QStringLiteral("it is a backup copy name of the launcher");
    if (last.endsWith(LauncherFiles::StagingSuffix, cs))
        return QStringLiteral("it is a download name of the launcher");
    if (last.endsWith(LauncherFiles::DiscardedSuffix, cs))
        return QStringLiteral("it is a name the launcher gives files it removes");
    // Every file is received under its download name first, and on Windows one a running
    // program holds is set aside under its backup name made longer still; a system's names
    // end at 255 bytes (UTF-16 units on Windows).
    const bool windows = style == TPathStyle::Windows;
    const QString file = windows ? segmentsOf(name).constLast() : name.section(u'/', -1);
    const qsizetype room =
        255 - (windows ? LauncherFiles::BackupSuffix.size() + LauncherFiles::DiscardedSuffix.size()
                       : LauncherFiles::StagingSuffix.size());
    if ((windows ? file.size() : file.toUtf8().size()) > room)
        return QStringLiteral("its file name is longer than %1 %2, which leaves no room for the "
                              "launcher's download name")
            .arg(room)
            .arg(windows ? QStringLiteral("characters") : QStringLiteral("bytes"));
    return std::nullopt;
}
