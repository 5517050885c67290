#pragma once

#include "Minisign.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <utility>
#include <variant>

// A publisher's statement of which keys its launchers trust from now on: the way a key is
// rotated, or a stolen one revoked, without waiting for every install to run a launcher
// built with the new key. Each statement is signed by a key the launchers trust already,
// and the statements form a chain, served beside the version URI as keys/1.txt,
// keys/2.txt, ..., each with its ".minisig".
//
// The form, strict, in this order, every line ending in "\n", nothing else:
//   quillmoth-keys 1
//   product <the product id>
//   sequence <1 or more, higher than the statement before>
//   trust <the base64 line of a minisign public key>     (any number, in any order
//   revoke <a key id, 16 hexadecimal digits>              with the revokes; one at least)
struct TKeyStatement {
    QString product;
    quint64 sequence = 0;
    QList<TMinisignKey> trust;
    QList<QByteArray> revoke; // key ids

    QByteArray toBytes() const;
    // The statement, or why it is not one.
    static std::variant<TKeyStatement, QString> parse(const QByteArray& bytes);
};

// No statement of ours comes near this size; a larger answer is refused as it arrives.
constexpr qsizetype MaxKeyStatementSize = 16 * 1024;
// The most statements a chain holds: far more rotations than a product ever needs, and a
// bound on what a server can make a launcher fetch and keep.
constexpr int MaxKeyChainLength = 64;

// The keys a launcher goes by: those it was built with, and those the statements it
// accepted added and revoked, in order. A revoked key counts for nothing, even one the
// launcher was built to trust.
class TKeyRing
{
public:
    TKeyRing() = default;
    TKeyRing(QList<TMinisignKey> builtIn, QList<QByteArray> revokedBuiltIn, QString product);

    // Takes the next statement of the chain with its signature. Nothing when it is accepted;
    // otherwise why not: a signature by no key trusted now (or by a revoked one), another
    // product's, a sequence not above the last one accepted (a replay), a statement that
    // revokes the key that signs it, or a chain grown past its bound. A refused statement
    // changes nothing.
    std::optional<QString> admit(const QByteArray& statement, const QByteArray& signature);

    const QList<TMinisignKey>& trusted() const { return FTrusted; }
    const QList<QByteArray>& revoked() const { return FRevoked; }
    // The last statement's sequence; 0 before any.
    quint64 sequence() const { return FSequence; }
    // The statements accepted, with their signatures, in order.
    const QList<std::pair<QByteArray, QByteArray>>& chain() const { return FChain; }

    // The chain as the folder keeps it ("quillmoth-update.keys"):
    //   quillmoth-kept-keys 1
    //   statement <base64 of the statement> <base64 of its signature>    (one a statement)
    QByteArray keptBytes() const;
    // The ring of the keys built in, with a kept chain taken statement by statement as a
    // fresh one is: nothing of a chain that is damaged, or that these keys no longer lead
    // to, is kept, and the reason says why.
    std::optional<QString> restore(const QByteArray& kept);

private:
    QList<TMinisignKey> FTrusted;
    QList<QByteArray> FRevoked;
    QString FProduct;
    quint64 FSequence = 0;
    QList<std::pair<QByteArray, QByteArray>> FChain;
};
