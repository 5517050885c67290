#pragma once

#include "UpdateEngine.h"

#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <memory>

// The launcher's face without a window: `--check` and `--update` for scheduled tasks and
// people who want updates applied without a question. It answers every question with yes,
// starts nothing, and says how the run ended in one line on stdout, or on stderr why it
// failed, in the words of the log line that said so.
class TSilentRun final : private IUpdateFrontEnd
{
public:
    enum class TMode { Check, Update, RollBack };

    // Exit codes of a silent run.
    static constexpr int UpToDate = 0; // also: installed
    static constexpr int Failure = 1;
    static constexpr int Usage = 2;
    static constexpr int UpdateAvailable = 3;

    // `out` and `err` receive the run's lines; with `progress` the transfer is shown on
    // `err` on one updating line. Throws when TLS cannot be initialised.
    TSilentRun(const TEngineEnvironment& environment, TMode mode, bool noWait, std::FILE* out,
               std::FILE* err, bool progress);
    ~TSilentRun() override;

    // Starts the run after `delay` (none: at once); `ended` is called once with the exit
    // code, from the event loop.
    void start(std::function<void(int)> ended,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    const TUpdateEngine& engine() const { return *FEngine; }

    // A run started by a timer or a scheduled task (--scheduled): one that fails holds the
    // next scheduled runs back for a while ("quillmoth-update.backoff"), and one started
    // while they are held back ends at once. A run started by a person is never held back;
    // any run that succeeds ends the hold.
    void setScheduled(bool scheduled) { FScheduled = scheduled; }

private:
    bool ask(const TNotice& question) override;
    void progressChanged(bool settled) override;
    void failure(const TNotice& notice) override;
    void unexpectedError(const QString& message) override;
    void finished(const TRunEnd& end) override;
    void end(int code);
    bool heldBack();
    void noteOutcome(int code);
    void say(std::FILE* stream, const QString& line);

    TMode FMode;
    std::FILE* FOut;
    std::FILE* FErr;
    bool FShowProgress;
    std::unique_ptr<TUpdateEngine> FEngine;
    std::function<void(int)> FEnded;
    bool FOver = false;
    std::optional<qint64> FServerAskedToWait; // from the end of the run
    QElapsedTimer FProgressClock;
    qint64 FProgressShownAt = -1;
    bool FProgressLine = false; // the updating line is on the terminal
    const IClock* FClock;
    bool FScheduled = false;
    bool FHeldBack = false; // this run ended at once, held back by an earlier failure
};

// Whether an argument list asks for a silent run, and which, and the choices either face
// takes (--channel, --allow-downgrade). Returns false with `error` set for a list that
// cannot be run as given.
struct TSilentArguments {
    bool silent = false;
    TSilentRun::TMode mode = TSilentRun::TMode::Check;
    bool noWait = false;
    std::optional<QString> channel;
    bool allowDowngrade = false;
    int connections = 0; // --connections N: files transferred at once; 0 the build's
    // The longest a check or update waits before it starts (--random-delay), in seconds.
    std::optional<qint64> randomDelay;
    bool scheduled = false; // --scheduled: started by a timer, not by a person
};
bool parseSilentArguments(const QStringList& arguments, TSilentArguments& parsed, QString& error);

// The longest --random-delay takes: a fleet spread over a day has spread enough.
inline constexpr qint64 MaxRandomDelaySeconds = 24 * 60 * 60;
// A --random-delay duration in seconds: "90", "90s", "15m" or "2h", up to a day; nothing
// for anything else.
std::optional<qint64> readRandomDelay(const QString& text);
// A wait drawn evenly from none to `longestSeconds`, to the millisecond.
std::chrono::milliseconds drawRandomDelay(qint64 longestSeconds);
