// Start-up: --help and --version answer at once; --check and --update run without a
// window on QtCore alone; any other start hands over to the window. On Linux the window's
// code, with the widget libraries it needs, is loaded only then (WindowLoader), so that a
// run without one never pays for them.
#include "Clock.h"
#include "EngineEnvironment.h"
#include "Minisign.h"
#include "SilentRun.h"
#include "WindowLoader.h"
#include "WindowMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#include "AppPaths.h"
#include "FolderLock.h"
#include "PackageNames.h"
#include "UpdateTransaction.h"
#include "WindowsSystem.h"

#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace
{

#ifdef Q_OS_WIN
// A GUI program has no console of its own: it answers in the one it was started from.
void attachParentConsole()
{
    if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
        std::freopen("CONOUT$", "w", stdout);
        std::freopen("CONOUT$", "w", stderr);
    }
}

// This executable's path as the system gives it; empty when it cannot be told.
QString ownPath()
{
    std::wstring buffer(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    return length > 0 && length < buffer.size() ? QString::fromWCharArray(buffer.data(), length)
                                                : QString();
}

// Windows cannot give a running program's file a new content, so an update leaves the
// launcher's new copy staged until the launcher has ended (see TUpdateTransaction). When
// one waits, the new copy itself is started under a name of its own as the last thing this
// process does; it finishes the update once this process has gone.
void startFinisherIfDue()
{
    const QString path = ownPath();
    if (path.isEmpty())
        return;
    const QString directory = applicationDirectory(path, u'\\');
    if (!TUpdateTransaction::waitsForExit(directory, path.mid(directory.size())))
        return;
    const QString finisher = directory + LauncherFiles::OwnPrefix +
                             QStringLiteral(".finish.tmp-%1.exe").arg(::GetCurrentProcessId());
    // A copy, not a second name: once the new copy is in place, a launcher started from it
    // would keep a second name of it from being removed.
    const std::wstring staged = widePath(path + LauncherFiles::StagingSuffix);
    ::DeleteFileW(widePath(finisher).c_str());
    if (!::CopyFileW(staged.c_str(), widePath(finisher).c_str(), TRUE))
        return; // the next run's end tries again
    std::wstring command = windowsCommandLine(finisher, {QStringLiteral("--finish-update"),
                                                         QString::number(::GetCurrentProcessId())})
                               .toStdWString();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(widePath(finisher).c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                         nullptr, widePath(directory).c_str(), &startup, &process)) {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
}

// The finisher: once the launcher `pid` has ended, the repair puts the new copy in place.
// A launcher that still runs from the file (another start meanwhile) keeps it waiting a
// few seconds; then this gives up, and that launcher's own end starts a finisher again.
int finishUpdate(const char* pidText)
{
    const DWORD pid = DWORD(std::strtoul(pidText, nullptr, 10));
    if (const HANDLE launcher = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) {
        ::WaitForSingleObject(launcher, 120 * 1000);
        ::CloseHandle(launcher);
    }
    const QString path = ownPath();
    if (path.isEmpty())
        return 1;
    const QString directory = applicationDirectory(path, u'\\');
    const QString journal = directory + LauncherFiles::Journal;
    for (int attempt = 0; attempt < 40; ++attempt) {
        TFolderLock lock;
        if (lock.tryAcquire(directory) == TFolderLock::TResult::Acquired) {
            (void)TUpdateTransaction::repair(directory, [](const QString&) {});
            lock.release();
            if (::GetFileAttributesW(widePath(journal).c_str()) == INVALID_FILE_ATTRIBUTES)
                return 0;
        }
        ::Sleep(250);
    }
    return 1;
}
#endif

// Every file of ours goes into the executable's folder, so its name is taken exactly as the
// system gives it. A name that text cannot carry byte for byte is not guessed at: the
// launcher says so and touches nothing. Empty when the folder is known.
QString unknownFolderMessage()
{
#ifndef Q_OS_WIN
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    const QByteArray raw(path, length > 0 ? qsizetype(length) : 0);
    if (length <= 0 || length >= qsizetype(sizeof path) ||
        QFile::encodeName(QFile::decodeName(raw)) != raw)
        return QStringLiteral("The launcher cannot tell which folder it is in: the folder's name "
                              "is not valid text (%1). Move it into a folder with a plain name and "
                              "start it from there.")
            .arg(QString::fromLatin1(raw.toPercentEncoding("/")));
#endif
    return {};
}

// What both faces share: the clock, the settings and the crash tests' hook. (Each face
// takes the executable's path from its application object.)
void prepareEngineEnvironment(TEngineEnvironment& environment, IClock& clock)
{
    environment.clock = &clock;
    environment.settings = TLauncherSettings::compiled();
    // A build for the crash tests dies at the named step of an update, as a power cut would
    // leave it.
    const QString killAt = qEnvironmentVariable("QUILLMOTH_KILL_AT");
    if (environment.settings.testHooks && !killAt.isEmpty())
        environment.updateTrace = [killAt](const QString& step) {
            if (step == killAt) {
#ifdef Q_OS_WIN
                ::TerminateProcess(::GetCurrentProcess(), 9);
#else
                std::raise(SIGKILL);
#endif
            }
        };
}

// --check and --update: no display, no tray, no box, no single-instance guard.
int runSilently(int argc, char* argv[], const TSilentArguments& arguments)
{
    QCoreApplication app(argc, argv);
    const QString unknown = unknownFolderMessage();
    if (!unknown.isEmpty()) {
        std::fprintf(stderr, "%s\n", unknown.toLocal8Bit().constData());
        return TSilentRun::Failure;
    }
    TSystemClock clock;
    TEngineEnvironment environment;
    prepareEngineEnvironment(environment, clock);
    environment.channelRequest = arguments.channel;
    environment.allowDowngrade = arguments.allowDowngrade;
    if (arguments.connections > 0)
        environment.settings.connections = arguments.connections;
    // In the system's own spelling: on Windows the paths the log shows use "\\".
    environment.executablePath = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
#ifdef Q_OS_WIN
    const bool terminal = false;
#else
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
#endif
    std::unique_ptr<TSilentRun> run;
    try {
        run = std::make_unique<TSilentRun>(environment, arguments.mode, arguments.noWait, stdout,
                                           stderr, terminal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return TSilentRun::Failure;
    }
    run->setScheduled(arguments.scheduled);
    run->start([](int code) { QCoreApplication::exit(code); },
               drawRandomDelay(arguments.randomDelay.value_or(0)));
    return app.exec();
}

// --help and --version answer and end before anything else happens: no display is opened,
// no file of the folder is touched, nothing is asked of the network or of a running launcher.
int printInformation(const char* argument, const TLauncherSettings& settings)
{
#ifdef Q_OS_WIN
    attachParentConsole();
#endif
    const QByteArray server = QStringLiteral("https://%1:%2%3")
                                  .arg(settings.updateHost)
                                  .arg(settings.updatePort)
                                  .arg(settings.versionUri)
                                  .toUtf8();
    const QByteArray product = settings.productName.toUtf8();
    if (std::strcmp(argument, "--version") == 0) {
        std::printf(
            "quillmoth-launcher %s\nUpdate server: %s\nPlatform: %s/%s\nSigned releases only: %s\n",
            settings.launcherVersion.toUtf8().constData(), server.constData(),
            settings.target.os.toUtf8().constData(), settings.target.platform.toUtf8().constData(),
            settings.trustedKeys.isEmpty() ? "no" : "yes");
        // The key ids, as minisign prints them, so that a publisher can tell which keys a
        // build trusts.
        QStringList ids;
        for (const QString& text : settings.trustedKeys) {
            const std::optional<TMinisignKey> key = parseMinisignPublicKey(text.toLatin1());
            ids.append(key ? minisignKeyIdText(key->keyId)
                           : QStringLiteral("(not a minisign public key: %1)").arg(text));
        }
        if (!ids.isEmpty())
            std::printf("Trusted keys: %s\n", ids.join(QStringLiteral(", ")).toUtf8().constData());
        if (!settings.revokedKeys.isEmpty())
            std::printf(
                "Revoked keys: %s\n",
                settings.revokedKeys.join(QStringLiteral(", ")).toUpper().toUtf8().constData());
        std::printf("Product: %s\n", settings.productId.toUtf8().constData());
        return 0;
    }
    std::printf(
        "Usage: quillmoth-launcher [--help | --version]\n"
        "       quillmoth-launcher [--channel <name>] [--allow-downgrade]\n"
        "       quillmoth-launcher --check [--no-wait] [--random-delay <duration>]\n"
        "                          [--scheduled] [--channel <name>] [--allow-downgrade]\n"
        "                          [--connections <n>]\n"
        "       quillmoth-launcher --update [--no-wait] [--random-delay <duration>]\n"
        "                          [--scheduled] [--channel <name>] [--allow-downgrade]\n"
        "                          [--connections <n>]\n"
        "       quillmoth-launcher --rollback [--no-wait]\n"
        "\n"
        "Starts %s, after installing its newest version from %s.\n"
        "The launcher works in the folder it is in, which must be its own and writable:\n"
        "%s is installed there, state.xml records the installed version, and the\n"
        "activity logs (log_*.log) are written there.\n"
        "Without --check or --update, arguments other than --channel and\n"
        "--allow-downgrade are not used; a second start shows the running launcher's\n"
        "window.\n"
        "\n"
        "  --help     print this text and end\n"
        "  --version  print the launcher's version and update server, and end\n"
        "  --check    without a window, ask the server whether a newer version is\n"
        "             available, print one line and end: \"up to date: <installed>\"\n"
        "             (exit 0) or \"update available: <installed> -> <latest>, <n> files,\n"
        "             <size>\" (exit 3). Changes nothing of the install but the repair\n"
        "             of an interrupted update; keeps the manifest it read\n"
        "             (quillmoth-update.manifest), so the next check asks only whether it\n"
        "             changed.\n"
        "  --update   without a window and without asking, install the newer version\n"
        "             whole or not at all, write the log file, and end with \"installed\n"
        "             <version>\" or \"up to date: <installed>\" (exit 0). %s is not\n"
        "             started. On a terminal the transfer shows on stderr.\n"
        "  --no-wait  while another launcher updates the folder, fail at once instead of\n"
        "             waiting for it\n"
        "  --random-delay <duration>\n"
        "             with --check or --update, first wait a random time from none to\n"
        "             <duration>, so that machines started by one timer do not all ask\n"
        "             the server at once: seconds, or a number followed by s, m or h\n"
        "             (90, 90s, 15m, 2h), up to 24h\n"
        "  --scheduled\n"
        "             with --check or --update, for timers and scheduled tasks: after a\n"
        "             scheduled run failed, the next ones end at once (exit 1) until a\n"
        "             wait has passed, doubling from 15 minutes to a day (or as long as\n"
        "             a busy server asked); any run that succeeds ends the wait\n"
        "  --rollback without a window, go back to the version the last update replaced,\n"
        "             whole or not at all; that version is not offered again, a later one\n"
        "             is. Prints \"rolled back <from> -> <to>\" (exit 0); with no previous\n"
        "             version kept, exits 1.\n"
        "  --channel <name>\n"
        "             follow this release channel from now on (kept in the folder; the\n"
        "             default is stable): lower-case letters, digits and '-'\n"
        "  --allow-downgrade\n"
        "             install the version the folder's channel offers even when it is\n"
        "             older than the installed one\n"
        "  --connections <n>\n"
        "             with --check or --update: transfer up to n files at once, each on\n"
        "             a connection of its own (1 to 16; the build's default otherwise)\n"
        "\n"
        "A failure prints one line on stderr and exits 1, with the folder as it was; a\n"
        "usage error exits 2.\n",
        product.constData(), server.constData(), product.constData(), product.constData());
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
#ifdef Q_OS_WIN
    if (argc == 3 && std::strcmp(argv[1], "--finish-update") == 0)
        return finishUpdate(argv[2]);
#endif
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
            std::strcmp(argv[i], "--version") == 0)
            return printInformation(argv[i], TLauncherSettings::compiled());

    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    TSilentArguments silent;
    QString usageError;
    if (!parseSilentArguments(arguments, silent, usageError)) {
#ifdef Q_OS_WIN
        attachParentConsole();
#endif
        std::fprintf(stderr, "quillmoth-launcher: %s (see --help)\n",
                     usageError.toLocal8Bit().constData());
        return TSilentRun::Usage;
    }
    if (silent.silent) {
#ifdef Q_OS_WIN
        attachParentConsole();
#endif
        const int code = runSilently(argc, argv, silent);
#ifdef Q_OS_WIN
        startFinisherIfDue();
#endif
        return code;
    }

    // What the window needs of the executable; it takes its own arguments from argv.
    TSystemClock clock;
    TWindowStart start;
    start.unknownFolder = unknownFolderMessage();
    prepareEngineEnvironment(start.environment, clock);
    start.environment.channelRequest = silent.channel;
    start.environment.allowDowngrade = silent.allowDowngrade;
    QString error;
    const TWindowMain windowMain = loadWindow(error);
    if (!windowMain) {
        std::fprintf(stderr, "quillmoth-launcher: the window cannot be loaded: %s\n",
                     error.toLocal8Bit().constData());
        return 1;
    }
    const int code = windowMain(argc, argv, start);
#ifdef Q_OS_WIN
    startFinisherIfDue();
#endif
    return code;
}
