/*
 * Decides whether a parsed manifest counts for this product, time, sequence and channel, and
 * converts its text fields into typed values on the way. The checks run in a fixed order and the
 * first failure ends them with a log line. Small readers for times, sequence numbers and mirror
 * addresses report bad text through an empty or invalid result, which the judgement turns into a
 * refusal. Elements that are absent are refused just where the rules require them.
 */
#include "ManifestTrust.h"

#include "Conversions.h"
#include "Errors.h"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

QDateTime readManifestTime(const QString& text)
{
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    // The pattern fixes the shape and the parse below checks the calendar: 2030-02-30T00:00:00Z
    // passes here and is refused there.
    if (!form.match(text).hasMatch())
        return {};
    QDateTime time = QDateTime::fromString(text.chopped(1), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (!time.isValid())
        return {};
    // The text was parsed without its Z, as local time. This relabels the same clock reading as
    // UTC; converting with toUTC instead would shift it by the local offset.
    time.setTimeSpec(Qt::UTC);
    return time;
}

QString manifestTimeText(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + u'Z';
}

std::optional<quint64> readSequence(const QString& text)
{
    // The largest 64-bit value, 18446744073709551615, has 20 digits. A larger number of the same
    // length passes here and is caught by toULongLong. The digit test keeps out signs and blanks.
    if (text.isEmpty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const quint64 value = text.toULongLong(&ok);
    return ok ? std::optional<quint64>(value) : std::nullopt;
}

QString TMirror::target(const QString& url) const
{
    // The prefix has no slash at its end, so one is supplied when the url lacks it: /a with f.bin
    // and /a with /f.bin both give /a/f.bin.
    return prefix + (url.startsWith(u'/') ? url : u'/' + url);
}

std::optional<TMirror> parseMirror(const QString& address)
{
    if (!address.startsWith(QStringLiteral("https://")))
        return std::nullopt;
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment() || address.contains(u'?') || address.contains(u'#') ||
        address.contains(u' '))
        return std::nullopt;
    // 443 stands in when the address names no port; a port written as 0 is refused.
    const int port = url.port(443);
    if (port < 1 || port > 65535)
        return std::nullopt;
    QString prefix = url.path(QUrl::FullyEncoded);
    while (prefix.endsWith(u'/'))
        prefix.chop(1);
    return TMirror{url.host(), quint16(port), prefix};
}

TManifestJudgement judgeManifest(const TVersionManifest& manifest, const TManifestRules& rules)
{
    TManifestJudgement j;
    // Returns a copy of j as it stands, so outdated has to be set before the call. Values read by
    // earlier checks, such as the sequence, remain in a refused judgement.
    const auto refuse = [&j](const QString& line) {
        j.refusal = line;
        return j;
    };
    if (!manifest.product) {
        if (rules.required)
            return refuse(QStringLiteral("The version information names no product"));
    } else if (*manifest.product != rules.product) {
        return refuse(QStringLiteral("The version information is for another product (%1); "
                                     "this launcher is built for %2")
                          .arg(*manifest.product, rules.product));
    }

    if (!manifest.expires) {
        if (rules.required)
            return refuse(QStringLiteral("The version information has no expiry date"));
    } else {
        const QDateTime expires = readManifestTime(*manifest.expires);
        if (!expires.isValid())
            return refuse(QStringLiteral("The version information has an expiry date that cannot "
                                         "be read (%1)")
                              .arg(*manifest.expires));
        // The moment of expiry itself still counts; refusal starts after it.
        if (rules.now.toUTC() > expires) {
            j.outdated = true;
            return refuse(
                QStringLiteral("The version information expired on %1").arg(*manifest.expires));
        }
    }

    if (!manifest.sequence) {
        if (rules.required)
            return refuse(QStringLiteral("The version information has no sequence number"));
    } else {
        j.sequence = readSequence(*manifest.sequence);
        if (!j.sequence)
            return refuse(QStringLiteral("The version information has a sequence number that "
                                         "cannot be read (%1)")
                              .arg(*manifest.sequence));
        // An equal sequence passes, so the manifest accepted last can be accepted again. With 7
        // accepted before, 7 and 8 pass and 6 is outdated.
        if (rules.highestSequence && *j.sequence < *rules.highestSequence) {
            j.outdated = true;
            return refuse(QStringLiteral("The version information is older than the one accepted "
                                         "before (%1 < %2)")
                              .arg(*j.sequence)
                              .arg(*rules.highestSequence));
        }
    }

    // A signed manifest is bound to its channel: one made for beta is not taken as stable's.
    if (manifest.channel) {
        if (*manifest.channel != rules.channel)
            return refuse(QStringLiteral("The version information is for the channel %1, this "
                                         "folder follows %2")
                              .arg(*manifest.channel, rules.channel));
    } else if (rules.required && rules.channel != u"stable") {
        // A manifest without a channel can stand for stable, but not for another channel when the
        // elements are required.
        return refuse(QStringLiteral("The version information names no channel; this folder "
                                     "follows %1")
                          .arg(rules.channel));
    }

    if (manifest.rollout) {
        bool ok = false;
        const int percent = manifest.rollout->toInt(&ok);
        // The number written back must equal the text, so 050 and +50 are refused while 50 passes.
        if (!ok || percent < 0 || percent > 100 || *manifest.rollout != QString::number(percent))
            return refuse(QStringLiteral("The version information has a rollout that cannot be "
                                         "read (%1)")
                              .arg(*manifest.rollout));
        j.rollout = percent;
    }

    for (const QString& address : manifest.mirrors) {
        const std::optional<TMirror> mirror = parseMirror(address);
        if (!mirror)
            return refuse(QStringLiteral("The version information names a mirror that is not an "
                                         "https://host[:port][/prefix] address (%1)")
                              .arg(address));
        j.mirrors.append(*mirror);
    }

    for (const QString& text : manifest.withdrawn) {
        try {
            // These follow the integer rules of strToInt32, so leading blanks and a plus sign are
            // accepted here, unlike in the rollout.
            j.withdrawn.append(strToInt32(text));
        } catch (const EConvertError&) {
            return refuse(QStringLiteral("The version information names a withdrawn version "
                                         "that cannot be read (%1)")
                              .arg(text));
        }
    }
    // A publisher that withdrew a version cannot also offer it: a fresh install would take
    // it. (A code that is no number fails where the version is read.)
    if (!j.withdrawn.isEmpty() && !manifest.versionCode.isEmpty()) {
        try {
            const std::int32_t offered = strToInt32(manifest.versionCode);
            // The comparison is between numbers, not texts: an offered +7 is found in a list that
            // names 7.
            if (j.withdrawn.contains(offered))
                return refuse(QStringLiteral("The version information offers version %1, which "
                                             "its publisher withdrew")
                                  .arg(offered));
        } catch (const EConvertError&) {
        }
    }
    return j;
}
