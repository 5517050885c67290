/*
 * Inflates gzip bodies and packs bytes into gzip with zlib when QUILLMOTH_GZIP is defined;
 * otherwise the same three functions report that gzip is unavailable, so callers compile and link
 * either way. Both directions work on a whole body in memory and keep no state between calls.
 * Failures come back as values: a reason text from gunzip, an empty optional from gzipped.
 */
#include "ContentDecoding.h"

#ifdef QUILLMOTH_GZIP
#include <zlib.h>
#endif

#ifdef QUILLMOTH_GZIP

bool gzipAvailable()
{
    return true;
}

std::variant<QByteArray, QString> gunzip(const QByteArray& body, qint64 limit)
{
    z_stream stream{};
    // 16 + the largest window: gzip's header and trailer, checked by zlib.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return QStringLiteral("the decompressor could not be started");
    QByteArray out;
    char buffer[64 * 1024];
    // zlib takes a non-const input pointer but only reads through it, so the shared bytes of
    // `body` are not changed.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.constData()));
    stream.avail_in = uInt(body.size());
    int status = Z_OK;
    while (true) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        const qint64 produced = qint64(sizeof buffer) - stream.avail_out;
        // Checked before appending, so `out` never grows past `limit`, which covers all members
        // together. With a limit of 100000, a first round of 65536 bytes is kept, and a second of
        // 40000 is refused because 105536 is too many.
        if (out.size() + produced > limit) {
            inflateEnd(&stream);
            return QStringLiteral("it is larger than %1 bytes once decompressed").arg(limit);
        }
        out.append(buffer, produced);
        if (status == Z_STREAM_END) {
            // Another member may follow, as concatenated gzip files do.
            if (stream.avail_in == 0)
                break;
            // The reset keeps next_in and avail_in, so the next member is read from where this one
            // ended.
            if (inflateReset(&stream) != Z_OK)
                break;
            continue;
        }
        if (status != Z_OK) {
            const QString reason = stream.msg ? QString::fromLatin1(stream.msg)
                                              : QStringLiteral("zlib error %1").arg(status);
            inflateEnd(&stream);
            return QStringLiteral("it is not valid gzip (%1)").arg(reason);
        }
        if (stream.avail_in == 0 && produced == 0) {
            inflateEnd(&stream);
            return QStringLiteral("it is cut short");
        }
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        return QStringLiteral("it is not valid gzip");
    return out;
}

std::optional<QByteArray> gzipped(const QByteArray& bytes)
{
    z_stream stream{};
    // 16 + the largest window: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to
    // complete.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const qsizetype size = qsizetype(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    // Drops the unused, uninitialized tail of the worst-case allocation.
    out.truncate(size);
    return out;
}

#else

bool gzipAvailable()
{
    return false;
}

// Every body gets this reason here, whatever its content or the limit.
std::variant<QByteArray, QString> gunzip(const QByteArray&, qint64)
{
    return QStringLiteral("this build does not read gzip");
}

std::optional<QByteArray> gzipped(const QByteArray&)
{
    return std::nullopt;
}

#endif
