/*
 * Reads minisign public keys and key ids, and checks signature files against lists of trusted and
 * revoked keys. Key ids are kept as the raw bytes found in the files and are reversed only to turn
 * them into text or back. verifyMinisign works from form to proof: it splits the file into lines,
 * decodes the two signatures, looks the named key up among the revoked and then the trusted keys,
 * and only then runs the two Ed25519 checks. Each failure returns early with a reason.
 */
#include "Minisign.h"

#include <sodium.h>

#include <algorithm>

namespace
{

// Spaces around the text are trimmed, but a character outside the alphabet inside it fails the
// decoding instead of being skipped. Nothing means malformed, which is distinct from an empty
// result.
std::optional<QByteArray> strictBase64(const QByteArray& text)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

// libsodium is given no length for the signature or the key and reads 64 and 32 bytes, so both
// sizes must be checked before this is called.
bool ed25519Valid(const QByteArray& signature, const QByteArray& message,
                  const QByteArray& publicKey)
{
    return crypto_sign_verify_detached(bytes(signature), bytes(message), quint64(message.size()),
                                       bytes(publicKey)) == 0;
}

TMinisignVerdict refused(const QString& reason)
{
    return TMinisignVerdict{false, reason, QString(), QByteArray(), false};
}

} // namespace

std::optional<TMinisignKey> parseMinisignPublicKey(const QByteArray& text)
{
    // The key is the last non-empty line: a ".pub" file puts a comment line before it.
    QList<QByteArray> lines = text.split('\n');
    // A final newline leaves an empty last element after the split, which would otherwise be taken
    // for the key.
    lines.removeIf([](const QByteArray& l) { return l.trimmed().isEmpty(); });
    if (lines.isEmpty())
        return std::nullopt;
    const std::optional<QByteArray> raw = strictBase64(lines.back());
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key.
    if (!raw || raw->size() != 42 || !raw->startsWith("Ed"))
        return std::nullopt;
    return TMinisignKey{raw->mid(2, 8), raw->mid(10, 32)};
}

QString minisignKeyIdText(const QByteArray& keyId)
{
    // The id is a little-endian number, printed with its highest byte first: the bytes 01 02 03 04
    // 05 06 07 08 become "0807060504030201".
    QByteArray reversed = keyId;
    std::reverse(reversed.begin(), reversed.end());
    return QString::fromLatin1(reversed.toHex().toUpper());
}

std::optional<QByteArray> parseMinisignKeyId(const QString& text)
{
    const QString digits = text.trimmed();
    // fromHex skips characters that are not digits, so they are refused beforehand; the ASCII test
    // comes first because isxdigit is undefined for values beyond a byte.
    if (digits.size() != 16 || !std::all_of(digits.begin(), digits.end(), [](QChar c) {
            return c.unicode() < 0x80 && isxdigit(c.unicode());
        }))
        return std::nullopt;
    QByteArray id = QByteArray::fromHex(digits.toLatin1());
    std::reverse(id.begin(), id.end());
    return id;
}

std::optional<QByteArray> parseGivenMinisignKeyId(const QString& text)
{
    const QString digits = text.trimmed();
    // The upper bound also keeps the count of zeros below from going negative; "1A2B" gets 12 of
    // them.
    if (digits.isEmpty() || digits.size() > 16)
        return std::nullopt;
    return parseMinisignKeyId(QString(16 - digits.size(), u'0') + digits);
}

TMinisignVerdict verifyMinisign(const QByteArray& message, const QByteArray& signatureFile,
                                const QList<TMinisignKey>& trusted,
                                const QList<QByteArray>& revoked, const QString& what)
{
    // libsodium returns 1 when it was initialised before, so only a negative result is a failure.
    if (sodium_init() < 0)
        return refused(QStringLiteral("the signature cannot be checked (no crypto library)"));
    QList<QByteArray> lines = signatureFile.split('\n');
    // A carriage return left on the third line would count as part of the signed comment and break
    // the global signature.
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    while (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    const QByteArray trustedPrefix = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].startsWith("untrusted comment: ") ||
        !lines[2].startsWith(trustedPrefix))
        return refused(QStringLiteral("the signature file is malformed"));
    const std::optional<QByteArray> signature = strictBase64(lines[1]);
    const std::optional<QByteArray> global = strictBase64(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
    // 64.
    if (!signature || signature->size() != 74 || !global || global->size() != 64)
        return refused(QStringLiteral("the signature file is malformed"));

    const QByteArray algorithm = signature->left(2);
    const QByteArray keyId = signature->mid(2, 8);
    const QByteArray ed25519 = signature->mid(10, 64);
    // A revoked key counts for nothing, even where it is still listed as trusted.
    if (revoked.contains(keyId)) {
        TMinisignVerdict verdict =
            refused(QStringLiteral("the signature was made with key %1, which is revoked")
                        .arg(minisignKeyIdText(keyId)));
        verdict.keyId = keyId;
        return verdict;
    }
    // The id only selects a key; nothing is proved until the checks below pass with that key.
    const auto key = std::find_if(trusted.begin(), trusted.end(),
                                  [&](const TMinisignKey& k) { return k.keyId == keyId; });
    if (key == trusted.end()) {
        TMinisignVerdict verdict =
            refused(QStringLiteral("the signature was made with key %1, which is not trusted")
                        .arg(minisignKeyIdText(keyId)));
        verdict.keyId = keyId;
        verdict.unknownKey = true;
        return verdict;
    }

    QByteArray signedBytes;
    if (algorithm == "Ed") {
        signedBytes = message;
    } else if (algorithm == "ED") {
        // The prehashed form signs the 64-byte unkeyed BLAKE2b digest in place of the message.
        signedBytes.resize(crypto_generichash_BYTES_MAX);
        crypto_generichash(reinterpret_cast<unsigned char*>(signedBytes.data()),
                           size_t(signedBytes.size()), bytes(message), quint64(message.size()),
                           nullptr, 0);
    } else {
        return refused(QStringLiteral("the signature algorithm is unknown"));
    }
    if (!ed25519Valid(ed25519, signedBytes, key->publicKey))
        return refused(QStringLiteral("the signature does not match %1").arg(what));
    const QByteArray comment = lines[2].mid(trustedPrefix.size());
    // The signed bytes are the 64 signature bytes followed by the comment without its prefix,
    // which ties the comment to this one signature.
    if (!ed25519Valid(*global, ed25519 + comment, key->publicKey))
        return refused(QStringLiteral("the signature of the trusted comment does not match"));
    return TMinisignVerdict{true, QString(), QString::fromUtf8(comment), keyId, false};
}
