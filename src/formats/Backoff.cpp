/*
 * Turns a row of failures into a growing wait, kept as three key=value lines. recordFailure
 * derives the new record from the previous one, toBytes and parse carry it between runs, and
 * heldBackUntil checks it against the time passed in. Nothing here reads the clock itself.
 */
#include "Backoff.h"

#include <QList>
#include <QTimeZone>
#include <algorithm>

namespace
{

QByteArray timeText(const QDateTime& t)
{
    return t.toUTC().toString(Qt::ISODate).toLatin1();
}

QDateTime readTime(const QByteArray& text)
{
    QDateTime t = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
    // Without the "Z" Qt would take the text as local time, so such a value counts as invalid.
    if (!t.isValid() || !text.endsWith('Z'))
        return {};
    return t.toUTC();
}

} // namespace

std::optional<TBackoff> TBackoff::parse(const QByteArray& bytes)
{
    // The last line must be ended too, so a record cut short there is refused.
    if (!bytes.endsWith('\n'))
        return std::nullopt;
    TBackoff b;
    bool failures = false;
    for (const QByteArray& line : bytes.left(bytes.size() - 1).split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            return std::nullopt;
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1);
        if (key == "failures") {
            bool ok = false;
            b.failures = value.toInt(&ok);
            // Comparing with the number written back refuses other spellings such as "+3" or "03".
            failures = ok && b.failures > 0 && value == QByteArray::number(b.failures);
        } else if (key == "failed") {
            b.failedAt = readTime(value);
        } else if (key == "next") {
            b.nextTry = readTime(value);
        }
    }
    if (!failures || !b.failedAt.isValid() || !b.nextTry.isValid())
        return std::nullopt;
    return b;
}

QByteArray TBackoff::toBytes() const
{
    return "failures=" + QByteArray::number(failures) + "\nfailed=" + timeText(failedAt) +
           "\nnext=" + timeText(nextTry) + "\n";
}

TBackoff recordFailure(const std::optional<TBackoff>& before, const QDateTime& now,
                       std::optional<qint64> retryAfterSeconds)
{
    TBackoff b;
    // The cap stops the count at 1001, so it cannot overflow.
    b.failures = before ? std::min(before->failures, 1000) + 1 : 1;
    b.failedAt = now.toUTC();
    qint64 wait = LongestBackoffSeconds;
    // The limit keeps the shift small. The 7th failure waits 900 << 6 = 57600 seconds; from the
    // 8th on, the longest wait applies.
    if (b.failures <= 17)
        wait = std::min(LongestBackoffSeconds, FirstBackoffSeconds << (b.failures - 1));
    if (retryAfterSeconds)
        wait = std::clamp<qint64>(*retryAfterSeconds, 0, LongestBackoffSeconds);
    b.nextTry = b.failedAt.addSecs(wait);
    return b;
}

std::optional<QDateTime> heldBackUntil(const TBackoff& backoff, const QDateTime& now)
{
    const qint64 left = now.secsTo(backoff.nextTry);
    if (left <= 0 || left > LongestBackoffSeconds)
        return std::nullopt;
    return backoff.nextTry;
}
