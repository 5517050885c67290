#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QStringList>

// "log_" + day and month with two digits, hour and minute without leading zero + ".log".
QString logFileName(const QDateTime& localTime);

// Every line as UTF-8 followed by CR LF; no byte-order mark.
QByteArray logFileContent(const QStringList& lines);

// Creates or truncates `path` and writes `content` in place. Throws EFileError
// "Unable to create file \"<path>\"" or "Stream write error".
void writeFileInPlace(const QString& path, const QByteArray& content);
