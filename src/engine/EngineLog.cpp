// The activity log: lines kept in order as the run says them, saved whole to a log file.
#include "ActivityLog.h"
#include "AppPaths.h"
#include "Clock.h"
#include "Errors.h"
#include "FileWriting.h"
#include "UpdateEngine.h"

#include <QDir>
#include <QFileInfo>

namespace
{

// The folder keeps the newest logs of this many runs; a run that writes one removes the
// older ones, so that a launcher started every day does not fill its folder for ever.
constexpr int KeptLogFiles = 30;

// Only regular files with a log's name are looked at; a link is never followed or removed.
void removeOldLogFiles(const QString& directory, const QString& own)
{
    QDir folder(directory);
    folder.setNameFilters({QStringLiteral("log_*.log")});
#ifdef Q_OS_WIN
    folder.setFilter(QDir::Files | QDir::NoSymLinks);
#else
    folder.setFilter(QDir::Files | QDir::NoSymLinks | QDir::CaseSensitive);
#endif
    folder.setSorting(QDir::Time);
    int others = KeptLogFiles - 1; // this run's own log is always one of them
    for (const QString& name : folder.entryList()) {
        if (name == own)
            continue;
        if (others > 0)
            --others;
        else
            QFile::remove(directory + name);
    }
}

} // namespace

void TUpdateEngine::AddLogLine(const QString& line)
{
    FLog.append(line);
    FFrontEnd.logLineAdded(line);
}

QString TUpdateEngine::applicationDirectory() const
{
    return ::applicationDirectory(FEnvironment.executablePath, QDir::separator());
}

QString TUpdateEngine::ownFile() const
{
    return FEnvironment.executablePath.mid(applicationDirectory().size());
}

QString TUpdateEngine::replacedAfterExit() const
{
#ifdef Q_OS_WIN
    return ownFile();
#else
    return {};
#endif
}

void TUpdateEngine::SaveLogFile()
{
    const QString directory = applicationDirectory();
    const QDateTime now = FEnvironment.clock->localNow();
    // The first save of a minute claims a name no earlier run has taken: the plain one when
    // it is free, else "_2", "_3", … A later save of this run in the same minute rewrites
    // the file it claimed, so every line is in it once and no other run's log is lost. A
    // name held by anything, a link that leads nowhere included, is taken; when every name
    // of the minute is, nothing is written.
    const QString minuteName = logFileName(now);
    if (minuteName != FLogMinuteName) {
        FLogFileName.clear();
        for (int n = 1; n < 1000 && FLogFileName.isEmpty(); ++n) {
            const QString name = logFileName(now, n);
            const QFileInfo taken(directory + name);
            if (createNewFile(directory + name))
                FLogFileName = name;
            else if (!taken.exists() && !taken.isSymLink())
                break; // not taken, yet it cannot be made
        }
        if (FLogFileName.isEmpty())
            throw EFileError(
                QStringLiteral("Unable to create file \"%1\"").arg(directory + minuteName));
        const bool first = FLogMinuteName.isEmpty();
        FLogMinuteName = minuteName;
        if (first)
            removeOldLogFiles(directory, FLogFileName);
    }
    const QString name = FLogFileName;
    writeFileInPlace(directory + name, logFileContent(FLog));
}

void TUpdateEngine::SaveLogFileQuietly()
{
    try {
        SaveLogFile();
    } catch (const std::exception& e) {
        AddLogLine(QStringLiteral("The log file could not be saved: ") +
                   QString::fromUtf8(e.what()));
    }
}
