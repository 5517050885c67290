#pragma once

#include "ManifestWriting.h"

#include <QTextStream>
#include <optional>

// The two jobs of the publisher tool, apart from its command line. Each writes its report
// to `out` and returns the process's exit status.

struct TManifestJob {
    QString folder;    // the release folder: every file below it is listed
    QString urlPrefix; // what a file's url starts with, e.g. "/v3/"
    QString versionCode;
    QString date;
    QString whatsNew;
    TManifestPlatform platform; // files are filled in from the folder
    QString addTo;              // an existing manifest to add this platform to; empty: a new one
    QString output;
    // A new manifest's binding: its product, its life in days from now, and its sequence
    // (by default one more than the `previous` manifest's, else the current Unix time).
    QString product;
    int expiresInDays = 30;
    std::optional<quint64> sequence;
    QString previous;
    QStringList mirrors;        // further places serving every file, by address
    QString channel;            // the channel it is published on (empty: stable, unnamed)
    std::optional<int> rollout; // the share of installs offered it as an update
    // Files of at least this many bytes get a block index beside them ("<name>.blocks"), so
    // that a launcher with an older copy fetches only the blocks that changed; -1 none. The
    // block size follows the file's size unless given.
    qint64 blocksMin = 1024 * 1024;
    qint32 blockSize = 0;
    // A docroot to lay the release's files (and their block indexes) out in at their urls,
    // once the manifest is written; empty: none.
    QString copyTo;
    // Files of at least this many bytes get a compressed copy beside them ("<name>.zst",
    // zstd's seekable format) when it is clearly smaller, and patches; -1 none.
    qint64 compressMin = 4096;
    // Earlier releases whose users get patches (folders holding every file of one). Unset:
    // the last three releases laid out in `copyTo` before this one. A patch, "<name>.<SHA-256
    // of the file it applies to>.patch", is published when under half the compressed copy.
    std::optional<QStringList> patchFrom;
    static constexpr int DefaultPatchReleases = 3;
};
int writeManifest(const TManifestJob& job, QTextStream& out);

struct TVerifyJob {
    QString manifest;
    QString signature;
    QString key; // a ".pub" file, or the key's base64 line
    QString docroot;
    QString product;           // what the launchers of this release expect
    bool probeMirrors = false; // fetch every file from every mirror and check it
    // A built launcher whose --version the manifest is checked against (its keys, with the
    // statements in the docroot's keys/ it would follow, its platform, and the manifest's
    // place in the docroot against the path it asks); empty: none. Its product is the one
    // checked, unless `product` was given as well (then both must agree).
    QString launcher;
    bool productGiven = false;
};
int verifyRelease(const TVerifyJob& job, QTextStream& out);

// Sets the rollout of a written manifest, raising its sequence by one.
int setRollout(const QString& manifest, int percent, QTextStream& out);
// Adds `version` to the versions a written manifest withdraws, raising its sequence by one.
int withdrawVersion(const QString& manifest, std::int32_t version, QTextStream& out);

// The next statement of the publisher's key chain, docroot/keys/<n>.txt: keys the launchers
// trust from now on and key ids they revoke, signed with `signWith` (a minisign secret key,
// through minisign itself) when one is named.
struct TKeysJob {
    QString docroot;
    QStringList trust;  // ".pub" files, or their base64 lines
    QStringList revoke; // key ids
    QString product;
    QString signWith;
};
int writeKeyStatement(const TKeysJob& job, QTextStream& out);

// A release host's nginx server block for a docroot the tool laid out: the manifests and
// their signatures asked again at every check (and answered 304 while unchanged, gzip-
// compressed where a launcher takes it), every other file kept by caches for a year.
struct TNginxJob {
    QString docroot;     // absolute
    QString serverName;  // "_": any
    QString listen;      // nginx's listen address, e.g. "443" or "127.0.0.1:8443"
    QString certificate; // PEM chain
    QString certificateKey;
    QString manifestName; // the file name the launchers ask for
};
// The reason a job's value cannot go into nginx's configuration as it is; empty when all can.
QString nginxJobProblem(const TNginxJob& job);
QString nginxServerBlock(const TNginxJob& job);
