#pragma once

#include <QByteArray>
#include <QStringList>
#include <QVector>
#include <cstdint>
#include <optional>

// Another published form of a file, pinned by its own size and SHA-256: its compressed
// copy, or a patch that turns the file with the SHA-256 `From` into it.
struct TFileForm {
    QString Url;
    qint64 Size = -1;
    QByteArray Sha256;
    QByteArray From; // patches only: the SHA-256 of the file it applies to, 32 bytes
    friend bool operator==(const TFileForm&, const TFileForm&) = default;
};

// One package file of the manifest.
struct TFileEntry {
    QString Name;
    QString Url;
    bool Exec = false;
    qint64 Size = -1;  // the "size" attribute; -1 when absent
    QByteArray Sha256; // the "sha256" attribute as 32 bytes; empty when absent
    // The file's block index ("blocks", a url) and its pin ("blocksSha256" as 32 bytes).
    // Both are empty unless the index can be used: it is named and pinned, and so is the
    // file itself (size and sha256).
    QString Blocks = {};
    QByteArray BlocksSha256 = {};
    // Its compressed copy (<compressed>) and its patches from earlier versions (<patch>),
    // children of the file element. Like the index, only a pinned file has them.
    std::optional<TFileForm> Compressed = {};
    QVector<TFileForm> Patches = {};
};

// The os/platform pair whose runCommand and file elements this build takes.
struct TManifestTarget {
    QString os;
    QString platform;
};

// No manifest of ours comes near this size; a larger one is refused unread.
constexpr qint64 MaxManifestSize = 16 * 1024 * 1024;

// What "version.xml" says for one platform pair.
struct TVersionManifest {
    QString versionCode; // as written; versionNumber() converts it
    QString date;
    QString whatsNew;
    QString runCommand;
    QStringList params;
    QVector<TFileEntry> files;
    // What binds it to a product and a time (see ManifestTrust.h), as written; absent when
    // the manifest has no such element.
    std::optional<QString> product;
    std::optional<QString> expires;
    std::optional<QString> sequence;
    QStringList mirrors;            // the texts of <mirrors><mirror>, in document order
    std::optional<QString> channel; // the channel it is published on
    std::optional<QString> rollout; // the percentage of installs offered it
    QStringList withdrawn;          // the texts of <withdrawn><version>, in document order

    // The version code as a signed 32-bit integer. Throws EConvertError. The caller
    // converts it once it has taken the files, so that their count shows even when the
    // code is no number.
    std::int32_t versionNumber() const;
};

// Reads "version.xml". Throws EXmlReadError or EInvalidVersionInfoFormat. With
// `requireDigests`, every accepted file must carry "size" and "sha256". A form of an
// accepted file that lacks its url, size or digest is refused.
TVersionManifest readVersionManifest(const QByteArray& bytes, const TManifestTarget& target,
                                     bool requireDigests = false);

class QDomElement;
// The elements that bind a manifest to its product, time, channel and rollout, its mirrors
// and the versions its publisher withdrew, from its root element, with its version code:
// what needs no platform pair to read.
void readManifestBinding(const QDomElement& root, TVersionManifest& manifest);
