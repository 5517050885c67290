// The installation state file "state.xml".
#include "Errors.h"
#include "FileWriting.h"
#include "UpdateEngine.h"
#include "PackageNames.h"
#include "StateFile.h"
#include "UpdateTransaction.h"

#include <QFile>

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
    TUpdateTransaction::writeState(applicationDirectory(),
                                   stateDocument(FLatestVersion, FLatestRunCommand, FLatestParams),
                                   [this] {
                                       if (FEnvironment.updateTrace)
                                           FEnvironment.updateTrace(QStringLiteral("state written"));
                                   });
}
