#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

// Frames an HTTP/1.1 response from its bytes as they arrive: the status line and header
// block, then the body by Content-Length, chunked coding (handed on de-chunked) or until
// the connection closes. Interim (1xx) answers before it are passed over. A response that
// cannot be read fails as a whole.
class THttpResponseFraming
{
public:
    // Who gets the elements; called while feed() runs.
    class TReceiver
    {
    public:
        virtual ~TReceiver() = default;
        virtual void headersRead() = 0;
        // Returns the bytes taken; the rest is offered again by a later feed().
        virtual qint64 bodyPiece(const char* data, qint64 size) = 0;
        // The receiver ended the exchange inside a call: framing stops at once.
        virtual bool ended() const = 0;
    };

    enum class TResult {
        Progress, // bytes were taken from the buffer
        Idle,     // nothing could be taken: more bytes are needed, or the receiver took none
        Failed,   // the bytes are no HTTP response we can read
    };

    explicit THttpResponseFraming(TReceiver& receiver);
    ~THttpResponseFraming();

    // Takes at most one element (the header block, or one piece of body) from the front of
    // `buffer`.
    TResult feed(QByteArray& buffer);
    // The body's end was framed (its length or its last chunk arrived).
    bool done() const;
    // The connection closed after every byte it carried was fed: a body that runs until
    // the close ends here. Returns done().
    bool finishAtClose();
    // The response lets its connection carry another request: HTTP/1.1 without
    // "Connection: close" (or 1.0 with keep-alive), its body framed by length or chunks.
    bool keepAlive() const;
    // Nothing of a response has been read yet.
    bool untouched() const { return FStatus == 0; }
    // Forgets what was read: the next bytes are a new response.
    void restart();
    // Why the bytes are no response we can read, once feed() said Failed.
    const QString& failure() const { return FFailure; }

    int status() const { return FStatus; }
    const QString& reasonPhrase() const { return FReason; }
    // Value of a header as received, the name compared without letter case.
    std::optional<QByteArray> headerValue(const QByteArray& name) const;

    // A header block past this bound is not a response we can use, however many reads it
    // comes in; interim answers count towards it. So is a chunk header or trailer line.
    static constexpr std::uint32_t HeaderLimit = 64 * 1024;

private:
    struct TParser;
    friend struct TParser;
    TResult fail(const QString& why);

    TReceiver& FReceiver;
    std::unique_ptr<TParser> FParser;
    int FStatus = 0;
    bool FInterim = false;          // the answer read is a 1xx one; the final one follows
    std::uint32_t FHeaderTaken = 0; // bytes of header blocks taken so far
    QString FFailure;
    QString FReason;
    QList<std::pair<QByteArray, QByteArray>> FHeaders;
};
