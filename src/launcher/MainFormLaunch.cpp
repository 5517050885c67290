// Starting the installed or the newly installed application, which ends the launcher.
#include "Errors.h"
#include "MainForm.h"
#include "MessageBoxes.h"
#include "ProcessStarter.h"

void TMainForm::RunApplication(const QString& runCommand, const QStringList& params)
{
    try {
        FEnvironment.processStarter->start(runCommand, params, applicationDirectory());
    } catch (const std::exception& e) {
        // The window is brought up first, so the error box does not belong to a hidden parent.
        showWindow();
        FEnvironment.messageBoxes->show(
            this, QStringLiteral("Error"),
            QStringLiteral("Failed to start quillmoth (") + QString::fromUtf8(e.what()) + QStringLiteral(")..."),
            TDialogType::Error, TDialogButtons::OK);
    }
    // Reached after a failed start as well, so the launcher closes either way. The flag has to be
    // set before closeWindow, because a close request ends the launcher only when it finds it set.
    FCanClose = true;
    closeWindow();
}

void TMainForm::RunLatestApplication()
{
    RunApplication(FLatestRunCommand, FLatestParams);
}

void TMainForm::RunInstalledApplication()
{
    RunApplication(FInstalledRunCommand, FInstalledParams);
}
