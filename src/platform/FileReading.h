#pragma once

#include <QByteArray>
#include <QString>

// The launcher's own files in its folder, read whole through one reader. Whatever stands in
// the place of one is outside input: it is opened without following a link and without
// waiting (a FIFO must not hold a start for good), and read only when it is a regular file
// no larger than what the file can legitimately hold.
struct TOwnFile {
    enum class TStatus {
        Read,
        Missing,   // nothing of that name
        Damaged,   // a link, a folder, a FIFO or a device in its place, or a file too large
        Unreadable // a regular file the system will not let be read (its message in `reason`)
    };
    TStatus status = TStatus::Missing;
    QByteArray bytes;
    QString reason; // why it was not read, as a log line says it: "it is a FIFO, not a file"

    bool read() const { return status == TStatus::Read; }
};

// Reads `path` when it is a regular file of at most `limit` bytes.
TOwnFile readOwnFile(const QString& path, qint64 limit);

// What each of the launcher's own files can legitimately hold.
namespace OwnFileLimits
{
// The state of a release: its run command and parameters come from a manifest of at most
// 16 MiB, and writing them at most quadruples a character (">" becomes "&gt;").
constexpr qint64 State = 64LL << 20;
// A journal or staging record: the state in base64 and a line per file and folder of one
// release.
constexpr qint64 Journal = 128LL << 20;
// The record of a partial download: name, URL and validator percent-encoded (a validator is
// a header within a 64 KiB header block); a record that would be larger is never written.
constexpr qint64 Partial = 1LL << 20;
// The folder's settings: a channel, a rollout number and a line per version gone back from.
constexpr qint64 Settings = 64LL << 10;
// One decimal number of 64 bits and its line end.
constexpr qint64 Sequence = 64;
// The names of the files a release added, one a line, from a manifest of at most 16 MiB.
constexpr qint64 AddedFiles = 32LL << 20;
// The last manifest accepted (at most 16 MiB) with its signature and the server's
// validators, each within a 64 KiB header block.
constexpr qint64 KeptManifest = (16LL << 20) + (256LL << 10);
// The key statements accepted, each at most 16 KiB with its signature, both in base64, and
// at most 64 of them.
constexpr qint64 Keys = 2LL << 20;
// A scheduled run's record of failures: three short lines.
constexpr qint64 Backoff = 1LL << 10;
} // namespace OwnFileLimits
