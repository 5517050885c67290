#include "RetryAfter.h"

#include <QLocale>
#include <QTimeZone>

std::optional<qint64> readRetryAfter(const QByteArray& value, const QDateTime& now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More digits than a day needs are a day as well, however many there are.
        if (text.size() > 9)
            return MaxRetryAfterSeconds;
        return std::min(text.toLongLong(), MaxRetryAfterSeconds);
    }
    // The one form servers send (RFC 9110's IMF-fixdate); the two obsolete ones are not.
    QDateTime when = QLocale::c().toDateTime(QString::fromLatin1(text),
                                             QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!when.isValid())
        return std::nullopt;
    when.setTimeZone(QTimeZone::utc());
    const qint64 seconds = now.secsTo(when);
    return std::clamp<qint64>(seconds, 0, MaxRetryAfterSeconds);
}
