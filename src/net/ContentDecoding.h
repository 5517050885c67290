#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <variant>

// Whether this build reads bodies sent with "Content-Encoding: gzip" (and so asks for them).
bool gzipAvailable();

// The bytes a gzip body stands for, at most `limit` of them; or why they cannot be had:
// not gzip, cut short, damaged, or more than `limit` bytes once inflated. A body of several
// gzip members reads as their bytes one after the other, as a gzip tool reads it.
std::variant<QByteArray, QString> gunzip(const QByteArray& body, qint64 limit);

// `bytes` as one gzip member at the best compression, the same bytes every time (no name
// and no time in its header), for a server to send as they are; nothing where this build
// has no zlib.
std::optional<QByteArray> gzipped(const QByteArray& bytes);
