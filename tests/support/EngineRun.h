#pragma once

#include "EngineEnvironment.h"
#include "ProcessStarter.h"
#include "RunFolder.h"
#include "StandIns.h"
#include "UpdateEngine.h"
#include "Watchdog.h"

#include <memory>

// A front end as a person at the window would meet it: boxes recorded and answered by the
// test, whether the window would be in view, and the application the run ends with started
// by the real process starter. No widgets.
class TRecordingFrontEnd final : public IUpdateFrontEnd, public TBoxAnswers
{
public:
    TPosixProcessStarter starter;
    QString folder;
    TUpdateEngine* engine = nullptr;
    bool visible = false;  // the window would be in view
    bool canClose = false; // the run left nothing to wait for
    bool ended = false;    // the launcher would end now
    QList<TRunEnd> ends;

    bool ask(const TNotice& q) override
    {
        return record({q.caption, q.text, TDialogType::Confirmation, TDialogButtons::YesNo, visible,
                       q.details}) == TDialogResult::Yes;
    }
    void offer() override { visible = true; }
    void failure(const TNotice& n) override
    {
        if (n.showWindow) {
            canClose = true;
            visible = true;
        }
        record({n.caption, n.text, TDialogType::Error, TDialogButtons::OK, visible, n.details});
    }
    void unexpectedError(const QString& message) override
    {
        canClose = true;
        visible = true;
        record(
            {QStringLiteral("Error"), message, TDialogType::Error, TDialogButtons::OK, true, {}});
    }
    // As the window ends a run (windowStep), an application that does not start told in a
    // box as the window tells it.
    void finished(const TRunEnd& end) override
    {
        using TStep = TWindowStep::TStep;
        ends.append(end);
        const TWindowStep after = windowStep(*engine, end, [this](const TLaunch& launch) {
            try {
                starter.start(launch.runCommand, launch.params, folder);
                return std::optional<QString>();
            } catch (const std::exception& e) {
                return std::optional<QString>(QString::fromUtf8(e.what()));
            }
        });
        if (after.step == TStep::GoingBack)
            return;
        canClose = true;
        if (after.step == TStep::NotStarted) {
            visible = true;
            record({QStringLiteral("Error"),
                    QStringLiteral("Failed to start quillmoth (%1)...").arg(after.error),
                    TDialogType::Error,
                    TDialogButtons::OK,
                    true,
                    {}});
        }
        if (after.step != TStep::MayClose)
            ended = true;
    }
};

// The settings of a run in `folder` against the loopback server on `port`, with `clock`.
void prepareTestEnvironment(TEngineEnvironment& environment, const TRunFolder& folder,
                            IClock& clock, quint16 port, int watchdogMs);

// One whole run of the engine in a temporary application folder, with a recording front
// end and a fixed clock.
class TEngineRun : public TRunFolder
{
public:
    explicit TEngineRun(quint16 port, int watchdogMs = 400);

    // Builds the engine and, on the first call of start(), runs it.
    TUpdateEngine& engine();
    void start();
    bool waitEnded(int timeoutMs = 10000);
    bool ended() const { return boxes.ended; }
    struct TEngineTestAccess access();

    TEngineEnvironment environment;
    TUpdateEngine::TOptions options;
    TRecordingFrontEnd boxes;
    TFixedClock clock;

private:
    std::unique_ptr<TUpdateEngine> FEngine;
};

// A test's view into the engine's private state, and a way to call its handlers.
struct TEngineTestAccess {
    TUpdateEngine& e;

    QStringList log() const { return e.log(); }
    TWatchdog* watchdog() const { return e.NetworkTimer; }
    // As if the client of the first file under way had reported an error.
    void fileError(const QString& message)
    {
        if (!e.FFetches.empty())
            e.FFetches.begin()->second->HTTPClientFileError(message, nullptr);
    }
    void addLogLine(const QString& line) { e.AddLogLine(line); }
    void saveLogFile() { e.SaveLogFile(); }
};

inline TEngineTestAccess TEngineRun::access()
{
    return TEngineTestAccess{engine()};
}
