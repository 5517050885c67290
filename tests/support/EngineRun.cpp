#include "EngineRun.h"

#include "TestPki.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTest>

void prepareTestEnvironment(TEngineEnvironment& environment, const TRunFolder& folder,
                            IClock& clock, quint16 port, int watchdogMs)
{
    TTestPki::instance();
    environment.executablePath = folder.path(QStringLiteral("quillmoth-launcher"));
    environment.clock = &clock;
    environment.settings = TLauncherSettings::compiled();
    environment.settings.updateHost = QStringLiteral("localhost");
    environment.settings.updatePort = port;
    environment.settings.versionUri = QStringLiteral("/version.xml");
    environment.settings.watchdogMs = watchdogMs;
    // A run keeps no copy of the version it replaces unless its test asks for one, so that
    // the folder holds exactly what the tests of an update compare.
    environment.settings.keepPrevious = false;
    // One file after another, the order the tables of events and log lines are written in;
    // the tests of transfers side by side ask for more.
    environment.settings.connections = 1;
}

TEngineRun::TEngineRun(quint16 port, int watchdogMs)
{
    prepareTestEnvironment(environment, *this, clock, port, watchdogMs);
    boxes.folder = dir() + QDir::separator();
}

TUpdateEngine& TEngineRun::engine()
{
    if (!FEngine) {
        FEngine = std::make_unique<TUpdateEngine>(environment, boxes, options);
        boxes.engine = FEngine.get();
    }
    return *FEngine;
}

void TEngineRun::start()
{
    engine().start();
}

bool TEngineRun::waitEnded(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!boxes.ended && !deadline.hasExpired())
        QTest::qWait(5);
    return boxes.ended;
}
