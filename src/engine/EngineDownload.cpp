// The download of the package files, one at a time, and the end of an update.
#include "AppPaths.h"
#include "Conversions.h"
#include "Errors.h"
#include "FileFetch.h"
#include "FileReading.h"
#include "FolderLock.h"
#include "HttpClient.h"
#include "PackageNames.h"
#include "ProgressText.h"
#include "StateFile.h"
#include "UpdateEngine.h"
#include "UpdateTransaction.h"
#include "Watchdog.h"

#include <QTimer>

// What a face shows of the transfer under way: the file the bars follow (the first of
// those under way, or the last one that ended), and with several under way the bytes of
// the whole update on the byte bar.
TTransferProgress TUpdateEngine::progress() const
{
    TTransferProgress p;
    p.fileCount = int(FFiles.size());
    p.endedFiles = FEndedFiles;
    p.updating = bool(FUpdate);
    const TFileFetch* shown = FFetches.empty() ? nullptr : FFetches.begin()->second;
    const TFetchProgress file = shown ? shown->progress() : FLastProgress;
    p.fileNumber = std::min<int>((shown ? shown->index() : FFileIndex) + 1, p.fileCount);
    const auto show = [&p](const TFetchProgress& f) {
        p.name = f.name;
        p.received = f.received;
        p.position = f.position;
        p.maximum = f.maximum;
        p.lengthKnown = f.lengthKnown;
        p.elapsedMs = f.elapsedMs;
    };
    p.fileBegun = file.begun;
    show(file);
    if (FFetches.size() > 1) {
        // Several files at once: the byte bar counts what the update has moved of all.
        qint64 moved = FBytesEnded;
        for (const auto& [index, fetch] : FFetches)
            moved += fetch->progress().received;
        const qint64 total = packageSize();
        p.received = p.position = moved;
        p.maximum = std::max<qint64>(total, 0);
        p.lengthKnown = total >= 0;
        p.elapsedMs = FUpdateClock.isValid() ? FUpdateClock.elapsed() : 0;
        p.name = QStringLiteral("%1 files").arg(FFetches.size());
    }
    // A failed update shows the file that failed, as far as it came, not the last one it
    // went through.
    if ((FPhase == TPhase::Committing || FPhase == TPhase::Ended) && FFailedFile)
        show(*FFailedFile);
    return p;
}

void TUpdateEngine::showProgress(bool settled)
{
    FFrontEnd.progressChanged(settled);
}

// Before the first request: the folder is this launcher's alone until the update ends,
// and every name is checked, so that a package that would write where it must not fails
// whole before any byte is written.
bool TUpdateEngine::beginUpdate()
{
    if (!takeFolder([this] { DownloadNextFile(); })) {
        NetworkTimer->stop();
        return false;
    }
    // What another launcher installed meanwhile is what is installed now, whether this one
    // had to wait for the lock or not: the question may have been open while a silent run
    // came and went. A state that cannot be read now leaves what was read at the start (and
    // said so then).
    std::optional<TInstallationState> now;
    const QString statePath = applicationDirectory() + LauncherFiles::State;
    if (const TOwnFile file = readOwnFile(statePath, OwnFileLimits::State); file.read()) {
        try {
            now = parseStateDocument(file.bytes, statePath);
        } catch (const std::exception&) {
        }
    }
    if (now && now->versionCode != FInstalledVersion) {
        FInstalledVersion = now->versionCode;
        FInstalledRunCommand = now->runCommand;
        FInstalledParams = now->params;
        AddLogLine(QStringLiteral("Another launcher installed version %1 meanwhile")
                       .arg(FInstalledVersion));
        ReadPreviousVersion();
        FFrontEnd.installedVersionRead(FInstalledVersion);
        if (FInstalledVersion >= FLatestVersion) {
            FFolderLock->release();
            AddLogLine(QStringLiteral("You already have the latest version"));
            RunInstalledApplication(TRunEnd::TOutcome::UpToDate);
            return false;
        }
    }
    FUpdate = std::make_unique<TUpdateTransaction>(applicationDirectory(), FFiles,
                                                   FEnvironment.updateTrace);
    FUpdate->setKeepPrevious(FEnvironment.settings.keepPrevious);
    FUpdate->setReplacedAfterExit(replacedAfterExit());
    FUpdate->setOwnFile(ownFile());
    FUpdate->setDigestOf([this](const QString& path) { return installedDigest(path); });
    if (const auto refusal = FUpdate->check()) {
        const QString line =
            QStringLiteral("File name refused: %1 (%2)").arg(refusal->name, refusal->reason);
        AddLogLine(line);
        noteFailure(line);
        FFileFailed = true;
        FinishUpdate();
        return false;
    }
    FUpdateClock.start();
    // Connections left open by finished files serve the next ones, one for each transfer.
    HTTPConnections->setIdleLimit(FConnections);
    return true;
}

// The first failure of an update is the one its box names.
void TUpdateEngine::noteFailure(const QString& reason)
{
    if (FFailureReason.isEmpty())
        FFailureReason = reason;
}

// What the fetches of an update share of the run.
TFileFetch::TContext TUpdateEngine::fetchContext(int index)
{
    TFileFetch::TContext context;
    context.update = FUpdate.get();
    context.directory = applicationDirectory();
    context.executablePath = FEnvironment.executablePath;
    context.host = FEnvironment.settings.updateHost;
    context.port = FEnvironment.settings.updatePort;
    context.watchdogMs = FEnvironment.settings.watchdogMs;
    context.mirrors = FMirrors;
    context.gate = NetworkGate;
    context.connections = HTTPConnections;
    context.parallel = FConnections;
    context.patchWindow = FEnvironment.settings.patchWindow;
    context.log = [this, index](const QString& line) { fileLogLine(index, line); };
    context.progressed = [this] { showProgress(); };
    context.guarded = [this](const std::function<void()>& handler) { guarded(handler); };
    return context;
}

// Each file's lines stay together and the files' groups come in the manifest's order, as a
// run of one file after another would write them: the lines of a file whose turn has not
// come wait until every file before it has ended.
void TUpdateEngine::fileLogLine(int index, const QString& line)
{
    if (index <= FLogNext)
        AddLogLine(line);
    else
        FHeldLines[index].append(line);
}

void TUpdateEngine::fileLogEnded(int index)
{
    FLogEnded.insert(index);
    while (FLogEnded.count(FLogNext)) {
        FLogEnded.erase(FLogNext);
        ++FLogNext;
        if (const auto held = FHeldLines.find(FLogNext); held != FHeldLines.end()) {
            for (const QString& line : std::as_const(held->second))
                AddLogLine(line);
            FHeldLines.erase(held);
        }
    }
}

// Whatever waits is written, in the files' order (the update has ended).
void TUpdateEngine::flushFileLog()
{
    for (const auto& [index, lines] : FHeldLines)
        for (const QString& line : lines)
            AddLogLine(line);
    FHeldLines.clear();
    FLogEnded.clear();
}

// Starts the files' fetches in the manifest's order, as many at once as the run's
// connections allow; the update ends once every file has ended, or at the first that fails.
void TUpdateEngine::DownloadNextFile()
{
    if (FPhase != TPhase::Downloading || (!FUpdate && !beginUpdate()))
        return;
    // A fetch that ends while others are started is taken up by the loop below.
    if (FScheduling)
        return;
    FScheduling = true;
    // Over HTTP/2 more files are under way than there are connections.
    const int atOnce = HTTPConnections->transfersAtOnce(
        FEnvironment.settings.updateHost, FEnvironment.settings.updatePort, FConnections);
    while (FPhase == TPhase::Downloading && int(FFetches.size()) < atOnce &&
           FNextFile < FFiles.size()) {
        const int index = FNextFile++;
        FFileIndex = index;
        // A file installed already as the manifest pins it is not requested again, nor is one
        // the folder holds under another name: it ends here, counted as the bytes it moved.
        const TFileEntry& entry = FFiles.at(index);
        const bool unchanged = FUpdate->keepIfUnchanged(index);
        if (unchanged)
            fileLogLine(index,
                        QStringLiteral("File %1 is unchanged, not downloaded").arg(entry.Name));
        if (unchanged || copyFromFolder(index)) {
            const qint64 size = std::max<qint64>(entry.Size, 0);
            const qint64 moved = unchanged ? size : 0;
            FLastProgress = TFetchProgress{entry.Name, true, moved, size, size, true, 0};
            ++FReceivedCount;
            ++FEndedFiles;
            FBytesEnded += moved;
            fileLogEnded(index);
            showProgress();
            continue;
        }
        std::optional<TBlockPlan> plan;
        if (const auto found = FBlockPlans.find(index); found != FBlockPlans.end()) {
            plan = std::move(found->second);
            FBlockPlans.erase(found);
        }
        auto* fetch =
            new TFileFetch(fetchContext(index), index, FFiles.at(index), std::move(plan), this);
        fetch->ended = [this, fetch](const TFileFetch::TResult& result) {
            FileEnded(fetch, result);
        };
        FFetches[index] = fetch;
        fetch->start();
    }
    FScheduling = false;
    if (FPhase == TPhase::Downloading && FFetches.empty() && FNextFile >= FFiles.size())
        FinishUpdate();
}

// One file has ended: counted, or the update fails now and the files still under way go.
void TUpdateEngine::FileEnded(TFileFetch* fetch, const TFileFetch::TResult& result)
{
    FFetches.erase(fetch->index());
    fetch->deleteLater();
    if (FPhase != TPhase::Downloading)
        return;
    FLastProgress = result.at;
    if (result.settled)
        ++FEndedFiles;
    FBytesEnded += result.at.received;
    if (result.received) {
        ++FReceivedCount;
    } else {
        noteFailure(result.reason);
        FFileFailed = true;
        if (!FFailedFile && !result.at.name.isEmpty())
            FFailedFile = result.at;
    }
    fileLogEnded(fetch->index());
    showProgress();
    if (result.received) {
        DownloadNextFile();
        return;
    }
    // A file that failed for good fails the update: nothing the others bring can be used.
    CancelFetches(QStringLiteral("%1 failed").arg(result.at.name));
    FinishUpdate();
}

// Every fetch under way ends at once, the lines of each saying so.
void TUpdateEngine::CancelFetches(const QString& why)
{
    const std::map<int, TFileFetch*> fetches = std::exchange(FFetches, {});
    for (const auto& [index, fetch] : fetches) {
        fetch->cancel(why);
        fetch->deleteLater();
    }
}

// The end of an update, in the order that keeps the folder whole: the switch, the state,
// and only then the old copies go. Whatever fails before the state is written undoes it
// all; either way the log says what happened, in order, and is saved once the outcome is
// known, and a failure ends with one box and the installed application started.
void TUpdateEngine::FinishUpdate()
{
    if (FPhase != TPhase::Downloading)
        return;
    enterPhase(TPhase::Committing);
    NetworkTimer->stop();
    CancelFetches(QStringLiteral("the update ended"));
    flushFileLog();
    showProgress(true);
    AddLogLine(QStringLiteral("Process finished..."));
    bool complete = FUpdate && FReceivedCount == FFiles.size() && !FFileFailed;
    if (complete)
        complete = FUpdate->commit(stateDocument(FLatestVersion, FLatestRunCommand, FLatestParams),
                                   [this](const QString& line) {
                                       AddLogLine(line);
                                       noteFailure(line);
                                   });
    else if (FUpdate)
        FUpdate->rollback();
    if (FFolderLock)
        FFolderLock->release();
    AddLogLine(complete ? QStringLiteral("Apparently there were no problems...")
                        : QStringLiteral("Apparently there were some problems..."));
    SaveLogFileQuietly();
    if (complete) {
        // What this update replaced is now the version to go back to, if it was kept.
        ReadPreviousVersion();
        finish(TRunEnd::TOutcome::Installed, TLaunch{FLatestRunCommand, FLatestParams});
        return;
    }
    tellFailure({QStringLiteral("Unable to successfully upgrade"),
                 QStringLiteral("Could not load one of the files"), failureDetails(FFailureReason),
                 true, FFailureReason});
    // The installed files are exactly as they were: the installed application starts, as
    // after any failed check.
    if (FInstalledVersion > 0) {
        RunInstalledApplication(TRunEnd::TOutcome::Failed);
        return;
    }
    finish(TRunEnd::TOutcome::Failed, std::nullopt);
}
