// The window's shell, its state file and the application start, driven without a server:
// requests go to a port that refuses them.
#include "Errors.h"
#include "LauncherRun.h"
#include "Manifests.h"
#include "Readability.h"
#include "StateFile.h"
#include "TlsTestServer.h"

#include <QSystemTrayIcon>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

class TestMainForm : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void startsHiddenAndTrayClickShowsDefaults()
    {
        TLauncherRun run(silentPort(), 60000);
        run.start();
        QVERIFY(!run.form().isVisible());
        auto* tray = run.form().findChild<QSystemTrayIcon*>();
        QVERIFY(tray);
        QCOMPARE(tray->toolTip(), u"Quillmoth launcher"_qs);
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(run.form().isVisible());
        QCOMPARE(run.form().windowTitle(), u"Quillmoth by Brindlewick"_qs);
        QCOMPARE(run.form().size(), QSize(350, 250));
        QCOMPARE(run.access().currentVersionText(), u"Installed version: Not installed"_qs);
        QCOMPARE(run.access().latestVersionText(), u"Information is not available"_qs);
        QCOMPARE(run.access().dateText(), u"Information is not available"_qs);
        QCOMPARE(run.access().whatsNewText(), u"Information is not available"_qs);
        QCOMPARE(run.access().progress()->value(), 0);
        QCOMPARE(run.access().totalProgress()->value(), 0);
    }

    // Measured on the window's own pixels: the darkest pixel of each text against the
    // background beside it. Bars with nothing to count are empty, not busy.
    void textIsReadableAndBarsAreAtRest()
    {
        TLauncherRun run(silentPort(), 60000);
        run.start();
        run.form().show();
        QVERIFY(QTest::qWaitForWindowExposed(&run.form()));
        const QImage shot = run.form().grab().toImage();
        for (QWidget* text : run.access().grayTexts()) {
            const QRect r(text->mapTo(&run.form(), QPoint(0, 0)), text->size());
            const QColor background = shot.pixelColor(r.right() - 1, r.top() + 1);
            QColor darkest = background;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (shot.pixelColor(x, y).lightness() < darkest.lightness())
                        darkest = shot.pixelColor(x, y);
            const double contrast = contrastRatio(darkest, background);
            QVERIFY2(contrast >= 4.5,
                     qPrintable(QStringLiteral("%1: %2 on %3, %4:1")
                                    .arg(text->objectName(), darkest.name(), background.name())
                                    .arg(contrast, 0, 'f', 2)));
        }
        for (QProgressBar* bar : {run.access().progress(), run.access().totalProgress()}) {
            QVERIFY(bar->maximum() > bar->minimum()); // a 0..0 range is Qt's busy animation
            QCOMPARE(bar->value(), bar->minimum());
        }
    }

    void closingRule()
    {
        TLauncherRun run(silentPort(), 60000);
        run.start();
        auto* tray = run.form().findChild<QSystemTrayIcon*>();
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        run.form().close(); // FCanClose false: hidden, nothing ends
        QVERIFY(!run.form().isVisible());
        QVERIFY(!run.ended());
        // Clicked again at once: the system reports the second click as a double click.
        Q_EMIT tray->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(run.form().isVisible());
        QCOMPARE(run.access().latestVersionText(), u"Information is not available"_qs);
        // Once FCanClose is set (here by the failed start of nothing installed), a close ends.
        run.access().runApplication(QString(), {});
        QVERIFY(run.ended());
    }

    void installedVersionLabel_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("log");
        const QString prefix =
            QStringLiteral("An error occurred during parsing state information: ");
        QTest::newRow("no state file")
            << QByteArray() << "Installed version: Not installed"
            << QStringList{prefix + "Unable to open file \"$DIR/state.xml\""};
        QTest::newRow("version 7") << testState(7) << "Installed version: 7" << QStringList{};
        QTest::newRow("version 0")
            << testState(0) << "Installed version: Not installed" << QStringList{};
        QTest::newRow("negative") << testState(-4) << "Installed version: -4" << QStringList{};
        QTest::newRow("malformed") << QByteArray("<config>") << "Installed version: Not installed"
                                   << QStringList{prefix + "In '$DIR/state.xml' (line 1 pos 8): ~"};
        QTest::newRow("other root")
            << QByteArray("<state/>") << "Installed version: Not installed"
            << QStringList{prefix + "Invalid root element of state information"};
        QTest::newRow("empty run command")
            << stateDocument(3, QString(), {}) << "Installed version: Not installed"
            << QStringList{prefix + "Invalid version or run command element of state information"};
        QTest::newRow("bad number") << testState(0).replace("<versionCode>0", "<versionCode>x1")
                                    << "Installed version: Not installed"
                                    << QStringList{prefix + "\"x1\" is an invalid integer"};
    }
    void installedVersionLabel()
    {
        QFETCH(QByteArray, state);
        QFETCH(QString, label);
        QFETCH(QStringList, log);
        TLauncherRun run(silentPort(), 60000);
        if (!state.isNull())
            run.write("state.xml", state);
        run.start();
        QCOMPARE(run.access().currentVersionText(), label);
        const QStringList lines = run.access().log();
        QCOMPARE(lines.value(0), u"Process started..."_qs);
        QStringList stateLines;
        for (const QString& l : lines.mid(1))
            if (l.startsWith("An error occurred during parsing state"))
                stateLines << l;
        QCOMPARE(stateLines.size(), log.size());
        for (int i = 0; i < log.size(); ++i) {
            QString want = log[i];
            want.replace("$DIR", run.dir());
            if (want.endsWith(u'~'))
                QVERIFY2(stateLines[i].startsWith(want.chopped(1)), qPrintable(stateLines[i]));
            else
                QCOMPARE(stateLines[i], want);
        }
        if (!log.isEmpty()) {
            QCOMPARE(run.access().installedVersion(), 0);
            QCOMPARE(run.access().installedRunCommand(), QString());
            QCOMPARE(run.access().installedParams(), QStringList{});
        }
    }

    void saveStateReplacesWholeFile()
    {
        TLauncherRun run(silentPort(), 60000);
        run.write("state.xml", testState(3));
        run.access().setLatest(9, "R", {"A", "B"});
        run.access().saveState();
        QCOMPARE(run.read("state.xml"), stateDocument(9, "R", {"A", "B"}));
        QCOMPARE(QDir(run.dir()).entryList(QDir::Files),
                 QStringList{"state.xml"}); // no temporary left
    }

    // A write that fails part-way (here: the file size limit, as a full disk would) leaves
    // the previous state byte for byte.
    // The state file is written so that its owner can read it back at the next start; its
    // other permission bits stay as they were.
    void saveStateKeepsBitsAndOwnerAccess_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("unreadable") << 0000 << 0600;
        QTest::newRow("read-only for all") << 0444 << 0644;
        QTest::newRow("group and others kept") << 0640 << 0640;
    }
    void saveStateKeepsBitsAndOwnerAccess()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        TLauncherRun run(silentPort(), 60000);
        run.write("state.xml", testState(3));
        QVERIFY(::chmod(QFile::encodeName(run.path("state.xml")).constData(), mode_t(before)) == 0);
        run.access().setLatest(9, "R", {});
        run.access().saveState();
        struct stat st {
        };
        QVERIFY(::stat(QFile::encodeName(run.path("state.xml")).constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), after);
    }

    void failedSaveKeepsPreviousState()
    {
        TLauncherRun run(silentPort(), 60000);
        const QByteArray previous = testState(3);
        run.write("state.xml", previous);
        run.access().setLatest(9, QString(4096, u'x'), {});
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        QString message;
        try {
            run.access().saveState();
        } catch (const Exception& e) {
            message = e.message();
        }
        setrlimit(RLIMIT_FSIZE, &old);
        QCOMPARE(message,
                 QStringLiteral("Unable to create file \"%1\"").arg(run.path("state.xml")));
        QCOMPARE(run.read("state.xml"), previous);
        QCOMPARE(QDir(run.dir()).entryList(QDir::Files), QStringList{"state.xml"});
    }

    void illegalCharacterInState()
    {
        TLauncherRun run(silentPort(), 60000);
        run.access().setLatest(9, "R", {"bad\x01"});
        QVERIFY_THROWS_EXCEPTION(EFileError, run.access().saveState());
        QVERIFY(!run.exists("state.xml"));
    }

    void saveLogFileNamesAndContent()
    {
        TLauncherRun run(silentPort(), 60000);
        run.start();
        run.access().addLogLine("Zoë ✓");
        run.clock.now = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 1));
        run.access().saveLogFile();
        run.access().addLogLine("later");
        run.access().saveLogFile(); // same minute: the same file, now holding every line
        const QByteArray content = run.read("log_31_12_23_59.log");
        QVERIFY(content.startsWith("Process started...\r\n"));
        QVERIFY(content.endsWith("Zo\xC3\xAB \xE2\x9C\x93\r\nlater\r\n"));
        QCOMPARE(run.logFiles(), QStringList{"log_31_12_23_59.log"});
    }

    // An earlier run's log of the same minute is kept: this run takes the next free name
    // and keeps writing there, each line once.
    void logOfAnEarlierRunInTheSameMinuteSurvives()
    {
        TLauncherRun run(silentPort(), 60000);
        run.write("log_05_03_9_7.log", "an earlier run\r\n");
        run.write("log_05_03_9_7_2.log", "another earlier run\r\n");
        run.start();
        run.access().saveLogFile();
        run.access().addLogLine("later");
        run.access().saveLogFile();
        QCOMPARE(run.logFiles(),
                 (QStringList{"log_05_03_9_7.log", "log_05_03_9_7_2.log", "log_05_03_9_7_3.log"}));
        QCOMPARE(run.read("log_05_03_9_7.log"), QByteArray("an earlier run\r\n"));
        QCOMPARE(run.read("log_05_03_9_7_2.log"), QByteArray("another earlier run\r\n"));
        const QByteArray mine = run.read("log_05_03_9_7_3.log");
        QVERIFY(mine.startsWith("Process started...\r\n"));
        QVERIFY(mine.endsWith("later\r\n"));
        QCOMPARE(mine.count("Process started..."), 1);
        // The next minute starts with the plain name again.
        run.clock.now = run.clock.now.addSecs(60);
        run.access().saveLogFile();
        QVERIFY(run.logFiles().contains("log_05_03_9_8.log"));
    }

    void saveLogFileError()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("notadir"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        TLauncherRun run(silentPort(), 60000);
        run.environment.executablePath = dir.filePath("notadir/quillmoth-launcher");
        run.start();
        try {
            run.access().saveLogFile();
            QFAIL("no error");
        } catch (const EFileError& e) {
            QCOMPARE(e.message(),
                     QStringLiteral("Unable to create file \"%1/notadir/log_05_03_9_7.log\"")
                         .arg(dir.path()));
        }
    }

    void runApplicationStartsChildAndEnds()
    {
        TLauncherRun run(silentPort(), 60000);
        run.placeRecorder("app");
        run.start();
        run.access().runApplication("app", {"one", "two words", ""});
        QVERIFY(run.ended());
        QVERIFY(!run.form().isVisible()); // a successful start never shows the window
        QCOMPARE(run.started("app"),
                 (QStringList{QDir(run.dir()).canonicalPath(), "one", "two words", ""}));
        QCOMPARE(run.boxes.shown.size(), 0);
    }

    void runApplicationFailures_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty run command")
            << ""
            << "Failed to start quillmoth (Cannot execute empty command-line)...";
        QTest::newRow("missing program")
            << "not-there"
            << "Failed to start quillmoth (System error 2: No such file or directory)...";
    }
    void runApplicationFailures()
    {
        QFETCH(QString, command);
        QFETCH(QString, text);
        TLauncherRun run(silentPort(), 60000);
        run.start();
        const QStringList logBefore = run.access().log();
        run.access().runApplication(command, {"p"});
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].caption, u"Error"_qs);
        QCOMPARE(run.boxes.shown[0].text, text);
        QCOMPARE(run.boxes.shown[0].type, TDialogType::Error);
        QVERIFY(run.boxes.shown[0].windowVisible);
        QVERIFY(run.ended());
        QCOMPARE(run.access().log(), logBefore); // nothing logged for it
        QCOMPARE(run.logFiles(), QStringList{});
    }
};

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
