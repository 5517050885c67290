#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <optional>
#include <variant>

class QIODevice;

// A file's block index: what a client needs to find, in an older copy of the file, the
// blocks that are still there, wherever they moved, and to ask a server only for the rest.
//
// The file is cut into blocks of one size (the last may be shorter). Each block has a weak
// checksum that can be rolled along a file one byte at a time, and a strong one that tells
// candidate blocks apart. Neither proves anything: a file built from blocks is checked
// against the digest its manifest pins.
//
// Stored form, all numbers big-endian:
//   "QMBLOCK1"                 8 bytes
//   file size                  8 bytes
//   block size                 4 bytes, a power of two from MinBlockSize to MaxBlockSize
//   block count                4 bytes, the file size divided by the block size, rounded up
//   per block: weak (4 bytes), strong (16 bytes)
struct TBlockStrong {
    quint64 a = 0;
    quint64 b = 0;
    bool operator==(const TBlockStrong& o) const { return a == o.a && b == o.b; }
    bool operator!=(const TBlockStrong& o) const { return !(*this == o); }
};

struct TBlockIndex {
    qint64 fileSize = 0;
    qint32 blockSize = 0;
    QVector<quint32> weak;
    QVector<TBlockStrong> strong;

    int blockCount() const { return int(weak.size()); }
    qint64 blockStart(int block) const { return qint64(block) * blockSize; }
    qint64 blockLength(int block) const
    {
        return std::min<qint64>(blockSize, fileSize - blockStart(block));
    }
};

namespace BlockIndex
{
constexpr qint32 MinBlockSize = 1024;
constexpr qint32 MaxBlockSize = 4 * 1024 * 1024;
constexpr qint32 MaxBlocks = 1024 * 1024;
constexpr qint64 HeaderSize = 24;
constexpr qint64 EntrySize = 20;
// No index is larger: 20 MiB and 24 bytes.
constexpr qint64 MaxSize = HeaderSize + qint64(MaxBlocks) * EntrySize;

// The block size for a file of `fileSize` bytes: 2 KiB, 4 KiB from 64 MiB on, and larger
// where the file would otherwise have more than MaxBlocks blocks.
qint32 chooseBlockSize(qint64 fileSize);
// Whether `blockSize` is one an index may have.
bool validBlockSize(qint64 blockSize);

// The stored form, and back. Reading checks the magic, the block size, that the count fits
// the file size and the limits, and that the length is exactly what the count needs.
QByteArray write(const TBlockIndex& index);
std::variant<TBlockIndex, QString> read(const QByteArray& bytes);

// The index of what `file` holds from its current position to its end, in blocks of
// `blockSize`. Nothing when it cannot be read.
std::optional<TBlockIndex> ofDevice(QIODevice& file, qint32 blockSize);
std::optional<TBlockIndex> ofFile(const QString& path, qint32 blockSize);

// The checksums of one block's bytes.
quint32 weakChecksum(const char* data, qint64 size);
TBlockStrong strongChecksum(const char* data, qint64 size);
} // namespace BlockIndex

// What an older copy of a file holds of a new one: for each block of the new file, where
// the same bytes start in the old copy, or -1 when they are not there; and how many bytes
// that is.
struct TBlockMatch {
    QVector<qint64> source;
    qint64 reused = 0;
};

// Scans `old` (from its start, in pieces: never more than about a megabyte of it in
// memory) for the blocks of `index`. Nothing when it cannot be read. When the first
// `giveUpAfter` bytes of `old` hold no block at all (and that is not all of it), the copies
// are taken to have nothing in common and the scan stops there: looking at every byte
// position costs more than reading, and a file rewritten whole would pay that for nothing.
std::optional<TBlockMatch> matchBlocks(const TBlockIndex& index, QIODevice& old,
                                       qint64 giveUpAfter = -1);

// A piece of the new file to ask the server for: bytes first .. first + length - 1.
struct TByteRange {
    qint64 first = 0;
    qint64 length = 0;
    qint64 end() const { return first + length; }
    bool operator==(const TByteRange& o) const { return first == o.first && length == o.length; }
};

// The requests that fetch every block `match` did not find: runs of missing blocks become
// one range; ranges whose gap is at most `maxGap` bytes are merged (the gap is fetched rather
// than copied, which costs less than another request); no range is longer than `maxLength`.
QVector<TByteRange> planRanges(const TBlockIndex& index, const TBlockMatch& match, qint64 maxGap,
                               qint64 maxLength);
