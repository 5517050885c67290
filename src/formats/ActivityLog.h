#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QStringList>

// "log_" + day and month with two digits, hour and minute without leading zero + ".log".
QString logFileName(const QDateTime& localTime);

// Every line as UTF-8 followed by CR LF; no byte-order mark.
QByteArray logFileContent(const QStringList& lines);
