/*
 * Compresses whole in-memory files with zstd, either as a series of independent frames with a seek
 * table or as one patch frame made against an older copy. Each public function that compresses
 * creates its own context, sets its parameters and hands it to appendFrame, which grows the output
 * buffer. Parameters stay set on a context from frame to frame, so they are given once, before the
 * first frame. A library failure in a frame discards the whole result.
 */
#include "ZstdWriting.h"

#include "ZstdDecoder.h"

#include <zstd.h>

#include <memory>

namespace
{
struct TContextFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using TContext = std::unique_ptr<ZSTD_CCtx, TContextFree>;

void appendLittleEndian(QByteArray& out, quint32 value)
{
    // Low byte first whatever the host's order: 0x184D2A5E goes out as 5E 2A 4D 18.
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

// One frame of `size` bytes from `data` appended to `out`; false when the library fails.
bool appendFrame(ZSTD_CCtx* context, QByteArray& out, const char* data, qint64 size)
{
    const qsizetype at = out.size();
    // Room for the worst case lets one call finish the frame; the surplus is cut off below. After
    // a failure `out` keeps the surplus, so callers must drop it.
    out.resize(at + qsizetype(ZSTD_compressBound(size_t(size))));
    const size_t written =
        ZSTD_compress2(context, out.data() + at, size_t(out.size() - at), data, size_t(size));
    if (ZSTD_isError(written))
        return false;
    out.resize(at + qsizetype(written));
    return true;
}
} // namespace

int ZstdWriting::levelFor(qint64 size)
{
    return size <= 64 * 1024 * 1024 ? 19 : 9;
}

bool ZstdWriting::compressible(const QByteArray& bytes)
{
    const qint64 sample = std::min<qint64>(bytes.size(), FrameSize);
    TContext context(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 1);
    QByteArray out;
    // In whole numbers: a 2 MiB sample passes at 1835008 bytes or fewer. Empty input fails, since
    // even an empty frame has a header.
    return appendFrame(context.get(), out, bytes.constData(), sample) &&
           qint64(out.size()) * 8 <= sample * 7;
}

std::optional<QByteArray> ZstdWriting::seekable(const QByteArray& bytes, int level)
{
    TContext context(ZSTD_createCCtx());
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    QByteArray out;
    QByteArray table;
    quint32 frames = 0;
    // Empty input still gets one frame, of no content. 5 MiB gives frames of 2, 2 and 1 MiB.
    for (qint64 at = 0; at < bytes.size() || frames == 0; at += FrameSize) {
        const qint64 size = std::min<qint64>(FrameSize, bytes.size() - at);
        const qsizetype before = out.size();
        if (!appendFrame(context.get(), out, bytes.constData() + at, size))
            return std::nullopt;
        appendLittleEndian(table, quint32(out.size() - before));
        appendLittleEndian(table, quint32(size));
        ++frames;
    }
    // The seek table: its entries, the number of frames, a descriptor (no checksums in
    // the table: each frame carries its own) and the seekable format's magic number, in a
    // skippable frame that every zstd decoder passes over.
    appendLittleEndian(table, frames);
    table.append(char(0));
    appendLittleEndian(table, 0x8F92EAB1u);
    appendLittleEndian(out, 0x184D2A5Eu);
    // Eight bytes per frame plus nine at the end: 33 for three frames.
    appendLittleEndian(out, quint32(table.size()));
    out.append(table);
    return out;
}

std::optional<QByteArray> ZstdWriting::patch(const QByteArray& old, const QByteArray& bytes,
                                             int level)
{
    TContext context(ZSTD_createCCtx());
    ZSTD_CCtx* c = context.get();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    // Sized for both together, so that the end of `bytes` can still match the start of `old`.
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog,
                           TZstdDecoder::windowLogFor(qint64(old.size()) + bytes.size()));
    // The prefix is referenced, not copied, and holds for the next frame only: `old` must stay
    // unchanged until that frame is done.
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(c, old.constData(), size_t(old.size()))))
        return std::nullopt;
    QByteArray out;
    if (!appendFrame(c, out, bytes.constData(), bytes.size()))
        return std::nullopt;
    return out;
}
