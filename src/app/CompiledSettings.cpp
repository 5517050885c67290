// The settings one build of the executable was configured with; each executable compiles
// this file against its own generated LauncherSettings.h.
#include "LauncherEnvironment.h"

#include "LauncherSettings.h"

#include <QRegularExpression>

TLauncherSettings TLauncherSettings::compiled()
{
    TLauncherSettings s;
    s.launcherVersion = QStringLiteral(QUILLMOTH_LAUNCHER_VERSION);
    s.updateHost = QStringLiteral(QUILLMOTH_UPDATE_HOST);
    s.updatePort = QUILLMOTH_UPDATE_PORT;
    s.versionUri = QStringLiteral(QUILLMOTH_VERSION_URI);
    s.watchdogMs = QUILLMOTH_WATCHDOG_MS;
    s.testHooks = QUILLMOTH_TEST_HOOKS;
    s.trustedKeys = QStringLiteral(QUILLMOTH_TRUSTED_KEYS)
                        .split(QRegularExpression(QStringLiteral("[,;]")), Qt::SkipEmptyParts);
    s.target = {QStringLiteral(QUILLMOTH_MANIFEST_OS), QStringLiteral(QUILLMOTH_MANIFEST_PLATFORM)};
    return s;
}
