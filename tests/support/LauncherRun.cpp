#include "LauncherRun.h"

#include "TestPki.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QTest>

TLauncherRun::TLauncherRun(quint16 port, int watchdogMs)
{
    TTestPki::instance();
    environment.executablePath = path(QStringLiteral("quillmoth-launcher"));
    environment.messageBoxes = &boxes;
    environment.clock = &clock;
    environment.processStarter = &starter;
    environment.settings = TLauncherSettings::compiled();
    environment.settings.updateHost = QStringLiteral("localhost");
    environment.settings.updatePort = port;
    environment.settings.versionUri = QStringLiteral("/version.xml");
    environment.settings.watchdogMs = watchdogMs;
}

TMainForm& TLauncherRun::form()
{
    if (!FForm) {
        FForm = std::make_unique<TMainForm>(environment);
        QObject::connect(FForm.get(), &TMainForm::launcherEnded, [this] { FEnded = true; });
    }
    return *FForm;
}

void TLauncherRun::start()
{
    form().start();
}

bool TLauncherRun::waitEnded(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!FEnded && !deadline.hasExpired())
        QTest::qWait(5);
    return FEnded;
}

