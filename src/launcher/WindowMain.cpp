#include "WindowMain.h"

#include "LauncherEnvironment.h"
#include "MainForm.h"
#include "MessageBoxes.h"
#include "ProcessStarter.h"
#include "Translations.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <memory>

extern "C" Q_DECL_EXPORT int quillmothWindowMain(int& argc, char** argv, const TWindowStart& start)
{
    QApplication app(argc, argv);
    // The launcher decides itself when it ends; a hidden window or a closed box never does.
    app.setQuitOnLastWindowClosed(false);
    // The window speaks the system's language where the launcher has a translation for it;
    // the log it writes stays in English.
    installTranslations(QLocale::system());

    if (!start.unknownFolder.isEmpty()) {
        QMessageBox::critical(nullptr, shownText(start.environment.settings.launcherName()),
                              shownText(start.unknownFolder));
        return 1;
    }

    TQtMessageBoxes boxes;
    TSystemProcessStarter starter;
    TLauncherEnvironment environment;
    static_cast<TEngineEnvironment&>(environment) = start.environment;
    // In the system's own spelling: on Windows the paths the log shows use "\\".
    environment.executablePath = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    environment.parameters = app.arguments().mid(1);
    environment.guardIdentity = QFileInfo(environment.executablePath).fileName();
    environment.messageBoxes = &boxes;
    environment.processStarter = &starter;

    std::unique_ptr<TMainForm> form;
    try {
        form = std::make_unique<TMainForm>(environment);
    } catch (const std::exception& e) {
        QMessageBox::critical(nullptr, TMainForm::tr("Error"), QString::fromUtf8(e.what()));
        return 1;
    }
    QObject::connect(
        form.get(), &TMainForm::launcherEnded, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    form->start();
    return app.exec();
}
