// The installation state file "state.xml".
#include "Errors.h"
#include "FileWriting.h"
#include "HttpClient.h"
#include "ManifestTrust.h"
#include "PackageNames.h"
#include "StateFile.h"
#include "UpdateEngine.h"
#include "UpdateTransaction.h"

#include <QFile>
#include <QRandomGenerator>

void TUpdateEngine::LoadState()
{
    const QString path = applicationDirectory() + LauncherFiles::State;
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw EFileError(QStringLiteral("Unable to open file \"%1\"").arg(path));
        const TInstallationState state = parseStateDocument(file.readAll(), path);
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
    TUpdateTransaction::writeState(
        applicationDirectory(), stateDocument(FLatestVersion, FLatestRunCommand, FLatestParams),
        [this] {
            if (FEnvironment.updateTrace)
                FEnvironment.updateTrace(QStringLiteral("state written"));
        });
}

// The highest manifest sequence this folder accepted, so that an older signed manifest served
// again is refused. Nothing when none was kept; a record that cannot be read is said so and
// counts as none (it is written anew by the next manifest accepted).
std::optional<quint64> TUpdateEngine::HighestSequence()
{
    QFile file(sequenceFile());
    if (!file.open(QIODevice::ReadOnly)) {
        if (file.exists())
            AddLogLine(QStringLiteral("The record of the version information accepted before "
                                      "cannot be read: ") +
                       file.errorString());
        return std::nullopt;
    }
    const std::optional<quint64> value = readSequence(QString::fromLatin1(file.read(64)).trimmed());
    if (!value)
        AddLogLine(QStringLiteral("The record of the version information accepted before is "
                                  "damaged; it is written anew"));
    return value;
}

// Replaced as a whole: a crash leaves the old value or the new one.
void TUpdateEngine::KeepHighestSequence(quint64 sequence)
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
    QFile file(applicationDirectory() + LauncherFiles::Settings);
    bool damaged = false;
    if (file.open(QIODevice::ReadOnly))
        FSettings = TFolderSettings::parse(file.read(64 * 1024), &damaged);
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
