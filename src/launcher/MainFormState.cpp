// The installation state file "state.xml".
#include "Errors.h"
#include "MainForm.h"
#include "StateFile.h"

#include <QFile>
#include <QSaveFile>

// A missing or unreadable state is only logged, so the caller carries on with the values the
// fields already had.
void TMainForm::LoadState()
{
    const QString path = applicationDirectory() + QStringLiteral("state.xml");
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw EFileError(QStringLiteral("Unable to open file \"%1\"").arg(path));
        const TInstallationState state = parseStateDocument(file.readAll(), path);
        // The fields are filled only after the whole document has been parsed, so a parse error
        // cannot leave them half changed.
        FInstalledVersion = state.versionCode;
        FInstalledRunCommand = state.runCommand;
        // Appended rather than assigned: parameters already in the list stay in front.
        FInstalledParams.append(state.params);
    } catch (const std::exception& e) {
        AddLogLine(QStringLiteral("An error occurred during parsing state information: ") +
                   QString::fromUtf8(e.what()));
    }
}

void TMainForm::SaveState()
{
    const QString path = applicationDirectory() + QStringLiteral("state.xml");
    const QByteArray document = stateDocument(FLatestVersion, FLatestRunCommand, FLatestParams);
    // Replaced as a whole: a crash or a full disk never leaves a truncated state behind.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw EFileError(QStringLiteral("Unable to create file \"%1\"").arg(path));
    // A short write skips commit, and QSaveFile then discards its temporary file, leaving the
    // previous state in place.
    if (file.write(document) != document.size() || !file.commit())
        throw EFileError(QStringLiteral("Unable to create file \"%1\"").arg(path));
}
