// One file of an update, patched, built from the blocks of its installed copy, or whole
// (compressed or not), from any of its sources. A patch or a compressed copy is decoded as
// it arrives, never past the file's pinned size. A changed file with a pinned block index
// has the index fetched and checked against its pin, the installed copy scanned for the
// blocks that are still there (wherever they moved), and only the rest asked for with Range
// requests. Whatever way made it, the staged file is checked whole against the manifest. On
// any trouble with a way the next one is taken, and the log says why: patches, indexes and
// compressed copies only ever save bytes, they never fail an update.
#include "FileFetch.h"

#include "AppPaths.h"
#include "Conversions.h"
#include "HttpClient.h"
#include "PackageNames.h"
#include "ProgressText.h"
#include "Sha256.h"
#include "StagingFiles.h"
#include "UpdateTransaction.h"
#include "Watchdog.h"
#include "ZstdDecoder.h"

#include <QTimer>

#include <algorithm>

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
// The ranges after the one being written are asked for ahead, on up to this many more
// connections, each at most MaxAheadRange long and all together at most MaxAheadHeld: they
// are held in memory until the build reaches them. A longer range waits for its turn.
constexpr int MaxAheadClients = 5;
constexpr qint64 MaxAheadRange = 1024 * 1024;
constexpr qint64 MaxAheadHeld = 8 * 1024 * 1024;

// Why an answer to a request for range `r` is not those bytes; nothing when it is.
std::optional<QString> rangeRefusal(const THttpSocket& socket, const TByteRange& r)
{
    if (socket.status() == 206 && socket.rangeAnswered())
        return std::nullopt;
    return socket.status() == 200
               ? QStringLiteral("the server does not answer requests for byte ranges")
               : QStringLiteral("the server answered %1 %2 for bytes %3 to %4")
                     .arg(socket.status())
                     .arg(socket.reasonPhrase())
                     .arg(r.first)
                     .arg(r.end() - 1);
}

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

const TFileForm* patchFor(const TFileEntry& entry, const QByteArray& installed)
{
    if (installed.isEmpty())
        return nullptr;
    for (const TFileForm& p : entry.Patches)
        if (p.From == installed)
            return &p;
    return nullptr;
}

qint64 expectedTransfer(const TFileEntry& entry, const QByteArray& installed,
                        const TBlockPlan* plan)
{
    if (const TFileForm* patch = patchFor(entry, installed))
        return patch->Size;
    if (plan && !plan->trouble)
        return plan->toFetch;
    if (entry.Compressed)
        return entry.Compressed->Size;
    return entry.Size;
}

TFileFetch::TFileFetch(const TContext& context, int index, const TFileEntry& entry,
                       std::optional<TBlockPlan> plan, QObject* parent)
    : QObject(parent), FContext(context), FIndex(index), FEntry(entry), FPlan(std::move(plan))
{
    FWatchdog = new TWatchdog(FContext.watchdogMs, this);
    connect(FWatchdog, &TWatchdog::expired, this,
            [this] { FContext.guarded([this] { WatchdogExpired(); }); });

    HTTPClientFile = new THttpClient(*FContext.gate, this, FContext.connections);
    // Release hosts answer with a redirect to their CDN. Another host may serve only what is
    // checked whatever its source: a file pinned by digest.
    HTTPClientFile->MaxRedirects = 5;
    HTTPClientFile->CloseAfterResponse = true;
    // A file whose connection drops is taken up where it broke off, three times at most.
    HTTPClientFile->ResumeAttempts = 3;
    HTTPClientFile->OnProcessHeaders = [this](THttpSocket& s) { HTTPClientFileProcessHeaders(s); };
    HTTPClientFile->OnInput = [this](THttpSocket& s, const char* b, qint64 n) {
        return HTTPClientFileInput(s, b, n);
    };
    HTTPClientFile->OnDoneInput = [this](THttpSocket& s) { HTTPClientFileDoneInput(s); };
    HTTPClientFile->OnDisconnect = [this](THttpSocket& s) { HTTPClientFileDisconnect(s); };
    HTTPClientFile->OnError = [this](const QString& m, THttpSocket* s) {
        HTTPClientFileError(m, s);
    };

    HTTPClientBlocks = newBlocksClient();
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
            later([this] { BlockExchangeEnded(); });
    };
}

// A client for the block index and the ranges: the index is pinned and what the ranges
// build is checked against the file's digest, so any host may serve them.
THttpClient* TFileFetch::newBlocksClient()
{
    auto* client = new THttpClient(*FContext.gate, this, FContext.connections);
    client->MaxRedirects = 5;
    client->CrossHostRedirects = true;
    client->CloseAfterResponse = true;
    return client;
}

TFileFetch::~TFileFetch()
{
    disconnectAll();
}

void TFileFetch::later(const std::function<void()>& step)
{
    QTimer::singleShot(0, this, [this, step] { FContext.guarded(step); });
}

// Whatever is under way goes at once; a connection left idle by a finished exchange stays
// for the next file's request.
void TFileFetch::disconnectAll()
{
    FWatchdog->stop();
    HTTPClientFile->CloseExchanges();
    HTTPClientBlocks->CloseExchanges();
    closeAhead();
}

TFetchProgress TFileFetch::progress() const
{
    TFetchProgress p;
    p.name = FEntry.Name;
    p.begun = FFileClock.isValid();
    p.received = FFileReceived;
    p.position = FProgressPosition;
    p.maximum = FProgressMax;
    p.lengthKnown = FLengthKnown;
    p.elapsedMs = FFileClock.isValid() ? FFileClock.elapsed() : 0;
    return p;
}

void TFileFetch::start()
{
    // Nothing of this file has come yet: the bars show its name with its own bytes only,
    // also when it fails before its first answer.
    FFileReceived = FProgressPosition = FProgressMax = 0;
    FLengthKnown = false;
    FFileClock.start();
    FSource = 0;
    FAttemptFailure.reset();
    showProgress();
    log(QStringLiteral("Proceed to downloading file: ") + FEntry.Name);
    ChooseFirstWay();
    RequestFile();
}

// ---- The ways a file can come ----

// The cheapest way that applies: a part left by an earlier run is taken up as it was begun
// (whole); a patch needs the installed copy it applies to, read here, whose digest is one
// a patch names, and no larger than the window a patch may hold.
void TFileFetch::ChooseFirstWay()
{
    FPatch = nullptr;
    FPatchSource.clear();
    FFormTrouble.reset();
    if (FEntry.Sha256.isEmpty() || FContext.update->resumePoint(FIndex)) {
        FWay = TFetchWay::Plain;
        return;
    }
    FWay = TFetchWay::Blocks;
    if (FEntry.Patches.isEmpty())
        return;
    const QString path = FContext.update->targetPath(FIndex);
    const std::optional<qint64> size = Staging::regularFileSize(path, false);
    if (!size || *size <= 0 || *size > FContext.patchWindow)
        return;
    QFile installed(path);
    if (!installed.open(QIODevice::ReadOnly))
        return;
    QByteArray bytes = installed.readAll();
    if (bytes.size() != *size)
        return;
    FPatch = patchFor(FEntry, TSha256::of(bytes));
    if (!FPatch)
        return;
    FPatchSource = std::move(bytes);
    FWay = TFetchWay::Patch;
}

TFetchWay TFileFetch::wayAfter(TFetchWay way) const
{
    switch (way) {
    case TFetchWay::Patch:
        return FEntry.Blocks.isEmpty() ? wayAfter(TFetchWay::Blocks) : TFetchWay::Blocks;
    case TFetchWay::Blocks:
        return FEntry.Compressed ? TFetchWay::Compressed : TFetchWay::Plain;
    default:
        return TFetchWay::Plain;
    }
}

// The form the way under way downloads; null for the file itself.
const TFileForm* TFileFetch::form() const
{
    if (FWay == TFetchWay::Patch)
        return FPatch;
    if (FWay == TFetchWay::Compressed && FEntry.Compressed)
        return &*FEntry.Compressed;
    return nullptr;
}

QString TFileFetch::formWords() const
{
    return FWay == TFetchWay::Patch ? QStringLiteral("its patch")
                                    : QStringLiteral("its compressed copy");
}

// What went wrong with the form under way: the first trouble counts.
void TFileFetch::noteFormTrouble(const QString& trouble)
{
    if (form() && !FFormTrouble)
        FFormTrouble = trouble;
}

// Every source failed the form under way: the next way is taken, with one line that says
// why. False when the way under way was the file itself.
bool TFileFetch::FallBack()
{
    if (FOver || !form())
        return false;
    const TFetchWay next = wayAfter(FWay);
    const QString how = next == TFetchWay::Blocks ? QStringLiteral("building it from blocks")
                        : next == TFetchWay::Compressed
                            ? QStringLiteral("downloading it compressed")
                            : QStringLiteral("downloading it whole");
    log(QStringLiteral("File %1: %2; %3")
            .arg(FEntry.Name,
                 FFormTrouble.value_or(formWords() + QStringLiteral(" could not be downloaded")),
                 how));
    FContext.update->discardPartial(FIndex);
    settleTransfer();
    FDecoder.reset();
    FFormHash.reset();
    FPatchSource.clear();
    FFormTrouble.reset();
    FAttemptFailure.reset();
    FFailure.clear();
    FFailed = false;
    FSource = 0;
    FWay = next;
    RequestFile();
    return true;
}

void TFileFetch::cancel(const QString& why)
{
    if (FOver)
        return;
    FOver = true;
    disconnectAll();
    FBlocks.reset();
    FFileStream.reset();
    log(QStringLiteral("The transfer of %1 was cancelled: %2").arg(FEntry.Name, why));
}

// The fetch is over: its value goes to the run once the handler under way has returned.
void TFileFetch::end(bool received, bool settled)
{
    if (FOver)
        return;
    FOver = true;
    disconnectAll();
    TResult result;
    result.received = received;
    result.reason = received ? QString() : FFailure;
    result.at = progress();
    result.settled = settled;
    if (FSurveying)
        result.plan = std::move(FPlan);
    later([this, result] {
        if (ended)
            ended(result);
    });
}

// ---- The whole file ----

// The attempt under way failed for a reason another source may not share: a refusal, a
// status, a break, bytes that do not match the pin. The first reason counts.
void TFileFetch::noteAttemptFailure(const QString& reason)
{
    if (!FAttemptFailure)
        FAttemptFailure = reason;
}

// A file pinned by digest may come from anywhere: after a failed attempt, the manifest's
// next mirror is asked for it. False when none is left to ask.
bool TFileFetch::TryNextSource()
{
    if (!FAttemptFailure || FOver || FEntry.Sha256.isEmpty() || FSource >= FContext.mirrors.size())
        return false;
    // Nothing of the failed attempt is kept, here or for a later run.
    FContext.update->discardPartial(FIndex);
    settleTransfer();
    FAttemptFailure.reset();
    ++FSource;
    log(QStringLiteral("File %1: trying the mirror %2")
            .arg(FEntry.Name, FContext.mirrors.at(FSource - 1).host));
    RequestFile();
    return true;
}

// An attempt that failed with no event of it to follow: the next source is asked once the
// handler has returned, or the file fails.
void TFileFetch::giveUpAttempt(const QString& reason)
{
    noteAttemptFailure(reason);
    FWatchdog->stop();
    later([this] {
        if (FOver)
            return;
        if (!TryNextSource() && !FallBack())
            FailFile(*FAttemptFailure);
    });
}

// The file failed for good: the fetch ends now, instead of waiting for the watchdog, and the
// update cannot succeed.
void TFileFetch::FailFile(const QString& reason)
{
    FWatchdog->stop();
    if (FFailure.isEmpty())
        FFailure = reason;
    FFailed = true;
    FFileStream.reset();
    end(false, false);
}

// One attempt at the file, from its source: the update host, or a mirror.
void TFileFetch::RequestFile()
{
    // A changed file with a block index may need only part of its bytes.
    if (FWay == TFetchWay::Blocks) {
        if (StartBlockBuild())
            return;
        FWay = wayAfter(TFetchWay::Blocks);
    }
    FWatchdog->start();
    // What the last transfer moved is not this one's.
    FPaceBytes = 0;
    FBreaksSaid = 0;
    FFileVerdictSaid = false;
    FFileLimit = -1;
    const TFileForm* f = form();
    // A form's bytes are decoded as they come, its output never past the pinned size.
    FDecoder.reset();
    FFormHash.reset();
    if (f) {
        FDecoder = std::make_unique<TZstdDecoder>(FEntry.Size, FPatchSource);
        FFormHash = std::make_unique<TSha256>();
    }
    const QString url = f ? f->Url : FEntry.Url;
    THttpRequest request{url, std::nullopt};
    if (FSource > 0) {
        const TMirror& mirror = FContext.mirrors.at(FSource - 1);
        HTTPClientFile->Host = mirror.host;
        HTTPClientFile->Port = mirror.port;
        request.target = mirror.target(url);
        HTTPClientFile->CrossHostRedirects = true;
        HTTPClientFile->Send(request);
        return;
    }
    HTTPClientFile->Host = FContext.host;
    HTTPClientFile->Port = FContext.port;
    // Part of this file arrived in an earlier run: only the rest is asked for.
    if (const auto point = f ? std::nullopt : FContext.update->resumePoint(FIndex)) {
        log(QStringLiteral("File %1 was partly downloaded before, asking for the rest from "
                           "byte %2")
                .arg(FEntry.Name)
                .arg(point->offset));
        request.resume = THttpRequest::TResume{point->offset, point->validator};
    }
    HTTPClientFile->CrossHostRedirects = !FEntry.Sha256.isEmpty();
    HTTPClientFile->Send(request);
}

void TFileFetch::HTTPClientFileProcessHeaders(THttpSocket& socket)
{
    noteBreaks(socket);
    FProgressPosition = 0;
    FFileReceived = 0;
    FLengthKnown = false;
    FFileClock.start();
    const bool continued = socket.status() == 206 && socket.resumedFrom() > 0;
    // The pace counts what this transfer moves, not what an earlier run received.
    FPaceBase = continued ? socket.resumedFrom() : 0;
    restartPace();
    showProgress();
    if (socket.redirected())
        log(QStringLiteral("Redirected to ") + socket.location());
    log(QStringLiteral("File request was completed: %1").arg(socket.reasonPhrase()));
    // A resume answered with other bytes than those asked for: the file is fetched whole.
    if (socket.status() == 206 && !continued && !FRefetched) {
        log(QStringLiteral("The server answered the request for the rest of %1 with other "
                           "bytes (%2): downloading it whole")
                .arg(FEntry.Name, QString::fromLatin1(socket.headerValue("Content-Range")
                                                          .value_or("no Content-Range")
                                                          .trimmed())));
        FRefetched = true;
        FRefetch = true;
        FFileVerdictSaid = true;
        FContext.update->discardPartial(FIndex);
        return; // the client ends it
    }
    if (socket.status() != 200 && !continued) {
        const QString line = QStringLiteral("The server answered the request for %1: %2 %3")
                                 .arg(form() ? form()->Url : FEntry.Name)
                                 .arg(socket.status())
                                 .arg(socket.reasonPhrase());
        log(line);
        noteFormTrouble(QStringLiteral("the server answered %1 %2 for %3")
                            .arg(socket.status())
                            .arg(socket.reasonPhrase(), formWords()));
        noteAttemptFailure(line);
        FFileVerdictSaid = true;
        FContext.update->discardPartial(FIndex);
        return; // the client ends it
    }
    // A size the manifest pins is the most that is written: a server that announces
    // another fails the file before any byte is staged.
    const qint64 pinned = form() ? form()->Size : FEntry.Size;
    const std::optional<QByteArray> lengthHeader = socket.headerValue("Content-Length");
    const qint64 announced = continued      ? socket.totalLength()
                             : lengthHeader ? strToInt64(QString::fromLatin1(*lengthHeader))
                                            : -1;
    if (pinned >= 0 && announced >= 0 && announced != pinned) {
        noteFormTrouble(formWords() + QStringLiteral(" does not match its pin"));
        AbortFile(socket,
                  QStringLiteral("The server announced %1 bytes for %2, the manifest pins %3")
                      .arg(announced)
                      .arg(form() ? form()->Url : FEntry.Name)
                      .arg(pinned),
                  true);
        return;
    }
    FFileLimit = pinned >= 0 ? pinned : announced;
    const QString target = FContext.update->targetPath(FIndex);
    try {
        if (continued) {
            // The rest of what an earlier run received goes on after it.
            FFileStream = FContext.update->continueStaged(FIndex);
            FProgressMax = socket.totalLength();
            FProgressPosition = FFileReceived = socket.resumedFrom();
            FLengthKnown = true;
            log(FEntry.Name + QStringLiteral(" : ") + QString::number(FProgressMax) +
                QStringLiteral(" bytes"));
            showProgress();
            return;
        }
        // The body goes to a staging file beside the target; the installed file stays as
        // it is until every file of the package has arrived.
        FFileStream = FContext.update->createStaged(FIndex);
        if (lengthHeader) {
            const QString text = QString::fromLatin1(*lengthHeader);
            FProgressMax = announced;
            FLengthKnown = true;
            log(FEntry.Name + QStringLiteral(" : ") + text + QStringLiteral(" bytes"));
            // Should this run end before the file is whole, the next one takes it up (a
            // form is decoded as it comes, and begun again).
            if (!form())
                FContext.update->notePartial(FIndex, socket.validator(), FProgressMax);
        } else {
            FProgressMax = 0;
        }
        showProgress();
    } catch (const std::exception& e) {
        log(QStringLiteral("Error while creating file ") + target);
        log(QStringLiteral("Some additional information:"));
        log(QStringLiteral("  Application filename is: ") + FContext.executablePath);
        log(QStringLiteral("  Extracted application path is: ") +
            extractFileDir(FContext.executablePath));
        log(QStringLiteral("  Modified extracted application path is: ") + FContext.directory);
        // No byte of this body may be written anywhere, and the update cannot succeed any
        // more: the connection goes at once, without an event, and the update ends undone.
        socket.closeAtOnce();
        FailFile(QString::fromUtf8(e.what()));
    }
}

qint64 TFileFetch::HTTPClientFileInput(THttpSocket& socket, const char* buffer, qint64 size)
{
    noteBreaks(socket);
    if (!FFileStream)
        return size;
    // Past the limit nothing is written: the file fails at its first byte over.
    const bool over = FFileLimit >= 0 && size > FFileLimit - FFileReceived;
    const qint64 wanted = over ? FFileLimit - FFileReceived : size;
    if (FDecoder && wanted > 0 && writeFormBytes(socket, buffer, wanted) < 0)
        return size;
    const qint64 written = FDecoder ? wanted : wanted > 0 ? FFileStream->write(buffer, wanted) : 0;
    if (written > 0) {
        FFileReceived += written;
        if (FProgressMax > 0)
            FProgressPosition = std::clamp<qint64>(FProgressPosition + written, 0, FProgressMax);
        notePace(written);
    }
    showProgress();
    if (written != wanted) {
        AbortFile(socket,
                  QStringLiteral("Error while writing file %1: %2")
                      .arg(FContext.update->targetPath(FIndex), FFileStream->errorString()),
                  false);
        return size;
    }
    if (over) {
        noteFormTrouble(formWords() + QStringLiteral(" does not match its pin"));
        AbortFile(socket,
                  QStringLiteral("File %1 is larger than the %2 bytes %3")
                      .arg(form() ? form()->Url : FEntry.Name)
                      .arg(FFileLimit)
                      .arg(FEntry.Size >= 0 ? QStringLiteral("the manifest pins")
                                            : QStringLiteral("the server announced")),
                  true);
        return size;
    }
    return written;
}

// Bytes of a form: hashed for its pin, and decoded into the staged file. -1 when the attempt
// ended here: its stream cannot be decoded, or inflates past the pin (another source may
// serve it right), or the disk refused the file's bytes (nothing else will do better).
qint64 TFileFetch::writeFormBytes(THttpSocket& socket, const char* buffer, qint64 size)
{
    FFormHash->add(buffer, size);
    bool diskFailed = false;
    const std::optional<QString> trouble = FDecoder->feed(
        buffer, size,
        [this](const char* data, qint64 n) { return FFileStream->write(data, n) == n; },
        &diskFailed);
    if (!trouble)
        return size;
    if (diskFailed) {
        AbortFile(socket,
                  QStringLiteral("Error while writing file %1: %2")
                      .arg(FContext.update->targetPath(FIndex), FFileStream->errorString()),
                  false);
        return -1;
    }
    noteFormTrouble(formWords() + u' ' + *trouble);
    // The line that hands over to the next way says it, once every source has failed.
    FFileVerdictSaid = true;
    FContext.update->markEnded(FIndex);
    FContext.update->discardPartial(FIndex);
    socket.closeAtOnce();
    giveUpAttempt(QStringLiteral("File %1: %2 %3").arg(FEntry.Name, formWords(), *trouble));
    return -1;
}

// The file cannot arrive as it must: its connection goes at once, and nothing of it is kept
// for a later run. Bytes that are not the pinned ones (`remote`) may still come from a
// mirror; otherwise the file fails.
void TFileFetch::AbortFile(THttpSocket& socket, const QString& line, bool remote)
{
    log(line);
    FFileVerdictSaid = true;
    FContext.update->markEnded(FIndex);
    FContext.update->discardPartial(FIndex);
    socket.closeAtOnce();
    if (remote)
        giveUpAttempt(line);
    else
        FailFile(line);
}

// The watchdog is renewed only by a transfer that moves enough for a live one: a server
// that trickles a byte now and then is taken for a stalled one.
void TFileFetch::restartPace()
{
    FWatchdog->restart();
    FPaceBytes = 0;
    FPaceNeeded = requiredProgress(FWatchdog->interval(), FFileReceived - FPaceBase,
                                   FFileClock.isValid() ? FFileClock.elapsed() : 0);
}

void TFileFetch::notePace(qint64 bytes)
{
    FPaceBytes += bytes;
    if (FPaceBytes >= FPaceNeeded)
        restartPace();
}

void TFileFetch::HTTPClientFileDoneInput(THttpSocket& socket)
{
    noteBreaks(socket);
    FWatchdog->stop();
    FContext.update->markEnded(FIndex);
    FFileVerdictSaid = true;
    // A form counts only when its own bytes are those pinned, and it ends where a frame
    // ends (said by the line that hands over to the next way).
    if (form() && FProgressMax == FProgressPosition) {
        if (FFormHash->result() != form()->Sha256) {
            const QString line =
                QStringLiteral("File %1: %2 does not match its pin").arg(FEntry.Name, formWords());
            noteFormTrouble(formWords() + QStringLiteral(" does not match its pin"));
            noteAttemptFailure(line);
            return;
        }
        if (!FDecoder->atFrameEnd()) {
            const QString line =
                QStringLiteral("File %1: %2 ends inside a frame").arg(FEntry.Name, formWords());
            noteFormTrouble(formWords() + QStringLiteral(" ends inside a frame"));
            noteAttemptFailure(line);
            return;
        }
    }
    // A file the manifest pins counts only when its size and digest match.
    const std::optional<QString> mismatch =
        FProgressMax == FProgressPosition ? FContext.update->mismatch(FIndex) : std::nullopt;
    const bool whole = FProgressMax == FProgressPosition && !mismatch;
    if (mismatch) {
        log(*mismatch);
        // Bytes taken up after a break may come from another copy of the file than those
        // before it: the whole file is asked for once more before the update fails.
        noteFormTrouble(formWords() + QStringLiteral(" does not make the file the manifest pins"));
        if (socket.resumed() && !FRefetched && !form()) {
            FRefetched = true;
            FRefetch = true;
            log(QStringLiteral(
                    "File %1 was taken up where it broke off: downloading it whole once more")
                    .arg(FEntry.Name));
        } else {
            noteAttemptFailure(*mismatch);
        }
    }
    if (whole) {
        FReceived = true;
        FContext.update->markReceived(FIndex);
    } else if (!FRefetch && !mismatch) {
        FFailed = true;
    }
    if (whole)
        log(QStringLiteral("File was recieved"));
}

void TFileFetch::HTTPClientFileError(const QString& message, THttpSocket* socket)
{
    log(QStringLiteral("An error occurred during the execution of the file request: ") + message);
    const QString reason = QStringLiteral("File %1: %2").arg(FEntry.Name, message);
    FFileVerdictSaid = true;
    // No connection came about, so no end of the transfer will come either. A request that
    // could not be made (its target refused) fails on any source.
    if (!socket) {
        if (form()) {
            giveUpAttempt(reason);
            return;
        }
        FailFile(reason);
        return;
    }
    if (socket->result().connectFailed) {
        giveUpAttempt(reason);
        return;
    }
    noteAttemptFailure(reason); // the client ends it; its disconnect follows
}

// The transfer under way has ended: its staged file is kept when it arrived whole and
// removed otherwise. A file that cannot be flushed to disk did not arrive.
void TFileFetch::settleTransfer()
{
    if (!FContext.update->settle(FIndex, std::move(FFileStream))) {
        const QString line =
            QStringLiteral("Error while saving file ") + FContext.update->targetPath(FIndex);
        log(line);
        if (FFailure.isEmpty())
            FFailure = line;
        FFailed = true;
        FReceived = false;
    }
}

// A body that broke off and was asked for again in this run: the log says so, once each.
void TFileFetch::noteBreaks(const THttpSocket& socket)
{
    if (socket.breaks() <= FBreaksSaid)
        return;
    FBreaksSaid = socket.breaks();
    log(QStringLiteral("The transfer of %1 broke off after %2 bytes; asking for the rest from "
                       "there")
            .arg(FEntry.Name)
            .arg(socket.resumedAt()));
}

void TFileFetch::HTTPClientFileDisconnect(THttpSocket& socket)
{
    if (FOver)
        return;
    noteBreaks(socket);
    const QString unreadable = socket.result().unreadable;
    if (!FReceived && !FFileVerdictSaid && !unreadable.isEmpty()) {
        const QString line = QStringLiteral("The server's answer for %1 cannot be read: %2")
                                 .arg(FEntry.Name, unreadable);
        log(line);
        noteAttemptFailure(line);
    } else if (!FReceived && !FFileVerdictSaid) {
        const QString line =
            FLengthKnown ? QStringLiteral("The transfer of %1 broke off after %2 of %3 bytes")
                               .arg(FEntry.Name)
                               .arg(FFileReceived)
                               .arg(FProgressMax)
                         : QStringLiteral("The transfer of %1 broke off").arg(FEntry.Name);
        log(line);
        noteAttemptFailure(line);
    }
    log(QStringLiteral("Execution of the request for %1 has been completed").arg(FEntry.Name));
    if (FRefetch) {
        FRefetch = false;
        settleTransfer();
        FContext.update->discardPartial(FIndex);
        // The same file once more, as from its start.
        if (FContext.update->keepIfUnchanged(FIndex)) {
            log(QStringLiteral("File %1 is unchanged, not downloaded").arg(FEntry.Name));
            FReceived = true;
            end(true);
            return;
        }
        start();
        return;
    }
    if (FAttemptFailure) {
        if (TryNextSource() || FallBack())
            return;
        if (FFailure.isEmpty())
            FFailure = *FAttemptFailure;
        FAttemptFailure.reset();
        FFailed = true;
    }
    EndFile();
}

// The transfer has ended, the file arrived or not.
void TFileFetch::EndFile()
{
    settleTransfer();
    end(FReceived && !FFailed);
}

// Nothing came from the server for the watchdog's interval: a stalled source failed like
// any other, and the next one is asked, if there is one.
void TFileFetch::WatchdogExpired()
{
    if (FOver || BlockBuildStalled())
        return;
    const qint64 seconds = (FContext.watchdogMs + 999) / 1000;
    const QString line =
        FPaceBytes > 0
            ? QStringLiteral("The server sent only %1 bytes in %2 s while downloading %3")
                  .arg(FPaceBytes)
                  .arg(seconds)
                  .arg(FEntry.Name)
            : QStringLiteral("No data came from the server for %1 s while downloading %2")
                  .arg(seconds)
                  .arg(FEntry.Name);
    log(line);
    noteAttemptFailure(line);
    HTTPClientFile->DisconnectAtOnce();
    if (TryNextSource() || FallBack())
        return;
    FailFile(*FAttemptFailure);
}

// ---- The file built from blocks ----

// Starts building the file from blocks, when it can be: it has a pinned index, an installed
// copy, and no part of it was left by an earlier run to take up instead.
bool TFileFetch::StartBlockBuild()
{
    // What the survey found is used once.
    std::optional<TBlockPlan> plan = std::move(FPlan);
    FPlan.reset();
    if (FEntry.Blocks.isEmpty() || FBlocksTried || FSource != 0 ||
        FContext.update->resumePoint(FIndex))
        return false;
    const std::optional<qint64> installed =
        Staging::regularFileSize(FContext.update->targetPath(FIndex), false);
    if (!installed || *installed <= 0)
        return false;
    FBlocksTried = true;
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
    FWatchdog->start();
    FFileVerdictSaid = false;
    HTTPClientBlocks->Host = FContext.host;
    HTTPClientBlocks->Port = FContext.port;
    HTTPClientBlocks->Send(THttpRequest{FEntry.Blocks, std::nullopt});
    return true;
}

// Before the question: the file's index is fetched and checked, and the installed copy
// scanned. Nothing is logged here: what it finds is told when the file's download comes,
// as it would be without it.
void TFileFetch::survey()
{
    FSurveying = true;
    FPlan.reset();
    FBlocks = std::make_unique<TBlockBuild>();
    FWatchdog->start();
    HTTPClientBlocks->Host = FContext.host;
    HTTPClientBlocks->Port = FContext.port;
    HTTPClientBlocks->Send(THttpRequest{FEntry.Blocks, std::nullopt});
}

void TFileFetch::noteBlockTrouble(const QString& reason)
{
    if (FBlocks && !FBlocks->trouble)
        FBlocks->trouble = reason;
}

void TFileFetch::HTTPClientBlocksProcessHeaders(THttpSocket& socket)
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
    if (const std::optional<QString> refusal = rangeRefusal(socket, b.ranges.at(b.range))) {
        noteBlockTrouble(*refusal);
        socket.closeGracefully();
    }
}

qint64 TFileFetch::HTTPClientBlocksInput(THttpSocket& socket, const char* buffer, qint64 size)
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
        socket.closeAtOnce();
        FailBlockWrite();
        return size;
    }
    b.rangeReceived += size;
    b.built += size;
    noteRangeBytes(size);
    return size;
}

// Bytes of a range arrived: counted on the bars and by the pace.
void TFileFetch::noteRangeBytes(qint64 size)
{
    FFileReceived += size;
    FProgressPosition = std::min(FProgressPosition + size, FProgressMax);
    notePace(size);
    showProgress();
}

// Writing the file built from blocks failed: the disk, not the server, so a whole download
// would fail the same way, and the file fails.
void TFileFetch::FailBlockWrite()
{
    const QString line = QStringLiteral("Error while writing file %1: %2")
                             .arg(FContext.update->targetPath(FIndex), FFileStream->errorString());
    log(line);
    FBlocks.reset();
    FailFile(line);
}

void TFileFetch::HTTPClientBlocksDoneInput(THttpSocket&)
{
    if (!FBlocks || FBlocks->trouble)
        return;
    TBlockBuild& b = *FBlocks;
    if (b.stage == TBlockBuild::TStage::Ranges)
        return; // checked when the exchange has ended
    b.indexArrived = true;
    if (TSha256::of(b.indexData) != FEntry.BlocksSha256) {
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
    if (b.index.fileSize != FEntry.Size)
        noteBlockTrouble(QStringLiteral("its block index is for %1 bytes, the manifest pins %2")
                             .arg(b.index.fileSize)
                             .arg(FEntry.Size));
}

// An exchange of the block build has ended: the next step, or the whole download.
void TFileFetch::BlockExchangeEnded()
{
    FWatchdog->stop();
    if (FBlocks)
        FBlocks->headUnderWay = false;
    // An index whose end never came is no index, whatever part of it did.
    if (FBlocks && FBlocks->stage == TBlockBuild::TStage::Index && !FBlocks->indexArrived)
        noteBlockTrouble(QStringLiteral("its block index broke off after %1 bytes")
                             .arg(FBlocks->indexData.size()));
    if (FSurveying) {
        SurveyExchangeEnded();
        return;
    }
    if (FOver || !FBlocks)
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

// The surveyed index has come, or not: the installed copy is scanned, and the plan is the
// fetch's value.
void TFileFetch::SurveyExchangeEnded()
{
    if (FOver || !FBlocks)
        return;
    std::unique_ptr<TBlockBuild> b = std::move(FBlocks);
    TBlockPlan plan;
    plan.trouble = b->trouble;
    if (!plan.trouble) {
        QFile installed(FContext.directory + FEntry.Name);
        if (std::optional<TBlockMatch> match = scanInstalled(b->index, installed)) {
            plan.toFetch = bytesToFetch(planRanges(b->index, *match, MaxRangeGap, MaxRangeLength));
            plan.index = std::move(b->index);
            plan.match = std::move(*match);
        } else {
            plan.trouble = QStringLiteral("its installed copy cannot be read");
        }
    }
    FPlan = std::move(plan);
    end(false);
}

// The file is downloaded whole after all, from the start.
void TFileFetch::GiveUpBlocks()
{
    log(QStringLiteral("File %1: %2; %3")
            .arg(FEntry.Name, FBlocks->trouble.value_or(QString()),
                 wayAfter(TFetchWay::Blocks) == TFetchWay::Compressed
                     ? QStringLiteral("downloading it compressed")
                     : QStringLiteral("downloading the whole file")));
    // (No range is under way on HTTPClientBlocks here: every way in comes after its end.)
    closeAhead();
    FBlocks.reset();
    if (FFileStream) {
        FContext.update->markEnded(FIndex);
        settleTransfer();
    }
    RequestFile();
}

// With the index in hand: what of the file the installed copy holds, and the requests for
// the rest.
void TFileFetch::PlanBlockBuild()
{
    TBlockBuild& b = *FBlocks;
    b.installed = std::make_unique<QFile>(FContext.update->targetPath(FIndex));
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
    log(QStringLiteral("File %1: %2 MB reused from the installed copy, %3 MB to download")
            .arg(FEntry.Name, megabytes(b.index.fileSize - toFetch), megabytes(toFetch)));
    if (toFetch == b.index.fileSize) {
        // Nothing to reuse: a plain download, which can be taken up after a break.
        FBlocks.reset();
        RequestFile();
        return;
    }
    try {
        FFileStream = FContext.update->createStaged(FIndex);
    } catch (const std::exception& e) {
        FBlocks.reset();
        log(QStringLiteral("Error while creating file ") + FContext.update->targetPath(FIndex));
        FailFile(QString::fromUtf8(e.what()));
        return;
    }
    // The bars count what is downloaded, not what is copied.
    FProgressMax = toFetch;
    FProgressPosition = FFileReceived = 0;
    FPaceBase = 0;
    FLengthKnown = true;
    FFileClock.start();
    log(FEntry.Name + QStringLiteral(" : ") + QString::number(b.index.fileSize) +
        QStringLiteral(" bytes"));
    showProgress();
    ContinueBlockBuild();
}

// Copies what the installed copy holds up to the next range to fetch, and asks for that
// range; once the file is whole, checks it.
void TFileFetch::ContinueBlockBuild()
{
    TBlockBuild& b = *FBlocks;
    const qint64 size = b.index.fileSize;
    QByteArray piece;
    while (b.built < size) {
        if (b.range < b.ranges.size() && b.ranges.at(b.range).first == b.built) {
            const TByteRange& r = b.ranges.at(b.range);
            // Asked for ahead: written once all of it has come.
            const auto ahead = std::find_if(b.ahead.begin(), b.ahead.end(),
                                            [&](const auto& a) { return a.range == b.range; });
            if (ahead != b.ahead.end()) {
                if (!ahead->ended) {
                    b.waitingFor = b.range;
                    FWatchdog->start();
                    restartPace();
                    return;
                }
                if (FFileStream->write(ahead->data) != ahead->data.size()) {
                    FailBlockWrite();
                    return;
                }
                b.built += r.length;
                b.aheadHeld -= r.length;
                *ahead = {};
                ++b.range;
                AskAhead();
                continue;
            }
            FWatchdog->start();
            restartPace();
            THttpRequest request{FEntry.Url, std::nullopt};
            request.range = THttpRequest::TRange{r.first, r.length};
            b.rangeReceived = 0;
            b.headUnderWay = true;
            HTTPClientBlocks->Host = FContext.host;
            HTTPClientBlocks->Port = FContext.port;
            HTTPClientBlocks->Send(request);
            AskAhead();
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
            FailBlockWrite();
            return;
        }
        b.built += length;
    }
    FinishBlockBuild();
}

void TFileFetch::FinishBlockBuild()
{
    FContext.update->markEnded(FIndex);
    if (const std::optional<QString> mismatch = FContext.update->mismatch(FIndex)) {
        log(*mismatch);
        FBlocks->trouble = QStringLiteral("the file built from blocks does not match the manifest");
        GiveUpBlocks();
        return;
    }
    FBlocks.reset();
    FFileVerdictSaid = true;
    FReceived = true;
    FContext.update->markReceived(FIndex);
    log(QStringLiteral("File was recieved"));
    log(QStringLiteral("Execution of the request for %1 has been completed").arg(FEntry.Name));
    EndFile();
}

// The watchdog expired during the block build: its exchange goes, and the file is
// downloaded whole, which the watchdog then watches. In the survey the file's download will
// be whole.
bool TFileFetch::BlockBuildStalled()
{
    if (!FBlocks)
        return false;
    HTTPClientBlocks->DisconnectAtOnce();
    closeAhead();
    FBlocks->trouble = QStringLiteral("no data came from the server for %1 s")
                           .arg((FContext.watchdogMs + 999) / 1000);
    if (FSurveying)
        SurveyExchangeEnded();
    else
        GiveUpBlocks();
    return true;
}

// ---- Ranges asked for ahead ----

THttpClient* TFileFetch::aheadClient(int slot)
{
    while (int(FAheadClients.size()) <= slot) {
        const int index = int(FAheadClients.size());
        THttpClient* client = newBlocksClient();
        client->OnProcessHeaders = [this, index](THttpSocket& s) { AheadProcessHeaders(index, s); };
        client->OnInput = [this, index](THttpSocket& s, const char* b, qint64 n) {
            return AheadInput(index, s, b, n);
        };
        client->OnDisconnect = [this, index](THttpSocket&) { AheadEnded(index); };
        client->OnError = [this, index](const QString& m, THttpSocket* s) {
            noteBlockTrouble(m);
            if (!s || s->result().connectFailed)
                later([this, index] { AheadEnded(index); });
        };
        FAheadClients.push_back(client);
    }
    return FAheadClients.at(slot);
}

// Asks for the ranges after the one under way, in order, on the connections free for it,
// as far as what may be held allows.
void TFileFetch::AskAhead()
{
    TBlockBuild& b = *FBlocks;
    const int clients = std::min(FContext.parallel - 1, MaxAheadClients);
    if (clients <= 0)
        return;
    if (int(b.ahead.size()) < clients)
        b.ahead.resize(size_t(clients));
    b.nextAhead = std::max(b.nextAhead, b.range + 1);
    for (int slot = 0; slot < clients && b.nextAhead < b.ranges.size(); ++slot) {
        if (b.ahead[size_t(slot)].range >= 0)
            continue;
        const TByteRange& r = b.ranges.at(b.nextAhead);
        if (r.length > MaxAheadRange || b.aheadHeld + r.length > MaxAheadHeld)
            return;
        b.ahead[size_t(slot)] = {b.nextAhead, {}, false};
        b.aheadHeld += r.length;
        ++b.nextAhead;
        THttpClient* client = aheadClient(slot);
        THttpRequest request{FEntry.Url, std::nullopt};
        request.range = THttpRequest::TRange{r.first, r.length};
        client->Host = FContext.host;
        client->Port = FContext.port;
        client->Send(request);
    }
}

void TFileFetch::AheadProcessHeaders(int slot, THttpSocket& socket)
{
    if (!FBlocks || size_t(slot) >= FBlocks->ahead.size() || FBlocks->ahead[size_t(slot)].range < 0)
        return;
    const TByteRange& r = FBlocks->ranges.at(FBlocks->ahead[size_t(slot)].range);
    if (const std::optional<QString> refusal = rangeRefusal(socket, r)) {
        noteBlockTrouble(*refusal);
        socket.closeGracefully();
    }
}

qint64 TFileFetch::AheadInput(int slot, THttpSocket& socket, const char* buffer, qint64 size)
{
    if (!FBlocks || FBlocks->trouble || size_t(slot) >= FBlocks->ahead.size() ||
        FBlocks->ahead[size_t(slot)].range < 0)
        return size;
    TBlockBuild::TAhead& a = FBlocks->ahead[size_t(slot)];
    const TByteRange& r = FBlocks->ranges.at(a.range);
    if (a.data.size() + size > r.length) {
        noteBlockTrouble(QStringLiteral("the server sent more than bytes %1 to %2")
                             .arg(r.first)
                             .arg(r.end() - 1));
        socket.closeGracefully();
        return size;
    }
    a.data.append(buffer, size);
    noteRangeBytes(size);
    return size;
}

// A range asked for ahead has ended: whole, it waits for its turn (or is written now, when
// the build waits for it); anything else makes the file a whole download.
void TFileFetch::AheadEnded(int slot)
{
    if (FOver || !FBlocks || size_t(slot) >= FBlocks->ahead.size())
        return;
    TBlockBuild::TAhead& a = FBlocks->ahead[size_t(slot)];
    if (a.range < 0 || a.ended)
        return;
    a.ended = true;
    const TByteRange& r = FBlocks->ranges.at(a.range);
    if (a.data.size() != r.length)
        noteBlockTrouble(QStringLiteral("bytes %1 to %2 broke off").arg(r.first).arg(r.end() - 1));
    // Taken up once this client's handler has returned; a range under way on the main
    // connection ends first, and gives up itself.
    if (FBlocks->trouble && FBlocks->headUnderWay)
        return;
    if (!FBlocks->trouble && FBlocks->waitingFor != a.range)
        return;
    later([this] {
        if (FOver || !FBlocks || FBlocks->headUnderWay)
            return;
        if (FBlocks->trouble) {
            GiveUpBlocks();
            return;
        }
        FWatchdog->stop();
        FBlocks->waitingFor = -1;
        ContinueBlockBuild();
    });
}

// The ranges asked for ahead go, and nothing of them is kept.
void TFileFetch::closeAhead()
{
    if (FBlocks) {
        FBlocks->ahead.clear();
        FBlocks->aheadHeld = 0;
        FBlocks->waitingFor = -1;
    }
    for (THttpClient* client : FAheadClients)
        client->CloseExchanges();
}
