// Release channels, staged rollouts and going back to an older version: the command line's
// choices and whole runs of the engine in a folder.
#include "EngineRun.h"
#include "Manifests.h"
#include "SilentRun.h"
#include "TlsTestServer.h"
#include "UpdateTransaction.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace
{

// A manifest of `version` with one file, and further elements of its root.
QByteArray release(int version, const QByteArray& elements = {})
{
    // The file entry pins neither size nor digest, so a test may serve whatever body it likes for
    // /a.
    return withElements(testManifest(version, {{"a.txt", "/a", ""}}), elements);
}

// Version 6 installed over 5 in a fresh folder that keeps the previous version: a.txt
// replaced, b.txt and sub/c.txt added.
void installSixOverFive(TTlsTestServer& server, TEngineRun& run)
{
    // Registers the replies on the caller's server, which must outlive the run. The manifest pins
    // no sizes or digests.
    server.on("/version.xml",
              TReply::ok(testManifest(
                  6, {{"a.txt", "/a", ""}, {"b.txt", "/b", ""}, {"sub/c.txt", "/c", ""}})));
    server.on("/a", TReply::ok("a of 6"));
    server.on("/b", TReply::ok("b of 6"));
    server.on("/c", TReply::ok("c of 6"));
    run.environment.settings.keepPrevious = true;
    run.options.checkOnly = false;
    // The launch parameter marks this state as version 5's, so a test can tell which state a later
    // start was made from.
    run.write("state.xml", testState(5, "app", "<param>--five</param>"));
    run.write("a.txt", "a of 5");
    run.placeRecorder("app");
    run.start();
    // A failed check returns from this helper and not from the test that called it; the test goes
    // on with the failure already recorded.
    QVERIFY(run.waitEnded());
    QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::Installed);
}

// The folder of `from`, kept copy and all, taken to `to`, which then goes back.
void rollBackIn(TEngineRun& from, TEngineRun& to)
{
    // The target folder has to be gone first, because a directory is not renamed onto one that
    // exists. Afterwards `from` no longer has its folder, so whatever a test needs from it must be
    // read before this call.
    QDir(to.dir()).removeRecursively();
    QVERIFY(QDir().rename(from.dir(), to.dir()));
    to.options.rollBack = true;
    to.start();
    // Waits for the end to be reported, whatever it is; each caller checks the outcome itself.
    QTRY_VERIFY(!to.boxes.ends.isEmpty());
}

} // namespace

class TestChannels : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // In rows with an error the columns between the arguments and the error are fillers:
    // arguments() returns before it looks at them.
    void arguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("channel"); // empty: none asked for
        QTest::addColumn<bool>("downgrade");
        QTest::addColumn<QString>("error");
        QTest::newRow("none") << QStringList{} << false << "" << false << "";
        QTest::newRow("window on beta")
            << QStringList{"--channel", "beta"} << false << "beta" << false << "";
        QTest::newRow("joined") << QStringList{"--channel=beta-2"} << false << "beta-2" << false
                                << "";
        QTest::newRow("update on stable, downgrading")
            << QStringList{"--update", "--channel", "stable", "--allow-downgrade"} << true
            << "stable" << true << "";
        QTest::newRow("check, channel first")
            << QStringList{"--channel", "beta", "--check"} << true << "beta" << false << "";
        QTest::newRow("upper case") << QStringList{"--channel", "Beta"} << false << "" << false
                                    << "a channel name is lower-case letters, digits and '-': Beta";
        // A channel name becomes part of the manifest's address, as in /channels/beta/version.xml,
        // so one holding dots or a slash is refused.
        QTest::newRow("a path") << QStringList{"--update", "--channel", "../x"} << false << ""
                                << false
                                << "a channel name is lower-case letters, digits and '-': ../x";
        QTest::newRow("no name") << QStringList{"--check", "--channel"} << false << "" << false
                                 << "--channel needs a channel name";
        // Joined with nothing after the sign, the name is present but empty. That is refused as a
        // bad name, so the message ends after the colon, unlike the row above where the name is
        // missing.
        QTest::newRow("empty name") << QStringList{"--channel="} << false << "" << false
                                    << "a channel name is lower-case letters, digits and '-': ";
        QTest::newRow("one connection")
            << QStringList{"--update", "--connections", "1"} << true << "" << false << "";
        // 16 is the highest number taken; the rows below try 0 and 17, one step outside either end
        // of the range.
        QTest::newRow("connections joined")
            << QStringList{"--connections=16", "--check"} << true << "" << false << "";
        QTest::newRow("no connection")
            << QStringList{"--update", "--connections", "0"} << false << "" << false
            << "--connections takes a number from 1 to 16: 0";
        QTest::newRow("too many connections")
            << QStringList{"--update", "--connections", "17"} << false << "" << false
            << "--connections takes a number from 1 to 16: 17";
        // The sign makes it refused, although 4 lies within the range.
        QTest::newRow("connections not a number")
            << QStringList{"--update", "--connections", "+4"} << false << "" << false
            << "--connections takes a number from 1 to 16: +4";
        QTest::newRow("connections without a silent run")
            << QStringList{"--connections", "4"} << false << "" << false
            << "--connections goes with --check or --update";
    }
    void arguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, silent);
        QFETCH(QString, channel);
        QFETCH(bool, downgrade);
        QFETCH(QString, error);
        TSilentArguments parsed;
        QString message;
        // The result and the message must agree: true with an empty message, or false with the
        // exact text of the row.
        QCOMPARE(parseSilentArguments(arguments, parsed, message), error.isEmpty());
        QCOMPARE(message, error);
        if (!error.isEmpty())
            return;
        QCOMPARE(parsed.silent, silent);
        // An absent channel is folded into an empty string here, to match the rows that ask for
        // none.
        QCOMPARE(parsed.channel.value_or(QString()), channel);
        QCOMPARE(parsed.allowDowngrade, downgrade);
        // Takes the number from the joined form: "--connections=16" gives "16". The separate form
        // has no equals sign and gives an empty string, as does a row without the option.
        const QString connections = arguments.filter(u"--connections"_qs).value(0).section(u'=', 1);
        // An empty string with the option present means the number is the next argument: in
        // {"--update", "--connections", "1"} the option is at 1, so argument 2 is read. Without
        // the option the empty string converts to 0, so 0 is what the parser must leave when no
        // number was given.
        QCOMPARE(parsed.connections,
                 connections.isEmpty() && arguments.contains(u"--connections"_qs)
                     ? arguments.at(arguments.indexOf(u"--connections"_qs) + 1).toInt()
                     : connections.toInt());
    }

    // --random-delay: the durations it takes, up to a day, and the runs it goes with.
    void randomDelayArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("error");
        // Each refused duration is appended to this text exactly as it was typed, so the rows also
        // check that the message quotes the argument unchanged.
        const QString form = u"--random-delay takes seconds, or a number followed by s, m or h, "
                             u"up to 24h: "_qs;
        QTest::newRow("bare seconds")
            << QStringList{"--check", "--random-delay", "90"} << 90LL << "";
        QTest::newRow("seconds, joined")
            << QStringList{"--random-delay=90s", "--update"} << 90LL << "";
        QTest::newRow("minutes") << QStringList{"--check", "--random-delay", "15m"} << 900LL << "";
        QTest::newRow("hours, with a channel")
            << QStringList{"--update", "--random-delay", "2h", "--channel", "beta"} << 7200LL << "";
        // The limit itself is accepted: 24 times 3600 is 86400 seconds.
        QTest::newRow("a day") << QStringList{"--check", "--random-delay", "24h"} << 86400LL << "";
        QTest::newRow("none") << QStringList{"--check", "--random-delay", "0"} << 0LL << "";
        // 1441 minutes are 86460 seconds, one minute past the limit, so the limit applies to the
        // converted duration and not to the typed number.
        QTest::newRow("past a day")
            << QStringList{"--check", "--random-delay", "1441m"} << 0LL << form + u"1441m"_qs;
        QTest::newRow("past a day, in seconds")
            << QStringList{"--check", "--random-delay", "86401"} << 0LL << form + u"86401"_qs;
        QTest::newRow("days") << QStringList{"--check", "--random-delay", "1d"} << 0LL
                              << form + u"1d"_qs;
        // An hour and a half would be well within a day; it is the form that is refused, since
        // whole numbers are taken.
        QTest::newRow("a fraction")
            << QStringList{"--check", "--random-delay", "1.5h"} << 0LL << form + u"1.5h"_qs;
        QTest::newRow("upper case")
            << QStringList{"--check", "--random-delay", "15M"} << 0LL << form + u"15M"_qs;
        // The argument after the option is read as its duration even though it starts with a dash;
        // the message is therefore about the form, not about a missing duration.
        QTest::newRow("negative") << QStringList{"--check", "--random-delay", "-5"} << 0LL
                                  << form + u"-5"_qs;
        QTest::newRow("a unit alone")
            << QStringList{"--check", "--random-delay=m"} << 0LL << form + u"m"_qs;
        // Here the option is the last argument, so there is nothing to quote and the message is a
        // different one.
        QTest::newRow("no duration")
            << QStringList{"--check", "--random-delay"} << 0LL << "--random-delay needs a duration";
        QTest::newRow("with the window") << QStringList{"--random-delay", "5m"} << 0LL
                                         << "--random-delay goes with --check or --update";
        QTest::newRow("with --rollback") << QStringList{"--rollback", "--random-delay", "5m"} << 0LL
                                         << "--random-delay goes with --check or --update";
        // A scheduled run, as the timer and the task in the docs start it; a window or going
        // back is started by a person.
        QTest::newRow("scheduled")
            << QStringList{"--update", "--scheduled", "--random-delay", "1h"} << 3600LL << "";
        QTest::newRow("scheduled window")
            << QStringList{"--scheduled"} << 0LL << "--scheduled goes with --check or --update";
        QTest::newRow("scheduled --rollback") << QStringList{"--rollback", "--scheduled"} << 0LL
                                              << "--scheduled goes with --check or --update";
    }
    void randomDelayArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(qint64, seconds);
        QFETCH(QString, error);
        TSilentArguments parsed;
        QString message;
        QCOMPARE(parseSilentArguments(arguments, parsed, message), error.isEmpty());
        QCOMPARE(message, error);
        if (!error.isEmpty())
            return;
        QVERIFY(parsed.silent);
        // Compared as an optional, so a delay of 0 that was asked for must be there as 0; a parser
        // that left the field empty would fail the row "none".
        QCOMPARE(parsed.randomDelay, std::optional<qint64>(seconds));
        // The expected flag is taken from the row's own arguments, so the rows without --scheduled
        // also check that it stays off.
        QCOMPARE(parsed.scheduled, arguments.contains(u"--scheduled"_qs));
    }

    // A delay of none starts the run at once; a drawn one holds it, the folder and the server
    // untouched, until its time.
    void randomDelayHoldsTheRun()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(release(5)));
        TEngineRun r(server.port());
        r.write("state.xml", testState(5));
        // What the runs print is not looked at here, so both of their streams go to the null
        // device.
        std::FILE* sink = std::fopen("/dev/null", "w");
        QVERIFY(sink);
        int code = -1;
        {
            TSilentRun held(r.environment, TSilentRun::TMode::Check, false, sink, sink, false);
            // With an hour to wait the run cannot come due during the test. One pass of the event
            // loop would let a run that was started too early show itself in the log or in the
            // server's requests.
            held.start([&code](int c) { code = c; }, std::chrono::hours(1));
            QCoreApplication::processEvents();
            QVERIFY(held.engine().log().isEmpty());
            QVERIFY(server.requests.isEmpty());
        }
        // The held run was destroyed with its scope above, so from here on the log and the exit
        // code come from this one.
        TSilentRun run(r.environment, TSilentRun::TMode::Check, false, sink, sink, false);
        run.start([&code](int c) { code = c; }, drawRandomDelay(0));
        // Read directly after start, with no pass of the event loop between: a delay of zero has
        // to begin the run within the call. On an empty log value(0) gives an empty string, and
        // the comparison fails.
        QCOMPARE(run.engine().log().value(0), u"Process started..."_qs);
        QTRY_COMPARE(code, TSilentRun::UpToDate);
        std::fclose(sink);
    }

    // A folder asked to follow beta keeps following it, and asks beta's manifest, which is
    // bound to its channel.
    void channelIsKept()
    {
        TTlsTestServer server;
        // The two channels offer different versions on purpose. With 5 installed, a run that asked
        // the wrong address would end up to date instead of finding an update.
        server.on("/channels/beta/version.xml", TReply::ok(release(6, "<channel>beta</channel>")));
        server.on("/version.xml", TReply::ok(release(5)));
        server.on("/a", TReply::ok("beta a"));
        // Each round has a folder of its own. The first is told the channel for this run and has
        // to write it down; the second is told nothing and has to find it in the settings file.
        for (int run = 0; run < 2; ++run) {
            TEngineRun r(server.port());
            if (run == 0)
                r.environment.channelRequest = u"beta"_qs;
            else
                r.write("quillmoth-update.settings", "channel=beta\n");
            r.options.checkOnly = true;
            r.write("state.xml", testState(5));
            r.start();
            QTRY_VERIFY(!r.boxes.ends.isEmpty());
            QCOMPARE(r.boxes.ends.last().outcome, TRunEnd::TOutcome::UpdateAvailable);
            // In the first round the run itself wrote this file; in the second it must have left
            // it as it was.
            QCOMPARE(r.read("quillmoth-update.settings"), QByteArray("channel=beta\n"));
            QCOMPARE(r.engine().channel(), u"beta"_qs);
        }
        // Matches the start of the request line. The space that ends each pattern closes the path,
        // so a longer address with the same beginning is not counted.
        const auto asked = [&server](const QByteArray& line) {
            return std::count_if(server.requests.begin(), server.requests.end(),
                                 [&](const QByteArray& r) { return r.startsWith(line); });
        };
        // One request for each of the two rounds, and the stable address is not asked at all, not
        // even before the channel is known.
        QCOMPARE(asked("GET /channels/beta/version.xml "), 2);
        QCOMPARE(asked("GET /version.xml "), 0);
    }

    // Every request names the product, the launcher's build, the platform, the folder's
    // channel and its installed version, and nothing more.
    void userAgent_data()
    {
        QTest::addColumn<QString>("productName");
        QTest::addColumn<int>("installed"); // 0: a fresh folder
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("channelRequest");
        QTest::addColumn<QByteArray>("expected");
        // With no settings file the channel sent is stable, and with no state file the version
        // sent is 0.
        QTest::newRow("fresh install")
            << "Quillmoth" << 0 << QByteArray() << ""
            << QByteArray("Quillmoth-Launcher/7.1+0123abcd (Linux/x86_64; "
                          "channel stable; version 0)");
        QTest::newRow("installed, on beta")
            << "Lantern" << 5 << QByteArray("channel=beta\n") << ""
            << QByteArray("Lantern-Launcher/7.1+0123abcd (Linux/x86_64; channel beta; version 5)");
        // The folder is kept on beta, but the channel asked for on this run takes precedence and
        // is the one sent.
        QTest::newRow("channel asked for")
            << "Lantern" << 3 << QByteArray("channel=beta\n") << "nightly-2"
            << QByteArray("Lantern-Launcher/7.1+0123abcd (Linux/x86_64; channel nightly-2; "
                          "version 3)");
        // A space would split the name into two words of the header, so the product id stands in
        // for it; "lantern" in lower case shows that the id was used.
        QTest::newRow("name with a space: the id")
            << "Lantern Works" << 3 << QByteArray() << ""
            << QByteArray(
                   "lantern-Launcher/7.1+0123abcd (Linux/x86_64; channel stable; version 3)");
        QTest::newRow("name beyond ASCII: the id")
            << u"L\u00e4ntern"_qs << 3 << QByteArray() << ""
            << QByteArray(
                   "lantern-Launcher/7.1+0123abcd (Linux/x86_64; channel stable; version 3)");
    }
    void userAgent()
    {
        QFETCH(QString, productName);
        QFETCH(int, installed);
        QFETCH(QByteArray, settings);
        QFETCH(QString, channelRequest);
        QFETCH(QByteArray, expected);
        TTlsTestServer server;
        // All three addresses answer alike, so whichever channel a row leads to gets a reply; the
        // replies themselves do not matter to this test.
        for (const char* target :
             {"/version.xml", "/channels/beta/version.xml", "/channels/nightly-2/version.xml"})
            server.on(target, TReply::ok(release(6)));
        TEngineRun r(server.port());
        r.environment.settings.productName = productName;
        r.environment.settings.productId = u"lantern"_qs;
        r.environment.settings.launcherVersion = u"7.1+0123abcd"_qs;
        // Set by hand, so that the expected header is the same on whichever machine the test is
        // built.
        r.environment.settings.target = {u"Linux"_qs, u"x86_64"_qs};
        if (!channelRequest.isEmpty())
            r.environment.channelRequest = channelRequest;
        if (!settings.isEmpty())
            r.write("quillmoth-update.settings", settings);
        if (installed > 0)
            r.write("state.xml", testState(installed));
        r.options.checkOnly = true;
        r.start();
        // How the run ended is not checked, since the manifest served names no channel; it is
        // enough that the request was made.
        QTRY_VERIFY(!r.boxes.ends.isEmpty());
        QCOMPARE(server.requests.size(), 1);
        const QByteArray request = server.requests.first();
        // The line is matched with the line breaks on both sides, so text added before or after
        // the expected value fails the test.
        QVERIFY2(request.contains("\r\nUser-Agent: " + expected + "\r\n"), request.constData());
        QCOMPARE(request.count("User-Agent"), 1);
    }

    // Switching to a channel whose version is older offers nothing unless a downgrade is
    // allowed; then the older version is installed whole, and the question says it is older.
    void downgrade_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::newRow("not allowed") << false;
        QTest::newRow("allowed") << true;
    }
    void downgrade()
    {
        QFETCH(bool, allowed);
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(release(3)));
        server.on("/a", TReply::ok("a of 3"));
        TEngineRun run(server.port());
        run.environment.allowDowngrade = allowed;
        run.write("state.xml", testState(5));
        run.write("a.txt", "a of 5");
        run.placeRecorder("app");
        // Taken after the folder is set up and before the run, so that the refused case can
        // compare the complete contents and not just the two files it knows of.
        const QMap<QString, QByteArray> before = run.snapshot();
        run.start();
        QVERIFY(run.waitEnded());
        const QStringList log = run.access().log();
        if (!allowed) {
            // The reason has to reach the end of the run as well as the log: the next check looks
            // for the very same text there.
            QCOMPARE(run.boxes.ends.last().heldBack,
                     u"Version 3 on the channel stable is older than the installed version 5; it "
                     "is installed only with --allow-downgrade"_qs);
            QVERIFY(log.contains(run.boxes.ends.last().heldBack));
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::UpToDate);
            QCOMPARE(run.snapshot(), before);
            return;
        }
        QVERIFY2(log.contains(u"Version 3 on the channel stable is older than the installed "
                              "version 5; going back to it as asked"_qs),
                 qPrintable(log.join('\n')));
        // One box in the whole run: the question about going back replaces the usual one and is
        // not asked in addition to it.
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].text, u"Version 3 on the channel stable is older than the "
                                          "installed one. Do you want to go back to it?"_qs);
        QCOMPARE(run.boxes.shown[0].details, u"Installed version: 5\nNew version: 3 (older)"_qs);
        QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::Installed);
        QCOMPARE(run.read("a.txt"), QByteArray("a of 3"));
        // The state file must record the older version too, or the next run would still take the
        // folder for version 5.
        QVERIFY(run.read("state.xml").contains("<versionCode>3</versionCode>"));
    }

    // A rollout offers the update to the folders whose number is below its percentage; the
    // number is drawn once and kept; a fresh install takes the latest version whatever the
    // rollout.
    void rollout_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<QByteArray>("settings"); // kept before the run
        QTest::addColumn<int>("installed");
        QTest::addColumn<bool>("offered");
        // The comparison is strict: with 25 percent the numbers 0 to 24 are offered the update, so
        // 24 is the last one in and 25, in the next row, the first one out.
        QTest::newRow("number below") << 25 << QByteArray("bucket=24\n") << 5 << true;
        QTest::newRow("number at") << 25 << QByteArray("bucket=25\n") << 5 << false;
        // 0 is the lowest number there is to have, and it is still not below 0 percent.
        QTest::newRow("halted") << 0 << QByteArray("bucket=0\n") << 5 << false;
        QTest::newRow("everyone") << 100 << QByteArray("bucket=99\n") << 5 << true;
        // Installed version 0 means that no state file is written. A folder with nothing in it has
        // no older version to stay on, so the halted version is offered.
        QTest::newRow("fresh install, halted") << 0 << QByteArray("bucket=50\n") << 0 << true;
        QTest::newRow("no number yet") << 50 << QByteArray() << 5 << false; // decided below
    }
    void rollout()
    {
        QFETCH(int, percent);
        QFETCH(QByteArray, settings);
        QFETCH(int, installed);
        QFETCH(bool, offered);
        TTlsTestServer server;
        server.on("/version.xml",
                  TReply::ok(release(6, "<rollout>" + QByteArray::number(percent) + "</rollout>")));
        server.on("/a", TReply::ok("a of 6"));
        QByteArray kept = settings;
        // The second round uses a new folder with the settings the first one ended with, which
        // shows that a number once written is used again and not drawn anew.
        for (int round = 0; round < 2; ++round) {
            TEngineRun run(server.port());
            run.options.checkOnly = true;
            if (!kept.isEmpty())
                run.write("quillmoth-update.settings", kept);
            if (installed > 0)
                run.write("state.xml", testState(installed));
            run.placeRecorder("app");
            run.start();
            QTRY_VERIFY(!run.boxes.ends.isEmpty());
            const QByteArray now = run.read("quillmoth-update.settings");
            // Entered once, in the first round of the row without a number. The digits start 7
            // characters after the key's beginning, the length of "bucket=". Trimming drops the
            // line's end, so this reading needs the number to be the last entry of the file.
            if (kept.isEmpty()) {
                // Drawn once and kept; whether it is offered follows from the number.
                const int bucket = now.mid(now.indexOf("bucket=") + 7).trimmed().toInt();
                QVERIFY2(now.contains("bucket="), now.constData());
                // Replaces the row's placeholder, and holds for the second round too: at 50
                // percent a drawn 49 is offered the update and a drawn 50 is not.
                offered = bucket < percent;
            }
            // With a number already there the file must come out byte for byte the same. After a
            // first draw there is nothing to compare with, so the file is compared with itself.
            QCOMPARE(now, kept.isEmpty() ? now : kept);
            kept = now;
            // Built for the offered rows as well, where the last check of the round uses it to
            // make sure that the log does not hold it.
            const QString held =
                percent == 0
                    ? u"Version 6 is halted (rolled out to 0 % of installs); this one stays on "
                      "version %1"_qs.arg(installed)
                    : u"Version 6 is being rolled out to %1 % of installs; this one is not among "
                      "them yet"_qs.arg(percent);
            QCOMPARE(run.boxes.ends.last().outcome,
                     offered ? TRunEnd::TOutcome::UpdateAvailable : TRunEnd::TOutcome::UpToDate);
            QCOMPARE(run.boxes.ends.last().heldBack, offered ? QString() : held);
            QCOMPARE(run.access().log().contains(held), !offered);
        }
    }

    // A version its publisher withdrew: an install on it goes to the version offered through
    // the update transaction, older or not, whatever would otherwise hold it back; no other
    // install is moved by it, and none takes a withdrawn version.
    void withdrawn_data()
    {
        QTest::addColumn<int>("installed"); // 0: a fresh folder
        QTest::addColumn<int>("offered");
        QTest::addColumn<QByteArray>("elements");
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("line");     // the log line that says what happens
        QTest::addColumn<QString>("question"); // empty: none is asked
        QTest::addColumn<int>("after");        // the version installed after the run
        // Names version 4 alone. Each row combines it with another installed and offered version,
        // to show whom the withdrawal moves.
        const QByteArray four = "<withdrawn><version>4</version></withdrawn>";
        // Going back needs no --allow-downgrade here: the test does not set it, and the withdrawal
        // of the installed version is reason enough.
        QTest::newRow("back from the withdrawn 4 to 3")
            << 4 << 3 << four << QByteArray()
            << "Version 4 was withdrawn by its publisher; going back to version 3"
            << "Version 4 was withdrawn by its publisher. Do you want to go back to version 3?"
            << 3;
        // Two things would hold version 5 back: a bucket of 50 is not below 0 percent, and the
        // folder has marked 5 as skipped. Neither counts while the installed version is a
        // withdrawn one.
        QTest::newRow("on from the withdrawn 4 to 5, though halted and gone back from")
            << 4 << 5 << four + "<rollout>0</rollout>" << QByteArray("bucket=50\nskipped=5\n")
            << "Update is available for you"
            << "Update is available for you. Do you want to download new Quillmoth?" << 5;
        // Installed 5 is not the withdrawn version, so the ordinary rule applies and the older
        // version 3 is not installed.
        QTest::newRow("5 stays: another version is withdrawn")
            << 5 << 3 << four << QByteArray()
            << "Version 3 on the channel stable is older than the installed version 5; it is "
               "installed only with --allow-downgrade"
            << "" << 5;
        QTest::newRow("a fresh install takes 3")
            << 0 << 3 << four << QByteArray() << "Update is available for you"
            << "" << 3;
        // The manifest contradicts itself by offering the version it withdraws. The run must fail
        // even in an empty folder, so the version afterwards stays 0.
        QTest::newRow("a withdrawn version offered is refused")
            << 0 << 4 << four << QByteArray()
            << "The version information offers version 4, which its publisher withdrew"
            << "" << 0;
    }
    void withdrawn()
    {
        QFETCH(int, installed);
        QFETCH(int, offered);
        QFETCH(QByteArray, elements);
        QFETCH(QByteArray, settings);
        QFETCH(QString, line);
        QFETCH(QString, question);
        QFETCH(int, after);
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(release(offered, elements)));
        // The body carries the version's number, so the file's content later tells which version
        // it came from.
        server.on("/a", TReply::ok("a of " + QByteArray::number(offered)));
        TEngineRun run(server.port());
        if (installed > 0) {
            run.write("state.xml", testState(installed));
            run.write("a.txt", "a of " + QByteArray::number(installed));
        }
        if (!settings.isEmpty())
            run.write("quillmoth-update.settings", settings);
        run.placeRecorder("app");
        run.start();
        // A fresh install that fails starts nothing, and its window stays.
        if (after > 0)
            QVERIFY(run.waitEnded());
        QTRY_VERIFY(!run.boxes.ends.isEmpty());
        const QStringList log = run.access().log();
        QVERIFY2(log.contains(line), qPrintable(log.join('\n')));
        const QList<TShownBox>& shown = run.boxes.shown;
        // Rows without a question may still show other boxes; what must not appear is one with the
        // caption the question carries.
        if (question.isEmpty()) {
            QVERIFY(std::none_of(shown.begin(), shown.end(), [](const TShownBox& b) {
                return b.caption == u"Quillmoth notification";
            }));
        } else {
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown[0].text, question);
        }
        // The refused version must leave no trace: neither its state file nor its file may have
        // been put in the folder.
        if (after == 0) {
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::Failed);
            QVERIFY(!run.exists("state.xml"));
            QVERIFY(!run.exists("a.txt"));
            return;
        }
        // This also covers the row that stays on 5: there the state and the file must still be
        // those written before the run.
        QVERIFY(run.read("state.xml")
                    .contains("<versionCode>" + QByteArray::number(after) + "</versionCode>"));
        QCOMPARE(run.read("a.txt"), "a of " + QByteArray::number(after));
    }

    // An update keeps the files it replaces with the state they belonged to; going back
    // restores them byte for byte, removes what the update added, marks the version left
    // so that it is not offered again, and keeps nothing behind it.
    void rollback()
    {
        TTlsTestServer server;
        // One file that replaces an installed one and one that is new: going back has to restore
        // the first and remove the second.
        const QByteArray six = testManifest(6, {{"a.txt", "/a", ""}, {"b.txt", "/b", ""}});
        server.on("/version.xml", TReply::ok(six));
        server.on("/a", TReply::ok("a of 6"));
        server.on("/b", TReply::ok("b of 6"));
        const QByteArray fiveState = testState(5, "app", "<param>--five</param>");
        // Holds the application folder between the runs, because each run object comes with a
        // folder of its own.
        QTemporaryDir keep;
        QString folder;
        {
            TEngineRun update(server.port());
            update.environment.settings.keepPrevious = true;
            update.options.checkOnly = false;
            update.write("state.xml", fiveState);
            update.write("a.txt", "a of 5");
            update.placeRecorder("app");
            update.start();
            QVERIFY(update.waitEnded());
            QCOMPARE(update.boxes.ends.last().outcome, TRunEnd::TOutcome::Installed);
            QCOMPARE(update.read("quillmoth-update.previous/a.txt"), QByteArray("a of 5"));
            // The old state is kept byte for byte, launch parameter included, since going back
            // puts this very file in place again.
            QCOMPARE(update.read("quillmoth-update.previous/state.xml"), fiveState);
            // The directory is passed with its trailing delimiter, as the transaction expects;
            // names are appended to it directly.
            const auto kept = TUpdateTransaction::readKeptCopy(update.dir() + u'/');
            // A refused copy comes back as a text with the reason. The alternative is checked
            // first, because std::get throws on the wrong one.
            QVERIFY(std::holds_alternative<TUpdateTransaction::TKeptCopy>(kept));
            // Only b.txt counts as added. a.txt was there before the update, so it is among the
            // kept files instead.
            QCOMPARE(std::get<TUpdateTransaction::TKeptCopy>(kept).added, QStringList{"b.txt"});
            // The kept copy and the folder move on together: the whole folder is taken to
            // the runs below.
            folder = keep.path() + u"/app"_qs;
            QVERIFY(QDir().rename(update.dir(), folder));
        }
        // Moves the shared folder into a new run, lets it end, looks at the result and moves the
        // folder out again. The calls below build on one another, so their order matters. A check
        // that fails in the lambda itself leaves before the folder is moved back, and the later
        // runs then fail as well.
        const auto runIn = [&](TUpdateEngine::TOptions options, auto&& check) {
            TEngineRun run(server.port());
            QDir(run.dir()).removeRecursively();
            QVERIFY(QDir().rename(folder, run.dir()));
            run.options = options;
            run.start();
            QTRY_VERIFY(!run.boxes.ends.isEmpty());
            check(run);
            QVERIFY(QDir().rename(run.dir(), folder));
        };
        TUpdateEngine::TOptions back;
        back.rollBack = true;
        // The server still offers version 6 throughout this run; going back must use the kept copy
        // and not install from the manifest.
        runIn(back, [&](TEngineRun& run) {
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::RolledBack);
            QCOMPARE(run.boxes.ends.last().rolledBackFrom, 6);
            QCOMPARE(run.read("a.txt"), QByteArray("a of 5"));
            QCOMPARE(run.read("state.xml"), fiveState);
            QVERIFY(!run.exists("b.txt"));
            QVERIFY(!run.exists("quillmoth-update.previous"));
            // The mark of the version left is what later runs read to hold it back. The channel is
            // written along with it, although none was asked for.
            QCOMPARE(run.read("quillmoth-update.settings"),
                     QByteArray("channel=stable\nskipped=6\n"));
            // The version gone back to starts, as after an update.
            QCOMPARE(run.boxes.ends.last().launch->params, QStringList{"--five"});
        });
        // The first way back used up the kept copy, so a second one has to fail and leave version
        // 5 as it is.
        runIn(back, [&](TEngineRun& run) {
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::Failed);
            QVERIFY(run.access().log().contains(u"There is no previous version to go back to"_qs));
            QCOMPARE(run.read("a.txt"), QByteArray("a of 5"));
        });
        TUpdateEngine::TOptions check;
        check.checkOnly = true;
        // Version 6 is newer than the installed 5 and still on the server, so it is the mark in
        // the settings file alone that holds it back.
        runIn(check, [&](TEngineRun& run) {
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::UpToDate);
            QCOMPARE(run.boxes.ends.last().heldBack,
                     u"Version 6 was gone back from on this folder; it is not offered again"_qs);
        });
        // The mark concerns version 6 and not everything newer than 5: the next version is offered
        // again.
        server.on("/version.xml", TReply::ok(testManifest(7, {{"a.txt", "/a", ""}})));
        runIn(check, [&](TEngineRun& run) {
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::UpdateAvailable);
        });
    }

    // Going back takes the folders the version left made with the files it added, and
    // nothing through a link: a folder the user moved elsewhere and linked in its place
    // keeps what it holds.
    void rollbackRemovesWhatTheVersionAddedWithoutFollowingLinks()
    {
        TTlsTestServer server;
#ifndef Q_OS_WIN // links to folders are a privilege there; QFile::link makes shortcuts
        TEngineRun run(server.port());
        installSixOverFive(server, run);
        QTemporaryDir elsewhere;
        // The folder leaves the application directory with c.txt in it, and the link then takes
        // its name, so the path sub/c.txt still leads to the file.
        QVERIFY(QDir().rename(run.dir() + u"/sub"_qs, elsewhere.filePath("sub")));
        // The link holds a full path, so it still leads to the same place after rollBackIn has
        // moved the application folder.
        QVERIFY(QFile::link(elsewhere.filePath("sub"), run.dir() + u"/sub"_qs));
        TEngineRun back(server.port());
        rollBackIn(run, back);
        // A file that cannot be removed without following a link does not make going back fail: it
        // is left, logged, and the old version is in place.
        QCOMPARE(back.boxes.ends.last().outcome, TRunEnd::TOutcome::RolledBack);
        QCOMPARE(back.read("a.txt"), QByteArray("a of 5"));
        QVERIFY(!back.exists("b.txt"));
        // The file is looked up where it really lies; had the removal gone through the link, it
        // would be missing here.
        QVERIFY(QFile::exists(elsewhere.filePath("sub/c.txt")));
        QVERIFY(back.access().log().contains(
            u"File sub/c.txt, which version 6 added, could not be removed without following a link"_qs));
#endif

        // Without the link, the folder made for c.txt goes with it.
        TEngineRun plain(server.port());
        // Starts over with another folder and registers the same replies again, so nothing of the
        // linked case carries over.
        installSixOverFive(server, plain);
        TEngineRun again(server.port());
        rollBackIn(plain, again);
        QCOMPARE(again.boxes.ends.last().outcome, TRunEnd::TOutcome::RolledBack);
        // The folder can go because c.txt, the one file in it, goes first; a folder that still
        // held something would stay.
        QVERIFY(!again.exists("sub"));
        QVERIFY(again.access().log().contains(u"Folder sub, which version 6 made, was removed"_qs));
    }

    // A kept copy that is not what the update kept is not gone back to: the folder stays as
    // it is, and the version installed is not marked as gone back from.
    void rollbackRefusesADamagedCopy_data()
    {
        QTest::addColumn<QByteArray>("keptA"); // what quillmoth-update.previous/a.txt holds
        QTest::addColumn<QString>("reason");
        // The update kept "a of 5", which is 6 bytes; "a of" has 4, so the size alone gives the
        // damage away.
        QTest::newRow("truncated") << QByteArray("a of") << "a.txt has 4 bytes, 6 were kept";
        // Also 6 bytes, so the size check passes and the digest in the kept record has to tell the
        // difference.
        QTest::newRow("same size, other bytes")
            << QByteArray("A OF 5") << "a.txt no longer holds the bytes it was kept with";
    }
    void rollbackRefusesADamagedCopy()
    {
        QFETCH(QByteArray, keptA);
        QFETCH(QString, reason);
        TTlsTestServer server;
        TEngineRun run(server.port());
        installSixOverFive(server, run);
        // Changes the kept file after the update has recorded its size and digest; the record
        // itself is left as it was.
        run.write("quillmoth-update.previous/a.txt", keptA);
        // Read before going back, because rollBackIn takes the folder away from this run.
        const QByteArray state = run.read("state.xml");
        TEngineRun back(server.port());
        rollBackIn(run, back);
        QCOMPARE(back.boxes.ends.last().outcome, TRunEnd::TOutcome::Failed);
        QCOMPARE(back.boxes.shown.last().text,
                 u"The kept copy of version 5 cannot be gone back to: "_qs + reason);
        // The copy has to be refused before the first file is switched: both files of version 6
        // and its state are still in place.
        QCOMPARE(back.read("a.txt"), QByteArray("a of 6"));
        QCOMPARE(back.read("b.txt"), QByteArray("b of 6"));
        QCOMPARE(back.read("state.xml"), state);
        // The damaged copy is left where it is, neither removed nor replaced.
        QCOMPARE(back.read("quillmoth-update.previous/a.txt"), keptA);
        QVERIFY(!back.read("quillmoth-update.settings").contains("skipped"));
    }

    // The question stays open while another launcher installs the same version: answered
    // Yes, the update finds it installed, changes nothing (the copy kept of the version
    // before included) and starts it.
    void questionAnsweredAfterAnotherLauncherInstalled()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.txt", "/a", ""}})));
        // Differs from what the other launcher writes below, so a.txt shows whether this run
        // downloaded and installed the version after all.
        server.on("/a", TReply::ok("a of 6, again"));
        TEngineRun run(server.port());
        run.environment.settings.keepPrevious = true;
        run.placeRecorder("app");
        run.write("state.xml", testState(5, "app", "<param>--five</param>"));
        run.write("a.txt", "a of 5");
        const QByteArray six = testState(6, "app", "<param>--six</param>");
        // Called while a box is on the screen. Boxes other than the question are passed over, so
        // the change falls exactly between the question and its answer.
        run.boxes.whileOpen = [&](const TShownBox& box) {
            if (box.caption != u"Quillmoth notification")
                return;
            // What the other launcher's update leaves.
            run.write("quillmoth-update.previous/a.txt", "a of 5");
            run.write("quillmoth-update.previous/state.xml", testState(5));
            run.write("a.txt", "a of 6");
            run.write("state.xml", six);
        };
        run.start();
        QVERIFY(run.waitEnded());
        // Up to date and not installed: the state has to be looked at again after the answer,
        // since the one read before the question said 5.
        QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::UpToDate);
        // The start must use the new state as well; the parameters of the state read at the
        // beginning would be "--five".
        QCOMPARE(run.boxes.ends.last().launch->params, QStringList{"--six"});
        QCOMPARE(run.read("a.txt"), QByteArray("a of 6"));
        QCOMPARE(run.read("state.xml"), six);
        // A second update over version 6 would have kept "a of 6" here, and the way back to
        // version 5 would be lost.
        QCOMPARE(run.read("quillmoth-update.previous/a.txt"), QByteArray("a of 5"));
        QCOMPARE(run.read("quillmoth-update.previous/state.xml"), testState(5));
        QVERIFY(run.access().log().contains(u"Another launcher installed version 6 meanwhile"_qs));
    }
};

QTEST_MAIN(TestChannels)
#include "tst_channels.moc"
