#pragma once

#include "KeyStatement.h"
#include "MinisignKeys.h"

#include <QStringList>
#include <utility>

// A key statement and its signature, written from a few words: "seq 2 trust b revoke a",
// with "product x" for another product's and "tamper" for one changed after it was signed;
// the names are keys of `keys`, and `signer` signs it.
inline std::pair<QByteArray, QByteArray> signedStatement(TMinisignKeys& keys, const QString& signer,
                                                         const QString& words)
{
    const auto key = [&keys](const QString& name) {
        return *parseMinisignPublicKey(keys.publicKeyLine(name));
    };
    TKeyStatement s;
    s.product = QStringLiteral("quillmoth");
    bool tamper = false;
    const QStringList w = words.split(u' ');
    for (qsizetype i = 0; i < w.size(); ++i) {
        if (w[i] == u"seq")
            s.sequence = w.value(++i).toULongLong();
        else if (w[i] == u"trust")
            s.trust.append(key(w.value(++i)));
        else if (w[i] == u"revoke")
            s.revoke.append(key(w.value(++i)).keyId);
        else if (w[i] == u"product")
            s.product = w.value(++i);
        else if (w[i] == u"tamper")
            tamper = true;
    }
    const QByteArray bytes = s.toBytes();
    const QByteArray signature = keys.sign(signer, bytes);
    return {tamper ? QByteArray(bytes).replace("sequence", "sequence 9") : bytes, signature};
}

// "signer: words", as above.
inline std::pair<QByteArray, QByteArray> signedStatement(TMinisignKeys& keys, const QString& step)
{
    const qsizetype colon = step.indexOf(u':');
    return signedStatement(keys, step.left(colon), step.mid(colon + 2));
}
