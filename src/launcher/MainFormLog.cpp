// The activity log: lines kept in the hidden list, saved whole to a log file.
#include "ActivityLog.h"
#include "AppPaths.h"
#include "Clock.h"
#include "FileWriting.h"
#include "MainForm.h"

#include <QListWidget>

void TMainForm::AddLogLine(const QString& line)
{
    LogList->addItem(line);
}

QString TMainForm::applicationDirectory() const
{
    return ::applicationDirectory(FEnvironment.executablePath);
}

void TMainForm::SaveLogFile()
{
    const QString directory = applicationDirectory();
    const QString name = logFileName(FEnvironment.clock->localNow());
    QStringList lines;
    lines.reserve(LogList->count());
    for (int i = 0; i < LogList->count(); ++i)
        lines.append(LogList->item(i)->text());
    writeFileInPlace(directory + name, logFileContent(lines));
}
