// The version check: the manifest request, its reading, the display and the decision.
#include "Clock.h"
#include "ContentDecoding.h"
#include "FileWriting.h"
#include "HttpClient.h"
#include "ManifestTrust.h"
#include "PackageNames.h"
#include "ProgressText.h"
#include "Sha256.h"
#include "UpdateEngine.h"
#include "Watchdog.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <optional>

void TUpdateEngine::HTTPClientVersionProcessHeaders(THttpSocket& socket)
{
    NetworkTimer->restart();
    if (socket.redirected())
        AddLogLine(QStringLiteral("Redirected to ") + socket.location());
    AddLogLine(
        QStringLiteral("Version information request was completed: %1").arg(socket.reasonPhrase()));
    if (socket.status() == 304) {
        NotModified();
        return; // the client ends it
    }
    if (!noteVersionHeaders(socket)) {
        FVersionData.reset();
        socket.closeAtOnce();
        FailVersionCheck();
        return;
    }
    if (socket.status() != 200) {
        // The phrase alone may be empty or say nothing of the code.
        noteCheckFailure(QStringLiteral("The server answered %1 for %2")
                             .arg(QStringLiteral("%1 %2")
                                      .arg(socket.status())
                                      .arg(socket.reasonPhrase())
                                      .trimmed(),
                                  HTTPClientVersion->URI));
        FManifestSourceFailed = socket.status() >= 500;
        return; // the client ends it
    }
    const std::optional<QByteArray> length = socket.headerValue("Content-Length");
    if (length && length->trimmed().toLongLong() > MaxManifestSize) {
        RefuseLargeManifest(socket);
        return;
    }
    FVersionData = std::make_unique<QByteArray>();
}

qint64 TUpdateEngine::HTTPClientVersionInput(THttpSocket& socket, const char* buffer, qint64 size)
{
    NetworkTimer->restart();
    if (FVersionData) {
        if (FVersionData->size() + size > MaxManifestSize) {
            RefuseLargeManifest(socket);
            return 0;
        }
        FVersionData->append(buffer, size);
    }
    return size;
}

// No manifest of ours comes near this size: a larger one is refused before it fills the
// memory, and the check fails as any unreadable manifest does.
void TUpdateEngine::RefuseLargeManifest(THttpSocket& socket)
{
    AddLogLine(QStringLiteral("The version information is larger than %1, refused")
                   .arg(humanSize(MaxManifestSize)));
    FVersionData.reset();
    socket.closeAtOnce();
    FailVersionCheck();
}

void TUpdateEngine::HTTPClientVersionDoneInput(THttpSocket& socket)
{
    NetworkTimer->stop();
    Q_UNUSED(socket);
    QByteArray manifest = FVersionData ? *FVersionData : QByteArray();
    // The cap holds for the manifest itself, not for what stood for it on the wire.
    if (FVersionGzip) {
        auto inflated = gunzip(manifest, MaxManifestSize);
        if (const QString* reason = std::get_if<QString>(&inflated)) {
            noteCheckFailure(QStringLiteral("The compressed version information cannot be read: %1")
                                 .arg(*reason));
            FailVersionCheck(); // (what arrived stays until the disconnect, which then says
                                // nothing)
            return;
        }
        AddLogLine(QStringLiteral("The version information came compressed (%1 bytes)")
                       .arg(manifest.size()));
        manifest = std::get<QByteArray>(std::move(inflated));
    }
    AddLogLine(QStringLiteral("The version information is obtained successfully (%1 bytes)")
                   .arg(manifest.size()));
    FFreshManifest = true;
    // A build that trusts keys acts on no field of a manifest before its signature is checked.
    if (FEnvironment.settings.trustedKeys.isEmpty())
        ParseVersionInfo(manifest);
    else
        RequestSignature(manifest);
}

void TUpdateEngine::HTTPClientVersionError(const QString& message, THttpSocket* socket)
{
    const QString line =
        QStringLiteral(
            "An error occurred during the execution of the version information request: ") +
        message;
    AddLogLine(line);
    FCheckFailure = line;
    if (!socket) {
        RunInstalledApplication(TRunEnd::TOutcome::Failed);
        return;
    }
    // (The client ends it.) No answer began: the connection or its TLS failed, and another
    // source may serve.
    const THttpResult result = socket->result();
    if (result.status == 0)
        FManifestSourceFailed = true;
    FCheckOffline = result.connectFailed;
    // Refused, no such host, no route, a proxy that refused: no answer will come, so the
    // check ends now as the watchdog would end it, instead of after its whole interval
    // (or goes on to a manifest mirror).
    if (result.connectFailed && !TryNextManifestSource())
        AbandonRun();
}

void TUpdateEngine::HTTPClientVersionDisconnect(THttpSocket& socket)
{
    const THttpResult result = socket.result();
    if (!result.unreadable.isEmpty())
        noteCheckFailure(QStringLiteral("The server's answer for %1 cannot be read: %2")
                             .arg(HTTPClientVersion->URI, result.unreadable));
    // A body cut short is no manifest, and no wait for the watchdog makes it one.
    const bool cut = FVersionData && !socket.bodyComplete();
    if (cut)
        noteCheckFailure(
            result.totalLength >= 0
                ? QStringLiteral("The version information broke off after %1 of %2 bytes")
                      .arg(FVersionData->size())
                      .arg(result.totalLength)
                : QStringLiteral("The version information broke off after %1 bytes")
                      .arg(FVersionData->size()));
    AddLogLine(QStringLiteral("Execution of the request for version has been completed"));
    if (FVersionNotModified) {
        UseKeptManifest();
        return;
    }
    if (cut) {
        FVersionData.reset();
        FManifestSourceFailed = true;
        if (!TryNextManifestSource())
            FailVersionCheck();
        return;
    }
    if (!FVersionData && TryNextManifestSource())
        return;
    if (!FVersionData && WaitForBusyServer())
        return;
    if (!FVersionData) {
        AddLogLine(QStringLiteral("Disconnect from server without any data was occured"));
        FailVersionCheck();
    }
    FVersionData.reset();
}

// The line that says why the check (on the source under way) failed; logged now, and named
// by the failure box and --check instead of the lines that follow it.
void TUpdateEngine::noteCheckFailure(const QString& line)
{
    AddLogLine(line);
    if (FCheckFailure.isEmpty())
        FCheckFailure = line;
}

// The source under way stalled or trickled: it failed like one that is down, and the next
// manifest mirror is asked. False when none is left.
bool TUpdateEngine::PassOverManifestSource()
{
    if (!checking())
        return false;
    HTTPClientVersion->DisconnectAtOnce();
    HTTPClientSignature->DisconnectAtOnce();
    HTTPClientKeys->DisconnectAtOnce();
    FKeyWalk.reset();
    FManifestSourceFailed = true;
    return TryNextManifestSource();
}

// The update host (or a manifest mirror) failed definitely: the build's next manifest
// mirror is asked for the manifest and its signature. A stale one does no harm, since the
// expiry and the sequence refuse it. False when none is left.
bool TUpdateEngine::TryNextManifestSource()
{
    const TLauncherSettings& settings = FEnvironment.settings;
    if (!FManifestSourceFailed || settings.trustedKeys.isEmpty() || !checking())
        return false;
    FManifestSourceFailed = false;
    std::optional<TMirror> mirror;
    while (!mirror && FManifestSource < settings.manifestMirrors.size())
        mirror = parseMirror(settings.manifestMirrors.at(FManifestSource++));
    if (!mirror)
        return false;
    FVersionData.reset();
    FCheckFailure.clear();
    FCheckOffline = false;
    for (THttpClient* client : {HTTPClientVersion, HTTPClientSignature}) {
        client->Host = mirror->host;
        client->Port = mirror->port;
    }
    HTTPClientVersion->URI = mirror->target(FVersionUri);
    HTTPClientSignature->URI = HTTPClientVersion->URI + QStringLiteral(".minisig");
    AddLogLine(QStringLiteral("Trying the manifest mirror ") + mirror->host);
    enterPhase(TPhase::Checking);
    NetworkTimer->start();
    CheckDeadline->start();
    SendVersionRequest();
    return true;
}

void TUpdateEngine::ParseVersionInfo(const QByteArray& manifestBytes,
                                     const TVersionManifest* parsed)
{
    CheckDeadline->stop();
    try {
        const TVersionManifest manifest =
            parsed ? *parsed
                   : readVersionManifest(manifestBytes, FEnvironment.settings.target,
                                         !FEnvironment.settings.trustedKeys.isEmpty());
        if (!AcceptManifest(manifest))
            return;
        KeepManifest(manifestBytes);
        FLatestParams.append(manifest.params);
        FFiles = manifest.files;
        FTransferSize.reset();
        AddLogLine(QStringLiteral("Package includes %1 files").arg(FFiles.size()));
        showProgress();
        FLatestVersion = manifest.versionNumber();
        FLatestVersionCode = manifest.versionCode;
        FLatestRunCommand = manifest.runCommand;
        FFrontEnd.versionInfo(&manifest);

        const bool older =
            FInstalledVersion > 0 && FLatestVersion < FInstalledVersion && !FFiles.isEmpty();
        // A version its publisher withdrew is left for the one offered, older or not, whatever
        // the folder's choices would otherwise hold back.
        const bool withdrawn = installedWithdrawn() && !FFiles.isEmpty();
        if (older && !FEnvironment.allowDowngrade && !withdrawn) {
            FHeldBack = QStringLiteral("Version %1 on the channel %2 is older than the installed "
                                       "version %3; it is installed only with --allow-downgrade")
                            .arg(FLatestVersionCode, FSettings.channel)
                            .arg(FInstalledVersion);
            AddLogLine(FHeldBack);
            RunInstalledApplication(TRunEnd::TOutcome::UpToDate);
            return;
        }
        if (!older && !(FLatestVersion > FInstalledVersion && !FFiles.isEmpty())) {
            AddLogLine(QStringLiteral("You already have the latest version"));
            RunInstalledApplication(TRunEnd::TOutcome::UpToDate);
            return;
        }
        // A version this folder went back from is not offered again.
        if (!older && !withdrawn && FSettings.skipped.contains(FLatestVersion)) {
            FHeldBack = QStringLiteral("Version %1 was gone back from on this folder; it is not "
                                       "offered again")
                            .arg(FLatestVersionCode);
            AddLogLine(FHeldBack);
            RunInstalledApplication(TRunEnd::TOutcome::UpToDate);
            return;
        }
        // A staged rollout offers an update to its share of installs; a fresh install
        // always takes the latest version. At 0 % the publisher halted it.
        if (!older && !withdrawn && FInstalledVersion > 0 && FRollout && *FRollout < 100 &&
            !inRollout(RolloutBucket(), FRollout)) {
            FHeldBack = *FRollout == 0
                            ? QStringLiteral("Version %1 is halted (rolled out to 0 % of "
                                             "installs); this one stays on version %2")
                                  .arg(FLatestVersionCode)
                                  .arg(FInstalledVersion)
                            : QStringLiteral("Version %1 is being rolled out to %2 % of "
                                             "installs; this one is not among them yet")
                                  .arg(FLatestVersionCode)
                                  .arg(*FRollout);
            AddLogLine(FHeldBack);
            RunInstalledApplication(TRunEnd::TOutcome::UpToDate);
            return;
        }
        if (older && withdrawn)
            AddLogLine(QStringLiteral("Version %1 was withdrawn by its publisher; going back to "
                                      "version %2")
                           .arg(FInstalledVersion)
                           .arg(FLatestVersionCode));
        else if (older)
            AddLogLine(QStringLiteral("Version %1 on the channel %2 is older than the installed "
                                      "version %3; going back to it as asked")
                           .arg(FLatestVersionCode, FSettings.channel)
                           .arg(FInstalledVersion));
        else
            AddLogLine(QStringLiteral("Update is available for you"));
        // The question tells the bytes to fetch: of a file with a block index, those its
        // installed copy lacks, which the survey finds first.
        if (!StartBlockSurvey())
            OfferUpdate();
    } catch (const std::exception& e) {
        AddLogLine(QStringLiteral("An error occurred during parsing version information: ") +
                   QString::fromUtf8(e.what()));
        FailVersionCheck();
    }
}

// After the survey: --check's line, or the question (none for a fresh install).
void TUpdateEngine::OfferUpdate()
{
    const bool older =
        FInstalledVersion > 0 && FLatestVersion < FInstalledVersion && !FFiles.isEmpty();
    if (FOptions.checkOnly) {
        finish(TRunEnd::TOutcome::UpdateAvailable, std::nullopt);
        return;
    }
    // Only a run that is to write asks for a folder it can write.
    if (!folderWritable(applicationDirectory())) {
        ReportUnwritableFolder();
        return;
    }
    enterPhase(TPhase::Asking);
    FFrontEnd.offer();
    if (FInstalledVersion == 0) {
        enterPhase(TPhase::Downloading);
        DownloadNextFile();
        return;
    }
    const bool yes = FFrontEnd.ask(
        {FEnvironment.settings.notificationCaption(),
         older && installedWithdrawn()
             ? QStringLiteral("Version %1 was withdrawn by its publisher. Do you want to go "
                              "back to version %2?")
                   .arg(FInstalledVersion)
                   .arg(FLatestVersionCode)
         : older ? QStringLiteral("Version %1 on the channel %2 is older than the installed one. "
                                  "Do you want to go back to it?")
                       .arg(FLatestVersionCode, FSettings.channel)
                 : QStringLiteral("Update is available for you. Do you want to download new %1?")
                       .arg(FEnvironment.settings.productName),
         updateDetails(),
         true,
         {}});
    if (yes) {
        enterPhase(TPhase::Downloading);
        DownloadNextFile();
    } else if (FInstalledVersion > 0)
        RunInstalledApplication(TRunEnd::TOutcome::Declined);
    else
        finish(TRunEnd::TOutcome::Declined, std::nullopt);
}

// The product, expiry and sequence of the manifest (required in a build with keys, checked
// when present in any): a refused one fails the check with one line saying why, and the
// highest sequence is kept only from one that counts.
bool TUpdateEngine::AcceptManifest(const TVersionManifest& manifest)
{
    const TManifestRules rules = manifestRules();
    const TManifestJudgement judgement = judgeManifest(manifest, rules);
    if (judgement.refusal) {
        AddLogLine(*judgement.refusal);
        // A source that serves an outdated manifest is passed over for the next one.
        if (judgement.outdated && rules.required && checking()) {
            FManifestSourceFailed = true;
            if (TryNextManifestSource())
                return false;
        }
        FailVersionCheck();
        return false;
    }
    FMirrors = judgement.mirrors;
    FRollout = judgement.rollout;
    FWithdrawn = judgement.withdrawn;
    // A check changes nothing in the folder.
    if (judgement.sequence && judgement.sequence != rules.highestSequence && !FOptions.checkOnly)
        KeepHighestSequence(*judgement.sequence);
    return true;
}

// What a manifest is judged by: this build's product and keys, the clock now, the highest
// sequence accepted before and the folder's channel.
TManifestRules TUpdateEngine::manifestRules()
{
    TManifestRules rules;
    rules.product = FEnvironment.settings.productId;
    rules.required = !FEnvironment.settings.trustedKeys.isEmpty();
    rules.now = FEnvironment.clock->localNow();
    rules.highestSequence = HighestSequence();
    rules.channel = FSettings.channel;
    return rules;
}

// The installed version is one the manifest says its publisher withdrew.
bool TUpdateEngine::installedWithdrawn() const
{
    return FInstalledVersion > 0 && FWithdrawn.contains(FInstalledVersion);
}

// What the question box says beside its question: the versions, and the download size
// when the manifest gives every file's size.
QString TUpdateEngine::updateDetails() const
{
    QString details = QStringLiteral("Installed version: %1\nNew version: %2")
                          .arg(FInstalledVersion)
                          .arg(FLatestVersion);
    if (FLatestVersion < FInstalledVersion)
        details += QStringLiteral(" (older)");
    if (FSettings.channel != u"stable")
        details += QStringLiteral("\nChannel: ") + FSettings.channel;
    const qint64 total = packageSize();
    if (total < 0)
        return details;
    return details + QStringLiteral("\nDownload size: ") + humanSize(total);
}

// What the update will transfer: a file installed already as the manifest pins it is not
// requested again, so it does not count. Worked out once per manifest.
qint64 TUpdateEngine::packageSize() const
{
    if (FTransferSize)
        return *FTransferSize;
    qint64 total = 0;
    for (qsizetype i = 0; i < FFiles.size(); ++i) {
        const TFileEntry& f = FFiles.at(i);
        if (f.Size < 0) {
            FTransferSize = -1;
            return -1;
        }
        if (installedAsPinned(f) || identicalInFolder(f))
            continue;
        const auto plan = FBlockPlans.find(int(i));
        total += expectedTransfer(f, patchSourceDigest(f),
                                  plan != FBlockPlans.end() ? &plan->second : nullptr);
    }
    FTransferSize = total;
    return total;
}

// Whether the installed file of `entry` is what the manifest pins (size and digest).
bool TUpdateEngine::installedAsPinned(const TFileEntry& entry) const
{
    if (entry.Size < 0 || entry.Sha256.isEmpty() || packageNameRefusal(entry.Name))
        return false;
    const QString installed = applicationDirectory() + entry.Name;
    if (QFileInfo(installed).size() != entry.Size)
        return false;
    const std::optional<TSha256::TFileDigest> digest = installedDigest(installed);
    return digest && digest->size == entry.Size && digest->sha256 == entry.Sha256;
}

// The digest of an installed file, read once per run: a file that still has the size and
// times it had when it was read is taken to hold the same bytes. A large package would
// otherwise be read whole twice, for the question's size and again before its download.
std::optional<TSha256::TFileDigest> TUpdateEngine::installedDigest(const QString& path) const
{
    QFileInfo info(path);
    const auto stamp = [&info] {
        return std::make_tuple(info.size(), info.lastModified().toMSecsSinceEpoch(),
                               info.metadataChangeTime().toMSecsSinceEpoch());
    };
    const auto known = FInstalledDigests.constFind(path);
    if (known != FInstalledDigests.cend() && known->stamp == stamp())
        return known->digest;
    const std::optional<TSha256::TFileDigest> digest = TSha256::ofFile(path);
    // What changed while it was read is read again next time.
    info.refresh();
    if (digest && digest->size == info.size())
        FInstalledDigests.insert(path, TKnownDigest{stamp(), *digest});
    return digest;
}

// The check is over, failed: nothing that comes for it after this counts (the box may keep
// the run waiting a while).
void TUpdateEngine::FailVersionCheck(bool closeWindow)
{
    if (FPhase == TPhase::Ended)
        return;
    enterPhase(TPhase::Ended);
    NetworkTimer->stop();
    CheckDeadline->stop();
    FFrontEnd.versionInfo(nullptr);
    // The line that said why: the first one of the source that failed, else the last one
    // before this.
    const QString reason = !FCheckFailure.isEmpty() ? FCheckFailure
                           : FLog.isEmpty()         ? QString()
                                                    : FLog.last();
    // A log that cannot be saved (a full disk, a folder that cannot be written) never keeps
    // the installed application from starting. A run that only checks leaves the folder be.
    // Saved before the box, which names it.
    if (!FOptions.checkOnly)
        SaveLogFileQuietly();
    tellFailure({QStringLiteral("Unable to successfully upgrade"),
                 QStringLiteral("Failed to get version information"), failureDetails(reason), true,
                 reason, FCheckOffline && FInstalledVersion > 0});
    if (FInstalledVersion > 0)
        RunInstalledApplication(TRunEnd::TOutcome::Failed);
    else
        finish(TRunEnd::TOutcome::Failed, std::nullopt, closeWindow);
}

// Beneath a failure box's text: why, in the words of the log line that said so, the server
// asked, and the log file that tells the rest.
QString TUpdateEngine::failureDetails(const QString& reason) const
{
    QStringList lines;
    if (!reason.isEmpty())
        lines.append(reason);
    lines.append(QStringLiteral("Server: https://%1:%2%3")
                     .arg(FEnvironment.settings.updateHost)
                     .arg(FEnvironment.settings.updatePort)
                     .arg(FVersionUri.isEmpty() ? FEnvironment.settings.versionUri : FVersionUri));
    if (!FLogFileName.isEmpty() && QFileInfo::exists(applicationDirectory() + FLogFileName))
        lines.append(QStringLiteral("Log file: ") +
                     QDir::toNativeSeparators(applicationDirectory() + FLogFileName));
    return lines.join(u'\n');
}
