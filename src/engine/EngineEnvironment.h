#pragma once

#include "VersionManifest.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class IClock;

// The most transfers an update runs at once.
inline constexpr int MaxConnections = 16;

// The compiled-in settings of a launcher build.
struct TLauncherSettings {
    QString launcherVersion;
    QString updateHost;
    quint16 updatePort = 443;
    QString versionUri;
    int watchdogMs = 15000;
    TManifestTarget target;
    bool testHooks = false; // the crash tests' kill points are honoured
    // Minisign public keys (base64 key lines). With any, a manifest counts only with a valid
    // signature by one of them, and must pin every file by size and SHA-256.
    QStringList trustedKeys;
    // Key ids (as minisign prints them) whose signatures are refused, trusted or not.
    QStringList revokedKeys;
    // Other places serving the manifest and its signature ("https://host[:port][/prefix]"),
    // asked in order when the update host fails definitely. Only in a build with keys.
    QStringList manifestMirrors;
    // An update keeps the files it replaces, for going back to the version before.
    bool keepPrevious = true;
    // How long a silent run waits for a server that asks to be asked again later
    // (Retry-After); a longer wait ends the run with when to come back.
    int busyWaitSeconds = 60;
    // How many files of an update are transferred at once, each on a connection of its own
    // (QUILLMOTH_CONNECTIONS in the environment overrides it; 1 transfers one file after
    // another).
    int connections = 6;
    // The largest installed copy a patch is applied to (it is held in memory meanwhile).
    qint64 patchWindow = qint64(512) * 1024 * 1024;
    // How the window says that a start found no server (no connection at all) while a
    // version is installed: a box the application waits for, or a tray notification that
    // goes by itself while the application starts at once. Anything else keeps its box.
    enum class TOfflineNotice { Box, Tray };
    TOfflineNotice offlineNotice = TOfflineNotice::Box;
    // What a manifest's product element must say; in a build with keys it must have one.
    QString productId = QStringLiteral("quillmoth");
    // What the application and its maker are called where people see them.
    QString productName = QStringLiteral("Quillmoth");
    QString vendor = QStringLiteral("Brindlewick");
    QString windowTitle() const { return productName + QStringLiteral(" by ") + vendor; }
    QString launcherName() const { return productName + QStringLiteral(" launcher"); }
    QString notificationCaption() const { return productName + QStringLiteral(" notification"); }

    // The values this build was configured with.
    static TLauncherSettings compiled();
};

// What the update engine needs of the world: a test hands in its own.
struct TEngineEnvironment {
    QString executablePath;
    // --channel: the folder follows this channel from this run on.
    std::optional<QString> channelRequest;
    // --allow-downgrade: a lower version than the installed one, offered by the folder's
    // channel, is installed.
    bool allowDowngrade = false;
    IClock* clock = nullptr;
    TLauncherSettings settings;
    // Each durable step of an update, as it is done (see TUpdateTransaction::TTrace).
    std::function<void(const QString&)> updateTrace;
};
