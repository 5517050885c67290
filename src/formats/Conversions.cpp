#include "Conversions.h"

#include "Errors.h"

#include <QRegularExpression>

namespace {

[[noreturn]] void invalidInteger(const QString& text)
{
    throw EConvertError(QStringLiteral("\"%1\" is an invalid integer").arg(text));
}

} // namespace

std::int32_t strToInt32(const QString& text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == n)
        invalidInteger(text);
    // Accumulate as a negative number so that INT32_MIN fits.
    std::int64_t value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            invalidInteger(text);
        value = value * 10 + (c - u'0');
        if (value > std::int64_t(INT32_MAX) + 1)
            invalidInteger(text);
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        invalidInteger(text);
    return static_cast<std::int32_t>(value);
}

bool strToBool(const QString& text)
{
    static const QRegularExpression number(
        QStringLiteral("^[ \\t]*[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:E[+-]?[0-9]+)?$"));
    const QString upper = text.toUpper();
    if (number.match(upper).hasMatch()) {
        bool ok = false;
        const double value = upper.trimmed().toDouble(&ok);
        // An exponent beyond double's range is still a number; only zero is false.
        return !ok || value != 0.0;
    }
    if (upper == QLatin1String("TRUE"))
        return true;
    if (upper == QLatin1String("FALSE"))
        return false;
    throw EConvertError(QStringLiteral("\"%1\" is not a valid boolean.").arg(text));
}
