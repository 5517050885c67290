#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// A minisign public key: the key id its signatures name, and the Ed25519 key.
struct TMinisignKey {
    QByteArray keyId;     // 8 bytes
    QByteArray publicKey; // 32 bytes
};

// Reads the base64 line of a minisign ".pub" file, or the whole file. Nothing when it is
// not an Ed25519 minisign key.
std::optional<TMinisignKey> parseMinisignPublicKey(const QByteArray& text);

// A key id as minisign prints it (16 hexadecimal digits), and back.
QString minisignKeyIdText(const QByteArray& keyId);
std::optional<QByteArray> parseMinisignKeyId(const QString& text);
// A key id as a person gives it: also without its leading zeros, as minisign writes it in a
// .pub file's comment.
std::optional<QByteArray> parseGivenMinisignKeyId(const QString& text);

struct TMinisignVerdict {
    bool valid = false;
    QString reason;          // why not, when not valid
    QString trustedComment;  // when valid
    QByteArray keyId;        // the key the signature names, once its form was read
    bool unknownKey = false; // refused because that key is neither trusted nor revoked
};

// Checks a ".minisig" file over the exact bytes of `message`: its form, that its key id is
// one of `trusted` and none of `revoked` (key ids), the signature (over the bytes, or over their
// BLAKE2b-512 prehash) and the global signature over the signature and the trusted comment.
// `what` names the message in a reason.
TMinisignVerdict verifyMinisign(const QByteArray& message, const QByteArray& signatureFile,
                                const QList<TMinisignKey>& trusted,
                                const QList<QByteArray>& revoked = {},
                                const QString& what = QStringLiteral("the manifest"));
