#pragma once

// What the Windows implementations share: paths as the wide-character calls take them, and
// the system's words for an error code.
#include <QString>
#include <string>

// `path` with "\\" separators, as UTF-16.
std::wstring widePath(const QString& path);

// The system's message for error `code`, trimmed; empty when it has none.
QString systemMessage(unsigned long code);
