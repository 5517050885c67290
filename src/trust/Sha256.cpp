/*
 * Hashes a byte array or a whole file through the streaming add and result calls, which a
 * platform's own implementation supplies.
 */
#include "Sha256.h"

#include <QFile>

QByteArray TSha256::of(const QByteArray& bytes)
{
    TSha256 hash;
    hash.add(bytes.constData(), bytes.size());
    return hash.result();
}

std::optional<TSha256::TFileDigest> TSha256::ofFile(const QString& path)
{
    QFile file(path);
    // Reads already come in 256 KiB blocks, so QFile's own buffer would only add a copy.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    TSha256 hash;
    TFileDigest digest;
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        // A read error discards the partial digest; only a read of 0 bytes ends the file.
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        hash.add(buffer.constData(), n);
        digest.size += n;
    }
    digest.sha256 = hash.result();
    return digest;
}
