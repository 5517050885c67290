#include "BlockIndex.h"

#include <QFile>
#include <QIODevice>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
const QByteArray Magic = QByteArrayLiteral("QMBLOCK1");

// The weak checksum is two running sums over the block's bytes, each byte first replaced by
// a fixed pseudo-random 32-bit value: `a` their sum, `b` their sum weighted by the distance
// to the block's end (all modulo 2^32). Sliding the window one byte on takes a few additions;
// the substitution spreads even runs of one byte value over the whole range.
struct TRolling {
    quint32 a = 0;
    quint32 b = 0;
    quint32 weak() const { return a ^ (b * 0x9e3779b1u); }
};

struct TSubstitution {
    quint32 value[256];
    TSubstitution()
    {
        quint64 state = 0x51a7e5eedULL;
        for (quint32& v : value) {
            // splitmix64
            state += 0x9e3779b97f4a7c15ULL;
            quint64 z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            v = quint32((z ^ (z >> 31)) >> 32);
        }
    }
};
const TSubstitution Substitution;

TRolling rollingOf(const uchar* data, qint64 size)
{
    TRolling r;
    for (qint64 i = 0; i < size; ++i) {
        r.a += Substitution.value[data[i]];
        r.b += r.a;
    }
    return r;
}

// The strong checksum: four 64-bit lanes of multiply-rotate rounds over 32-byte stripes,
// folded into two differently mixed halves. Several gigabytes a second, so that confirming
// a candidate costs little next to reading it.
constexpr quint64 K1 = 0x9e3779b185ebca87ULL;
constexpr quint64 K2 = 0xc2b2ae3d27d4eb4fULL;
constexpr quint64 K3 = 0x165667b19e3779f9ULL;
constexpr quint64 K4 = 0x85ebca77c2b2ae63ULL;
constexpr quint64 K5 = 0x27d4eb2f165667c5ULL;

inline quint64 rotl(quint64 x, int r)
{
    return (x << r) | (x >> (64 - r));
}
inline quint64 lane(quint64 acc, quint64 input)
{
    return rotl(acc + input * K2, 31) * K1;
}
inline quint64 word(const uchar* p)
{
    return qFromLittleEndian<quint64>(p);
}
inline quint64 avalanche(quint64 h)
{
    h ^= h >> 33;
    h *= K2;
    h ^= h >> 29;
    h *= K3;
    h ^= h >> 32;
    return h;
}

TBlockStrong strong(const uchar* p, qint64 size)
{
    const uchar* const end = p + size;
    quint64 v1 = K1 + K2, v2 = K2, v3 = 0, v4 = 0 - K1;
    for (; end - p >= 32; p += 32) {
        v1 = lane(v1, word(p));
        v2 = lane(v2, word(p + 8));
        v3 = lane(v3, word(p + 16));
        v4 = lane(v4, word(p + 24));
    }
    quint64 t = K5 + quint64(size);
    for (; end - p >= 8; p += 8)
        t = rotl(t ^ lane(0, word(p)), 27) * K1 + K4;
    for (; p < end; ++p)
        t = rotl(t ^ (*p * K5), 11) * K1;
    TBlockStrong s;
    s.a = avalanche(rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18) + t);
    s.b = avalanche((v1 ^ rotl(v2, 17)) * K3 + (v3 ^ rotl(v4, 41)) * K4 + rotl(t, 23) +
                    quint64(size));
    return s;
}

const uchar* bytes(const char* p)
{
    return reinterpret_cast<const uchar*>(p);
}

// Reads until `size` bytes are in or the device has no more; how many came.
qint64 readFully(QIODevice& device, char* into, qint64 size)
{
    qint64 got = 0;
    while (got < size) {
        const qint64 n = device.read(into + got, size - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}
} // namespace

namespace BlockIndex
{

bool validBlockSize(qint64 blockSize)
{
    return blockSize >= MinBlockSize && blockSize <= MaxBlockSize &&
           (blockSize & (blockSize - 1)) == 0;
}

qint32 chooseBlockSize(qint64 fileSize)
{
    qint32 size = fileSize >= 64 * 1024 * 1024 ? 4096 : 2048;
    while (size < MaxBlockSize && (fileSize + size - 1) / size > MaxBlocks)
        size *= 2;
    return size;
}

quint32 weakChecksum(const char* data, qint64 size)
{
    return rollingOf(bytes(data), size).weak();
}

TBlockStrong strongChecksum(const char* data, qint64 size)
{
    return strong(bytes(data), size);
}

QByteArray write(const TBlockIndex& index)
{
    QByteArray out(HeaderSize + qint64(index.blockCount()) * EntrySize, Qt::Uninitialized);
    uchar* p = reinterpret_cast<uchar*>(out.data());
    std::memcpy(p, Magic.constData(), 8);
    qToBigEndian<quint64>(quint64(index.fileSize), p + 8);
    qToBigEndian<quint32>(quint32(index.blockSize), p + 16);
    qToBigEndian<quint32>(quint32(index.blockCount()), p + 20);
    p += HeaderSize;
    for (int i = 0; i < index.blockCount(); ++i, p += EntrySize) {
        qToBigEndian<quint32>(index.weak[i], p);
        qToBigEndian<quint64>(index.strong[i].a, p + 4);
        qToBigEndian<quint64>(index.strong[i].b, p + 12);
    }
    return out;
}

std::variant<TBlockIndex, QString> read(const QByteArray& data)
{
    if (data.size() < HeaderSize || !data.startsWith(Magic))
        return QStringLiteral("not a block index");
    if (data.size() > MaxSize)
        return QStringLiteral("larger than any block index (%1 bytes)").arg(data.size());
    const uchar* p = bytes(data.constData());
    const quint64 fileSize = qFromBigEndian<quint64>(p + 8);
    const quint32 blockSize = qFromBigEndian<quint32>(p + 16);
    const quint32 count = qFromBigEndian<quint32>(p + 20);
    if (!validBlockSize(blockSize))
        return QStringLiteral("its block size %1 is not a power of two from %2 to %3")
            .arg(blockSize)
            .arg(MinBlockSize)
            .arg(MaxBlockSize);
    if (count > quint32(MaxBlocks))
        return QStringLiteral("it has %1 blocks, more than %2").arg(count).arg(MaxBlocks);
    if (fileSize > quint64(count) * blockSize ||
        (count > 0 && fileSize <= quint64(count - 1) * blockSize))
        return QStringLiteral("%1 blocks of %2 bytes do not make a file of %3 bytes")
            .arg(count)
            .arg(blockSize)
            .arg(fileSize);
    if (data.size() != HeaderSize + qint64(count) * EntrySize)
        return QStringLiteral("%1 bytes for %2 blocks, which take %3")
            .arg(data.size())
            .arg(count)
            .arg(HeaderSize + qint64(count) * EntrySize);
    TBlockIndex index;
    index.fileSize = qint64(fileSize);
    index.blockSize = qint32(blockSize);
    index.weak.resize(count);
    index.strong.resize(count);
    p += HeaderSize;
    for (quint32 i = 0; i < count; ++i, p += EntrySize) {
        index.weak[i] = qFromBigEndian<quint32>(p);
        index.strong[i] = {qFromBigEndian<quint64>(p + 4), qFromBigEndian<quint64>(p + 12)};
    }
    return index;
}

std::optional<TBlockIndex> ofDevice(QIODevice& file, qint32 blockSize)
{
    if (!validBlockSize(blockSize))
        return std::nullopt;
    TBlockIndex index;
    index.blockSize = blockSize;
    QByteArray block(blockSize, Qt::Uninitialized);
    for (;;) {
        const qint64 n = readFully(file, block.data(), blockSize);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        if (index.blockCount() >= MaxBlocks)
            return std::nullopt;
        index.weak.append(weakChecksum(block.constData(), n));
        index.strong.append(strongChecksum(block.constData(), n));
        index.fileSize += n;
        if (n < blockSize)
            break;
    }
    return index;
}

std::optional<TBlockIndex> ofFile(const QString& path, qint32 blockSize)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    return ofDevice(file, blockSize);
}

} // namespace BlockIndex

namespace
{
// The scan's inner loop, kept apart so that its state stays in registers: slides the window
// from `window` on, one byte at a time, until a position gets past the filter's two probes
// (returned with `passed`) or no next byte is left after `last` (the window at the returned
// position was looked at).
struct TSlide {
    const uchar* window;
    bool passed;
};
TSlide slide(const uchar* window, const uchar* last, qint64 size, TRolling& rolling,
             const quint64* filter, int shift, const quint32* outgoingB)
{
    const quint32* const sub = Substitution.value;
    quint32 a = rolling.a;
    quint32 b = rolling.b;
    for (;;) {
        const quint32 weak = a ^ (b * 0x9e3779b1u);
        const quint32 first = weak >> shift;
        if ((filter[first >> 6] >> (first & 63)) & 1) {
            const quint32 second = (weak * 0x2c1b3c6du) >> shift;
            if ((filter[second >> 6] >> (second & 63)) & 1) {
                rolling = {a, b};
                return {window, true};
            }
        }
        if (window > last) {
            rolling = {a, b};
            return {window, false};
        }
        const uchar out = window[0];
        a += sub[window[size]] - sub[out];
        b += a - outgoingB[out];
        ++window;
    }
}
} // namespace

namespace
{
// A short last block is looked for where it most likely is: at the old copy's end. False
// when the old copy cannot be read.
bool matchShortLastBlock(const TBlockIndex& index, QIODevice& old, qint64 oldSize, int full,
                         TBlockMatch& match)
{
    if (full == index.blockCount())
        return true;
    const qint64 tail = index.blockLength(full);
    if (oldSize < tail)
        return true;
    QByteArray last(tail, Qt::Uninitialized);
    if (!old.seek(oldSize - tail) || readFully(old, last.data(), tail) != tail)
        return false;
    if (strong(bytes(last.constData()), tail) == index.strong[full]) {
        match.source[full] = oldSize - tail;
        match.reused += tail;
    }
    return true;
}

// The full blocks by weak checksum; where the entries of each value of the checksum's
// high bits begin among them; and a bit set that rules out most window positions with
// one load (about 32 bits per block).
struct TBlockTable {
    std::vector<std::pair<quint32, int>> table;
    int bucketBits = 1;
    std::vector<int> bucketStart;
    std::vector<quint64> filter;
    int filterShift = 0;
    // What leaves the window when it slides on, for each byte value: its substitute, and
    // that times the window's length.
    std::vector<quint32> outgoingB;

    TBlockTable(const TBlockIndex& index, int full)
    {
        table.reserve(full);
        for (int i = 0; i < full; ++i)
            table.emplace_back(index.weak[i], i);
        std::sort(table.begin(), table.end());
        while (bucketBits < 24 && (qint64(1) << bucketBits) < full)
            ++bucketBits;
        bucketStart.resize((size_t(1) << bucketBits) + 1);
        for (size_t bucket = 0, i = 0; bucket < bucketStart.size(); ++bucket) {
            while (i < table.size() && (table[i].first >> (32 - bucketBits)) < bucket)
                ++i;
            bucketStart[bucket] = int(i);
        }
        // Two probes of one bit set of about 32 bits per block (kept within the processor's
        // second-level cache up to 65,536 blocks): one position in about 300 gets past both.
        const int filterBits = std::min(bucketBits + 5, 28);
        filter.resize(size_t(1) << std::max(filterBits - 6, 0));
        filterShift = 32 - filterBits;
        for (const auto& entry : table) {
            for (const quint32 bit :
                 {entry.first >> filterShift, (entry.first * 0x2c1b3c6du) >> filterShift})
                filter[bit >> 6] |= quint64(1) << (bit & 63);
        }
        outgoingB.resize(256);
        for (int c = 0; c < 256; ++c)
            outgoingB[c] = Substitution.value[c] * quint32(index.blockSize);
    }
};

// The old copy passes through a buffer of about a megabyte: `bufferStart` is the offset of
// its first byte in the file.
struct TOldBuffer {
    QIODevice& old;
    qint64 capacity;
    std::vector<uchar> buffer;
    qint64 bufferStart = 0;
    qint64 bufferLength = 0;
    bool atEnd = false;
    bool failed = false;

    TOldBuffer(QIODevice& device, qint64 blockSize)
        : old(device), capacity(blockSize + std::max<qint64>(1024 * 1024, blockSize)),
          buffer(size_t(capacity) + 1)
    {
    }
    const uchar* at(qint64 position) const { return buffer.data() + (position - bufferStart); }
    // Makes bytes [from, from + need) available; false when the file ends before.
    bool ensure(qint64 from, qint64 need)
    {
        if (from + need <= bufferStart + bufferLength)
            return true;
        const qint64 keep = bufferStart + bufferLength - from;
        if (keep > 0)
            std::memmove(buffer.data(), buffer.data() + (from - bufferStart), size_t(keep));
        else if (keep < 0 && !old.seek(from))
            atEnd = failed = true;
        bufferLength = std::max<qint64>(keep, 0);
        bufferStart = from;
        while (bufferLength < need && !atEnd) {
            const qint64 n = old.read(reinterpret_cast<char*>(buffer.data()) + bufferLength,
                                      capacity - bufferLength);
            if (n < 0)
                failed = true;
            if (n <= 0)
                atEnd = true;
            else
                bufferLength += n;
        }
        return bufferLength >= need;
    }
};

// The scan of the old copy for the full blocks: a window of one block's length at
// `position`, its weak checksum kept rolling while it slides on.
class TBlockScan
{
public:
    TBlockScan(const TBlockIndex& index, int full, QIODevice& old, TBlockMatch& match)
        : FIndex(index), FFull(full), FSize(index.blockSize), FBlocks(index, full),
          FOld(old, FSize), FMatch(match)
    {
    }

    // False when the old copy cannot be read.
    bool run(qint64 giveUpAfter)
    {
        bool fresh = true;
        while (FOld.ensure(FPosition, FSize)) {
            if (giveUpAfter >= 0 && FPosition >= giveUpAfter && FMatch.reused == 0)
                break;
            if (fresh) {
                const TLook look = lookFresh();
                if (look == TLook::Matched) {
                    FPosition += FSize;
                    continue;
                }
                fresh = false;
                if (look == TLook::LookedAt) {
                    // Looked at already: slide on.
                    if (!stepOn())
                        break;
                    continue;
                }
            }
            if (slideToBlock()) {
                FPosition += FSize;
                fresh = true;
                continue;
            }
            // The window at `position` was looked at; sliding on needs the next byte.
            if (!stepOn())
                break;
        }
        return !FOld.failed;
    }

private:
    enum class TLook { Matched, LookedAt, NotLooked };

    // Right after a block was found the next one most likely follows it: its strong checksum
    // alone confirms it, without the weak one. Otherwise the rolling checksum starts afresh.
    TLook lookFresh()
    {
        const uchar* window = FOld.at(FPosition);
        std::optional<TBlockStrong> s;
        if (FFound >= 0 && FFound + 1 < FFull) {
            s = strong(window, FSize);
            if (*s == FIndex.strong[FFound + 1] &&
                tryWindow(FIndex.weak[FFound + 1], window, FPosition, s))
                return TLook::Matched;
        }
        FRolling = rollingOf(window, FSize);
        if (s && tryWindow(FRolling.weak(), window, FPosition, s))
            return TLook::Matched;
        FFound = -1;
        return s ? TLook::LookedAt : TLook::NotLooked;
    }

    // The window slides on while its next byte is in the buffer; true when it stops at a
    // block (at `position`).
    bool slideToBlock()
    {
        const uchar* window = FOld.at(FPosition);
        const uchar* const last = FOld.buffer.data() + (FOld.bufferLength - FSize - 1);
        const quint32* const outgoingB = FBlocks.outgoingB.data();
        for (;;) {
            const TSlide slid = slide(window, last, FSize, FRolling, FBlocks.filter.data(),
                                      FBlocks.filterShift, outgoingB);
            window = slid.window;
            FPosition = FOld.bufferStart + (window - FOld.buffer.data());
            if (slid.passed && tryWindow(FRolling.weak(), window, FPosition, std::nullopt))
                return true;
            if (window > last)
                return false;
            FRolling.a += Substitution.value[window[FSize]] - Substitution.value[window[0]];
            FRolling.b += FRolling.a - outgoingB[window[0]];
            ++window;
        }
    }

    // The window moves one byte on; false when the old copy has no next byte.
    bool stepOn()
    {
        if (!FOld.ensure(FPosition, FSize + 1))
            return false;
        const uchar* window = FOld.at(FPosition);
        FRolling.a += Substitution.value[window[FSize]] - Substitution.value[window[0]];
        FRolling.b += FRolling.a - FBlocks.outgoingB[window[0]];
        ++FPosition;
        return true;
    }

    // Whether the window at `at`, whose weak checksum is `weak` and strong one `s` (computed
    // here when not given), is a block of the new file; every block with the same bytes is
    // found there, and the last block found is `found`.
    bool tryWindow(quint32 weak, const uchar* window, qint64 at, std::optional<TBlockStrong> s)
    {
        const auto& table = FBlocks.table;
        const quint32 bucket = weak >> (32 - FBlocks.bucketBits);
        int i = FBlocks.bucketStart[bucket];
        const int end = FBlocks.bucketStart[bucket + 1];
        while (i < end && table[i].first < weak)
            ++i;
        if (i == end || table[i].first != weak)
            return false;
        if (!s)
            s = strong(window, FSize);
        bool any = false;
        for (; i < end && table[i].first == weak; ++i) {
            const int block = table[i].second;
            if (FIndex.strong[block] != *s)
                continue;
            any = true;
            FFound = block;
            if (FMatch.source[block] < 0) {
                FMatch.source[block] = at;
                FMatch.reused += FSize;
            }
        }
        return any;
    }

    const TBlockIndex& FIndex;
    const int FFull;
    const qint64 FSize;
    const TBlockTable FBlocks;
    TOldBuffer FOld;
    TBlockMatch& FMatch;
    qint64 FPosition = 0;
    TRolling FRolling;
    int FFound = -1; // the last block found
};
} // namespace

std::optional<TBlockMatch> matchBlocks(const TBlockIndex& index, QIODevice& old, qint64 giveUpAfter)
{
    TBlockMatch match;
    const int count = index.blockCount();
    match.source.fill(-1, count);
    const qint64 oldSize = old.size();
    if (count == 0 || oldSize <= 0)
        return match;
    const qint64 size = index.blockSize;
    const int full = index.fileSize % size == 0 ? count : count - 1;
    if (!matchShortLastBlock(index, old, oldSize, full, match))
        return std::nullopt;
    if (full == 0 || oldSize < size)
        return match;
    if (!old.seek(0))
        return std::nullopt;
    if (!TBlockScan(index, full, old, match).run(giveUpAfter))
        return std::nullopt;
    return match;
}

QVector<TByteRange> planRanges(const TBlockIndex& index, const TBlockMatch& match, qint64 maxGap,
                               qint64 maxLength)
{
    QVector<TByteRange> merged;
    for (int i = 0; i < index.blockCount(); ++i) {
        if (match.source.value(i, -1) >= 0)
            continue;
        const qint64 first = index.blockStart(i);
        const qint64 end = first + index.blockLength(i);
        if (!merged.isEmpty() && first - merged.last().end() <= maxGap)
            merged.last().length = end - merged.last().first;
        else
            merged.append({first, end - first});
    }
    QVector<TByteRange> ranges;
    for (const TByteRange& r : std::as_const(merged))
        for (qint64 at = r.first; at < r.end(); at += maxLength)
            ranges.append({at, std::min(maxLength, r.end() - at)});
    return ranges;
}
