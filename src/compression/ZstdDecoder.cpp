#include "ZstdDecoder.h"

#include <zstd.h>

#include <vector>

namespace
{
// The window logs zstd accepts (its stable interface does not name them): from 1 KiB to
// 2 GiB, and the 128 MiB a decoder takes by default.
constexpr int MinWindowLog = 10;
constexpr int MaxWindowLog = 31;
constexpr int DefaultWindowLogLimit = 27;
} // namespace

struct TZstdDecoder::TState {
    ZSTD_DCtx* context = nullptr;
    std::vector<char> out;
    ~TState() { ZSTD_freeDCtx(context); }
};

int TZstdDecoder::windowLogFor(qint64 bytes)
{
    int log = MinWindowLog;
    while (log < MaxWindowLog && (qint64(1) << log) < bytes)
        ++log;
    return log;
}

TZstdDecoder::TZstdDecoder(qint64 limit, QByteArray prefix)
    : FState(std::make_unique<TState>()), FPrefix(std::move(prefix)), FLimit(limit)
{
    FState->context = ZSTD_createDCtx();
    FState->out.resize(ZSTD_DStreamOutSize());
    // A frame may ask for a window as large as what it makes, and a patch's as large as the
    // old file and the new one together; no larger.
    const qint64 window = FPrefix.size() + std::max<qint64>(limit, 1);
    ZSTD_DCtx_setParameter(FState->context, ZSTD_d_windowLogMax,
                           std::max(windowLogFor(window), DefaultWindowLogLimit));
    if (!FPrefix.isEmpty())
        ZSTD_DCtx_refPrefix(FState->context, FPrefix.constData(), size_t(FPrefix.size()));
}

TZstdDecoder::~TZstdDecoder() = default;

std::optional<QString> TZstdDecoder::feed(const char* data, qint64 size, const TSink& sink,
                                          bool* sinkFailed)
{
    if (sinkFailed)
        *sinkFailed = false;
    const auto fail = [this](const QString& why) -> std::optional<QString> {
        FFailed = true;
        return why;
    };
    if (FFailed)
        return QStringLiteral("cannot be decoded");
    // A patch is one frame: the old file is its prefix for that frame alone.
    if (!FPrefix.isEmpty() && FBegun && FAtFrameEnd && size > 0)
        return fail(QStringLiteral("goes on after its end"));
    ZSTD_inBuffer in{data, size_t(size), 0};
    bool outputFull = true;
    while (in.pos < in.size || outputFull) {
        ZSTD_outBuffer out{FState->out.data(), FState->out.size(), 0};
        const size_t result = ZSTD_decompressStream(FState->context, &out, &in);
        if (ZSTD_isError(result))
            return fail(QStringLiteral("cannot be decoded (%1)")
                            .arg(QString::fromLatin1(ZSTD_getErrorName(result))));
        FBegun = FBegun || in.pos > 0;
        FAtFrameEnd = result == 0;
        if (out.pos > 0) {
            if (qint64(out.pos) > FLimit - FProduced)
                return fail(
                    QStringLiteral("inflates past the %1 bytes the manifest pins").arg(FLimit));
            FProduced += qint64(out.pos);
            if (!sink(FState->out.data(), qint64(out.pos))) {
                if (sinkFailed)
                    *sinkFailed = true;
                return fail(QStringLiteral("could not be written"));
            }
        }
        // A full buffer may leave more held inside the decoder.
        outputFull = out.pos == out.size;
        if (!FPrefix.isEmpty() && FAtFrameEnd && in.pos < in.size)
            return fail(QStringLiteral("goes on after its end"));
    }
    return std::nullopt;
}
