#include "LauncherRun.h"

#include "TestPki.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QTest>

TLauncherRun::TLauncherRun(quint16 port, int watchdogMs)
{
    TTestPki::instance();
    environment.executablePath = FDir.filePath(QStringLiteral("quillmoth-launcher"));
    environment.messageBoxes = &boxes;
    environment.clock = &clock;
    environment.processStarter = &starter;
    environment.settings = TLauncherSettings::compiled();
    environment.settings.updateHost = QStringLiteral("localhost");
    environment.settings.updatePort = port;
    environment.settings.versionUri = QStringLiteral("/version.xml");
    environment.settings.watchdogMs = watchdogMs;
}

TMainForm& TLauncherRun::form()
{
    if (!FForm) {
        FForm = std::make_unique<TMainForm>(environment);
        QObject::connect(FForm.get(), &TMainForm::launcherEnded, [this] { FEnded = true; });
    }
    return *FForm;
}

void TLauncherRun::start()
{
    form().start();
}

bool TLauncherRun::waitEnded(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!FEnded && !deadline.hasExpired())
        QTest::qWait(5);
    return FEnded;
}

void TLauncherRun::write(const QString& name, const QByteArray& bytes) const
{
    QFile f(path(name));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

QByteArray TLauncherRun::read(const QString& name) const
{
    QFile f(path(name));
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

void TLauncherRun::placeRecorder(const QString& name) const
{
    QFile::copy(QStringLiteral(QUILLMOTH_RECORDER), path(name));
    QFile::setPermissions(path(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QStringList TLauncherRun::started(const QString& name, int timeoutMs) const
{
    const QString file = path(QStringLiteral("started-%1.txt").arg(name));
    QDeadlineTimer deadline(timeoutMs);
    while (!QFile::exists(file) && !deadline.hasExpired())
        QTest::qWait(5);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    lines.removeLast();
    return lines;
}

QStringList TLauncherRun::logFiles() const
{
    return QDir(dir()).entryList({QStringLiteral("log_*.log")}, QDir::Files, QDir::Name);
}

QMap<QString, QByteArray> TLauncherRun::snapshot() const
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
        if (info.isSymLink())
            folder[name] = "<link " + info.symLinkTarget().toUtf8() + ">";
        else if (info.isDir())
            folder[name] = "<dir>";
        else
            folder[name] = read(name);
    }
    return folder;
}
