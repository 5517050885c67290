#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// A zstd stream decoded as its bytes arrive: a file's compressed copy (frames one after
// another, skippable frames such as a seek table passed over), or a patch, decoded against
// the old file it applies to. Never more than `limit` bytes come out: a stream that would
// inflate past them fails at the first byte over.
class TZstdDecoder
{
public:
    // Takes the decoded bytes; false when they could not be kept (the disk refused them).
    using TSink = std::function<bool(const char* data, qint64 size)>;

    // `prefix` is the old file of a patch (held for as long as the decoder lives); empty
    // for a compressed copy.
    TZstdDecoder(qint64 limit, QByteArray prefix = {});
    ~TZstdDecoder();
    TZstdDecoder(const TZstdDecoder&) = delete;
    TZstdDecoder& operator=(const TZstdDecoder&) = delete;

    // Decodes `size` more bytes of the stream into `sink`. Why the stream cannot be used
    // when it cannot, as words that follow its name ("inflates past the 10 bytes the
    // manifest pins"); `sinkFailed` is then true when the sink refused the bytes.
    std::optional<QString> feed(const char* data, qint64 size, const TSink& sink,
                                bool* sinkFailed = nullptr);
    // Whether the stream so far ends where a frame ends.
    bool atFrameEnd() const { return FAtFrameEnd; }
    qint64 produced() const { return FProduced; }

    // The largest window a patch may read: frames asking for more are refused.
    static int windowLogFor(qint64 bytes);

private:
    struct TState;
    std::unique_ptr<TState> FState;
    QByteArray FPrefix;
    qint64 FLimit;
    qint64 FProduced = 0;
    bool FAtFrameEnd = true;
    bool FBegun = false;
    bool FFailed = false;
};
