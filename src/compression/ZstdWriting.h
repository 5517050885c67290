#pragma once

#include <QByteArray>
#include <optional>

// The publisher's side of the compressed forms of a file.
namespace ZstdWriting
{
// The uncompressed size of each frame of a compressed copy: a block build can then fetch
// the frames that hold the blocks it misses, and no frame's decoding needs much memory.
constexpr qint64 FrameSize = 2 * 1024 * 1024;

// The level a file of `size` bytes is compressed at: the strongest for what a release
// usually holds, a faster one past 64 MiB.
int levelFor(qint64 size);

// Whether `bytes` are worth compressing: their first frame, compressed quickly, comes to at
// most 7/8 of it. Data that is compressed already (or random) is not.
bool compressible(const QByteArray& bytes);

// `bytes` in zstd's seekable format: independent frames of FrameSize bytes each (the last
// one shorter), then the seek table in a skippable frame. Nothing when the library fails.
std::optional<QByteArray> seekable(const QByteArray& bytes, int level);

// A patch that turns `old` into `bytes`: one zstd frame that refers to `old` as its prefix,
// with long-distance matching and a window that covers both. Nothing when the library fails.
std::optional<QByteArray> patch(const QByteArray& old, const QByteArray& bytes, int level);
} // namespace ZstdWriting
