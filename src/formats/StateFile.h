#pragma once

#include <QByteArray>
#include <QStringList>
#include <cstdint>

// What "state.xml" records: the last complete update.
struct TInstallationState {
    std::int32_t versionCode = 0;
    QString runCommand;
    QStringList params;
};

// Reads a state document. Throws EXmlReadError (naming `documentName`),
// EInvalidStateInfoFormat or EConvertError; nothing is returned half-filled.
TInstallationState parseStateDocument(const QByteArray& bytes, const QString& documentName);

// The exact bytes of a state document: declaration, CR LF line ends, two-space indent.
// Throws EFileError "Illegal character" for a control character other than TAB, LF and CR.
QByteArray stateDocument(std::int32_t versionCode, const QString& runCommand,
                         const QStringList& params);
