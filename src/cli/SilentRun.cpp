#include "SilentRun.h"

#include "Backoff.h"
#include "Clock.h"
#include "FileReading.h"
#include "FileWriting.h"
#include "FolderSettings.h"
#include "PackageNames.h"
#include "ProgressText.h"

#include <QDir>
#include <QFile>

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

TSilentRun::TSilentRun(const TEngineEnvironment& environment, TMode mode, bool noWait,
                       std::FILE* out, std::FILE* err, bool progress)
    : FMode(mode), FOut(out), FErr(err), FShowProgress(progress), FClock(environment.clock)
{
    TUpdateEngine::TOptions options;
    options.checkOnly = mode == TMode::Check;
    options.rollBack = mode == TMode::RollBack;
    options.noWait = noWait;
    options.waitsForBusyServer = true;
    FEngine =
        std::make_unique<TUpdateEngine>(environment, static_cast<IUpdateFrontEnd&>(*this), options);
}

TSilentRun::~TSilentRun() = default;

void TSilentRun::start(std::function<void(int)> ended, std::chrono::milliseconds delay)
{
    FEnded = std::move(ended);
    if (FScheduled && heldBack())
        return;
    if (delay.count() <= 0) {
        FEngine->start();
        return;
    }
    // Nothing of the folder is touched meanwhile: the lock, the repair and the log wait too.
    QTimer::singleShot(delay, Qt::VeryCoarseTimer, FEngine.get(),
                       [engine = FEngine.get()] { engine->start(); });
}

void TSilentRun::say(std::FILE* stream, const QString& line)
{
    if (FProgressLine) {
        std::fputs("\n", FErr);
        FProgressLine = false;
    }
    std::fputs(line.toLocal8Bit().constData(), stream);
    std::fputs("\n", stream);
    std::fflush(stream);
}

bool TSilentRun::ask(const TNotice& question)
{
    Q_UNUSED(question);
    return true;
}

// One updating line on a terminal, at most ten times a second and at each file's end:
// "File 2 of 3, big.bin: 1.2 MB of 4.5 MB, …".
void TSilentRun::progressChanged(bool settled)
{
    if (!FShowProgress || FOver)
        return;
    const TTransferProgress p = FEngine->progress();
    if (!p.updating || !p.fileBegun)
        return;
    if (!FProgressClock.isValid())
        FProgressClock.start();
    if (!settled && FProgressShownAt >= 0 && FProgressClock.elapsed() - FProgressShownAt < 100)
        return;
    FProgressShownAt = FProgressClock.elapsed();
    const QString line =
        packageProgressText(p.fileNumber, p.fileCount) + QStringLiteral(", ") +
        fileProgressText(p.name, p.received, p.lengthKnown ? p.maximum : -1, p.elapsedMs);
    std::fprintf(FErr, "\r\033[K%s", line.toLocal8Bit().constData());
    std::fflush(FErr);
    FProgressLine = true;
}

// The end of the run names the first failure.
void TSilentRun::failure(const TNotice& notice)
{
    Q_UNUSED(notice);
}

void TSilentRun::unexpectedError(const QString& message)
{
    if (FOver)
        return;
    say(FErr, message);
    end(Failure);
}

void TSilentRun::finished(const TRunEnd& end)
{
    if (FOver)
        return;
    const auto code = [](std::int32_t version) {
        return version > 0 ? QString::number(version) : QStringLiteral("not installed");
    };
    // The channel, when the folder follows another one than stable.
    const QString channel =
        end.channel == u"stable" ? QString() : QStringLiteral(", channel ") + end.channel;
    FServerAskedToWait = end.serverAskedToWait;
    switch (end.outcome) {
    case TRunEnd::TOutcome::UpToDate:
        // A version held back (a rollout this folder is not in yet, an older version not
        // asked for) is said as the log says it.
        if (!end.heldBack.isEmpty())
            say(FOut, end.heldBack);
        else
            say(FOut, QStringLiteral("up to date: ") + code(end.installedVersion) + channel);
        this->end(UpToDate);
        return;
    case TRunEnd::TOutcome::UpdateAvailable:
        say(FOut, QStringLiteral("update available: %1 -> %2, %3 files, %4")
                          .arg(code(end.installedVersion), end.latestVersion)
                          .arg(end.fileCount)
                          .arg(end.bytesToFetch >= 0 ? humanSize(end.bytesToFetch)
                                                     : QStringLiteral("size unknown")) +
                      channel);
        this->end(UpdateAvailable);
        return;
    case TRunEnd::TOutcome::Installed:
        say(FOut, QStringLiteral("installed ") + end.latestVersion);
        this->end(UpToDate);
        return;
    case TRunEnd::TOutcome::RolledBack:
        say(FOut, QStringLiteral("rolled back %1 -> %2")
                      .arg(end.rolledBackFrom)
                      .arg(end.installedVersion));
        this->end(UpToDate);
        return;
    case TRunEnd::TOutcome::Declined:
    case TRunEnd::TOutcome::Failed:
        say(FErr,
            end.failureReason.isEmpty() ? QStringLiteral("the update failed") : end.failureReason);
        this->end(Failure);
        return;
    }
}

// A scheduled run after one that failed: held back, with a line saying until when, while
// the folder's record says so. Nothing of the folder is touched, and the server is not asked.
bool TSilentRun::heldBack()
{
    const QString path = QDir(FEngine->applicationDirectory()).filePath(LauncherFiles::Backoff);
    const TOwnFile file = readOwnFile(path, OwnFileLimits::Backoff);
    const std::optional<TBackoff> backoff =
        file.read() ? TBackoff::parse(file.bytes) : std::nullopt;
    const QDateTime now = FClock->localNow().toUTC();
    const std::optional<QDateTime> until = backoff ? heldBackUntil(*backoff, now) : std::nullopt;
    if (!until)
        return false;
    FHeldBack = true;
    say(FErr, QStringLiteral("%1 scheduled run%2 failed in a row; scheduled runs ask the server "
                             "again after %3 (in %4 s)")
                  .arg(backoff->failures)
                  .arg(backoff->failures == 1 ? QString() : QStringLiteral("s"))
                  .arg(until->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")))
                  .arg(now.secsTo(*until)));
    end(Failure);
    return true;
}

// A scheduled run that failed records it, so that the next ones back off; a run that
// succeeded, scheduled or not, ends any hold. Neither is worth a line of its own should the
// folder not take it.
void TSilentRun::noteOutcome(int code)
{
    const QString path = QDir(FEngine->applicationDirectory()).filePath(LauncherFiles::Backoff);
    if (code == UpToDate || code == UpdateAvailable) {
        QFile::remove(path);
        return;
    }
    if (code != Failure || !FScheduled)
        return;
    const TOwnFile file = readOwnFile(path, OwnFileLimits::Backoff);
    const std::optional<TBackoff> before = file.read() ? TBackoff::parse(file.bytes) : std::nullopt;
    const TBackoff after = recordFailure(before, FClock->localNow().toUTC(), FServerAskedToWait);
    try {
        writeFileAtomically(path, after.toBytes());
    } catch (const std::exception&) {
    }
}

// The run's end reaches the caller from the event loop, after the engine's current step.
void TSilentRun::end(int code)
{
    if (FOver)
        return;
    FOver = true;
    if (!FHeldBack)
        noteOutcome(code);
    if (FEnded)
        QTimer::singleShot(0, [ended = FEnded, code] { ended(code); });
}

std::optional<qint64> readRandomDelay(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,6})([smh]?)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QString unit = match.captured(2);
    const qint64 seconds = match.captured(1).toLongLong() * (unit == u"h"   ? 3600
                                                             : unit == u"m" ? 60
                                                                            : 1);
    if (seconds > MaxRandomDelaySeconds)
        return std::nullopt;
    return seconds;
}

std::chrono::milliseconds drawRandomDelay(qint64 longestSeconds)
{
    if (longestSeconds <= 0)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(
        qint64(QRandomGenerator::global()->bounded(quint64(longestSeconds) * 1000 + 1)));
}

namespace
{
// Whether given[i] is the option `name`, as "--name value" or "--name=value"; its value, or
// none when it is the last argument and has none. `i` moves past a value of its own.
bool takeOption(const QStringList& given, qsizetype& i, QLatin1String name,
                std::optional<QString>& value)
{
    const QString& a = given[i];
    value.reset();
    if (a.startsWith(QString(name) + u'='))
        value = a.mid(name.size() + 1);
    else if (a != name)
        return false;
    else if (i + 1 < given.size())
        value = given[++i];
    return true;
}
} // namespace

bool parseSilentArguments(const QStringList& given, TSilentArguments& parsed, QString& error)
{
    parsed = {};
    // The choices both faces take come out first, and --random-delay with its value.
    QStringList arguments;
    for (qsizetype i = 0; i < given.size(); ++i) {
        const QString& a = given[i];
        std::optional<QString> value;
        if (takeOption(given, i, QLatin1String("--random-delay"), value)) {
            if (!value) {
                error = QStringLiteral("--random-delay needs a duration");
                return false;
            }
            parsed.randomDelay = readRandomDelay(*value);
            if (!parsed.randomDelay) {
                error = QStringLiteral("--random-delay takes seconds, or a number followed by s, "
                                       "m or h, up to 24h: ") +
                        *value;
                return false;
            }
        } else if (a == QLatin1String("--scheduled")) {
            parsed.scheduled = true;
        } else if (a == QLatin1String("--allow-downgrade")) {
            parsed.allowDowngrade = true;
        } else if (takeOption(given, i, QLatin1String("--channel"), value)) {
            if (!value) {
                error = QStringLiteral("--channel needs a channel name");
                return false;
            }
            if (!validChannelName(*value)) {
                error = QStringLiteral("a channel name is lower-case letters, digits and '-': ") +
                        *value;
                return false;
            }
            parsed.channel = *value;
        } else if (takeOption(given, i, QLatin1String("--connections"), value)) {
            if (!value) {
                error = QStringLiteral("--connections needs a number");
                return false;
            }
            bool ok = false;
            const int n = value->toInt(&ok);
            if (!ok || n < 1 || n > MaxConnections || *value != QString::number(n)) {
                error = QStringLiteral("--connections takes a number from 1 to %1: %2")
                            .arg(MaxConnections)
                            .arg(*value);
                return false;
            }
            parsed.connections = n;
        } else {
            arguments.append(a);
        }
    }
    bool check = false, update = false, rollBack = false;
    for (const QString& a : std::as_const(arguments)) {
        if (a == QLatin1String("--check"))
            check = true;
        else if (a == QLatin1String("--update"))
            update = true;
        else if (a == QLatin1String("--rollback"))
            rollBack = true;
        else if (a == QLatin1String("--no-wait"))
            parsed.noWait = true;
    }
    // A fleet started by one timer spreads its checks and updates; a window is started by
    // a person, and going back is asked for by one.
    if (parsed.randomDelay && !check && !update) {
        error = QStringLiteral("--random-delay goes with --check or --update");
        return false;
    }
    if (parsed.scheduled && !check && !update) {
        error = QStringLiteral("--scheduled goes with --check or --update");
        return false;
    }
    if (!check && !update && !rollBack) {
        if (parsed.noWait) {
            error = QStringLiteral("--no-wait goes with --check, --update or --rollback");
            return false;
        }
        if (parsed.connections) {
            error = QStringLiteral("--connections goes with --check or --update");
            return false;
        }
        return true;
    }
    if (int(check) + int(update) + int(rollBack) > 1) {
        error = QStringLiteral("only one of --check, --update and --rollback can be given");
        return false;
    }
    if (rollBack && (parsed.channel || parsed.allowDowngrade)) {
        error = QStringLiteral("--rollback goes back to the version kept; it takes no channel");
        return false;
    }
    for (const QString& a : std::as_const(arguments))
        if (a != QLatin1String("--check") && a != QLatin1String("--update") &&
            a != QLatin1String("--rollback") && a != QLatin1String("--no-wait")) {
            error = QStringLiteral("unknown argument: ") + a;
            return false;
        }
    parsed.silent = true;
    parsed.mode = check      ? TSilentRun::TMode::Check
                  : rollBack ? TSilentRun::TMode::RollBack
                             : TSilentRun::TMode::Update;
    return true;
}
