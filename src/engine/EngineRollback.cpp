// Going back to the version an update replaced: its files, kept in the folder's own copy
// of the previous version, are staged and switched in by the same transaction an update
// uses, so that a crash at any step leaves one whole version and the repair at the next
// start settles it. The version left is not offered again.
#include "Errors.h"
#include "FileReading.h"
#include "FolderLock.h"
#include "HttpClient.h"
#include "PackageNames.h"
#include "StagingFiles.h"
#include "StateFile.h"
#include "UpdateEngine.h"
#include "UpdateTransaction.h"
#include "Watchdog.h"

#include <QFile>
#include <QTimer>

#include <algorithm>

namespace
{
QByteArray readWhole(const QString& path, qint64 limit, bool* ok)
{
    TOwnFile file = readOwnFile(path, limit);
    *ok = file.read();
    return std::move(file.bytes);
}
} // namespace

// The version the folder's copy of the previous version belongs to; 0 when there is none.
void TUpdateEngine::ReadPreviousVersion()
{
    FPreviousVersion = 0;
    const QString path =
        applicationDirectory() + LauncherFiles::Previous + u'/' + LauncherFiles::State;
    bool ok = false;
    const QByteArray bytes = readWhole(path, OwnFileLimits::State, &ok);
    if (!ok)
        return;
    try {
        FPreviousVersion = parseStateDocument(bytes, path).versionCode;
    } catch (const std::exception&) {
        FPreviousVersion = 0;
    }
}

void TUpdateEngine::RollBack()
{
    if (updating())
        return;
    // A check under way is given up: nothing it would say matters any more.
    NetworkTimer->stop();
    CheckDeadline->stop();
    SurveyDeadline->stop();
    HTTPClientVersion->DisconnectAtOnce();
    HTTPClientSignature->DisconnectAtOnce();
    StopSurvey();
    enterPhase(TPhase::RollingBack);
    if (!RepairFolder([this] { RollBack(); }))
        return;
    if (!takeFolder([this] { RollBack(); }))
        return;
    try {
        RollBackNow();
    } catch (const std::exception& e) {
        FailRollBack(QStringLiteral("Going back failed: ") + QString::fromUtf8(e.what()));
    }
    if (FFolderLock)
        FFolderLock->release();
}

void TUpdateEngine::FailRollBack(const QString& line)
{
    AddLogLine(line);
    SaveLogFileQuietly();
    tellFailure({QStringLiteral("Unable to go back"), line, {}, true, line});
    finish(TRunEnd::TOutcome::Failed, std::nullopt);
}

void TUpdateEngine::RollBackNow()
{
    FInstalledParams.clear();
    LoadState();
    ReadFolderSettings();
    // The kept state says which version is kept; its bytes go back into state.xml as they
    // are, once the whole kept copy is checked.
    const QString kept = applicationDirectory() + LauncherFiles::Previous + u'/';
    bool stateRead = false;
    const QByteArray previousState =
        readWhole(kept + LauncherFiles::State, OwnFileLimits::State, &stateRead);
    std::optional<TInstallationState> readable;
    if (stateRead) {
        try {
            readable = parseStateDocument(previousState, kept + LauncherFiles::State);
        } catch (const std::exception&) {
        }
    }
    FPreviousVersion = readable ? readable->versionCode : 0;
    if (FPreviousVersion == 0) {
        FailRollBack(QStringLiteral("There is no previous version to go back to"));
        return;
    }
    const TInstallationState previous = *readable;
    AddLogLine(QStringLiteral("Going back from version %1 to version %2")
                   .arg(FInstalledVersion)
                   .arg(FPreviousVersion));
    const QString refusedLine =
        QStringLiteral("The kept copy of version %1 cannot be gone back to: %2");
    std::variant<TUpdateTransaction::TKeptCopy, QString> read =
        TUpdateTransaction::readKeptCopy(applicationDirectory());
    if (const QString* why = std::get_if<QString>(&read)) {
        FailRollBack(refusedLine.arg(FPreviousVersion).arg(*why));
        return;
    }
    const TUpdateTransaction::TKeptCopy& copy = std::get<TUpdateTransaction::TKeptCopy>(read);
    if (copy.state != previousState) {
        FailRollBack(
            refusedLine.arg(FPreviousVersion)
                .arg(QStringLiteral("its %1 changed while it was read").arg(LauncherFiles::State)));
        return;
    }
    // The files the previous version had that the update replaced, checked against the
    // sizes and digests they were kept with as they are staged.
    QVector<TFileEntry> files = copy.files;
    std::sort(files.begin(), files.end(),
              [](const TFileEntry& a, const TFileEntry& b) { return a.Name < b.Name; });

    TUpdateTransaction update(applicationDirectory(), files, FEnvironment.updateTrace);
    update.setReplacedAfterExit(replacedAfterExit());
    update.setOwnFile(ownFile());
    update.setRemovedOnceRecorded(copy.added, copy.folders);
    if (const auto refusal = update.check()) {
        FailRollBack(
            QStringLiteral("File name refused: %1 (%2)").arg(refusal->name, refusal->reason));
        return;
    }
    for (int i = 0; i < files.size(); ++i) {
        QFile source(kept + files[i].Name);
        if (!source.open(QIODevice::ReadOnly)) {
            update.rollback();
            FailRollBack(QStringLiteral("Cannot read the kept copy of %1: %2")
                             .arg(files[i].Name, source.errorString()));
            return;
        }
        std::unique_ptr<TStagedFile> staged = update.createStaged(i);
        QByteArray piece;
        while (!(piece = source.read(1 << 20)).isEmpty()) {
            if (staged->write(piece) != piece.size()) {
                const QString why = staged->errorString();
                staged.reset();
                update.rollback();
                FailRollBack(QStringLiteral("Error while writing file %1: %2")
                                 .arg(update.targetPath(i), why));
                return;
            }
        }
        update.markEnded(i);
        if (update.mismatch(i)) {
            staged.reset();
            update.rollback();
            FailRollBack(refusedLine.arg(FPreviousVersion)
                             .arg(QStringLiteral("%1 no longer holds the bytes it was kept with")
                                      .arg(files[i].Name)));
            return;
        }
        update.markReceived(i);
        if (!update.settle(i, std::move(staged))) {
            update.rollback();
            FailRollBack(QStringLiteral("Error while saving file ") + update.targetPath(i));
            return;
        }
        AddLogLine(QStringLiteral("File %1 is put back").arg(files[i].Name));
    }

    // The version left is not offered again; a later one is. Said before the switch, so
    // that no crash leaves the folder offered the version it went back from, and taken back
    // when going back fails.
    const bool marked = !FSettings.skipped.contains(FInstalledVersion);
    if (marked) {
        FSettings.skipped.append(FInstalledVersion);
        KeepFolderSettings();
        AddLogLine(QStringLiteral("Version %1 will not be offered again").arg(FInstalledVersion));
    }
    const std::int32_t from = FInstalledVersion;
    QString failure;
    if (!update.commit(copy.state, [&failure, this](const QString& line) {
            AddLogLine(line);
            if (failure.isEmpty())
                failure = line;
        })) {
        if (marked) {
            FSettings.skipped.removeAll(from);
            KeepFolderSettings();
        }
        FailRollBack(failure.isEmpty() ? QStringLiteral("Going back failed") : failure);
        return;
    }
    // The files the version left had added are not the previous version's, nor the folders
    // it made for them.
    const QList<std::pair<QString, bool>> removed = update.removed();
    for (const auto& [name, folder] : removed)
        AddLogLine((folder ? QStringLiteral("Folder %1, which version %2 made, was removed")
                           : QStringLiteral("File %1, which version %2 added, was removed"))
                       .arg(name)
                       .arg(from));
    for (const QString& name : copy.added)
        if (!removed.contains({name, false}) && Staging::exists(applicationDirectory() + name))
            AddLogLine(QStringLiteral("File %1, which version %2 added, could not be removed "
                                      "without following a link")
                           .arg(name)
                           .arg(from));
    FInstalledVersion = previous.versionCode;
    FInstalledRunCommand = previous.runCommand;
    FInstalledParams = previous.params;
    FPreviousVersion = 0;
    FRolledBackFrom = from;
    AddLogLine(
        QStringLiteral("Went back from version %1 to version %2").arg(from).arg(FInstalledVersion));
    FFrontEnd.installedVersionRead(FInstalledVersion);
    SaveLogFileQuietly();
    finish(TRunEnd::TOutcome::RolledBack, TLaunch{FInstalledRunCommand, FInstalledParams});
}
