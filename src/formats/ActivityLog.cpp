/*
 * Builds the name and the bytes of a log without touching the disk; 5 March, 9:07, with n = 2
 * gives "log_05_03_9_7_2.log".
 */
#include "ActivityLog.h"

QString logFileName(const QDateTime& localTime, int n)
{
    const QDate d = localTime.date();
    const QTime t = localTime.time();
    return QStringLiteral("log_%1_%2_%3_%4%5.log")
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(t.hour())
        .arg(t.minute())
        .arg(n > 1 ? QStringLiteral("_%1").arg(n) : QString());
}

QByteArray logFileContent(const QStringList& lines)
{
    QByteArray out;
    qsizetype size = 0;
    // Counts UTF-16 units, so non-ASCII text can outgrow the reservation; the array then simply
    // reallocates.
    for (const QString& line : lines)
        size += line.size() + 2;
    out.reserve(size);
    for (const QString& line : lines) {
        out += line.toUtf8();
        out += "\r\n";
    }
    return out;
}
