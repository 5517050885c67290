#pragma once

#include <QByteArray>
#include <QDateTime>
#include <optional>

// A scheduled run that failed holds the next scheduled runs back for a while, so that a
// fleet whose server is down or busy does not ask it again at every tick of its timers.
// The record, in "quillmoth-update.backoff": how many scheduled runs failed in a row, when
// the last one did, and from when the next one may ask again.
struct TBackoff {
    int failures = 0;
    QDateTime failedAt; // UTC
    QDateTime nextTry;  // UTC

    // Nothing for bytes that are not a whole record: a run is not held back by what it
    // cannot read.
    static std::optional<TBackoff> parse(const QByteArray& bytes);
    QByteArray toBytes() const;
};

// The first wait after a failure, doubled for each further failure in a row up to the
// longest.
inline constexpr qint64 FirstBackoffSeconds = 15 * 60;
inline constexpr qint64 LongestBackoffSeconds = 24 * 60 * 60;

// The record after a scheduled run failed at `now`, following `before` (none: the first
// failure in a row). A server that said when to ask again (Retry-After, in seconds from
// `now`) sets the next try; otherwise the wait doubles from FirstBackoffSeconds.
TBackoff recordFailure(const std::optional<TBackoff>& before, const QDateTime& now,
                       std::optional<qint64> retryAfterSeconds);

// Until when a scheduled run at `now` is held back; nothing when it may go. A next try
// further ahead than the longest wait is no record of this clock (it was set back since)
// and holds nothing back.
std::optional<QDateTime> heldBackUntil(const TBackoff& backoff, const QDateTime& now);
