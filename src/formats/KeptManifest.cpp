/*
 * Stores an accepted manifest with its source, validators and signature as one byte array, and
 * reads it back. The text header ends at an empty line and the manifest's raw bytes follow it. The
 * header records their size and SHA-256, which parsing compares with what it finds, so a cut or
 * altered body is reported as a reason in words instead of being returned.
 */
#include "KeptManifest.h"

#include <QCryptographicHash>
#include <QList>

namespace
{
const QByteArray Magic = "quillmoth-kept-manifest 1";

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}
} // namespace

QByteArray TKeptManifest::toBytes() const
{
    QByteArray out = Magic + '\n';
    // Percent-encoding turns a line break into %0A and a space into %20, so a value cannot end its
    // line or the header early.
    out += "source " + source.toUtf8().toPercentEncoding() + '\n';
    if (!etag.isEmpty())
        out += "etag " + etag.toPercentEncoding() + '\n';
    if (!lastModified.isEmpty())
        out += "last-modified " + lastModified.toPercentEncoding() + '\n';
    if (!signature.isEmpty())
        out += "signature " + signature.toBase64() + '\n';
    out += "manifest " + QByteArray::number(manifest.size()) + ' ' + sha256Hex(manifest) + '\n';
    return out + '\n' + manifest;
}

std::variant<TKeptManifest, QString> TKeptManifest::parse(const QByteArray& bytes)
{
    // The first empty line is the end of the header; later ones belong to the manifest and stay in
    // it.
    const qsizetype end = bytes.indexOf("\n\n");
    if (end < 0)
        return QStringLiteral("it ends before its manifest");
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    if (lines.first() != Magic)
        return QStringLiteral("it is not a kept manifest of this launcher");
    TKeptManifest kept;
    std::optional<qint64> size;
    QByteArray digest;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const qsizetype space = line.indexOf(' ');
        const QByteArray key = line.left(space);
        const QByteArray value = space < 0 ? QByteArray() : line.mid(space + 1);
        if (key == "source")
            kept.source = QString::fromUtf8(QByteArray::fromPercentEncoding(value));
        else if (key == "etag")
            kept.etag = QByteArray::fromPercentEncoding(value);
        else if (key == "last-modified")
            kept.lastModified = QByteArray::fromPercentEncoding(value);
        else if (key == "signature") {
            const auto decoded =
                QByteArray::fromBase64Encoding(value, QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded)
                return QStringLiteral("its signature cannot be read");
            kept.signature = *decoded;
        } else if (key == "manifest") {
            const QList<QByteArray> parts = value.split(' ');
            bool ok = false;
            if (parts.size() == 2)
                size = parts.at(0).toLongLong(&ok);
            // With other than two parts ok is still false, so the test stops before parts.at(1) is
            // reached. 64 is the length of a SHA-256 in hex.
            if (!ok || parts.at(1).size() != 64)
                return QStringLiteral("its line \"manifest\" cannot be read");
            digest = parts.at(1);
        } else {
            return QStringLiteral("it has a line it should not have");
        }
    }
    // The size is optional so that a missing manifest line differs from a recorded size of 0.
    if (kept.source.isEmpty() || !size)
        return QStringLiteral("it names no source or no manifest");
    kept.manifest = bytes.mid(end + 2);
    // The digests are compared as text, and toHex writes lower case, so a digest recorded in upper
    // case does not match.
    if (kept.manifest.size() != *size || sha256Hex(kept.manifest) != digest)
        return QStringLiteral("its manifest is not the one it recorded");
    return kept;
}
