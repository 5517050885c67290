/*
 * Reads and writes signed statements that add and revoke minisign keys, and keeps the ring of keys
 * that grows out of them. A statement is accepted only if a key the ring trusts at that moment has
 * signed it, so each one can hand trust on to the signer of the next. The accepted statements are
 * kept with their signatures, and a saved chain is restored by passing every statement through the
 * same checks again, in order, from the ring's starting keys. Failures come back as readable
 * reasons, not as exceptions.
 */
#include "KeyStatement.h"

#include <algorithm>

namespace
{
const QByteArray Magic = "quillmoth-keys 1";
const QByteArray KeptMagic = "quillmoth-kept-keys 1";

// Printable ASCII without spaces: what a product id, a number, a key line and a key id are.
bool plainWord(const QByteArray& text)
{
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail
    // the first comparison, as large ones the second.
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Keys count as the same by their id alone, without a look at the key bytes, so of two keys
// sharing an id only the first can enter a list.
bool sameKey(const TMinisignKey& a, const TMinisignKey& b)
{
    return a.keyId == b.keyId;
}
} // namespace

// Writes the lines in the order parse demands. Nothing is checked here: a statement with sequence
// 0 or without keys is written too, and parse then refuses it.
QByteArray TKeyStatement::toBytes() const
{
    QByteArray out = Magic + '\n';
    out += "product " + product.toUtf8() + '\n';
    out += "sequence " + QByteArray::number(sequence) + '\n';
    for (const TMinisignKey& key : trust)
        out += "trust " + ("Ed" + key.keyId + key.publicKey).toBase64() + '\n';
    for (const QByteArray& id : revoke)
        out += "revoke " + minisignKeyIdText(id).toLatin1() + '\n';
    return out;
}

std::variant<TKeyStatement, QString> TKeyStatement::parse(const QByteArray& bytes)
{
    if (bytes.size() > MaxKeyStatementSize)
        return QStringLiteral("it is larger than %1 bytes").arg(MaxKeyStatementSize);
    if (!bytes.endsWith('\n'))
        return QStringLiteral("its last line has no end");
    QList<QByteArray> lines = bytes.split('\n');
    lines.removeLast(); // what follows the last line end
    if (lines.value(0) != Magic)
        return QStringLiteral("it does not start with \"%1\"").arg(QString::fromLatin1(Magic));
    TKeyStatement statement;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const qsizetype space = line.indexOf(' ');
        const QByteArray key = line.left(space);
        // A line without a space, a blank one included, gets an empty value, and one with a second
        // space keeps it inside the value; plainWord refuses both.
        const QByteArray value = space < 0 ? QByteArray() : line.mid(space + 1);
        const auto bad = [i](const QString& what) {
            return QStringLiteral("line %1 %2").arg(i + 1).arg(what);
        };
        if (!plainWord(value))
            return bad(QStringLiteral("is not a name and one value"));
        // The product and the sequence come first, once, in this order.
        if (i == 1) {
            if (key != "product")
                return bad(QStringLiteral("is not the product"));
            statement.product = QString::fromLatin1(value);
        } else if (i == 2) {
            // Checking for digits first rules out signs and spaces that toULongLong would accept.
            // The largest 64-bit number, 18446744073709551615, has 20 digits; a greater one of the
            // same length passes here and is caught by the conversion.
            bool ok = value.size() <= 20 && std::all_of(value.begin(), value.end(), [](char c) {
                          return c >= '0' && c <= '9';
                      });
            if (ok)
                statement.sequence = value.toULongLong(&ok);
            if (key != "sequence" || !ok || statement.sequence == 0)
                return bad(QStringLiteral("is not a sequence of 1 or more"));
        } else if (key == "trust") {
            const std::optional<TMinisignKey> trusted = parseMinisignPublicKey(value);
            if (!trusted)
                return bad(QStringLiteral("does not hold a minisign public key"));
            if (std::any_of(statement.trust.begin(), statement.trust.end(),
                            [&](const TMinisignKey& k) { return sameKey(k, *trusted); }))
                return bad(QStringLiteral("trusts a key twice"));
            statement.trust.append(*trusted);
        } else if (key == "revoke") {
            const std::optional<QByteArray> id = parseMinisignKeyId(QString::fromLatin1(value));
            if (!id || value.size() != 16)
                return bad(QStringLiteral("does not hold a key id"));
            if (statement.revoke.contains(*id))
                return bad(QStringLiteral("revokes a key twice"));
            statement.revoke.append(*id);
        } else {
            return bad(QStringLiteral("is neither \"trust\" nor \"revoke\""));
        }
    }
    // The loop checks only lines that exist, so a text ending after its first or second line gets
    // this far without an error.
    if (lines.size() < 3)
        return QStringLiteral("it names no product or no sequence");
    if (statement.trust.isEmpty() && statement.revoke.isEmpty())
        return QStringLiteral("it neither trusts nor revokes a key");
    // Trust and revoke lines may come in any order, so a key named in both can only be found once
    // all have been read.
    for (const TMinisignKey& key : std::as_const(statement.trust))
        if (statement.revoke.contains(key.keyId))
            return QStringLiteral("it both trusts and revokes key %1")
                .arg(minisignKeyIdText(key.keyId));
    return statement;
}

TKeyRing::TKeyRing(QList<TMinisignKey> builtIn, QList<QByteArray> revokedBuiltIn, QString product)
    : FTrusted(std::move(builtIn)), FRevoked(std::move(revokedBuiltIn)),
      FProduct(std::move(product))
{
}

// Every refusal comes before the first change to the ring, so a refused statement leaves it as it
// was. Keep new checks above the loops that add keys.
std::optional<QString> TKeyRing::admit(const QByteArray& statement, const QByteArray& signature)
{
    if (FChain.size() >= MaxKeyChainLength)
        return QStringLiteral("the chain has %1 statements already, the most it may hold")
            .arg(MaxKeyChainLength);
    // Nothing of it counts before its signature does.
    const TMinisignVerdict verdict =
        verifyMinisign(statement, signature, FTrusted, FRevoked, QStringLiteral("the statement"));
    if (!verdict.valid)
        return verdict.reason;
    auto parsed = TKeyStatement::parse(statement);
    if (const QString* reason = std::get_if<QString>(&parsed))
        return QStringLiteral("it cannot be read: ") + *reason;
    const TKeyStatement& s = std::get<TKeyStatement>(parsed);
    if (s.product != FProduct)
        return QStringLiteral("it is for another product (%1); this launcher is built for %2")
            .arg(s.product, FProduct);
    // Numbers must rise but may skip: after 3, a 7 is accepted, while 3 or 2 is refused. This
    // stops an old statement from being admitted again.
    if (s.sequence <= FSequence)
        return QStringLiteral("its sequence %1 is not above the one accepted before (%2)")
            .arg(s.sequence)
            .arg(FSequence);
    // A key that could revoke itself would let whoever stole it cut the chain for good.
    if (s.revoke.contains(verdict.keyId))
        return QStringLiteral("it revokes the key that signs it (%1)")
            .arg(minisignKeyIdText(verdict.keyId));
    for (const TMinisignKey& key : s.trust)
        if (std::none_of(FTrusted.begin(), FTrusted.end(),
                         [&](const TMinisignKey& k) { return sameKey(k, key); }))
            FTrusted.append(key);
    // Revoked ids are only ever added. Trusting a key later does not take its id off this list,
    // and both lists go to verifyMinisign.
    for (const QByteArray& id : s.revoke)
        if (!FRevoked.contains(id))
            FRevoked.append(id);
    FSequence = s.sequence;
    // The bytes are kept exactly as received, since the signature covers those and restore has to
    // verify it again.
    FChain.append({statement, signature});
    return std::nullopt;
}

QByteArray TKeyRing::keptBytes() const
{
    QByteArray out = KeptMagic + '\n';
    // Base64 contains neither spaces nor line ends, so the separators are unambiguous whatever the
    // statement holds.
    for (const auto& [statement, signature] : FChain)
        out += "statement " + statement.toBase64() + ' ' + signature.toBase64() + '\n';
    return out;
}

// Meant for a ring that has admitted nothing yet: after an admission, kept statements with a
// sequence not above the current one would be refused. A kept chain without statements restores to
// an unchanged ring.
std::optional<QString> TKeyRing::restore(const QByteArray& kept)
{
    // A full copy, taken before anything is admitted. If the third statement fails, the keys
    // brought in by the first two go as well: the ring takes the whole chain or none of it.
    const TKeyRing builtIn = *this;
    const auto refuse = [&](const QString& reason) {
        *this = builtIn;
        return std::optional<QString>(reason);
    };
    if (!kept.endsWith('\n'))
        return refuse(QStringLiteral("its last line has no end"));
    QList<QByteArray> lines = kept.split('\n');
    lines.removeLast();
    if (lines.value(0) != KeptMagic)
        return refuse(QStringLiteral("it is not a kept chain of this launcher"));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> parts = lines.at(i).split(' ');
        if (parts.size() != 3 || parts.at(0) != "statement")
            return refuse(QStringLiteral("line %1 cannot be read").arg(i + 1));
        const auto statement =
            QByteArray::fromBase64Encoding(parts.at(1), QByteArray::AbortOnBase64DecodingErrors);
        const auto signature =
            QByteArray::fromBase64Encoding(parts.at(2), QByteArray::AbortOnBase64DecodingErrors);
        if (!statement || !signature)
            return refuse(QStringLiteral("line %1 cannot be read").arg(i + 1));
        if (const std::optional<QString> refusal = admit(*statement, *signature))
            return refuse(
                QStringLiteral("its statement %1 no longer holds: %2").arg(i).arg(*refusal));
    }
    return std::nullopt;
}
