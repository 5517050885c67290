#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <variant>

// The last manifest this folder accepted, kept in "quillmoth-update.manifest" with its
// signature and the validators its server sent, so that a later check asks "has it
// changed?" and a 304 costs the server a few hundred bytes instead of the whole manifest.
// Whatever is read back is checked again as a fresh manifest is, before it is used.
//
// The file: a header of "key value" lines, an empty line, then the manifest's bytes.
//   quillmoth-kept-manifest 1
//   source https://updates.example.org:443/version.xml   (percent-encoded)
//   etag <percent-encoded>                                 (optional)
//   last-modified <percent-encoded>                        (optional)
//   signature <base64>                                     (optional)
//   manifest <size> <sha256 in hex>
struct TKeptManifest {
    QString source; // the address the manifest was asked from
    QByteArray etag;
    QByteArray lastModified;
    QByteArray signature; // empty in a build without keys
    QByteArray manifest;

    // Something the server can compare with: a kept copy without one is never asked for.
    bool hasValidator() const { return !etag.isEmpty() || !lastModified.isEmpty(); }

    QByteArray toBytes() const;
    // The copy, or why it cannot be trusted as one (cut, damaged, another format).
    static std::variant<TKeptManifest, QString> parse(const QByteArray& bytes);
};
