#pragma once

#include "BlockIndex.h"
#include "ManifestTrust.h"
#include "VersionManifest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

class THttpClient;
class THttpConnections;
class THttpSocket;
class TNetworkEventGate;
class TStagedFile;
class TUpdateTransaction;
class TWatchdog;
class TZstdDecoder;
class TSha256;

// What the survey before the question found of a file's blocks: its index and what of it
// the installed copy holds, or why it is downloaded whole (told when its download comes).
struct TBlockPlan {
    TBlockIndex index;
    TBlockMatch match;
    qint64 toFetch = 0;
    std::optional<QString> trouble;
};

// The ways a changed file can come, cheapest first: a patch from the installed copy, a
// build from the installed copy's blocks, the whole file compressed, the whole file.
enum class TFetchWay { Patch, Blocks, Compressed, Plain };

// The patch of `entry` that applies to an installed copy with the SHA-256 `installed`;
// null when it has none.
const TFileForm* patchFor(const TFileEntry& entry, const QByteArray& installed);

// What an update of `entry` is expected to move: the patch for the installed copy's digest
// (`installed`, empty when unknown or too large to patch), else what the block survey found
// to fetch (`plan`), else its compressed copy, else the file itself.
qint64 expectedTransfer(const TFileEntry& entry, const QByteArray& installed,
                        const TBlockPlan* plan);

// What a fetch shows on the bars: the file, the bytes it brought (also when its length is
// not known), the range and position of its bytes, and since when they arrive.
struct TFetchProgress {
    QString name;
    bool begun = false;
    qint64 received = 0;
    qint64 position = 0;
    qint64 maximum = 0;
    bool lengthKnown = false;
    qint64 elapsedMs = 0;
};

// One file of an update, from its first request to its staged file's verdict: its ways in
// order of cost (a patch from the installed copy, a block build from it, the compressed
// copy, the file), each from the update host and then the manifest's mirrors, a resume
// point an earlier run left, the pinned size as the most written, the watchdog's pace, and
// one whole download again after a resumed body that did not match. It ends once, with a
// value. A fetch in survey mode only fetches and checks the file's block index and scans the
// installed copy: its value is then the plan.
class TFileFetch : public QObject
{
    Q_OBJECT
public:
    // What the fetch needs of its run.
    struct TContext {
        TUpdateTransaction* update = nullptr; // null in survey mode
        QString directory;                    // the application folder, with its delimiter
        QString executablePath;
        QString host;
        quint16 port = 443;
        int watchdogMs = 15000;
        QList<TMirror> mirrors;
        TNetworkEventGate* gate = nullptr;
        THttpConnections* connections = nullptr;
        // How many transfers the run has at once: a block build asks for the ranges after
        // the one it writes on as many more connections (1 asks for one after another).
        int parallel = 1;
        // A line of this file's, in its order; the run puts the files' lines in theirs.
        std::function<void(const QString&)> log;
        // The bars have something new to show.
        std::function<void()> progressed;
        // Runs a handler as the network's events are run: no exception leaves it.
        std::function<void(const std::function<void()>&)> guarded;
        // An installed copy larger than this is not patched (a patch holds it in memory
        // while it is applied); its block index serves instead.
        qint64 patchWindow = qint64(512) * 1024 * 1024;
    };
    struct TResult {
        bool received = false;
        // Not received for good: why, in the words of the line that said so (empty when
        // the fetch was cancelled).
        QString reason;
        TFetchProgress at; // as far as it came
        // Its transfer came to an end and was settled (a file that failed at once, refused
        // at its headers or cut off by the watchdog, did not).
        bool settled = true;
        std::optional<TBlockPlan> plan; // survey mode
    };

    TFileFetch(const TContext& context, int index, const TFileEntry& entry,
               std::optional<TBlockPlan> plan, QObject* parent = nullptr);
    ~TFileFetch() override;

    // Downloads the file; `ended` follows once, never from within this call.
    void start();
    // Fetches the file's block index and scans the installed copy; `ended` carries the plan.
    void survey();
    // Ends at once without a value: the update fails for another reason. The transfer goes,
    // the log says so, and nothing of it is kept.
    void cancel(const QString& why);
    std::function<void(const TResult&)> ended;

    int index() const { return FIndex; }
    bool isOver() const { return FOver; }
    TFetchProgress progress() const;

    // The client's events, in the system's own words.
    void HTTPClientFileProcessHeaders(THttpSocket& socket);
    qint64 HTTPClientFileInput(THttpSocket& socket, const char* buffer, qint64 size);
    void HTTPClientFileDoneInput(THttpSocket& socket);
    void HTTPClientFileDisconnect(THttpSocket& socket);
    void HTTPClientFileError(const QString& message, THttpSocket* socket);
    void HTTPClientBlocksProcessHeaders(THttpSocket& socket);
    qint64 HTTPClientBlocksInput(THttpSocket& socket, const char* buffer, qint64 size);
    void HTTPClientBlocksDoneInput(THttpSocket& socket);

private:
    // The file built from blocks: the index as it arrives, then what the installed copy
    // holds of the file and the ranges left to fetch.
    struct TBlockBuild {
        enum class TStage { Index, Ranges };
        TStage stage = TStage::Index;
        QByteArray indexData;
        TBlockIndex index;
        TBlockMatch match;
        bool matched = false;      // the survey scanned the installed copy already
        bool indexArrived = false; // the index's end came (whatever it held)
        QVector<TByteRange> ranges;
        int range = 0; // the range under way, or the next one
        // Ranges after it, asked for ahead on connections of their own and held until the
        // build reaches them; and the one the build waits for, if it does.
        struct TAhead {
            int range = -1;
            QByteArray data;
            bool ended = false;
        };
        std::vector<TAhead> ahead; // one for each client of FAheadClients
        qint64 aheadHeld = 0;      // bytes asked for ahead and not written yet
        int waitingFor = -1;
        bool headUnderWay = false; // a range is under way on HTTPClientBlocks
        int nextAhead = 0;         // the first range not asked for ahead yet
        qint64 rangeReceived = 0;
        qint64 built = 0; // bytes of the staged file written so far
        std::unique_ptr<QFile> installed;
        std::optional<QString> trouble; // why the whole file is downloaded instead
    };

    void log(const QString& line) { FContext.log(line); }
    void showProgress() { FContext.progressed(); }
    void later(const std::function<void()>& step);
    void RequestFile();
    void ChooseFirstWay();
    TFetchWay wayAfter(TFetchWay way) const;
    const TFileForm* form() const;
    QString formWords() const;
    void noteFormTrouble(const QString& trouble);
    bool FallBack();
    qint64 writeFormBytes(THttpSocket& socket, const char* buffer, qint64 size);
    void noteAttemptFailure(const QString& reason);
    bool TryNextSource();
    void giveUpAttempt(const QString& reason);
    void FailFile(const QString& reason);
    void AbortFile(THttpSocket& socket, const QString& line, bool remote);
    void restartPace();
    void notePace(qint64 bytes);
    void noteBreaks(const THttpSocket& socket);
    void settleTransfer();
    void EndFile();
    void end(bool received, bool settled = true);
    void WatchdogExpired();
    void disconnectAll();

    bool StartBlockBuild();
    void noteBlockTrouble(const QString& reason);
    void BlockExchangeEnded();
    void SurveyExchangeEnded();
    void GiveUpBlocks();
    void PlanBlockBuild();
    void ContinueBlockBuild();
    void FinishBlockBuild();
    bool BlockBuildStalled();
    THttpClient* newBlocksClient();
    void noteRangeBytes(qint64 size);
    void FailBlockWrite();
    THttpClient* aheadClient(int slot);
    void AskAhead();
    void AheadProcessHeaders(int slot, THttpSocket& socket);
    qint64 AheadInput(int slot, THttpSocket& socket, const char* buffer, qint64 size);
    void AheadEnded(int slot);
    void closeAhead();

    TContext FContext;
    const int FIndex;
    const TFileEntry FEntry;
    std::optional<TBlockPlan> FPlan;
    bool FSurveying = false;
    bool FOver = false;

    TWatchdog* FWatchdog = nullptr;
    THttpClient* HTTPClientFile = nullptr;
    THttpClient* HTTPClientBlocks = nullptr;
    std::vector<THttpClient*> FAheadClients;

    std::unique_ptr<TStagedFile> FFileStream;
    qint64 FProgressMax = 0;
    qint64 FProgressPosition = 0;
    qint64 FFileReceived = 0;
    bool FLengthKnown = false;
    QElapsedTimer FFileClock;
    // The most that may be written (the pinned size, else the announced one; -1 none),
    // whether the end or failure of the transfer was logged already, and the bytes it moved
    // since the watchdog was last renewed against what renews it.
    qint64 FFileLimit = -1;
    bool FFileVerdictSaid = false;
    qint64 FPaceBytes = 0;
    qint64 FPaceNeeded = 0;
    qint64 FPaceBase = 0; // of FFileReceived, what an earlier run received
    int FBreaksSaid = 0;
    // Where the file is asked for: 0 the update host, n the manifest's mirror n; and why
    // the attempt under way failed, if it did: the next source is tried first.
    int FSource = 0;
    std::optional<QString> FAttemptFailure;
    // A body taken up after a break that did not match is asked for whole once more.
    bool FRefetched = false;
    bool FRefetch = false;
    bool FReceived = false;
    bool FFailed = false;
    QString FFailure;
    std::unique_ptr<TBlockBuild> FBlocks;
    bool FBlocksTried = false;
    // The way under way, and for a patch or the compressed copy: the installed copy a
    // patch applies to, the stream's decoder and the digest of the bytes that came, and
    // what went wrong with it (said once its sources are used up).
    TFetchWay FWay = TFetchWay::Plain;
    const TFileForm* FPatch = nullptr;
    QByteArray FPatchSource;
    std::unique_ptr<TZstdDecoder> FDecoder;
    std::unique_ptr<TSha256> FFormHash;
    std::optional<QString> FFormTrouble;
};
