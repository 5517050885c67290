// The activity log: lines kept in the hidden list, saved whole to a log file.
#include "ActivityLog.h"
#include "AppPaths.h"
#include "Clock.h"
#include "Errors.h"
#include "FileWriting.h"
#include "MainForm.h"

#include <QDir>
#include <QFileInfo>
#include <QListWidget>

void TMainForm::AddLogLine(const QString& line)
{
    LogList->addItem(line);
}

QString TMainForm::applicationDirectory() const
{
    return ::applicationDirectory(FEnvironment.executablePath, QDir::separator());
}

void TMainForm::SaveLogFile()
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
            throw EFileError(QStringLiteral("Unable to create file \"%1\"").arg(directory + minuteName));
        FLogMinuteName = minuteName;
    }
    const QString name = FLogFileName;
    QStringList lines;
    lines.reserve(LogList->count());
    for (int i = 0; i < LogList->count(); ++i)
        lines.append(LogList->item(i)->text());
    writeFileInPlace(directory + name, logFileContent(lines));
}

void TMainForm::SaveLogFileQuietly()
{
    try {
        SaveLogFile();
    } catch (const std::exception& e) {
        AddLogLine(QStringLiteral("The log file could not be saved: ") + QString::fromUtf8(e.what()));
    }
}
