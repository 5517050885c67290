// The installation state file "state.xml".
#include "Errors.h"
#include "FileReading.h"
#include "FileWriting.h"
#include "FolderLock.h"
#include "HttpClient.h"
#include "ManifestTrust.h"
#include "PackageNames.h"
#include "StateFile.h"
#include "UpdateEngine.h"
#include "UpdateTransaction.h"

#include <QRandomGenerator>

void TUpdateEngine::LoadState()
{
    const QString path = applicationDirectory() + LauncherFiles::State;
    try {
        const TOwnFile file = readOwnFile(path, OwnFileLimits::State);
        if (file.status == TOwnFile::TStatus::Damaged)
            throw EFileError(
                QStringLiteral("Unable to open file \"%1\" (%2)").arg(path, file.reason));
        if (!file.read())
            throw EFileError(QStringLiteral("Unable to open file \"%1\"").arg(path));
        const TInstallationState state = parseStateDocument(file.bytes, path);
        FInstalledVersion = state.versionCode;
        FInstalledRunCommand = state.runCommand;
        FInstalledParams.append(state.params);
    } catch (const std::exception& e) {
        AddLogLine(QStringLiteral("An error occurred during parsing state information: ") +
                   QString::fromUtf8(e.what()));
    }
}

void TUpdateEngine::SaveState()
{
    writeFileAtomically(applicationDirectory() + LauncherFiles::State,
                        stateDocument(FLatestVersion, FLatestRunCommand, FLatestParams), [this] {
                            if (FEnvironment.updateTrace)
                                FEnvironment.updateTrace(QStringLiteral("state written"));
                        });
}

// The highest manifest sequence this folder accepted, so that an older signed manifest served
// again is refused. Nothing when none was kept; a record that cannot be read is said so and
// counts as none (it is written anew by the next manifest accepted).
std::optional<quint64> TUpdateEngine::HighestSequence()
{
    const TOwnFile file = readOwnFile(sequenceFile(), OwnFileLimits::Sequence);
    if (!file.read()) {
        if (file.status != TOwnFile::TStatus::Missing)
            AddLogLine(QStringLiteral("The record of the version information accepted before "
                                      "cannot be read: ") +
                       file.reason);
        return std::nullopt;
    }
    const std::optional<quint64> value = readSequence(QString::fromLatin1(file.bytes).trimmed());
    if (!value)
        AddLogLine(QStringLiteral("The record of the version information accepted before is "
                                  "damaged; it is written anew"));
    return value;
}

// Replaced as a whole: a crash leaves the old value or the new one.
void TUpdateEngine::KeepHighestSequence(quint64 sequence)
{
    whileFolderHeld([this, sequence] { WriteHighestSequence(sequence); });
}

void TUpdateEngine::WriteHighestSequence(quint64 sequence)
{
    try {
        const auto trace = [this](const QString& step) {
            if (FEnvironment.updateTrace)
                FEnvironment.updateTrace(step);
        };
        writeFileAtomically(sequenceFile(), QByteArray::number(sequence) + '\n',
                            [&] { trace(QStringLiteral("sequence staged")); });
        trace(QStringLiteral("sequence kept"));
    } catch (const std::exception& e) {
        AddLogLine(QStringLiteral("The sequence of the version information could not be kept: ") +
                   QString::fromUtf8(e.what()));
    }
}

// Each channel has a sequence of its own: a beta manifest published before the latest
// stable one is not an old stable one.
QString TUpdateEngine::sequenceFile() const
{
    const QString base = applicationDirectory() + LauncherFiles::Sequence;
    return FSettings.channel == u"stable" ? base : base + u'-' + FSettings.channel;
}

void TUpdateEngine::ReadFolderSettings()
{
    const QString path = applicationDirectory() + LauncherFiles::Settings;
    const TOwnFile file = readOwnFile(path, OwnFileLimits::Settings);
    bool damaged = false;
    FSettings = file.read() ? TFolderSettings::parse(file.bytes, &damaged) : TFolderSettings();
    if (!file.read() && file.status != TOwnFile::TStatus::Missing) {
        // What cannot be read is kept for a person to look at, out of the way of the settings
        // this run writes; until then the folder follows the stable channel.
        const QString aside = path + LauncherFiles::DamagedSuffix;
        if (renameWithoutReplacing(path, aside))
            AddLogLine(QStringLiteral("The folder's settings %1 cannot be read (%2): they were "
                                      "moved to %3, and the folder follows the channel %4")
                           .arg(path, file.reason, aside, FSettings.channel));
        else
            AddLogLine(QStringLiteral("The folder's settings %1 cannot be read (%2): the folder "
                                      "follows the channel %3")
                           .arg(path, file.reason, FSettings.channel));
    }
    if (damaged)
        AddLogLine(QStringLiteral("Part of the folder's settings (%1) cannot be read; it is "
                                  "left out")
                       .arg(LauncherFiles::Settings));
    if (FEnvironment.channelRequest && *FEnvironment.channelRequest != FSettings.channel) {
        FSettings.channel = *FEnvironment.channelRequest;
        AddLogLine(QStringLiteral("This folder follows the channel %1 from now on")
                       .arg(FSettings.channel));
        KeepFolderSettings();
    }
    FVersionUri = channelVersionUri(FEnvironment.settings.versionUri, FSettings.channel);
    HTTPClientVersion->URI = FVersionUri;
    HTTPClientSignature->URI = FVersionUri + QStringLiteral(".minisig");
}

// Replaced as a whole. A folder that cannot be written keeps its old settings; the run
// goes on with the new ones.
void TUpdateEngine::KeepFolderSettings()
{
    whileFolderHeld([this] { WriteFolderSettings(); });
}

void TUpdateEngine::WriteFolderSettings()
{
    try {
        writeFileAtomically(applicationDirectory() + LauncherFiles::Settings, FSettings.toBytes());
    } catch (const std::exception& e) {
        AddLogLine(QStringLiteral("The folder's settings could not be kept: ") +
                   QString::fromUtf8(e.what()));
    }
}

// The folder's number for staged rollouts, drawn once when first needed and kept.
int TUpdateEngine::RolloutBucket()
{
    if (!FSettings.bucket) {
        FSettings.bucket = int(QRandomGenerator::system()->bounded(100));
        KeepFolderSettings();
    }
    return *FSettings.bucket;
}

// The settings and the sequence are written only while this launcher holds the folder's
// lock: another launcher's repair, which holds it too, then never finds their temporary
// files half written and takes them for what a crash left. While another launcher holds the
// lock, a write waits for the next time this one takes it, or for the end of the run.
void TUpdateEngine::whileFolderHeld(const std::function<void()>& write)
{
    if (!FFolderLock)
        FFolderLock = std::make_unique<TFolderLock>();
    if (FFolderLock->held()) {
        write();
        return;
    }
    if (FFolderLock->tryAcquire(applicationDirectory()) == TFolderLock::TResult::Busy) {
        FWritesWaiting.push_back(write);
        return;
    }
    write();
    FFolderLock->release();
}

void TUpdateEngine::WriteWaiting(bool lastChance)
{
    if (FWritesWaiting.empty())
        return;
    const bool held = FFolderLock && FFolderLock->held();
    if (!held && FFolderLock->tryAcquire(applicationDirectory()) == TFolderLock::TResult::Busy) {
        if (lastChance) {
            FWritesWaiting.clear();
            AddLogLine(QStringLiteral("Another launcher is updating this folder: the folder's "
                                      "settings and the sequence of the version information "
                                      "from this run were not kept"));
        }
        return;
    }
    const std::vector<std::function<void()>> writes = std::move(FWritesWaiting);
    FWritesWaiting.clear();
    for (const auto& write : writes)
        write();
    if (!held)
        FFolderLock->release();
}
