// The settings one build of the executable was configured with; each executable compiles
// this file against its own generated LauncherSettings.h.
#include "EngineEnvironment.h"

#include "LauncherSettings.h"
#include "LauncherVersion.h"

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
    s.revokedKeys = QStringLiteral(QUILLMOTH_REVOKED_KEYS).split(u';', Qt::SkipEmptyParts);
    s.productId = QStringLiteral(QUILLMOTH_PRODUCT_ID);
    s.productName = QString::fromUtf8(QUILLMOTH_PRODUCT_NAME);
    s.vendor = QString::fromUtf8(QUILLMOTH_VENDOR);
    s.keepPrevious = QUILLMOTH_KEEP_PREVIOUS;
    s.busyWaitSeconds = QUILLMOTH_BUSY_WAIT_SECONDS;
    s.connections = QUILLMOTH_CONNECTIONS;
    s.patchWindow = qint64(QUILLMOTH_PATCH_WINDOW_MB) * 1024 * 1024;
    {
        bool ok = false;
        const int connections = qEnvironmentVariableIntValue("QUILLMOTH_CONNECTIONS", &ok);
        if (ok && connections >= 1 && connections <= MaxConnections)
            s.connections = connections;
    }
    {
        // The person's own choice (QUILLMOTH_OFFLINE_NOTICE=box|tray) over the build's.
        const QByteArray given = qgetenv("QUILLMOTH_OFFLINE_NOTICE");
        const QByteArray notice =
            given == "box" || given == "tray" ? given : QByteArray(QUILLMOTH_OFFLINE_NOTICE);
        s.offlineNotice = notice == "tray" ? TLauncherSettings::TOfflineNotice::Tray
                                           : TLauncherSettings::TOfflineNotice::Box;
    }
    s.manifestMirrors = QStringLiteral(QUILLMOTH_MANIFEST_MIRRORS).split(u';', Qt::SkipEmptyParts);
    s.target = {QStringLiteral(QUILLMOTH_MANIFEST_OS), QStringLiteral(QUILLMOTH_MANIFEST_PLATFORM)};
    // A test build's server runs on whatever port was free; a release has no such door.
    if (s.testHooks) {
        bool ok = false;
        const int port = qEnvironmentVariableIntValue("QUILLMOTH_TEST_UPDATE_PORT", &ok);
        if (ok && port > 0 && port <= 65535)
            s.updatePort = quint16(port);
        // ... and so do its manifest mirrors.
        if (qEnvironmentVariableIsSet("QUILLMOTH_TEST_MANIFEST_MIRRORS"))
            s.manifestMirrors = qEnvironmentVariable("QUILLMOTH_TEST_MANIFEST_MIRRORS")
                                    .split(u';', Qt::SkipEmptyParts);
    }
    return s;
}
