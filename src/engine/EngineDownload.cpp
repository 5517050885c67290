// The download of the package files, one at a time, and the end of an update.
#include "AppPaths.h"
#include "Conversions.h"
#include "Errors.h"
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

// What a face shows of the transfer under way.
TTransferProgress TUpdateEngine::progress() const
{
    TTransferProgress p;
    p.fileCount = int(FFiles.size());
    p.fileNumber = std::min<int>(FFileIndex + 1, p.fileCount);
    p.endedFiles = FEndedFiles;
    p.updating = bool(FUpdate);
    p.fileBegun = FFileClock.isValid();
    p.name = FCurrentName;
    p.received = FFileReceived;
    p.position = FProgressPosition;
    p.maximum = FProgressMax;
    p.lengthKnown = FLengthKnown;
    // A failed update shows the file that failed, as far as it came, not the last one it
    // went through.
    if (FUpdateEnded && FFailedFile) {
        p.name = FFailedFile->name;
        p.received = FFailedFile->received;
        p.position = FFailedFile->position;
        p.maximum = FFailedFile->maximum;
        p.lengthKnown = FFailedFile->lengthKnown;
    }
    p.elapsedMs = FFileClock.isValid() ? FFileClock.elapsed() : 0;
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
    return true;
}

// The first failure of an update is the one its box names.
void TUpdateEngine::noteFailure(const QString& reason)
{
    if (FFailureReason.isEmpty())
        FFailureReason = reason;
}

// The attempt under way failed for a reason another source may not share: a refusal, a
// status, a break, bytes that do not match the pin. The first reason counts.
void TUpdateEngine::failAttempt(const QString& reason)
{
    if (!FAttemptFailure)
        FAttemptFailure = reason;
}

// A file pinned by digest may come from anywhere: after a failed attempt, the manifest's
// next mirror is asked for it. False when none is left to ask.
bool TUpdateEngine::TryNextSource()
{
    if (!FAttemptFailure || FUpdateEnded || FFiles.at(FFileIndex).Sha256.isEmpty() ||
        FSource >= FMirrors.size())
        return false;
    // Nothing of the failed attempt is kept, here or for a later run.
    FUpdate->discardPartial(FFileIndex);
    settleTransfer();
    FAttemptFailure.reset();
    ++FSource;
    AddLogLine(QStringLiteral("File %1: trying the mirror %2")
                   .arg(FCurrentName, FMirrors.at(FSource - 1).host));
    RequestFile();
    return true;
}

// An attempt that failed with no event of it to follow: the next source is asked once the
// handler has returned, or the update ends.
void TUpdateEngine::FailAttemptNow(const QString& reason)
{
    failAttempt(reason);
    NetworkTimer->stop();
    QTimer::singleShot(0, this, [this, reason] {
        guarded([this, reason] {
            if (FUpdateEnded)
                return;
            if (!TryNextSource())
                FailFile(*FAttemptFailure);
        });
    });
}

// The file under way did not arrive: the update cannot succeed, and the first such file is
// the one its bars show at the end.
void TUpdateEngine::fileFailed()
{
    FFileFailed = true;
    if (!FFailedFile && !FCurrentName.isEmpty())
        FFailedFile =
            TFailedFile{FCurrentName, FFileReceived, FProgressPosition, FProgressMax, FLengthKnown};
}

// The file under way failed for good: the update ends now, undone whole, instead of waiting
// for the watchdog.
void TUpdateEngine::FailFile(const QString& reason)
{
    NetworkTimer->stop();
    noteFailure(reason);
    fileFailed();
    FFileStream.reset();
    QTimer::singleShot(0, this, [this] { guarded([this] { FinishUpdate(); }); });
}

void TUpdateEngine::DownloadNextFile()
{
    if (FUpdateEnded || (!FUpdate && !beginUpdate()))
        return;
    // A file installed already as the manifest pins it is not requested again.
    while (FUpdate->keepIfUnchanged(FFileIndex)) {
        AddLogLine(
            QStringLiteral("File %1 is unchanged, not downloaded").arg(FFiles.at(FFileIndex).Name));
        ++FReceivedCount;
        FLengthKnown = true;
        FProgressMax = FProgressPosition = FFileReceived =
            std::max<qint64>(FFiles.at(FFileIndex).Size, 0);
        FCurrentName = FFiles.at(FFileIndex).Name;
        FFileClock.start();
        ++FEndedFiles;
        showProgress();
        if (FFileIndex >= FFiles.size() - 1) {
            FinishUpdate();
            return;
        }
        ++FFileIndex;
    }
    const TFileEntry& entry = FFiles.at(FFileIndex);
    FCurrentName = entry.Name;
    FCurrentUrl = entry.Url;
    // Nothing of this file has come yet: the bars show its name with its own bytes only,
    // never what the file before it left, also when it fails before its first answer.
    FFileReceived = FProgressPosition = FProgressMax = 0;
    FLengthKnown = false;
    FFileClock.start();
    FSource = 0;
    FAttemptFailure.reset();
    showProgress();
    AddLogLine(QStringLiteral("Proceed to downloading file: ") + FCurrentName);
    RequestFile();
}

// One attempt at the file under way, from its source: the update host, or a mirror.
void TUpdateEngine::RequestFile()
{
    // A changed file with a block index may need only part of its bytes.
    if (StartBlockBuild())
        return;
    NetworkTimer->start();
    // What the last transfer moved is not this one's.
    FPaceBytes = 0;
    FBreaksSaid = 0;
    FFileVerdictSaid = false;
    FFileLimit = -1;
    const TFileEntry& entry = FFiles.at(FFileIndex);
    THttpRequest request{FCurrentUrl, std::nullopt};
    if (FSource > 0) {
        const TMirror& mirror = FMirrors.at(FSource - 1);
        HTTPClientFile->Host = mirror.host;
        HTTPClientFile->Port = mirror.port;
        request.target = mirror.target(FCurrentUrl);
        HTTPClientFile->CrossHostRedirects = true;
        HTTPClientFile->Send(request);
        return;
    }
    HTTPClientFile->Host = FEnvironment.settings.updateHost;
    HTTPClientFile->Port = FEnvironment.settings.updatePort;
    // Part of this file arrived in an earlier run: only the rest is asked for.
    if (const auto point = FUpdate->resumePoint(FFileIndex)) {
        AddLogLine(QStringLiteral("File %1 was partly downloaded before, asking for the rest from "
                                  "byte %2")
                       .arg(FCurrentName)
                       .arg(point->offset));
        request.resume = THttpRequest::TResume{point->offset, point->validator};
    }
    HTTPClientFile->CrossHostRedirects = !entry.Sha256.isEmpty();
    HTTPClientFile->Send(request);
}

void TUpdateEngine::HTTPClientFileProcessHeaders(THttpSocket& socket)
{
    noteBreaks(socket);
    FProgressPosition = 0;
    FFileReceived = 0;
    FLengthKnown = false;
    FFileClock.start();
    const bool continued = socket.status() == 206 && socket.resumedFrom() > 0;
    // The pace counts what this transfer moves, not what an earlier run received.
    FPaceBase = continued ? socket.resumedFrom() : 0;
    restartPace();
    showProgress();
    if (socket.redirected())
        AddLogLine(QStringLiteral("Redirected to ") + socket.location());
    AddLogLine(QStringLiteral("File request was completed: %1").arg(socket.reasonPhrase()));
    // A resume answered with other bytes than those asked for: the file is fetched whole.
    if (socket.status() == 206 && !continued && FRefetchedIndex != FFileIndex) {
        AddLogLine(QStringLiteral("The server answered the request for the rest of %1 with "
                                  "other bytes (%2): downloading it whole")
                       .arg(FCurrentName, QString::fromLatin1(socket.headerValue("Content-Range")
                                                                  .value_or("no Content-Range")
                                                                  .trimmed())));
        FRefetchedIndex = FFileIndex;
        FRefetch = true;
        FFileVerdictSaid = true;
        FUpdate->discardPartial(FFileIndex);
        return; // the client ends it
    }
    if (socket.status() != 200 && !continued) {
        const QString line = QStringLiteral("The server answered the request for %1: %2 %3")
                                 .arg(FCurrentName)
                                 .arg(socket.status())
                                 .arg(socket.reasonPhrase());
        AddLogLine(line);
        failAttempt(line);
        FFileVerdictSaid = true;
        FUpdate->discardPartial(FFileIndex);
        return; // the client ends it
    }
    // A size the manifest pins is the most that is written: a server that announces
    // another fails the file before any byte is staged.
    const qint64 pinned = FFiles.at(FFileIndex).Size;
    const std::optional<QByteArray> lengthHeader = socket.headerValue("Content-Length");
    const qint64 announced = continued      ? socket.totalLength()
                             : lengthHeader ? strToInt64(QString::fromLatin1(*lengthHeader))
                                            : -1;
    if (pinned >= 0 && announced >= 0 && announced != pinned) {
        AbortFile(socket,
                  QStringLiteral("The server announced %1 bytes for %2, the manifest pins %3")
                      .arg(announced)
                      .arg(FCurrentName)
                      .arg(pinned),
                  true);
        return;
    }
    FFileLimit = pinned >= 0 ? pinned : announced;
    const QString target = FUpdate->targetPath(FFileIndex);
    try {
        if (continued) {
            // The rest of what an earlier run received goes on after it.
            FFileStream = FUpdate->continueStaged(FFileIndex);
            FProgressMax = socket.totalLength();
            FProgressPosition = FFileReceived = socket.resumedFrom();
            FLengthKnown = true;
            AddLogLine(FCurrentName + QStringLiteral(" : ") + QString::number(FProgressMax) +
                       QStringLiteral(" bytes"));
            showProgress();
            return;
        }
        // The body goes to a staging file beside the target; the installed file stays as
        // it is until every file of the package has arrived.
        FFileStream = FUpdate->createStaged(FFileIndex);
        if (lengthHeader) {
            const QString text = QString::fromLatin1(*lengthHeader);
            FProgressMax = announced;
            FLengthKnown = true;
            AddLogLine(FCurrentName + QStringLiteral(" : ") + text + QStringLiteral(" bytes"));
            // Should this run end before the file is whole, the next one takes it up.
            FUpdate->notePartial(FFileIndex, socket.validator(), FProgressMax);
        } else {
            FProgressMax = 0;
        }
        showProgress();
    } catch (const std::exception& e) {
        const QString exe = FEnvironment.executablePath;
        AddLogLine(QStringLiteral("Error while creating file ") + target);
        AddLogLine(QStringLiteral("Some additional information:"));
        AddLogLine(QStringLiteral("  Application filename is: ") + exe);
        AddLogLine(QStringLiteral("  Extracted application path is: ") + extractFileDir(exe));
        AddLogLine(QStringLiteral("  Modified extracted application path is: ") +
                   applicationDirectory());
        // No byte of this body may be written anywhere, and the update cannot succeed any
        // more: the connection goes at once, without an event, and the update ends undone.
        socket.closeAtOnce();
        FailFile(QString::fromUtf8(e.what()));
    }
}

qint64 TUpdateEngine::HTTPClientFileInput(THttpSocket& socket, const char* buffer, qint64 size)
{
    noteBreaks(socket);
    if (!FFileStream)
        return size;
    // Past the limit nothing is written: the file fails at its first byte over.
    const bool over = FFileLimit >= 0 && size > FFileLimit - FFileReceived;
    const qint64 wanted = over ? FFileLimit - FFileReceived : size;
    const qint64 written = wanted > 0 ? FFileStream->write(buffer, wanted) : 0;
    if (written > 0) {
        FFileReceived += written;
        if (FProgressMax > 0)
            FProgressPosition = std::clamp<qint64>(FProgressPosition + written, 0, FProgressMax);
        notePace(written);
    }
    showProgress();
    if (written != wanted) {
        AbortFile(socket,
                  QStringLiteral("Error while writing file %1: %2")
                      .arg(FUpdate->targetPath(FFileIndex), FFileStream->errorString()),
                  false);
        return size;
    }
    if (over) {
        AbortFile(socket,
                  QStringLiteral("File %1 is larger than the %2 bytes %3")
                      .arg(FCurrentName)
                      .arg(FFileLimit)
                      .arg(FFiles.at(FFileIndex).Size >= 0
                               ? QStringLiteral("the manifest pins")
                               : QStringLiteral("the server announced")),
                  true);
        return size;
    }
    return written;
}

// The file cannot arrive as it must: its connection goes at once, and nothing of it is kept
// for a later run. Bytes that are not the pinned ones (`remote`) may still come from a
// mirror; otherwise the update ends undone.
void TUpdateEngine::AbortFile(THttpSocket& socket, const QString& line, bool remote)
{
    AddLogLine(line);
    FFileVerdictSaid = true;
    FUpdate->markEnded(FFileIndex);
    FUpdate->discardPartial(FFileIndex);
    socket.closeAtOnce();
    if (remote)
        FailAttemptNow(line);
    else
        FailFile(line);
}

// The watchdog is renewed only by a transfer that moves enough for a live one: a server
// that trickles a byte now and then is taken for a stalled one.
void TUpdateEngine::restartPace()
{
    NetworkTimer->restart();
    FPaceBytes = 0;
    FPaceNeeded = requiredProgress(NetworkTimer->interval(), FFileReceived - FPaceBase,
                                   FFileClock.isValid() ? FFileClock.elapsed() : 0);
}

void TUpdateEngine::notePace(qint64 bytes)
{
    FPaceBytes += bytes;
    if (FPaceBytes >= FPaceNeeded)
        restartPace();
}

void TUpdateEngine::HTTPClientFileDoneInput(THttpSocket& socket)
{
    noteBreaks(socket);
    NetworkTimer->stop();
    FUpdate->markEnded(FFileIndex);
    FFileVerdictSaid = true;
    // A file the manifest pins counts only when its size and digest match.
    const std::optional<QString> mismatch =
        FProgressMax == FProgressPosition ? FUpdate->mismatch(FFileIndex) : std::nullopt;
    const bool whole = FProgressMax == FProgressPosition && !mismatch;
    if (mismatch) {
        AddLogLine(*mismatch);
        // Bytes taken up after a break may come from another copy of the file than those
        // before it: the whole file is asked for once more before the update fails.
        if (socket.resumed() && FRefetchedIndex != FFileIndex) {
            FRefetchedIndex = FFileIndex;
            FRefetch = true;
            AddLogLine(
                QStringLiteral(
                    "File %1 was taken up where it broke off: downloading it whole once more")
                    .arg(FCurrentName));
        } else {
            failAttempt(*mismatch);
        }
    }
    if (whole) {
        ++FReceivedCount;
        FUpdate->markReceived(FFileIndex);
    } else if (!FRefetch && !mismatch) {
        fileFailed();
    }
    if (whole)
        AddLogLine(QStringLiteral("File was recieved"));
}

void TUpdateEngine::HTTPClientFileError(const QString& message, THttpSocket* socket)
{
    AddLogLine(QStringLiteral("An error occurred during the execution of the file request: ") +
               message);
    const QString reason = QStringLiteral("File %1: %2").arg(FCurrentName, message);
    FFileVerdictSaid = true;
    // No connection came about, so no end of the transfer will come either. A request that
    // could not be made (its target refused) fails on any source.
    if (!socket) {
        FailFile(reason);
        return;
    }
    if (socket->result().connectFailed) {
        FailAttemptNow(reason);
        return;
    }
    failAttempt(reason); // the client ends it; its disconnect follows
}

// The transfer under way has ended: its staged file is kept when it arrived whole and
// removed otherwise. A file that cannot be flushed to disk did not arrive.
void TUpdateEngine::settleTransfer()
{
    if (FUpdate && !FUpdate->settle(FFileIndex, std::move(FFileStream))) {
        const QString line =
            QStringLiteral("Error while saving file ") + FUpdate->targetPath(FFileIndex);
        AddLogLine(line);
        noteFailure(line);
        fileFailed();
    }
}

// A body that broke off and was asked for again in this run: the log says so, once each.
void TUpdateEngine::noteBreaks(const THttpSocket& socket)
{
    if (socket.breaks() <= FBreaksSaid)
        return;
    FBreaksSaid = socket.breaks();
    AddLogLine(QStringLiteral("The transfer of %1 broke off after %2 bytes; asking for the rest "
                              "from there")
                   .arg(FCurrentName)
                   .arg(socket.resumedAt()));
}

void TUpdateEngine::HTTPClientFileDisconnect(THttpSocket& socket)
{
    if (FUpdateEnded)
        return;
    noteBreaks(socket);
    const QString unreadable = socket.result().unreadable;
    if (FReceivedCount <= FFileIndex && !FFileVerdictSaid && !unreadable.isEmpty()) {
        const QString line = QStringLiteral("The server's answer for %1 cannot be read: %2")
                                 .arg(FCurrentName, unreadable);
        AddLogLine(line);
        failAttempt(line);
    } else if (FReceivedCount <= FFileIndex && !FFileVerdictSaid) {
        const QString line =
            FLengthKnown ? QStringLiteral("The transfer of %1 broke off after %2 of %3 bytes")
                               .arg(FCurrentName)
                               .arg(FFileReceived)
                               .arg(FProgressMax)
                         : QStringLiteral("The transfer of %1 broke off").arg(FCurrentName);
        AddLogLine(line);
        failAttempt(line);
    }
    AddLogLine(
        QStringLiteral("Execution of the request for %1 has been completed").arg(FCurrentName));
    if (FRefetch) {
        FRefetch = false;
        settleTransfer();
        FUpdate->discardPartial(FFileIndex);
        DownloadNextFile();
        return;
    }
    if (FAttemptFailure) {
        if (TryNextSource())
            return;
        noteFailure(*FAttemptFailure);
        FAttemptFailure.reset();
        fileFailed();
    }
    EndFile();
}

// The file under way has ended, arrived or not: the next one, or the end of the update.
void TUpdateEngine::EndFile()
{
    settleTransfer();
    ++FEndedFiles;
    showProgress();
    if (FFileIndex < FFiles.size() - 1) {
        ++FFileIndex;
        DownloadNextFile();
    } else {
        FinishUpdate();
    }
}

// The end of an update, in the order that keeps the folder whole: the switch, the state,
// and only then the old copies go. Whatever fails before the state is written undoes it
// all; either way the log says what happened, in order, and is saved once the outcome is
// known, and a failure ends with one box and the installed application started.
void TUpdateEngine::FinishUpdate()
{
    if (FUpdateEnded)
        return;
    FUpdateEnded = true;
    NetworkTimer->stop();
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
    FFrontEnd.failure({QStringLiteral("Unable to successfully upgrade"),
                       QStringLiteral("Could not load one of the files"),
                       failureDetails(FFailureReason), true, FFailureReason});
    // The installed files are exactly as they were: the installed application starts, as
    // after any failed check.
    if (FInstalledVersion > 0) {
        RunInstalledApplication(TRunEnd::TOutcome::Failed);
        return;
    }
    finish(TRunEnd::TOutcome::Failed, std::nullopt);
}
