// The activity log: lines kept in the hidden list, saved whole to a log file.
#include "ActivityLog.h"
#include "AppPaths.h"
#include "Clock.h"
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
    // the file it claimed, so every line is in it once and no other run's log is lost.
    if (logFileName(now) != FLogMinuteName) {
        FLogMinuteName = logFileName(now);
        FLogFileName = FLogMinuteName;
        for (int n = 2; !createNewFile(directory + FLogFileName) &&
                        QFileInfo::exists(directory + FLogFileName) && n < 1000;
             ++n)
            FLogFileName = logFileName(now, n);
    }
    const QString name = FLogFileName;
    QStringList lines;
    lines.reserve(LogList->count());
    for (int i = 0; i < LogList->count(); ++i)
        lines.append(LogList->item(i)->text());
    writeFileInPlace(directory + name, logFileContent(lines));
}
