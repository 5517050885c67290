// The activity log: lines kept in order as the run says them, saved whole to a log file.
#include "ActivityLog.h"
#include "AppPaths.h"
#include "Clock.h"
#include "Errors.h"
#include "FileWriting.h"
#include "UpdateEngine.h"

#include <QDir>
#include <QFileInfo>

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
        FLogMinuteName = minuteName;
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
