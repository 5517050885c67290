#include "RunFolder.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QTest>

void TRunFolder::write(const QString& name, const QByteArray& bytes) const
{
    QDir().mkpath(QFileInfo(path(name)).absolutePath());
    QFile f(path(name));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

QByteArray TRunFolder::read(const QString& name) const
{
    QFile f(path(name));
    // The marker tells a file that cannot be opened from an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

void TRunFolder::placeRecorder(const QString& name) const
{
    QFile::copy(QStringLiteral(QUILLMOTH_RECORDER), path(name));
    // The copy needs the owner's execute right to be started.
    QFile::setPermissions(path(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QStringList TRunFolder::started(const QString& name, int timeoutMs) const
{
    const QString file = path(QStringLiteral("started-%1.txt").arg(name));
    QDeadlineTimer deadline(timeoutMs);
    while (!QFile::exists(file) && !deadline.hasExpired())
        QTest::qWait(5);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    // Splitting after the final line break leaves an empty last entry: "a\nb\n" gives a, b and an
    // empty string.
    lines.removeLast();
    return lines;
}

QStringList TRunFolder::logFiles() const
{
    return QDir(dir()).entryList({QStringLiteral("log_*.log")}, QDir::Files, QDir::Name);
}

QMap<QString, QByteArray> TRunFolder::snapshot() const
{
    QMap<QString, QByteArray> folder;
    QDirIterator it(dir(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString name = file.mid(dir().size() + 1);
        if (name.startsWith(u"log_") || name.startsWith(u"started-"))
            continue;
        const QFileInfo info(file);
        // Links come first because isDir() follows them, and a link to a folder would otherwise be
        // noted as "<dir>".
        if (info.isSymLink())
            folder[name] = "<link " + info.symLinkTarget().toUtf8() + ">";
        else if (info.isDir())
            folder[name] = "<dir>";
        else
            folder[name] = read(name);
    }
    return folder;
}
