// The shell of a run: the components, start-up and repair, the folder's lock, the
// watchdog's expiry, the end of a run and the top-level error report.
#include "UpdateEngine.h"

#include "Errors.h"
#include "FileWriting.h"
#include "FolderLock.h"
#include "HttpClient.h"
#include "NetworkEventGate.h"
#include "TlsSettings.h"
#include "UpdateTransaction.h"
#include "Watchdog.h"

#include <QTimer>
#include <algorithm>
#include <stdexcept>

namespace
{

// Who asks, as the server's log shows it: the product, the launcher's build, its platform,
// the channel, the installed version and, in builds with keys, the sequence of the last key
// statement the folder accepted (0: none), and nothing that tells one person or machine from
// another. The product's name stands first when it is one HTTP token, its id otherwise.
QByteArray userAgent(const TLauncherSettings& settings, const QString& channel, int installed,
                     std::optional<quint64> keys)
{
    const auto isToken = [](const QString& text) {
        return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c.unicode() < 128 &&
                   (c.isLetterOrNumber() || QStringLiteral("!#$%&'*+-.^_`|~").contains(c));
        });
    };
    return QStringLiteral("%1-Launcher/%2 (%3/%4; channel %5; version %6%7)")
        .arg(isToken(settings.productName) ? settings.productName : settings.productId,
             settings.launcherVersion, settings.target.os, settings.target.platform, channel)
        .arg(installed)
        .arg(keys ? QStringLiteral("; keys %1").arg(*keys) : QString())
        .toUtf8();
}

} // namespace

TUpdateEngine::TUpdateEngine(const TEngineEnvironment& environment, IUpdateFrontEnd& frontEnd,
                             QObject* parent)
    : TUpdateEngine(environment, frontEnd, TOptions{}, parent)
{
}

TUpdateEngine::TUpdateEngine(const TEngineEnvironment& environment, IUpdateFrontEnd& frontEnd,
                             const TOptions& options, QObject* parent)
    : QObject(parent), FEnvironment(environment), FFrontEnd(frontEnd), FOptions(options)
{
    const TLauncherSettings& settings = FEnvironment.settings;
    NetworkTimer = new TWatchdog(settings.watchdogMs, this);
    connect(NetworkTimer, &TWatchdog::expired, this,
            [this] { guarded([this] { NetworkTimerTimer(); }); });
    // A server that sends a byte now and then keeps the watchdog from ever expiring.
    CheckDeadline = new QTimer(this);
    CheckDeadline->setSingleShot(true);
    CheckDeadline->setInterval(4 * settings.watchdogMs);
    connect(CheckDeadline, &QTimer::timeout, this, [this] {
        guarded([this] {
            AddLogLine(QStringLiteral("The version information did not arrive within %1 s")
                           .arg((CheckDeadline->interval() + 999) / 1000));
            if (!PassOverManifestSource())
                AbandonRun();
        });
    });

    SurveyDeadline = new QTimer(this);
    SurveyDeadline->setSingleShot(true);
    SurveyDeadline->setInterval(4 * settings.watchdogMs);
    connect(SurveyDeadline, &QTimer::timeout, this,
            [this] { guarded([this] { SurveyOverdue(); }); });

    if (!tlsAvailable())
        throw Exception(QStringLiteral(
            "Unable to initialize OpenSSL library, please check your OpenSSL installation"));
    NetworkGate = new TNetworkEventGate(this);
    NetworkGate->setErrorReport([this](const std::exception& e) { reportError(e); });
    // The manifest, its signature and every file go over one connection while the server
    // keeps it open.
    HTTPConnections = new THttpConnections(this);
    HTTPConnections->setTlsConfiguration(launcherTlsConfiguration());
    for (THttpClient** client : {&HTTPClientVersion, &HTTPClientSignature, &HTTPClientKeys}) {
        *client = new THttpClient(*NetworkGate, this, HTTPConnections);
        (*client)->Host = settings.updateHost;
        (*client)->Port = settings.updatePort;
        // Release hosts answer with a redirect to their CDN. Another host may serve only
        // what is checked whatever its source: a signed manifest, a file pinned by digest.
        (*client)->MaxRedirects = 5;
        (*client)->CrossHostRedirects = !settings.trustedKeys.isEmpty();
        // Each exchange ends once its response is of no more use, and its connection goes
        // on to the next request.
        (*client)->CloseAfterResponse = true;
    }
    HTTPClientVersion->URI = settings.versionUri;
    HTTPClientVersion->OnProcessHeaders = [this](THttpSocket& s) {
        HTTPClientVersionProcessHeaders(s);
    };
    HTTPClientVersion->OnInput = [this](THttpSocket& s, const char* b, qint64 n) {
        return HTTPClientVersionInput(s, b, n);
    };
    HTTPClientVersion->OnDoneInput = [this](THttpSocket& s) { HTTPClientVersionDoneInput(s); };
    HTTPClientVersion->OnDisconnect = [this](THttpSocket& s) { HTTPClientVersionDisconnect(s); };
    HTTPClientVersion->OnError = [this](const QString& m, THttpSocket* s) {
        HTTPClientVersionError(m, s);
    };
    HTTPClientSignature->URI = settings.versionUri + QStringLiteral(".minisig");
    HTTPClientSignature->OnProcessHeaders = [this](THttpSocket& s) {
        HTTPClientSignatureProcessHeaders(s);
    };
    HTTPClientSignature->OnInput = [this](THttpSocket& s, const char* b, qint64 n) {
        return HTTPClientSignatureInput(s, b, n);
    };
    HTTPClientSignature->OnDoneInput = [this](THttpSocket& s) { HTTPClientSignatureDoneInput(s); };
    HTTPClientSignature->OnDisconnect = [this](THttpSocket& s) {
        HTTPClientSignatureDisconnect(s);
    };
    HTTPClientSignature->OnError = [this](const QString& m, THttpSocket* s) {
        HTTPClientSignatureError(m, s);
    };
    // Several files of an update travel at once, each on a connection of its own.
    FConnections = std::clamp(
        FOptions.connections > 0 ? FOptions.connections : settings.connections, 1, MaxConnections);
    // A server that speaks HTTP/2 carries them all on one connection; one transfer at a time
    // keeps to HTTP/1.1.
    HTTPConnections->setHttp2(FConnections > 1);
    setUpKeyClient();
}

TUpdateEngine::~TUpdateEngine() = default;

void TUpdateEngine::start(const QStringList& notes)
{
    guarded([this, notes] {
        AddLogLine(QStringLiteral("Process started..."));
        for (const QString& note : notes)
            AddLogLine(note);
        RepairAndCheck();
    });
}

// Takes the folder's lock for this launcher. While another updater holds it, this says so
// once in the log, and `retry` runs a moment later: false then. A run that may not wait
// fails at once instead. A folder with nothing to lock (it cannot be opened) is nobody's to
// update, and counts as taken.
bool TUpdateEngine::takeFolder(const std::function<void()>& retry)
{
    if (!FFolderLock)
        FFolderLock = std::make_unique<TFolderLock>();
    if (FFolderLock->tryAcquire(applicationDirectory()) != TFolderLock::TResult::Busy) {
        WriteWaiting(false);
        return true;
    }
    if (FOptions.noWait) {
        const QString line = QStringLiteral("another launcher is updating this folder");
        AddLogLine(line);
        NetworkTimer->stop();
        CheckDeadline->stop();
        enterPhase(TPhase::Ended);
        tellFailure({QStringLiteral("Unable to successfully upgrade"), line, {}, true, line});
        finish(TRunEnd::TOutcome::Failed, std::nullopt);
        return false;
    }
    if (!FWaitSaid)
        AddLogLine(
            QStringLiteral("Another launcher is updating this folder; waiting for it to finish"));
    FWaitSaid = true;
    QTimer::singleShot(250, this, [this, retry] { guarded(retry); });
    return false;
}

// Whatever a crash interrupted is settled before anything reads the folder, by one updater
// at a time: while another launcher updates the folder, this one waits for it. A repair that
// changed something is worth a log file of its own, whatever the run does next. The lock is
// still held on return: what the run reads and keeps of its own next is read under it. A
// folder that cannot be repaired ends the run: false then, as while waiting.
bool TUpdateEngine::RepairFolder(const std::function<void()>& retry)
{
    if (!takeFolder(retry))
        return false;
    bool repaired = false;
    // What the repair found and left as it is goes into the log without a file of its own:
    // it would be found again at every start.
    const std::optional<QString> unrepaired = TUpdateTransaction::repair(
        applicationDirectory(),
        [this, &repaired](const QString& line) {
            AddLogLine(line);
            repaired = true;
        },
        FEnvironment.updateTrace, [this](const QString& line) { AddLogLine(line); });
    if (repaired)
        SaveLogFileQuietly();
    if (unrepaired) {
        // Neither version is whole: nothing is started, and the person is told why.
        NetworkTimer->stop();
        CheckDeadline->stop();
        enterPhase(TPhase::Ended);
        tellFailure({FEnvironment.settings.launcherName(), *unrepaired, {}, true, *unrepaired});
        finish(TRunEnd::TOutcome::Failed, std::nullopt, true);
        return false;
    }
    return true;
}

void TUpdateEngine::RepairAndCheck()
{
    if (FOptions.rollBack) {
        RollBack();
        return;
    }
    if (!RepairFolder([this] { RepairAndCheck(); }))
        return;
    try {
        FInstalledParams.clear();
        FLatestParams.clear();
        // Still under the repair's lock: a channel asked for is kept before another
        // launcher can repair the folder.
        LoadState();
        ReadFolderSettings();
        ReadPreviousVersion();
        FFolderLock->release();
        FFrontEnd.installedVersionRead(FInstalledVersion);
        // An update whose launcher file is put in place only once a launcher has ended is
        // finished first: nothing is installed over it in this run.
        if (const QString own = replacedAfterExit();
            !own.isEmpty() && TUpdateTransaction::waitsForExit(applicationDirectory(), own)) {
            AddLogLine(QStringLiteral("Version %1 is complete once the launcher has ended; "
                                      "newer versions are looked for at the next start")
                           .arg(FInstalledVersion));
            RunInstalledApplication(TRunEnd::TOutcome::UpToDate);
            return;
        }
        HTTPConnections->setUserAgent(
            userAgent(FEnvironment.settings, FSettings.channel, FInstalledVersion,
                      FEnvironment.settings.trustedKeys.isEmpty()
                          ? std::nullopt
                          : std::optional<quint64>(ReadKeyRing().sequence())));
        if (const TProxyChoice proxy = HTTPConnections->proxyFor(FEnvironment.settings.updateHost);
            proxy.proxy)
            AddLogLine(QStringLiteral("Requests go through the proxy ") +
                       proxy.proxy->displayName());
        enterPhase(TPhase::Checking);
        NetworkTimer->start();
        CheckDeadline->start();
        SendVersionRequest();
    } catch (...) {
        // Start-up goes on quietly; a request that was not sent ends through the watchdog.
        FFolderLock->release();
    }
}

// A launcher that cannot write its own folder can install nothing there: it says so once,
// starts what is installed, and ends, instead of failing at every step after.
void TUpdateEngine::ReportUnwritableFolder()
{
    const QString folder = applicationDirectory();
    const QString line = QStringLiteral("The application folder cannot be written: ") + folder;
    AddLogLine(line);
    tellFailure(
        {FEnvironment.settings.launcherName(),
         QStringLiteral("The launcher cannot write to its folder %1").arg(folder),
         QStringLiteral("The launcher needs a folder of its own that you can write. Move it into "
                        "such a folder, "
                        "for example one under your home folder, and start it from there."),
         false, line});
    if (FInstalledVersion > 0) {
        RunInstalledApplication(TRunEnd::TOutcome::Failed);
        return;
    }
    finish(TRunEnd::TOutcome::Failed, std::nullopt, true);
}

// Nothing came from the server for the watchdog's interval: the log says what was under way.
// A stalled source failed like any other: the next one is asked, if there is one.
void TUpdateEngine::NetworkTimerTimer()
{
    const qint64 seconds = (FEnvironment.settings.watchdogMs + 999) / 1000;
    AddLogLine(QStringLiteral("No answer came from the server for %1 s").arg(seconds));
    if (PassOverManifestSource())
        return;
    AbandonRun();
}

// The run waits for nothing more from the server. During an update the update fails whole
// (the installed files are as they were); otherwise the check fails.
void TUpdateEngine::AbandonRun()
{
    NetworkTimer->stop();
    CheckDeadline->stop();
    SurveyDeadline->stop();
    HTTPClientVersion->DisconnectAtOnce();
    HTTPClientSignature->DisconnectAtOnce();
    HTTPClientKeys->DisconnectAtOnce();
    StopSurvey();
    switch (FPhase) {
    case TPhase::Downloading:
        if (FUpdate) {
            FFileFailed = true;
            FinishUpdate();
            return;
        }
        break;
    case TPhase::Committing:
    case TPhase::RollingBack:
    case TPhase::Ended:
        return;
    default:
        break;
    }
    showProgress(true);
    FailVersionCheck(true);
}

// The installed application is what starts when this run installs nothing.
void TUpdateEngine::RunInstalledApplication(TRunEnd::TOutcome outcome)
{
    finish(outcome, TLaunch{FInstalledRunCommand, FInstalledParams});
}

void TUpdateEngine::finish(TRunEnd::TOutcome outcome, std::optional<TLaunch> launch,
                           bool closeWindow)
{
    if (FPhase != TPhase::Ended)
        enterPhase(TPhase::Ended);
    WriteWaiting(true);
    FEndedWith = outcome;
    TRunEnd end;
    end.outcome = outcome;
    end.launch = std::move(launch);
    end.closeWindow = closeWindow;
    end.installedVersion = FInstalledVersion;
    end.latestVersion = FLatestVersionCode;
    end.fileCount = int(FFiles.size());
    // (The size is worked out for a run that offers it; otherwise only what is known.)
    end.bytesToFetch =
        outcome == TRunEnd::TOutcome::UpdateAvailable ? packageSize() : FTransferSize.value_or(-1);
    end.channel = FSettings.channel;
    end.heldBack = FHeldBack;
    end.rolledBackFrom = FRolledBackFrom;
    end.failureReason = FToldFailure;
    end.serverAskedToWait = FServerAskedToWait;
    FFrontEnd.finished(end);
}

void TUpdateEngine::tellFailure(const TNotice& notice)
{
    if (FToldFailure.isEmpty())
        FToldFailure = notice.reason.isEmpty() ? notice.text : notice.reason;
    FFrontEnd.failure(notice);
}

bool TUpdateEngine::launchFailed(const QString& error)
{
    if (FPhase != TPhase::Ended || FEndedWith != TRunEnd::TOutcome::Installed ||
        FPreviousVersion <= 0)
        return false;
    AddLogLine(QStringLiteral("Version %1 could not be started (%2); going back to version %3")
                   .arg(FLatestVersionCode, error)
                   .arg(FPreviousVersion));
    RollBack();
    return true;
}

TWindowStep windowStep(TUpdateEngine& engine, const TRunEnd& end,
                       const std::function<std::optional<QString>(const TLaunch&)>& start)
{
    using TStep = TWindowStep::TStep;
    if (end.launch) {
        const std::optional<QString> error = start(*end.launch);
        if (!error)
            return {TStep::Started, {}};
        if (engine.launchFailed(*error))
            return {TStep::GoingBack, *error};
        return {TStep::NotStarted, *error};
    }
    return {end.closeWindow ? TStep::Closes : TStep::MayClose, {}};
}

// The one place a run moves on, in the order a run has. A move outside it is the engine's
// own fault: it is reported as an unexpected error (which its tests catch), and the run goes
// on regardless.
void TUpdateEngine::enterPhase(TPhase next)
{
    using P = TPhase;
    const auto allowed = [this, next] {
        switch (FPhase) {
        case P::Repairing:
            return next == P::Checking || next == P::RollingBack || next == P::Ended;
        case P::Checking:
        case P::VerifyingSignature:
            return next != P::Repairing && next != P::Downloading && next != P::Committing;
        case P::Surveying:
            return next == P::Asking || next == P::RollingBack || next == P::Ended;
        case P::Asking:
            return next == P::Downloading || next == P::RollingBack || next == P::Ended;
        case P::Downloading: // (going back only while the update waits for the folder)
            return next == P::Committing || next == P::RollingBack || next == P::Ended;
        case P::Committing:
            return next == P::Ended;
        case P::RollingBack:
            return next == P::RollingBack || next == P::Ended;
        case P::Ended:
            return next == P::RollingBack;
        }
        return false;
    };
    if (!allowed())
        reportError(std::logic_error(QStringLiteral("The run moved from phase %1 to phase %2")
                                         .arg(int(FPhase))
                                         .arg(int(next))
                                         .toStdString()));
    FPhase = next;
}

// An error that left a handler: whatever the run was waiting for may never come.
void TUpdateEngine::reportError(const std::exception& error)
{
    FFrontEnd.unexpectedError(QString::fromUtf8(error.what()));
}

void TUpdateEngine::guarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        reportError(e);
    }
}
