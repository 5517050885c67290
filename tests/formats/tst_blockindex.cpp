// The block index: its stored form and the checks on reading it, the scan of an old copy for
// the blocks of a new file, and the ranges left to fetch.
#include "BlockIndex.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtTest>

namespace
{
// The smallest block size an index may have keeps the test files to a few kilobytes. The expected
// messages below spell it out as 1024 and must change with it.
constexpr int B = BlockIndex::MinBlockSize;

// The seed decides the bytes, so a failing case fails again on the next run. Different seeds give
// unrelated content, which is how the tests make blocks that must not be found.
QByteArray noise(qint64 size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (char& c : out)
        c = char(random.generate());
    return out;
}

TBlockIndex indexOf(const QByteArray& file, qint32 blockSize = B)
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    return *BlockIndex::ofDevice(buffer, blockSize);
}

TBlockMatch matchOf(const TBlockIndex& index, const QByteArray& old)
{
    QBuffer buffer;
    buffer.setData(old);
    buffer.open(QIODevice::ReadOnly);
    const std::optional<TBlockMatch> match = matchBlocks(index, buffer);
    // QVERIFY returns without a value and so cannot be used in a function that returns a match;
    // qFatal ends the whole run instead.
    if (!match)
        qFatal("the scan failed");
    return *match;
}

// Builds the 24 bytes before the entries by hand, so that a case can state numbers that do not
// agree: eight bytes of magic, the file size at 8, the block size at 16 and the count at 20, all
// big-endian. Together the three numbers fill the 16 bytes that resize adds.
QByteArray header(quint64 fileSize, quint32 blockSize, quint32 count)
{
    QByteArray h("QMBLOCK1");
    h.resize(24);
    qToBigEndian<quint64>(fileSize, h.data() + 8);
    qToBigEndian<quint32>(blockSize, h.data() + 16);
    qToBigEndian<quint32>(count, h.data() + 20);
    return h;
}
} // namespace

// Qt Test calls the slot ending in _data first, then runs its partner once for each row. QFETCH
// reads the columns by name and type, so a row must stream exactly the column types, hence the
// qint64 and LL spellings.
class TestBlockIndex : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTrip();
    void refusedOnRead_data();
    void refusedOnRead();
    void blockSizeFollowsTheFile();
    void match_data();
    void match();
    void rollingFindsEveryOffset();
    void scanGivesUpOnNothingInCommon();
    void plan_data();
    void plan();
};

void TestBlockIndex::roundTrip()
{
    // 5 * 1024 + 17 bytes make five full blocks and a sixth of 17 bytes, so the short last block
    // goes through the stored form too.
    const QByteArray file = noise(5 * B + 17, 1);
    const TBlockIndex index = indexOf(file);
    QCOMPARE(index.blockCount(), 6);
    QCOMPARE(index.blockLength(5), 17);
    const QByteArray stored = BlockIndex::write(index);
    QCOMPARE(stored.size(), BlockIndex::HeaderSize + 6 * BlockIndex::EntrySize);
    const auto back = BlockIndex::read(stored);
    QVERIFY(std::holds_alternative<TBlockIndex>(back));
    const TBlockIndex& read = std::get<TBlockIndex>(back);
    QCOMPARE(read.fileSize, index.fileSize);
    QCOMPARE(read.blockSize, index.blockSize);
    QCOMPARE(read.weak, index.weak);
    QVERIFY(read.strong == index.strong);
    // An empty file has an index of no blocks.
    const auto empty = BlockIndex::read(BlockIndex::write(indexOf(QByteArray())));
    QVERIFY(std::holds_alternative<TBlockIndex>(empty));
    QCOMPARE(std::get<TBlockIndex>(empty).blockCount(), 0);
}

void TestBlockIndex::refusedOnRead_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // Three whole blocks: 24 + 3 * 20 = 84 bytes, the number the messages below quote.
    const QByteArray good = BlockIndex::write(indexOf(noise(3 * B, 2)));
    QTest::newRow("empty") << QByteArray() << "not a block index";
    QTest::newRow("another file") << QByteArray(64, 'x') << "not a block index";
    QTest::newRow("truncated header") << good.left(20) << "not a block index";
    QTest::newRow("truncated entries") << good.chopped(1) << "83 bytes for 3 blocks, which take 84";
    QTest::newRow("trailing bytes") << good + "x"
                                    << "85 bytes for 3 blocks, which take 84";
    // Two entries of 20 bytes follow a count of 2, so the length is right and the refusal has to
    // come from comparing the count with the file size: 3072 / 1024 needs 3.
    QTest::newRow("too few blocks") << header(3 * B, B, 2) + good.mid(24, 40)
                                    << "2 blocks of 1024 bytes do not make a file of 3072 bytes";
    QTest::newRow("too many blocks") << header(3 * B, B, 4) + good.mid(24) + QByteArray(20, 0)
                                     << "4 blocks of 1024 bytes do not make a file of 3072 bytes";
    QTest::newRow("a file of no blocks")
        << header(1, B, 0) << "0 blocks of 1024 bytes do not make a file of 1 bytes";
    // 3000 bytes in blocks of 1000 do make three, and 60 bytes do hold three entries; the block
    // size is the one thing wrong.
    QTest::newRow("block size not a power of two")
        << header(3000, 1000, 3) + QByteArray(60, 0)
        << "its block size 1000 is not a power of two from 1024 to 4194304";
    QTest::newRow("block size absurdly small")
        << header(3, 1, 3) + QByteArray(60, 0)
        << "its block size 1 is not a power of two from 1024 to 4194304";
    // 2^31 is a power of two, so here it is the upper bound that refuses it.
    QTest::newRow("block size absurdly large")
        << header(1, 0x80000000u, 1) + QByteArray(20, 0)
        << "its block size 2147483648 is not a power of two from 1024 to 4194304";
    // No entries follow the header, yet the reason names the count: the limit is judged before the
    // length is compared.
    QTest::newRow("more blocks than the limit")
        << header(quint64(BlockIndex::MaxBlocks + 1) * B, B, BlockIndex::MaxBlocks + 1)
        << "it has 1048577 blocks, more than 1048576";
    // The numbers in the header agree with each other; the size of the input is judged before
    // them. The message gives that size: 24 + (24 + 1048576 * 20).
    QTest::newRow("oversized") << header(1, B, 1) + QByteArray(BlockIndex::MaxSize, 0)
                               << "larger than any block index (20971568 bytes)";
}

void TestBlockIndex::refusedOnRead()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    const auto result = BlockIndex::read(bytes);
    QVERIFY(std::holds_alternative<QString>(result));
    QCOMPARE(std::get<QString>(result), reason);
}

void TestBlockIndex::blockSizeFollowsTheFile()
{
    QCOMPARE(BlockIndex::chooseBlockSize(0), 2048);
    QCOMPARE(BlockIndex::chooseBlockSize(1024 * 1024), 2048);
    QCOMPARE(BlockIndex::chooseBlockSize(256LL << 20), 4096);
    // Past 4 GiB the blocks grow so that their count stays within the limit.
    QCOMPARE(BlockIndex::chooseBlockSize(16LL << 30), 16384);
    // The division rounds up, as a partial block counts as one. At 5 GiB, blocks of 4096 would
    // number 1310720; at 4 TiB the largest block size, 4194304, gives exactly 1048576.
    for (const qint64 size : {0LL, 1LL, 5LL << 30, 1LL << 42})
        QVERIFY((size + BlockIndex::chooseBlockSize(size) - 1) /
                    BlockIndex::chooseBlockSize(size) <=
                BlockIndex::MaxBlocks);
}

// Each case: the old copy and the new file; the bytes the scan must find, and the block whose
// source is checked (-1 none) with where its bytes sit in the old copy.
void TestBlockIndex::match_data()
{
    QTest::addColumn<QByteArray>("oldCopy");
    QTest::addColumn<QByteArray>("newFile");
    QTest::addColumn<qint64>("reused");
    const QByteArray base = noise(8 * B, 3);
    QTest::newRow("identical") << base << base << qint64(8 * B);
    QByteArray changed = base;
    changed[3 * B + 100] = char(changed[3 * B + 100] ^ 1);
    QTest::newRow("one block changed") << base << changed << qint64(7 * B);
    // Eight bytes go in at 2 * B + 5, inside block 2. Blocks 0 and 1 stand where they were, 3 to 7
    // are found 8 bytes earlier in the old copy, and the ninth block, the last 8 bytes, is found
    // at the old end: 7 * B + 8.
    QTest::newRow("an insertion moves every later block")
        << base << base.left(2 * B + 5) + "inserted" + base.mid(2 * B + 5) << qint64(7 * B + 8);
    // The new file has seven blocks; block 1 joins bytes from both sides of the cut and is the one
    // not found.
    QTest::newRow("a deletion") << base << base.left(B + 7) + base.mid(2 * B + 7) << qint64(6 * B);
    QTest::newRow("inserted at the start") << base << QByteArray(4096, 'n') + base << qint64(8 * B);
    const QByteArray repeated = base.left(B);
    QTest::newRow("a repeated block is found for each place")
        << repeated + noise(B, 4) << repeated + repeated + repeated << qint64(3 * B);
    QTest::newRow("blocks in another order")
        << base << base.mid(4 * B) + base.left(4 * B) << qint64(8 * B);
    const QByteArray withTail = base + noise(300, 5);
    QTest::newRow("a short last block at the old end")
        << withTail << noise(B, 6) + withTail.mid(B) << qint64(7 * B + 300);
    // The 500 bytes are at the start of the old copy but not at its end, and a short last block is
    // sought at the end alone. In the next case the old copy ends with them, and they are found.
    QTest::newRow("a file shorter than one block") << base << base.left(500) << qint64(0);
    QTest::newRow("a file shorter than one block, unchanged")
        << base.left(500) << base.left(500) << qint64(500);
    QTest::newRow("an old copy shorter than one block") << base.left(500) << base << qint64(0);
    QTest::newRow("an empty old copy") << QByteArray() << base << qint64(0);
    QTest::newRow("an empty new file") << base << QByteArray() << qint64(0);
    QTest::newRow("nothing in common") << noise(8 * B, 7) << base << qint64(0);
}

void TestBlockIndex::match()
{
    QFETCH(QByteArray, oldCopy);
    QFETCH(QByteArray, newFile);
    QFETCH(qint64, reused);
    const TBlockIndex index = indexOf(newFile);
    const TBlockMatch match = matchOf(index, oldCopy);
    QCOMPARE(match.reused, reused);
    // Every block found is where the scan says, and the rest fetched makes the new file.
    QByteArray built;
    // A gap of 0 keeps found blocks out of the ranges and the large length keeps runs uncut, so
    // each block comes either from a range or from the old copy.
    const QVector<TByteRange> ranges = planRanges(index, match, 0, 1 << 30);
    int next = 0;
    for (int i = 0; i < index.blockCount(); ++i) {
        const qint64 start = index.blockStart(i);
        if (next < ranges.size() && ranges[next].first == start) {
            built += newFile.mid(start, ranges[next].length);
            // Moves to the last block of the range; the loop's own step then goes past it. A range
            // of block 2 alone ends at 3072, and (3072 - 1) / 1024 = 2; without the - 1 the found
            // block 3 would be skipped.
            i = int((ranges[next].end() - 1) / index.blockSize);
            ++next;
            continue;
        }
        QVERIFY(match.source[i] >= 0);
        built += oldCopy.mid(match.source[i], index.blockLength(i));
    }
    // A range that starts off a block boundary or out of order is not taken in the walk, and is
    // caught here.
    QCOMPARE(next, ranges.size());
    QCOMPARE(built, newFile);
}

// Moved content is found at any offset, not only where blocks began.
void TestBlockIndex::rollingFindsEveryOffset()
{
    const QByteArray block = noise(B, 8);
    const TBlockIndex index = indexOf(block);
    // The offsets lie on both sides of a block boundary and far from one; the 77 bytes behind keep
    // the block from being found merely as the end of the old copy.
    for (const int offset : {0, 1, 2, 511, 1023, 1024, 3000}) {
        const QByteArray old = noise(offset, 9) + block + noise(77, 10);
        const TBlockMatch match = matchOf(index, old);
        QCOMPARE(match.source.value(0), qint64(offset));
    }
}

// Past its limit, a scan that found nothing stops; one that found something goes on.
void TestBlockIndex::scanGivesUpOnNothingInCommon()
{
    const QByteArray first = noise(B, 11);
    const QByteArray second = noise(B, 12);
    const TBlockIndex index = indexOf(first + second);
    const QByteArray late = noise(4 * B, 13) + second;
    const auto scan = [&index](const QByteArray& old, qint64 giveUpAfter) {
        QBuffer buffer;
        buffer.setData(old);
        buffer.open(QIODevice::ReadOnly);
        return matchBlocks(index, buffer, giveUpAfter)->reused;
    };
    // The scan looks at about a megabyte at a time: the limit counts in whole pieces.
    const QByteArray far = noise(3 * 1024 * 1024, 14) + second;
    QCOMPARE(scan(late, -1), qint64(B));
    QCOMPARE(scan(far, -1), qint64(B));
    QCOMPARE(scan(far, 1024 * 1024), qint64(0));
    // The first block is found at the very start, so the limit no longer stops the scan and the
    // second is found past 3 MiB.
    QCOMPARE(scan(first + far, 1024 * 1024), qint64(2 * B));
}

void TestBlockIndex::plan_data()
{
    QTest::addColumn<QString>("found"); // one letter per block: x found, . missing
    QTest::addColumn<qint64>("maxGap");
    QTest::addColumn<qint64>("maxLength");
    QTest::addColumn<QString>("ranges"); // "first+length" in blocks
    QTest::newRow("all found") << "xxxx" << 0LL << 100LL * B << "";
    QTest::newRow("all missing: one range") << "...." << 0LL << 100LL * B << "0+4";
    QTest::newRow("neighbours merged") << "x..x.x" << 0LL << 100LL * B << "1+2 4+1";
    // Blocks 1, 2, 4 and 7 are missing. Between 2 and 4 lies one found block, no more than maxGap,
    // so it is fetched along; between 4 and 7 lie two, which is too many.
    QTest::newRow("a one-block gap fetched") << "x..x.xx." << qint64(B) << 100LL * B << "1+4 7+1";
    QTest::newRow("a longer gap kept") << "x..xx.x" << qint64(B) << 100LL * B << "1+2 5+1";
    QTest::newRow("long ranges cut") << "x.....x" << 0LL << 2LL * B << "1+2 3+2 5+1";
}

void TestBlockIndex::plan()
{
    QFETCH(QString, found);
    QFETCH(qint64, maxGap);
    QFETCH(qint64, maxLength);
    QFETCH(QString, ranges);
    // The index is made by hand, with lists of the right length and default hashes: the plan rests
    // on the sizes and the sources, not on content.
    TBlockIndex index;
    index.blockSize = B;
    index.fileSize = qint64(found.size()) * B;
    index.weak.resize(found.size());
    index.strong.resize(found.size());
    TBlockMatch match;
    for (int i = 0; i < found.size(); ++i)
        match.source.append(found[i] == u'x' ? qint64(i) * B : -1);
    QStringList got;
    for (const TByteRange& r : planRanges(index, match, maxGap, maxLength)) {
        QVERIFY(r.length <= maxLength);
        got.append(QStringLiteral("%1+%2").arg(r.first / B).arg(r.length / B));
    }
    QCOMPARE(got.join(u' '), ranges);
}

QTEST_GUILESS_MAIN(TestBlockIndex)
#include "tst_blockindex.moc"
