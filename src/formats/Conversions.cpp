/*
 * Turns text into integers and booleans by fixed rules and throws EConvertError for text that does
 * not fit them. Both integer conversions go through one parser and differ in the range they hand
 * it, so they accept the same spellings. The boolean conversion tries the text as a decimal number
 * first and then as one of two words.
 */
#include "Conversions.h"

#include "Errors.h"

#include <QRegularExpression>

namespace
{

[[noreturn]] void invalidInteger(const QString& text)
{
    throw EConvertError(QStringLiteral("\"%1\" is an invalid integer").arg(text));
}

} // namespace

namespace
{

// Leading blanks, one optional sign, digits, nothing after, within [min, max].
std::int64_t parseInteger(const QString& text, std::int64_t min, std::int64_t max)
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
    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            invalidInteger(text);
        const int digit = c - u'0';
        // Division truncates toward zero, which makes this test exact: with value at
        // -922337203685477580, digit 8 gives that same bound and passes, while digit 9 gives
        // -922337203685477579 and is refused before the multiplication could overflow.
        if (value < (INT64_MIN + digit) / 10)
            invalidInteger(text);
        value = value * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is
        // refused before the negation.
        if (value == INT64_MIN)
            invalidInteger(text);
        value = -value;
    }
    if (value > max || value < min)
        invalidInteger(text);
    return value;
}

} // namespace

std::int32_t strToInt32(const QString& text)
{
    return static_cast<std::int32_t>(parseInteger(text, INT32_MIN, INT32_MAX));
}

std::int64_t strToInt64(const QString& text)
{
    return parseInteger(text, INT64_MIN, INT64_MAX);
}

bool strToBool(const QString& text)
{
    static const QRegularExpression number(
        QStringLiteral("^[ \\t]*[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:E[+-]?[0-9]+)?$"));
    // In upper case the pattern needs just E for an exponent: 1e3 is matched as 1E3.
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
