#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QStringList>

// "log_" + day and month with two digits, hour and minute without leading zero + ".log".
// A later log of the same minute is number `n` (2, 3, …): "_n" goes before ".log".
QString logFileName(const QDateTime& localTime, int n = 1);

// Every line as UTF-8 followed by CR LF; no byte-order mark.
QByteArray logFileContent(const QStringList& lines);
