// libFuzzer target: HTTP response framing as fed by the socket. The first byte sets the
// size of the pieces the bytes arrive in (0: all at once), the second how much of each body
// piece the receiver takes (0: all); the rest is the response.
#include "HttpResponseFraming.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace
{

struct TCountingReceiver final : THttpResponseFraming::TReceiver {
    int headers = 0;
    qint64 body = 0;
    qint64 takeAtMost = 0;

    void headersRead() override
    {
        if (++headers > 1)
            __builtin_trap(); // one header event per response
    }
    qint64 bodyPiece(const char* data, qint64 size) override
    {
        if (headers != 1 || size <= 0 || !data)
            __builtin_trap(); // body only after the headers, never empty
        const qint64 taken = takeAtMost > 0 ? std::min(size, takeAtMost) : size;
        body += taken;
        return taken;
    }
    bool ended() const override { return false; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t pieceSize = data[0];
    TCountingReceiver receiver;
    receiver.takeAtMost = data[1];
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    const std::size_t total = size - 2;

    THttpResponseFraming framing(receiver);
    QByteArray buffer;
    std::size_t at = 0;
    bool failed = false;
    while (at < total && !failed) {
        const std::size_t n = pieceSize == 0 ? total - at : std::min(pieceSize, total - at);
        buffer.append(bytes + at, qsizetype(n));
        at += n;
        for (;;) {
            const auto result = framing.feed(buffer);
            if (result == THttpResponseFraming::TResult::Failed)
                failed = true;
            if (result != THttpResponseFraming::TResult::Progress)
                break;
        }
    }
    if (receiver.body > qint64(total) || (framing.done() && receiver.headers != 1))
        __builtin_trap();
    return 0;
}
