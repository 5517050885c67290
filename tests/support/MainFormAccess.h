#pragma once

#include "MainForm.h"
#include "Watchdog.h"

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>

// A test's view into the window's private state, and a way to call its handlers.
struct TMainFormTestAccess {
    TMainForm& f;

    QStringList log() const
    {
        QStringList lines;
        for (int i = 0; i < f.LogList->count(); ++i)
            lines.append(f.LogList->item(i)->text());
        return lines;
    }
    QString currentVersionText() const { return f.CurrentVersionLabel->text(); }
    QString latestVersionText() const { return f.LatestVersionLabel->text(); }
    QString dateText() const { return f.DateVersionLabel->text(); }
    QString whatsNewText() const { return f.WhatsNewMemo->toPlainText(); }
    QProgressBar* totalProgress() const { return f.TotalProgressBar; }
    // The widgets that show the window's gray text.
    QList<QWidget*> grayTexts() const
    {
        return {f.CurrentVersionLabel, f.LatestVersionLabel, f.DateVersionLabel,
                f.WhatsNewMemo->viewport()};
    }
    QProgressBar* progress() const { return f.ProgressBar; }
    bool canClose() const { return f.FCanClose; }
    TWatchdog* watchdog() const { return f.NetworkTimer; }
    std::int32_t installedVersion() const { return f.FInstalledVersion; }
    QString installedRunCommand() const { return f.FInstalledRunCommand; }
    QStringList installedParams() const { return f.FInstalledParams; }
    const QVector<TFileEntry>& files() const { return f.FFiles; }
    std::int32_t receivedCount() const { return f.FReceivedCount; }
    bool fileFailed() const { return f.FFileFailed; }

    void addLogLine(const QString& line) { f.AddLogLine(line); }
    void saveLogFile() { f.SaveLogFile(); }
    void runApplication(const QString& command, const QStringList& params)
    {
        f.RunApplication(command, params);
    }
    void setLatest(std::int32_t version, const QString& command, const QStringList& params)
    {
        f.FLatestVersion = version;
        f.FLatestRunCommand = command;
        f.FLatestParams = params;
    }
    void saveState() { f.SaveState(); }
    void fileError(const QString& message) { f.HTTPClientFileError(message, nullptr); }
};
