/*
 * Turns byte counts, file counts and elapsed time into the short texts of a progress display, and
 * works out the least a transfer must move to count as alive. Each text starts as an English
 * pattern that goes through the caller's translation, when one is given, before the values are put
 * in. The line for a file builds on the size and time-left texts, and nothing is remembered
 * between calls.
 */
#include "ProgressText.h"

#include <algorithm>
#include <cmath>

namespace
{

QString word(TWords words, const char* english)
{
    return words ? words(english) : QString::fromLatin1(english);
}

QString timeLeft(qint64 seconds, TWords words)
{
    if (seconds < 60)
        return word(words, QT_TRANSLATE_NOOP("ProgressText", "%1 s left")).arg(seconds);
    // Rounded to the nearest minute: 89 s gives (89 + 30) / 60 = 1, and 90 s gives 2.
    if (seconds < 3600)
        return word(words, QT_TRANSLATE_NOOP("ProgressText", "%1 min left"))
            .arg((seconds + 30) / 60);
    // Both parts are cut down, not rounded: 7199 s reads "1 h 59 min left".
    return word(words, QT_TRANSLATE_NOOP("ProgressText", "%1 h %2 min left"))
        .arg(seconds / 3600)
        .arg(seconds % 3600 / 60);
}

} // namespace

// Decimal units, as download tools show them: 1 KB = 1000 bytes, 1 MB = 10^6, 1 GB = 10^9.
QString humanSize(qint64 bytes, TWords words)
{
    if (bytes < 1000)
        return word(words, QT_TRANSLATE_NOOP("ProgressText", "%1 bytes")).arg(bytes);
    if (bytes < 1000 * 1000)
        return word(words, QT_TRANSLATE_NOOP("ProgressText", "%1 KB"))
            .arg(double(bytes) / 1e3, 0, 'f', 1);
    if (bytes < qint64(1000) * 1000 * 1000)
        return word(words, QT_TRANSLATE_NOOP("ProgressText", "%1 MB"))
            .arg(double(bytes) / 1e6, 0, 'f', 1);
    return word(words, QT_TRANSLATE_NOOP("ProgressText", "%1 GB"))
        .arg(double(bytes) / 1e9, 0, 'f', 2);
}

QString packageProgressText(int file, int count, TWords words)
{
    return word(words, QT_TRANSLATE_NOOP("ProgressText", "File %1 of %2")).arg(file).arg(count);
}

QString fileProgressText(const QString& name, qint64 received, qint64 total, qint64 elapsedMs,
                         TWords words)
{
    // One pass over each pattern: a file's name may hold "%1".
    QString text = total >= 0 ? word(words, QT_TRANSLATE_NOOP("ProgressText", "%1: %2 of %3"))
                                    .arg(name, humanSize(received, words), humanSize(total, words))
                              : word(words, QT_TRANSLATE_NOOP("ProgressText", "%1: %2"))
                                    .arg(name, humanSize(received, words));
    // Past this point both divisors are above zero: the elapsed time here, and the speed that the
    // time left is divided by.
    if (elapsedMs < 1000 || received <= 0)
        return text;
    const double perSecond = double(received) * 1000 / double(elapsedMs);
    text += QStringLiteral(", ") + word(words, QT_TRANSLATE_NOOP("ProgressText", "%1/s"))
                                       .arg(humanSize(qint64(perSecond), words));
    // An unknown total is negative, so it fails this test too and no time left is shown.
    if (total > received)
        text += QStringLiteral(", ") +
                timeLeft(std::llround(double(total - received) / perSecond), words);
    return text;
}

qint64 requiredProgress(qint64 intervalMs, qint64 received, qint64 elapsedMs)
{
    constexpr qint64 MinimumPerSecond = 1024;
    constexpr qint64 Slack = 64 * 1024;
    const qint64 floor = MinimumPerSecond * intervalMs / 1000;
    if (elapsedMs <= 0 || received <= 0)
        return floor;
    // 10,000,000 bytes in 10 s with a 30 s interval: 30,000,000 expected, 1 % is 300,000, less the
    // slack 234,464, which beats the floor of 30,720. At 100,000 bytes in 10 s the result is
    // negative and the floor holds.
    const double expected = double(received) / double(elapsedMs) * double(intervalMs);
    return std::max<qint64>(floor, qint64(expected / 100) - Slack);
}
