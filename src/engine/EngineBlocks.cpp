// A changed file built from the blocks of its installed copy: the file's block index is
// fetched and checked against its pin, the installed copy is scanned for the blocks that are
// still there (wherever they moved), and only the rest is asked for with Range requests.
// The staged file is then checked whole against the manifest, as a downloaded one is. On any
// trouble the file is downloaded whole instead, and the log says why: the index only ever
// saves bytes, it never fails an update.
#include "BlockIndex.h"
#include "HttpClient.h"
#include "PackageNames.h"
#include "Sha256.h"
#include "StagingFiles.h"
#include "UpdateEngine.h"
#include "UpdateTransaction.h"
#include "Watchdog.h"

#include <QFile>
#include <QTimer>

namespace
{
// Ranges closer than this are fetched as one, the gap with them: another request costs
// more than a few blocks. No request asks for more than MaxRangeLength bytes.
constexpr qint64 MaxRangeGap = 16 * 1024;
constexpr qint64 MaxRangeLength = 64 * 1024 * 1024;
// An installed copy whose first 1/32 (and at least this much) holds no block of the new
// file is taken to have none: the file was rewritten whole.
constexpr qint64 NothingInCommonAfter = 8 * 1024 * 1024;
// The copy from the installed file goes through a buffer of this size.
constexpr qint64 CopyPiece = 1024 * 1024;

QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1e6, 'f', 1);
}

// Where the blocks of `index` are in the installed copy, opened from `installed`; nothing
// when it cannot be read.
std::optional<TBlockMatch> scanInstalled(const TBlockIndex& index, QFile& installed)
{
    if (!installed.isOpen() && !installed.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    return matchBlocks(index, installed, std::max(NothingInCommonAfter, installed.size() / 32));
}

// The bytes the ranges of a plan fetch.
qint64 bytesToFetch(const QVector<TByteRange>& ranges)
{
    qint64 total = 0;
    for (const TByteRange& r : ranges)
        total += r.length;
    return total;
}
} // namespace

void TUpdateEngine::setUpBlockClient()
{
    HTTPClientBlocks = new THttpClient(*NetworkGate, this, HTTPConnections);
    HTTPClientBlocks->MaxRedirects = 5;
    // The index is pinned and what the ranges build is checked against the file's digest.
    HTTPClientBlocks->CrossHostRedirects = true;
    HTTPClientBlocks->CloseAfterResponse = true;
    HTTPClientBlocks->OnProcessHeaders = [this](THttpSocket& s) {
        HTTPClientBlocksProcessHeaders(s);
    };
    HTTPClientBlocks->OnInput = [this](THttpSocket& s, const char* b, qint64 n) {
        return HTTPClientBlocksInput(s, b, n);
    };
    HTTPClientBlocks->OnDoneInput = [this](THttpSocket& s) { HTTPClientBlocksDoneInput(s); };
    HTTPClientBlocks->OnDisconnect = [this](THttpSocket&) { BlockExchangeEnded(); };
    HTTPClientBlocks->OnError = [this](const QString& m, THttpSocket* s) {
        noteBlockTrouble(m);
        // Without a connection no disconnect follows: the end is taken here.
        if (!s || s->result().connectFailed)
            QTimer::singleShot(0, this, [this] { guarded([this] { BlockExchangeEnded(); }); });
    };
}

// Before the question, one file after another: each changed file with a pinned index and
// an installed copy has its index fetched and checked, and the copy scanned. Nothing is
// logged here: what it finds is told when the file's download comes, as it would be
// without it. False when there is nothing (more) to survey.
bool TUpdateEngine::StartBlockSurvey()
{
    FBlockPlans.clear();
    FTransferSize.reset();
    FSurveyFile = -1;
    if (!SurveyNext())
        return false;
    SurveyDeadline->start();
    return true;
}

// The survey took longer than its deadline, however its servers paced it: the file under
// way and those after it count whole, and the question follows. Their indexes are asked for
// again when their downloads come.
void TUpdateEngine::SurveyOverdue()
{
    if (FSurveyFile < 0 || !FBlocks)
        return;
    HTTPClientBlocks->DisconnectAtOnce();
    NetworkTimer->stop();
    FBlocks.reset();
    FSurveyFile = -1;
    FFileIndex = 0;
    OfferUpdate();
}

bool TUpdateEngine::SurveyNext()
{
    for (int i = FSurveyFile + 1; i < FFiles.size(); ++i) {
        const TFileEntry& entry = FFiles.at(i);
        if (entry.Blocks.isEmpty() || packageNameRefusal(entry.Name) || installedAsPinned(entry))
            continue;
        const std::optional<qint64> installed =
            Staging::regularFileSize(applicationDirectory() + entry.Name, false);
        if (!installed || *installed <= 0)
            continue;
        FSurveyFile = FFileIndex = i;
        FBlocks = std::make_unique<TBlockBuild>();
        NetworkTimer->start();
        HTTPClientBlocks->Host = FEnvironment.settings.updateHost;
        HTTPClientBlocks->Port = FEnvironment.settings.updatePort;
        HTTPClientBlocks->Send(THttpRequest{entry.Blocks, std::nullopt});
        return true;
    }
    SurveyDeadline->stop();
    FSurveyFile = -1;
    FFileIndex = 0;
    return false;
}

// The index of the surveyed file has come, or not: the installed copy is scanned, and the
// survey goes on, or the question follows.
void TUpdateEngine::SurveyExchangeEnded()
{
    if (!FBlocks || FSurveyFile < 0)
        return;
    std::unique_ptr<TBlockBuild> b = std::move(FBlocks);
    TBlockPlan& plan = FBlockPlans[FSurveyFile];
    plan.trouble = b->trouble;
    if (!plan.trouble) {
        QFile installed(applicationDirectory() + FFiles.at(FSurveyFile).Name);
        if (std::optional<TBlockMatch> match = scanInstalled(b->index, installed)) {
            plan.toFetch = bytesToFetch(planRanges(b->index, *match, MaxRangeGap, MaxRangeLength));
            plan.index = std::move(b->index);
            plan.match = std::move(*match);
        } else {
            plan.trouble = QStringLiteral("its installed copy cannot be read");
        }
    }
    if (!SurveyNext())
        OfferUpdate();
}

// Starts building the file under way from blocks, when it can be: it has a pinned index,
// an installed copy, and no part of it was left by an earlier run to take up instead.
bool TUpdateEngine::StartBlockBuild()
{
    const TFileEntry& entry = FFiles.at(FFileIndex);
    // What the survey found is used once.
    std::optional<TBlockPlan> plan;
    if (const auto found = FBlockPlans.find(FFileIndex); found != FBlockPlans.end()) {
        plan = std::move(found->second);
        FBlockPlans.erase(found);
    }
    if (entry.Blocks.isEmpty() || FBlocksTriedFile == FFileIndex || FSource != 0 ||
        FUpdate->resumePoint(FFileIndex))
        return false;
    const std::optional<qint64> installed =
        Staging::regularFileSize(FUpdate->targetPath(FFileIndex), false);
    if (!installed || *installed <= 0)
        return false;
    FBlocksTriedFile = FFileIndex;
    FBlocks = std::make_unique<TBlockBuild>();
    if (plan) {
        FFileVerdictSaid = false;
        if (plan->trouble) {
            FBlocks->trouble = plan->trouble;
            GiveUpBlocks();
            return true;
        }
        FBlocks->index = std::move(plan->index);
        FBlocks->match = std::move(plan->match);
        FBlocks->matched = true;
        PlanBlockBuild();
        return true;
    }
    NetworkTimer->start();
    FFileVerdictSaid = false;
    HTTPClientBlocks->Host = FEnvironment.settings.updateHost;
    HTTPClientBlocks->Port = FEnvironment.settings.updatePort;
    HTTPClientBlocks->Send(THttpRequest{entry.Blocks, std::nullopt});
    return true;
}

void TUpdateEngine::noteBlockTrouble(const QString& reason)
{
    if (FBlocks && !FBlocks->trouble)
        FBlocks->trouble = reason;
}

void TUpdateEngine::HTTPClientBlocksProcessHeaders(THttpSocket& socket)
{
    if (!FBlocks)
        return;
    restartPace();
    const TBlockBuild& b = *FBlocks;
    if (b.stage == TBlockBuild::TStage::Index) {
        if (socket.status() != 200) {
            noteBlockTrouble(QStringLiteral("the server answered %1 %2 for its block index")
                                 .arg(socket.status())
                                 .arg(socket.reasonPhrase()));
            return; // the client ends it
        }
        const std::optional<QByteArray> length = socket.headerValue("Content-Length");
        if (length && length->trimmed().toLongLong() > BlockIndex::MaxSize) {
            noteBlockTrouble(QStringLiteral("its block index is larger than any (%1 bytes)")
                                 .arg(QString::fromLatin1(length->trimmed())));
            socket.closeGracefully();
        }
        return;
    }
    const TByteRange& r = b.ranges.at(b.range);
    if (socket.status() == 206 && socket.rangeAnswered())
        return;
    noteBlockTrouble(socket.status() == 200
                         ? QStringLiteral("the server does not answer requests for byte ranges")
                         : QStringLiteral("the server answered %1 %2 for bytes %3 to %4")
                               .arg(socket.status())
                               .arg(socket.reasonPhrase())
                               .arg(r.first)
                               .arg(r.end() - 1));
    socket.closeGracefully();
}

qint64 TUpdateEngine::HTTPClientBlocksInput(THttpSocket& socket, const char* buffer, qint64 size)
{
    if (!FBlocks || FBlocks->trouble)
        return size;
    TBlockBuild& b = *FBlocks;
    if (b.stage == TBlockBuild::TStage::Index) {
        if (b.indexData.size() + size > BlockIndex::MaxSize) {
            noteBlockTrouble(QStringLiteral("its block index is larger than any"));
            socket.closeGracefully();
            return size;
        }
        b.indexData.append(buffer, size);
        notePace(size);
        return size;
    }
    const TByteRange& r = b.ranges.at(b.range);
    if (b.rangeReceived + size > r.length) {
        noteBlockTrouble(QStringLiteral("the server sent more than bytes %1 to %2")
                             .arg(r.first)
                             .arg(r.end() - 1));
        socket.closeGracefully();
        return size;
    }
    const qint64 written = FFileStream->write(buffer, size);
    if (written != size) {
        // The disk, not the server: a whole download would fail the same way.
        const QString line = QStringLiteral("Error while writing file %1: %2")
                                 .arg(FUpdate->targetPath(FFileIndex), FFileStream->errorString());
        AddLogLine(line);
        socket.closeAtOnce();
        FBlocks.reset();
        FailFile(line);
        return size;
    }
    b.rangeReceived += size;
    b.built += size;
    FFileReceived += size;
    FProgressPosition = std::min(FProgressPosition + size, FProgressMax);
    notePace(size);
    showProgress();
    return size;
}

void TUpdateEngine::HTTPClientBlocksDoneInput(THttpSocket&)
{
    if (!FBlocks || FBlocks->trouble)
        return;
    TBlockBuild& b = *FBlocks;
    const TFileEntry& entry = FFiles.at(FFileIndex);
    if (b.stage == TBlockBuild::TStage::Ranges)
        return; // checked when the exchange has ended
    b.indexArrived = true;
    if (TSha256::of(b.indexData) != entry.BlocksSha256) {
        noteBlockTrouble(QStringLiteral("its block index does not match its pin"));
        return;
    }
    auto read = BlockIndex::read(b.indexData);
    if (const QString* reason = std::get_if<QString>(&read)) {
        noteBlockTrouble(QStringLiteral("its block index cannot be used: ") + *reason);
        return;
    }
    b.index = std::move(std::get<TBlockIndex>(read));
    b.indexData.clear();
    if (b.index.fileSize != entry.Size)
        noteBlockTrouble(QStringLiteral("its block index is for %1 bytes, the manifest pins %2")
                             .arg(b.index.fileSize)
                             .arg(entry.Size));
}

// An exchange of the block build has ended: the next step, or the whole download.
void TUpdateEngine::BlockExchangeEnded()
{
    NetworkTimer->stop();
    // An index whose end never came is no index, whatever part of it did.
    if (FBlocks && FBlocks->stage == TBlockBuild::TStage::Index && !FBlocks->indexArrived)
        noteBlockTrouble(QStringLiteral("its block index broke off after %1 bytes")
                             .arg(FBlocks->indexData.size()));
    if (FSurveyFile >= 0) {
        SurveyExchangeEnded();
        return;
    }
    if (FUpdateEnded || !FBlocks)
        return;
    // A range that did not arrive whole, whatever the exchange said of it.
    if (FBlocks->stage == TBlockBuild::TStage::Ranges && !FBlocks->trouble) {
        const TByteRange& r = FBlocks->ranges.at(FBlocks->range);
        if (FBlocks->rangeReceived != r.length)
            FBlocks->trouble =
                QStringLiteral("bytes %1 to %2 broke off").arg(r.first).arg(r.end() - 1);
    }
    if (FBlocks->trouble) {
        GiveUpBlocks();
        return;
    }
    if (FBlocks->stage == TBlockBuild::TStage::Index) {
        PlanBlockBuild();
        return;
    }
    ++FBlocks->range;
    ContinueBlockBuild();
}

// The file is downloaded whole after all, from the start.
void TUpdateEngine::GiveUpBlocks()
{
    AddLogLine(QStringLiteral("File %1: %2; downloading the whole file")
                   .arg(FCurrentName, FBlocks->trouble.value_or(QString())));
    FBlocks.reset();
    if (FFileStream) {
        FUpdate->markEnded(FFileIndex);
        settleTransfer();
    }
    RequestFile();
}

// With the index in hand: what of the file the installed copy holds, and the requests for
// the rest.
void TUpdateEngine::PlanBlockBuild()
{
    TBlockBuild& b = *FBlocks;
    b.installed = std::make_unique<QFile>(FUpdate->targetPath(FFileIndex));
    std::optional<TBlockMatch> match;
    if (b.installed->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        match = b.matched ? std::optional<TBlockMatch>(std::move(b.match))
                          : scanInstalled(b.index, *b.installed);
    if (!match) {
        b.trouble = QStringLiteral("its installed copy cannot be read");
        GiveUpBlocks();
        return;
    }
    b.match = std::move(*match);
    b.stage = TBlockBuild::TStage::Ranges;
    b.ranges = planRanges(b.index, b.match, MaxRangeGap, MaxRangeLength);
    const qint64 toFetch = bytesToFetch(b.ranges);
    AddLogLine(QStringLiteral("File %1: %2 MB reused from the installed copy, %3 MB to download")
                   .arg(FCurrentName, megabytes(b.index.fileSize - toFetch), megabytes(toFetch)));
    if (toFetch == b.index.fileSize) {
        // Nothing to reuse: a plain download, which can be taken up after a break.
        FBlocks.reset();
        RequestFile();
        return;
    }
    try {
        FFileStream = FUpdate->createStaged(FFileIndex);
    } catch (const std::exception& e) {
        FBlocks.reset();
        AddLogLine(QStringLiteral("Error while creating file ") + FUpdate->targetPath(FFileIndex));
        FailFile(QString::fromUtf8(e.what()));
        return;
    }
    // The bars count what is downloaded, not what is copied.
    FProgressMax = toFetch;
    FProgressPosition = FFileReceived = 0;
    FPaceBase = 0;
    FLengthKnown = true;
    FFileClock.start();
    AddLogLine(FCurrentName + QStringLiteral(" : ") + QString::number(b.index.fileSize) +
               QStringLiteral(" bytes"));
    showProgress();
    ContinueBlockBuild();
}

// Copies what the installed copy holds up to the next range to fetch, and asks for that
// range; once the file is whole, checks it.
void TUpdateEngine::ContinueBlockBuild()
{
    TBlockBuild& b = *FBlocks;
    const qint64 size = b.index.fileSize;
    QByteArray piece;
    while (b.built < size) {
        if (b.range < b.ranges.size() && b.ranges.at(b.range).first == b.built) {
            const TByteRange& r = b.ranges.at(b.range);
            NetworkTimer->start();
            restartPace();
            THttpRequest request{FCurrentUrl, std::nullopt};
            request.range = THttpRequest::TRange{r.first, r.length};
            b.rangeReceived = 0;
            HTTPClientBlocks->Host = FEnvironment.settings.updateHost;
            HTTPClientBlocks->Port = FEnvironment.settings.updatePort;
            HTTPClientBlocks->Send(request);
            return;
        }
        // The blocks from here to the next range, read in runs that lie one after another
        // in the installed copy.
        const qint64 until = b.range < b.ranges.size() ? b.ranges.at(b.range).first : size;
        const int first = int(b.built / b.index.blockSize);
        const qint64 from = b.match.source.at(first);
        qint64 length = b.index.blockLength(first);
        for (int next = first + 1; b.index.blockStart(next) < until &&
                                   b.match.source.at(next) == from + length && length < CopyPiece;
             ++next)
            length += b.index.blockLength(next);
        piece.resize(length);
        if (!b.installed->seek(from) || b.installed->read(piece.data(), length) != length) {
            b.trouble = QStringLiteral("its installed copy cannot be read");
            GiveUpBlocks();
            return;
        }
        if (FFileStream->write(piece) != length) {
            const QString line =
                QStringLiteral("Error while writing file %1: %2")
                    .arg(FUpdate->targetPath(FFileIndex), FFileStream->errorString());
            AddLogLine(line);
            FBlocks.reset();
            FailFile(line);
            return;
        }
        b.built += length;
    }
    FinishBlockBuild();
}

void TUpdateEngine::FinishBlockBuild()
{
    FUpdate->markEnded(FFileIndex);
    if (const std::optional<QString> mismatch = FUpdate->mismatch(FFileIndex)) {
        AddLogLine(*mismatch);
        FBlocks->trouble = QStringLiteral("the file built from blocks does not match the manifest");
        GiveUpBlocks();
        return;
    }
    FBlocks.reset();
    FFileVerdictSaid = true;
    ++FReceivedCount;
    FUpdate->markReceived(FFileIndex);
    AddLogLine(QStringLiteral("File was recieved"));
    AddLogLine(
        QStringLiteral("Execution of the request for %1 has been completed").arg(FCurrentName));
    EndFile();
}

// The watchdog expired during the block build: its exchange goes, and the file is
// downloaded whole, which the watchdog then watches.
bool TUpdateEngine::BlockBuildStalled()
{
    if (FSurveyFile >= 0 && FBlocks) {
        // The survey gives up on this file (its download will be whole) and goes on.
        FBlocks->trouble = QStringLiteral("no data came from the server for %1 s")
                               .arg((FEnvironment.settings.watchdogMs + 999) / 1000);
        HTTPClientBlocks->DisconnectAtOnce();
        SurveyExchangeEnded();
        return true;
    }
    if (!FBlocks)
        return false;
    HTTPClientBlocks->DisconnectAtOnce();
    FBlocks->trouble = QStringLiteral("no data came from the server for %1 s")
                           .arg((FEnvironment.settings.watchdogMs + 999) / 1000);
    GiveUpBlocks();
    return true;
}
