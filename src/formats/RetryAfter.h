#pragma once

#include <QByteArray>
#include <QDateTime>
#include <optional>

// The longest a server may ask to be left alone: a value past it is read as this.
inline constexpr qint64 MaxRetryAfterSeconds = 24 * 60 * 60;

// A Retry-After value, in seconds from `now`: delta seconds ("120") or an HTTP date
// ("Fri, 18 Dec 2026 05:00:00 GMT"; a date already past reads as 0). Nothing for a value
// that is neither; a longer wait than a day reads as a day.
std::optional<qint64> readRetryAfter(const QByteArray& value, const QDateTime& now);
