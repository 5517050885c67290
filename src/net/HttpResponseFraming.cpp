#include "HttpResponseFraming.h"

#include <algorithm>
#include <limits>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

struct THttpResponseFraming::TParser final : http::basic_parser<false> {
    explicit TParser(THttpResponseFraming& owner) : FOwner(owner)
    {
        header_limit(HeaderLimit);
        // Bodies go straight on to the receiver, so no size bound applies. (An empty
        // optional here compares below every length in this Boost, hence the maximum.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
        eager(false);
    }

    void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}

    void on_response_impl(int code, string_view reason, int, error_code&) override
    {
        FOwner.FStatus = code;
        FOwner.FReason = QString::fromUtf8(reason.data(), qsizetype(reason.size()));
    }

    void on_field_impl(http::field, string_view name, string_view value, error_code&) override
    {
        FOwner.FHeaders.append({QByteArray(name.data(), qsizetype(name.size())),
                                QByteArray(value.data(), qsizetype(value.size()))});
    }

    void on_header_impl(error_code& ec) override
    {
        // An interim answer (100 Continue, 103 Early Hints) is followed by the real one.
        if (FOwner.FStatus / 100 == 1 && FOwner.FStatus != 101) {
            FOwner.FInterim = true;
            return;
        }
        FOwner.FReceiver.headersRead();
        if (FOwner.FReceiver.ended())
            ec = http::error::end_of_stream;
    }

    void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}

    std::size_t on_body_impl(string_view body, error_code& ec) override { return piece(body, ec); }

    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override
    {
        return piece(body, ec);
    }

    void on_finish_impl(error_code&) override {}

    std::size_t piece(string_view body, error_code& ec)
    {
        const qint64 taken = FOwner.FReceiver.bodyPiece(body.data(), qint64(body.size()));
        if (FOwner.FReceiver.ended()) {
            ec = http::error::end_of_stream;
            return 0;
        }
        return std::size_t(std::clamp<qint64>(taken, 0, qint64(body.size())));
    }

    THttpResponseFraming& FOwner;
};

THttpResponseFraming::THttpResponseFraming(TReceiver& receiver)
    : FReceiver(receiver), FParser(std::make_unique<TParser>(*this))
{
}

THttpResponseFraming::~THttpResponseFraming() = default;

namespace
{
// "HTTP/1.1 200" with no reason phrase, not even its space, is read as "HTTP/1.1 200 ".
void completeBareStatusLine(QByteArray& buffer)
{
    const qsizetype end = buffer.indexOf("\r\n");
    if (end == 12 && buffer.startsWith("HTTP/1.") && buffer.at(8) == ' ' &&
        std::all_of(buffer.begin() + 9, buffer.begin() + 12,
                    [](char c) { return c >= '0' && c <= '9'; }))
        buffer.insert(12, ' ');
}
} // namespace

THttpResponseFraming::TResult THttpResponseFraming::feed(QByteArray& buffer)
{
    if (buffer.isEmpty() || FParser->is_done())
        return TResult::Idle;
    if (FStatus == 0)
        completeBareStatusLine(buffer);
    // The parser is given no more of a header block than the bound leaves, counting what it
    // took in earlier reads: a header that has not ended by then never will within it.
    const bool inHeader = !FParser->is_header_done();
    const std::uint32_t room = HeaderLimit - FHeaderTaken;
    const std::size_t offered = inHeader ? std::min<std::size_t>(std::size_t(buffer.size()), room)
                                         : std::size_t(buffer.size());
    if (inHeader)
        FParser->header_limit(room);
    error_code ec;
    const std::size_t used =
        FParser->put(boost::asio::const_buffer(buffer.constData(), offered), ec);
    if (FReceiver.ended())
        return TResult::Idle; // the buffer may no longer be ours to touch
    if (inHeader) {
        FHeaderTaken += std::uint32_t(used);
        if (FParser->is_header_done())
            FParser->header_limit(HeaderLimit); // for the trailer, if one comes
    }
    if (qsizetype(used) == buffer.size())
        buffer.resize(0); // keeps the allocation for the next piece
    else
        buffer.remove(0, qsizetype(used));
    const bool headerOver =
        inHeader && !FParser->is_header_done() &&
        (ec == http::error::header_limit || (ec == http::error::need_more && offered == room));
    if (headerOver)
        return fail(QStringLiteral("its header block is larger than %1 bytes").arg(HeaderLimit));
    if (ec && ec != http::error::need_more)
        return fail(QString::fromStdString(ec.message()));
    // Past the header, only a chunk header or trailer line waits for more whole: one that
    // never ends would hold the exchange for ever while bytes keep coming.
    if (ec == http::error::need_more && used == 0 && !inHeader &&
        buffer.size() > qsizetype(HeaderLimit))
        return fail(QStringLiteral("a chunk header or trailer line is longer than %1 bytes")
                        .arg(HeaderLimit));
    if (FInterim && FParser->is_done()) {
        const std::uint32_t taken = FHeaderTaken;
        restart();
        FHeaderTaken = taken;
        return TResult::Progress;
    }
    return used > 0 ? TResult::Progress : TResult::Idle;
}

THttpResponseFraming::TResult THttpResponseFraming::fail(const QString& why)
{
    FFailure = why;
    return TResult::Failed;
}

bool THttpResponseFraming::finishAtClose()
{
    if (FStatus == 0 || FInterim || FParser->is_done() || !FParser->is_header_done())
        return FParser->is_done();
    error_code ec;
    FParser->put_eof(ec);
    return !ec && FParser->is_done();
}

bool THttpResponseFraming::done() const
{
    return FParser->is_done();
}

bool THttpResponseFraming::keepAlive() const
{
    return FParser->is_done() && FParser->keep_alive();
}

void THttpResponseFraming::restart()
{
    FParser = std::make_unique<TParser>(*this);
    FStatus = 0;
    FInterim = false;
    FHeaderTaken = 0;
    FFailure.clear();
    FReason.clear();
    FHeaders.clear();
}

std::optional<QByteArray> THttpResponseFraming::headerValue(const QByteArray& name) const
{
    for (const auto& [field, value] : FHeaders)
        if (field.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}
