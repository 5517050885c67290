// Start-up: the window is built hidden with its tray icon and guard, then FormCreate runs,
// then the event loop until a close request finds the launcher allowed to end.
#include "Clock.h"
#include "Errors.h"
#include "LauncherEnvironment.h"
#include "MainForm.h"
#include "MessageBoxes.h"
#include "ProcessStarter.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

#include <csignal>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // The launcher decides itself when it ends; a hidden window or a closed box never does.
    app.setQuitOnLastWindowClosed(false);

    TQtMessageBoxes boxes;
    TSystemClock clock;
    TPosixProcessStarter starter;
    TLauncherEnvironment environment;
    environment.executablePath = QCoreApplication::applicationFilePath();
    environment.parameters = app.arguments().mid(1);
    environment.guardIdentity = QFileInfo(environment.executablePath).fileName();
    environment.messageBoxes = &boxes;
    environment.clock = &clock;
    environment.processStarter = &starter;
    environment.settings = TLauncherSettings::compiled();
    // A build for the crash tests dies at the named step of an update, as a power cut would
    // leave it.
    const QString killAt = qEnvironmentVariable("QUILLMOTH_KILL_AT");
    if (environment.settings.testHooks && !killAt.isEmpty())
        environment.updateTrace = [killAt](const QString& step) {
            if (step == killAt)
                std::raise(SIGKILL);
        };

    std::unique_ptr<TMainForm> form;
    try {
        form = std::make_unique<TMainForm>(environment);
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, QStringLiteral("Error"), QString::fromUtf8(e.what()));
        return 1;
    }
    QObject::connect(
        form.get(), &TMainForm::launcherEnded, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    form->start();
    return app.exec();
}
