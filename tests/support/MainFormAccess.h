/*
 * Lets a test read the window's widgets and its engine's state and call RunApplication, through a
 * reference to a TMainForm that has to outlive it. Engine values are reached by way of e(), which
 * needs FEngine to be set.
 */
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
    // Builds the contents before a getter can follow a widget pointer. TLauncherRun::access()
    // makes a new object at each call, so buildContents() has to bear being called again on the
    // same window.
    TMainFormTestAccess(TMainForm& form) : f(form) { f.buildContents(); }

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
        // A QPlainTextEdit draws its text on its viewport, so that is the widget to look at.
        return {f.CurrentVersionLabel, f.LatestVersionLabel, f.DateVersionLabel,
                f.WhatsNewMemo->viewport()};
    }
    QProgressBar* progress() const { return f.ProgressBar; }
    bool canClose() const { return f.FCanClose; }
    TUpdateEngine& e() const { return *f.FEngine; }
    TWatchdog* watchdog() const { return e().NetworkTimer; }
    std::int32_t installedVersion() const { return e().installedVersion(); }
    QString installedRunCommand() const { return e().FInstalledRunCommand; }
    QStringList installedParams() const { return e().FInstalledParams; }

    void runApplication(const QString& command, const QStringList& params)
    {
        f.RunApplication(command, params);
    }
};
