#pragma once

#include <QString>
#include <cstdint>

// Signed 32-bit decimal: leading spaces or TABs, one optional sign, digits, nothing after.
// Throws EConvertError "\"<text>\" is an invalid integer".
std::int32_t strToInt32(const QString& text);
// The same rules for a signed 64-bit number (a length or a size).
std::int64_t strToInt64(const QString& text);

// The manifest's Boolean: a decimal number (sign, fraction, exponent allowed after leading
// blanks) is true unless zero; otherwise TRUE or FALSE in any letter case. Anything else
// throws EConvertError.
bool strToBool(const QString& text);
