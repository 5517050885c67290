#pragma once

#include "BlockIndex.h"
#include "EngineEnvironment.h"
#include "FileFetch.h"
#include "FolderSettings.h"
#include "KeptManifest.h"
#include "KeyStatement.h"
#include "ManifestTrust.h"
#include "Minisign.h"
#include "Sha256.h"
#include "VersionManifest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QObject>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

class QTimer;
class THttpClient;
class THttpConnections;
class THttpSocket;
class TNetworkEventGate;
class TWatchdog;
class TUpdateTransaction;
class TStagedFile;
class TFolderLock;

// An application to start when the run is over.
struct TLaunch {
    QString runCommand;
    QStringList params;
};

// A box's worth of news: what failed, or what is asked.
struct TNotice {
    QString caption;
    QString text;
    QString details;
    // The front end comes into view for it (else it may stay hidden).
    bool showWindow = true;
    // The log line that said why, for a front end that has room for one line only.
    QString reason;
    // The server could not be reached at all (refused, no route, no such host) and the
    // installed application starts regardless: a front end may say so without holding it up.
    bool offline = false;
};

// How a run ended.
struct TRunEnd {
    enum class TOutcome {
        UpToDate,        // nothing newer was offered
        UpdateAvailable, // a check-only run found a newer version
        Installed,       // the newer version is installed whole
        Declined,        // the person said no
        Failed,          // the check or the update failed; the folder is as it was
        RolledBack       // the previous version is installed again
    };
    TOutcome outcome = TOutcome::Failed;
    // What to start: the installed or the newly installed application, or nothing.
    std::optional<TLaunch> launch;
    // A front end with a window closes it now, rather than leaving it to be closed.
    bool closeWindow = false;

    // What the run found, as a face prints and shows it.
    std::int32_t installedVersion = 0; // installed now (0: none)
    QString latestVersion;             // the version the manifest offered; empty: none was read
    int fileCount = 0;                 // the files of that version
    qint64 bytesToFetch = -1;          // what its update transfers; -1 when not known
    QString channel;                   // the channel the folder follows
    QString heldBack; // why an offered version was not taken, when that ended the run
    std::int32_t rolledBackFrom = 0; // the version gone back from
    QString failureReason;           // the first failure, in the words of the log line that said so
    // When a busy server that failed the check asked to be asked again (Retry-After), in
    // seconds from the failure.
    std::optional<qint64> serverAskedToWait;
};

// What the engine tells the face it runs behind. Every call comes from the engine's own
// thread, in the order the run's events happen.
class IUpdateFrontEnd
{
public:
    virtual ~IUpdateFrontEnd() = default;
    // A line joined the activity log.
    virtual void logLineAdded(const QString& line) { Q_UNUSED(line); }
    // The installed version was read from the state file (0: not installed).
    virtual void installedVersionRead(std::int32_t version) { Q_UNUSED(version); }
    // The manifest was read; null when the version information is not available.
    virtual void versionInfo(const TVersionManifest* manifest) { Q_UNUSED(manifest); }
    // A newer version is to be installed: the face comes into view before any question.
    virtual void offer() {}
    // A yes-or-no question; true for yes.
    virtual bool ask(const TNotice& question) = 0;
    // The transfer moved on (progress()); `settled` when a file or the update just ended,
    // which a face shows at once rather than at its own pace.
    virtual void progressChanged(bool settled) { Q_UNUSED(settled); }
    // A failure the person is told of; the run goes on to its end.
    virtual void failure(const TNotice& notice) = 0;
    // Something unexpected broke a step of the run: what it waited for may never come.
    virtual void unexpectedError(const QString& message) = 0;
    // The run is over.
    virtual void finished(const TRunEnd& end) = 0;
};

// The transfer under way, as a face shows it.
struct TTransferProgress {
    int fileCount = 0;
    int fileNumber = 0; // 1-based, of the file under way
    int endedFiles = 0;
    bool updating = false;
    bool fileBegun = false; // no file has begun: there is nothing to show of bytes yet
    QString name;
    qint64 received = 0; // bytes of the current file, also when its length is not known
    qint64 position = 0;
    qint64 maximum = 0;
    bool lengthKnown = false;
    qint64 elapsedMs = 0; // since the current file began to arrive
};

// What a face with a window does once a run has ended: the one rule for the window and for
// what stands in for it in tests. The application the run ends with is started (`start`
// says why it could not, or nothing), and the launcher ends. One that did not start may
// make the engine go back from the version just installed (a new end follows); otherwise
// the face tells why, and ends. A run that ends without an application leaves the window
// for the person to close, or closes it when it says so.
struct TWindowStep {
    enum class TStep { Started, GoingBack, NotStarted, MayClose, Closes };
    TStep step = TStep::MayClose;
    QString error; // why the application did not start
};
class TUpdateEngine;
TWindowStep windowStep(TUpdateEngine& engine, const TRunEnd& end,
                       const std::function<std::optional<QString>(const TLaunch&)>& start);

// One run of the launcher without any window: the repair of an interrupted update, the
// installed state, the version check and its signature, the decision, the download into the
// update's transaction and its commit, and the activity log. A front end shows what happens
// and answers the questions.
class TUpdateEngine : public QObject
{
    Q_OBJECT
public:
    struct TOptions {
        bool checkOnly = false; // a newer version ends the run as UpdateAvailable
        bool noWait = false;    // another updater in the folder fails the run at once
        bool rollBack = false;  // the run goes back to the previous version, and asks nothing
        // A server that asks to be asked again within the build's busy wait is waited for,
        // once (a silent run: nobody waits on a window meanwhile).
        bool waitsForBusyServer = false;
        // Files transferred at once (--connections); 0: the build's setting.
        int connections = 0;
    };

    // Throws when TLS cannot be initialised.
    TUpdateEngine(const TEngineEnvironment& environment, IUpdateFrontEnd& frontEnd,
                  QObject* parent = nullptr);
    TUpdateEngine(const TEngineEnvironment& environment, IUpdateFrontEnd& frontEnd,
                  const TOptions& options, QObject* parent = nullptr);
    ~TUpdateEngine() override;

    // Where a run is. It moves on only through enterPhase(), and every handler first asks
    // whether its event belongs to the phase the run is in: an answer that comes after its
    // phase has ended (a signature after the check failed, a file after the update failed)
    // changes nothing.
    enum class TPhase {
        Repairing,          // an interrupted update is settled, the installed state read
        Checking,           // the manifest is asked for (from the update host or a mirror)
        VerifyingSignature, // its signature, and the publisher's key statements, are checked
        Surveying,          // the changed files' block indexes are fetched before the question
        Asking,             // the question is open
        Downloading,        // the update's files are fetched into its transaction
        Committing,         // the files are switched in, or the update is undone
        RollingBack,        // the previous version is put back
        Ended               // the run is over; only going back may follow
    };

    // Logs that the process started, then `notes`, then repairs and checks.
    void start(const QStringList& notes = {});
    TPhase phase() const { return FPhase; }

    // The activity log so far.
    const QStringList& log() const { return FLog; }
    void AddLogLine(const QString& line);
    TTransferProgress progress() const;
    QString applicationDirectory() const;
    // The launcher's own file where the system cannot replace it while it runs (Windows):
    // an update puts its new copy in place once the launcher has ended. Empty elsewhere.
    QString replacedAfterExit() const;
    // The launcher's own file, by its name in the application folder.
    QString ownFile() const;
    std::int32_t installedVersion() const { return FInstalledVersion; }
    std::int32_t latestVersion() const { return FLatestVersion; }
    // The channel the folder follows.
    QString channel() const { return FSettings.channel; }
    // The version kept for going back to, or 0 when none is; read at the start of a run.
    std::int32_t previousVersion() const { return FPreviousVersion; }
    // Files of an update are being staged or switched: nothing else may touch the folder.
    bool updating() const { return FPhase == TPhase::Downloading && FUpdate; }
    // Goes back to the previous version now, instead of what the run was doing (a check is
    // given up; nothing happens during an update): the same steps as a run started with the
    // rollBack option.
    void RollBack();
    // The face could not start the application the run ended with. A version this run just
    // installed is gone back from, when the one it replaced is kept: true then, and the run
    // ends again. False when nothing is to be done, and the face tells the person.
    bool launchFailed(const QString& error);
    // The bytes the update will transfer when the manifest gives every file's size (files
    // installed already as it pins them do not count), else -1.
    qint64 packageSize() const;

    void SaveLogFile();
    void SaveLogFileQuietly();

private:
    friend struct TMainFormTestAccess;
    friend struct TEngineTestAccess;

    void guarded(const std::function<void()>& handler);
    void enterPhase(TPhase next);
    // The manifest or its signature is under way: a source that fails may hand over to the
    // next one.
    bool checking() const
    {
        return FPhase == TPhase::Checking || FPhase == TPhase::VerifyingSignature;
    }
    void reportError(const std::exception& error);
    // A failure the face tells the person of; the first one is the run's reason.
    void tellFailure(const TNotice& notice);
    void finish(TRunEnd::TOutcome outcome, std::optional<TLaunch> launch, bool closeWindow = false);
    void RunInstalledApplication(TRunEnd::TOutcome outcome);

    // Start-up
    void RepairAndCheck();
    bool RepairFolder(const std::function<void()>& retry);
    void ReadPreviousVersion();
    void RollBackNow();
    void FailRollBack(const QString& line);
    bool takeFolder(const std::function<void()>& retry);
    void ReportUnwritableFolder();
    void NetworkTimerTimer();
    void AbandonRun();

    // State file
    void LoadState();
    void ReadFolderSettings();
    void KeepFolderSettings();
    void WriteFolderSettings();
    int RolloutBucket();
    QString sequenceFile() const;
    std::optional<quint64> HighestSequence();
    void KeepHighestSequence(quint64 sequence);
    void WriteHighestSequence(quint64 sequence);
    void whileFolderHeld(const std::function<void()>& write);
    void WriteWaiting(bool lastChance);
    bool AcceptManifest(const TVersionManifest& manifest);
    TManifestRules manifestRules();

    // The kept manifest and the conditional check
    QString versionSource() const;
    void SendVersionRequest();
    void ReadKeptManifest();
    bool noteVersionHeaders(const THttpSocket& socket);
    void NotModified();
    void UseKeptManifest();
    void KeepManifest(const QByteArray& manifest);
    bool WaitForBusyServer();

    // Version check
    void HTTPClientVersionProcessHeaders(THttpSocket& socket);
    qint64 HTTPClientVersionInput(THttpSocket& socket, const char* buffer, qint64 size);
    void HTTPClientVersionDoneInput(THttpSocket& socket);
    void HTTPClientVersionDisconnect(THttpSocket& socket);
    void HTTPClientVersionError(const QString& message, THttpSocket* socket);
    bool TryNextManifestSource();
    bool PassOverManifestSource();
    void noteCheckFailure(const QString& line);
    // `parsed`: the manifest read from these bytes already, so that it is not read twice.
    void ParseVersionInfo(const QByteArray& manifest, const TVersionManifest* parsed = nullptr);
    // The run ends failed; with nothing installed to start, closeWindow closes the window.
    void FailVersionCheck(bool closeWindow = false);
    std::optional<TSha256::TFileDigest> installedDigest(const QString& path) const;
    const std::multimap<qint64, QString>& folderFilesBySize() const;
    std::optional<QString> identicalInFolder(const TFileEntry& entry) const;
    QByteArray patchSourceDigest(const TFileEntry& entry) const;
    bool copyFromFolder(int index);
    QString failureDetails(const QString& reason) const;
    void RefuseLargeManifest(THttpSocket& socket);
    QString updateDetails() const;
    bool installedWithdrawn() const;

    // Manifest signature (builds with trusted keys)
    void RequestSignature(const QByteArray& manifest);
    void HTTPClientSignatureProcessHeaders(THttpSocket& socket);
    qint64 HTTPClientSignatureInput(THttpSocket& socket, const char* buffer, qint64 size);
    void HTTPClientSignatureDoneInput(THttpSocket& socket);
    void HTTPClientSignatureDisconnect(THttpSocket& socket);
    void HTTPClientSignatureError(const QString& message, THttpSocket* socket);
    void RefuseSignature(const QString& reason);
    void RefuseLargeSignature(THttpSocket& socket);
    TMinisignVerdict verifyManifestSignature(const QByteArray& manifest,
                                             const QByteArray& signature);

    // The publisher's key statements (builds with trusted keys)
    void setUpKeyClient();
    TKeyRing& KeyRing();
    TKeyRing& ReadKeyRing();
    QString keyStatementTarget(quint64 number) const;
    static QString keyStatementName(quint64 number);
    void FollowKeyStatements(const TMinisignVerdict& verdict);
    void RequestKeyStatement(quint64 number, bool signature);
    void HTTPClientKeysProcessHeaders(THttpSocket& socket);
    qint64 HTTPClientKeysInput(THttpSocket& socket, const char* buffer, qint64 size);
    void KeyExchangeEnded();
    void EndKeyWalk();
    void FailKeyWalk(const QString& line);
    void KeepKeyRing();

    // Download: a fetch per file, several at once
    void DownloadNextFile();
    bool beginUpdate();
    TFileFetch::TContext fetchContext(int index);
    void FileEnded(TFileFetch* fetch, const TFileFetch::TResult& result);
    void CancelFetches(const QString& why);
    void fileLogLine(int index, const QString& line);
    void fileLogEnded(int index);
    void flushFileLog();

    // Before the question: the changed files' block indexes, and what of each the installed
    // copy holds, so that the question tells the bytes still to fetch.
    bool StartBlockSurvey();
    bool SurveyNext();
    void SurveyOverdue();
    void SurveyEnded(const TFileFetch::TResult& result);
    void StopSurvey();
    bool installedAsPinned(const TFileEntry& entry) const;
    // The rest of the version check once the survey has ended: --check's line, or the
    // question.
    void OfferUpdate();
    void noteFailure(const QString& reason);
    void FinishUpdate();
    void showProgress(bool settled = false);

    TEngineEnvironment FEnvironment;
    IUpdateFrontEnd& FFrontEnd;
    TOptions FOptions;
    QStringList FLog;

    // Components
    TWatchdog* NetworkTimer = nullptr;
    TNetworkEventGate* NetworkGate = nullptr;
    THttpConnections* HTTPConnections = nullptr;
    THttpClient* HTTPClientVersion = nullptr;
    THttpClient* HTTPClientSignature = nullptr;
    THttpClient* HTTPClientKeys = nullptr;

    // State of a run
    std::unique_ptr<QByteArray> FVersionData;
    QVector<TFileEntry> FFiles;
    std::int32_t FFileIndex = 0;
    std::int32_t FReceivedCount = 0;
    std::int32_t FInstalledVersion = 0;
    std::int32_t FLatestVersion = 0;
    QString FLatestVersionCode;
    bool FFileFailed = false;
    QString FInstalledRunCommand;
    QString FLatestRunCommand;
    QStringList FInstalledParams;
    QStringList FLatestParams;

    // The files of the update under way, by index: as many at once as the run's connections,
    // started in the manifest's order from the next one; the files ended and the bytes they
    // brought; what the bars last showed of an ended file, and since when the update runs.
    int FConnections = 1;
    std::map<int, TFileFetch*> FFetches;
    int FNextFile = 0;
    bool FScheduling = false;
    int FEndedFiles = 0;
    qint64 FBytesEnded = 0;
    TFetchProgress FLastProgress;
    QElapsedTimer FUpdateClock;
    // The lines of files whose turn in the log has not come: the first file whose lines go
    // straight to it, the files ended after it, and the lines that wait.
    int FLogNext = 0;
    std::set<int> FLogEnded;
    std::map<int, QStringList> FHeldLines;

    TPhase FPhase = TPhase::Repairing;

    // The manifest signature: the manifest's exact bytes while its signature is fetched,
    // and the signature file as it arrives.
    QByteArray FSignedManifest;
    std::unique_ptr<QByteArray> FSignatureData;
    QByteArray FAcceptedSignature; // the one found valid, kept with its manifest
    // The keys this folder goes by, read once a run; and the walk along the publisher's key
    // statements while one is under way: the manifest's signature waiting for its key, why
    // it was refused before the walk, the statement asked for (or its signature), and what
    // its exchange brought.
    std::optional<TKeyRing> FKeyRing;
    std::optional<QString> FKeyRingNote; // why a kept chain counts for nothing, not logged yet
    struct TKeyWalk {
        QByteArray manifestSignature;
        QString untrusted;
        quint64 number = 0;
        bool signatureStage = false;
        QByteArray statement;
        QByteArray data;
        bool receiving = false;
        bool arrived = false;
        bool chainEnded = false;
        std::optional<QString> trouble;
    };
    std::unique_ptr<TKeyWalk> FKeyWalk;

    // The last manifest accepted, read once a run; whether the request under way named it
    // (If-None-Match, If-Modified-Since) and the server said it has not changed; what the
    // fresh manifest under way came with (its validators, gzip) and whether the one being
    // read is fresh (it is then kept once accepted); and a busy server's Retry-After in
    // seconds, and whether this run waited for one already.
    std::optional<TKeptManifest> FKeptManifest;
    bool FKeptManifestRead = false;
    bool FVersionConditional = false;
    bool FVersionNotModified = false;
    bool FVersionGzip = false;
    QByteArray FVersionEtag;
    QByteArray FVersionLastModified;
    bool FFreshManifest = false;
    std::optional<qint64> FRetryAfter;
    bool FBusyWaited = false;
    std::optional<qint64> FServerAskedToWait;

    // The files of this update: staging, the switch, rollback.
    std::unique_ptr<TUpdateTransaction> FUpdate;
    // Held while this launcher repairs, stages or switches files in its folder; the
    // waiting for another updater is said once.
    std::unique_ptr<TFolderLock> FFolderLock;
    bool FWaitSaid = false;
    // Writes of the folder's settings and sequence that wait for the folder's lock.
    std::vector<std::function<void()>> FWritesWaiting;
    // Where else the files pinned by digest may be asked for: the manifest's mirrors.
    QList<TMirror> FMirrors;
    // The folder's own choices, the manifest's request target on its channel, the
    // manifest's rollout, and why a version offered was not taken.
    TFolderSettings FSettings;
    QString FVersionUri;
    std::optional<int> FRollout;
    QString FHeldBack;
    // The versions the manifest says its publisher withdrew.
    QList<std::int32_t> FWithdrawn;
    std::int32_t FPreviousVersion = 0;
    std::int32_t FRolledBackFrom = 0;
    mutable std::optional<qint64> FTransferSize;
    // The folder's files by size, looked through once per run for copies (see
    // EngineLocalCopies.cpp).
    mutable std::optional<std::multimap<qint64, QString>> FFolderFiles;
    struct TKnownDigest {
        std::tuple<qint64, qint64, qint64> stamp; // size, modified, changed (ms)
        TSha256::TFileDigest digest;
    };
    mutable QHash<QString, TKnownDigest> FInstalledDigests;
    // Where the manifest is asked for: 0 the update host, n the build's manifest mirror n;
    // and whether the source under way failed definitely (no connection, no TLS, a 5xx).
    int FManifestSource = 0;
    bool FManifestSourceFailed = false;
    // Why the manifest's source under way failed, in the words of the line that said so.
    QString FCheckFailure;
    // ... and whether that was no connection at all.
    bool FCheckOffline = false;
    // What the survey found of each file's blocks, and the survey's fetch under way.
    std::map<int, TBlockPlan> FBlockPlans;
    TFileFetch* FSurvey = nullptr;
    int FSurveyFile = -1; // the survey's cursor: the file whose index it is fetching
    // The manifest and its signature must arrive within this, however the server paces them.
    QTimer* CheckDeadline = nullptr;
    // The block survey before the question must end within this.
    QTimer* SurveyDeadline = nullptr;
    // The first file that did not arrive, as far as it came.
    std::optional<TFetchProgress> FFailedFile;
    // What failed, in the words of the log line that said so, for the failure box.
    QString FFailureReason;
    // The first failure told to the face, and how the run last ended.
    QString FToldFailure;
    std::optional<TRunEnd::TOutcome> FEndedWith;

    // The log file this run writes in the current minute, and that minute's plain name.
    QString FLogFileName;
    QString FLogMinuteName;
};
