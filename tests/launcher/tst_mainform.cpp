// The window's shell: its texts, bars, closing rule and tray, and the application start.
// Requests go to a port that never answers, unless a test serves its own.
#include "LauncherRun.h"
#include "Manifests.h"
#include "MessageBoxes.h"
#include "Readability.h"
#include "StateFile.h"
#include "TlsTestServer.h"
#include "UpdateTransaction.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

// Apart from boxesAreNamed(), a test builds its own TLauncherRun, puts files, settings and server
// replies in place and only then calls start(). Tests that look at the waiting window use
// silentPort(), which keeps the check open; tests that need an outcome let the check finish and
// wait with waitEnded(). Message boxes are collected in run.boxes.shown, and the directory and
// arguments a started program received come back through run.started().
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
        // The signal is emitted by hand, so the click itself does not depend on a desktop that has
        // a system tray.
        Q_EMIT tray->activated(QSystemTrayIcon::Trigger);
        QVERIFY(run.form().isVisible());
        QCOMPARE(run.form().windowTitle(), u"Quillmoth by Brindlewick"_qs);
        QCOMPARE(run.form().size(), QSize(350, 250));
        QCOMPARE(run.access().currentVersionText(), u"Installed version: Not installed"_qs);
        QCOMPARE(run.access().latestVersionText(), u"Information is not available"_qs);
        QCOMPARE(run.access().dateText(), u"Information is not available"_qs);
        QCOMPARE(run.access().whatsNewText(), u"Information is not available"_qs);
        // Nothing has been received while the check is open, so both bars must still stand at 0.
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
        // Widget coordinates are used below as pixel positions in this image, which holds at a
        // device pixel ratio of 1.
        const QImage shot = run.form().grab().toImage();
        for (QWidget* text : run.access().grayTexts()) {
            const QRect r(text->mapTo(&run.form(), QPoint(0, 0)), text->size());
            // One pixel in from the top right corner, where the text is expected not to reach. If
            // a text did cover this point, the measured background would be wrong.
            const QColor background = shot.pixelColor(r.right() - 1, r.top() + 1);
            // Starting from the background means a label with nothing drawn in it ends with equal
            // colours and a contrast of 1, and so fails.
            QColor darkest = background;
            // QRect's right() and bottom() are the last pixels inside the rectangle, hence <= in
            // both loops.
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (shot.pixelColor(x, y).lightness() < darkest.lightness())
                        darkest = shot.pixelColor(x, y);
            const double contrast = contrastRatio(darkest, background);
            // 4.5:1 is the minimum contrast that WCAG level AA asks for normal-sized text.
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

    // The first close only hides the window, so the same form can come back from the tray with its
    // texts unchanged. Only after FCanClose is set does a close end the launcher.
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

    // In the expected log lines $DIR stands for the run's own directory, known only once the run
    // exists, and a final ~ means that only the text before it is compared. An empty log list
    // means the state was read without complaint.
    void installedVersionLabel_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QStringList>("log");
        const QString prefix =
            QStringLiteral("An error occurred during parsing state information: ");
        // A null QByteArray means no file is written at all, which differs from a file with bad
        // content.
        QTest::newRow("no state file")
            << QByteArray() << "Installed version: Not installed"
            << QStringList{prefix + "Unable to open file \"$DIR/state.xml\""};
        QTest::newRow("version 7") << testState(7) << "Installed version: 7" << QStringList{};
        // Version 0 parses without error and logs nothing, but is shown as not installed; a
        // negative version is shown as a number.
        QTest::newRow("version 0")
            << testState(0) << "Installed version: Not installed" << QStringList{};
        QTest::newRow("negative") << testState(-4) << "Installed version: -4" << QStringList{};
        // The document breaks off after its eight characters, hence position 8. What the XML
        // parser says next is left open by the ~.
        QTest::newRow("malformed") << QByteArray("<config>") << "Installed version: Not installed"
                                   << QStringList{prefix + "In '$DIR/state.xml' (line 1 pos 8): ~"};
        QTest::newRow("other root")
            << QByteArray("<state/>") << "Installed version: Not installed"
            << QStringList{prefix + "Invalid root element of state information"};
        QTest::newRow("empty run command")
            << stateDocument(3, QString(), {}) << "Installed version: Not installed"
            << QStringList{prefix + "Invalid version or run command element of state information"};
        // Turns the valid document's 0 into x1, so the number is the only thing wrong with it.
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
        // Has to be written before start(), which reads it.
        if (!state.isNull())
            run.write("state.xml", state);
        run.start();
        QCOMPARE(run.access().currentVersionText(), label);
        const QStringList lines = run.access().log();
        QCOMPARE(lines.value(0), u"Process started..."_qs);
        QStringList stateLines;
        // Only the complaints about the state are kept, since the log may hold other lines about
        // the check as well.
        for (const QString& l : lines.mid(1))
            if (l.startsWith("An error occurred during parsing state"))
                stateLines << l;
        // Compared before the loop, which indexes both lists by the same i.
        QCOMPARE(stateLines.size(), log.size());
        for (int i = 0; i < log.size(); ++i) {
            QString want = log[i];
            want.replace("$DIR", run.dir());
            if (want.endsWith(u'~'))
                QVERIFY2(stateLines[i].startsWith(want.chopped(1)), qPrintable(stateLines[i]));
            else
                QCOMPARE(stateLines[i], want);
        }
        // A state that could not be read must leave nothing half filled: version, command and
        // params are all at their empty values, even where, as with a bad number, the run command
        // itself was readable.
        if (!log.isEmpty()) {
            QCOMPARE(run.access().installedVersion(), 0);
            QCOMPARE(run.access().installedRunCommand(), QString());
            QCOMPARE(run.access().installedParams(), QStringList{});
        }
    }

    void displayShowsManifestTexts()
    {
        TTlsTestServer server;
        // The blank in front of the 6 shows that the label repeats the manifest's text as it
        // stands, which gives two blanks after the colon, while the comparison goes by the number.
        // 6 equals the installed 6, so there is no update.
        const QByteArray manifest =
            testManifest(6, {{"a.bin", "/a.bin", ""}}).replace("<versionCode>6", "<versionCode> 6");
        server.on("/version.xml", TReply::ok(manifest));
        TLauncherRun run(server.port());
        run.write("state.xml", testState(6));
        // Something startable has to be in place, because with no update the launcher goes
        // straight on to start the application.
        run.placeRecorder("app");
        run.start();
        QVERIFY(run.waitEnded());
        QCOMPARE(run.access().currentVersionText(), u"Installed version: 6"_qs);
        QCOMPARE(run.access().latestVersionText(), u"Latest version available:  6"_qs);
        QCOMPARE(run.access().dateText(), u"Release date: 2026-12-01"_qs);
        QCOMPARE(run.access().whatsNewText(), u"Faster wings\nNew colours"_qs);
        // A start without an update passes without the window ever being needed.
        QVERIFY(!run.form().isVisible());
    }

    // The bars say nothing while the question is open, then the file count and what arrived.
    void barsSayWhatHappens()
    {
        TTlsTestServer server;
        server.on("/version.xml",
                  TReply::ok(testManifest(6, {{"a.txt", "/a", ""}, {"b.txt", "/b", ""}})));
        server.on("/a", TReply::ok("new a"));
        // A chunked reply carries no Content-Length, which gives the second file an unknown total.
        server.on("/b", TReply::chunked({"new", " b"}));
        TLauncherRun run(server.port());
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        // Filled only from inside the box's callback. If no question came up, the list would stay
        // empty and the comparison with two values would fail.
        QList<bool> barTextsDuringQuestion;
        run.boxes.whileOpen = [&](const TShownBox&) {
            barTextsDuringQuestion = {run.access().totalProgress()->isTextVisible(),
                                      run.access().progress()->isTextVisible()};
        };
        run.start();
        QVERIFY(run.waitEnded());
        QCOMPARE(barTextsDuringQuestion,
                 (QList<bool>{false, false})); // nothing to say before the download
        // The texts are read after the end and still show the last file. "new" and " b" make 5
        // bytes; a speed would appear only after a full second of transfer.
        QCOMPARE(run.access().totalProgress()->text(), u"File 2 of 2"_qs);
        // b.txt came chunked: its length was not known, only what arrived.
        QCOMPARE(run.access().progress()->text(), u"b.txt: 5 bytes"_qs);
    }
    // Every control has a name and a description for assistive technology, a label's
    // description is what it shows, and the bars report their values.
    void accessibleNamesAndValues()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.txt", "/a", ""}})));
        server.on("/a", TReply::ok("new a"));
        TLauncherRun run(server.port());
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        run.start();
        QVERIFY(run.waitEnded());
        TMainForm& form = run.form();
        QList<QWidget*> controls{&form};
        // The controls are looked up by object name, so renaming one in the form fails at
        // QVERIFY(w) below until this list follows.
        for (const char* name :
             {"TopPanel", "CurrentVersionLabel", "LatestVersionLabel", "DateVersionLabel",
              "WhatsNewMemo", "TotalProgressBar", "ProgressBar", "LogList"})
            controls.append(form.findChild<QWidget*>(QString::fromLatin1(name)));
        for (QWidget* w : controls) {
            QVERIFY(w);
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
            QVERIFY2(a && !a->text(QAccessible::Name).isEmpty(), qPrintable(w->objectName()));
            QVERIFY2(!a->text(QAccessible::Description).isEmpty(), qPrintable(w->objectName()));
        }
        QCOMPARE(
            QAccessible::queryAccessibleInterface(form.findChild<QLabel*>("LatestVersionLabel"))
                ->text(QAccessible::Description),
            run.access().latestVersionText());
        // The accessible values must follow the bars themselves. After a finished update both
        // stand at their maximum, so a bar left at 0 would not pass unnoticed.
        for (QProgressBar* bar : {run.access().totalProgress(), run.access().progress()}) {
            QAccessibleValueInterface* value =
                QAccessible::queryAccessibleInterface(bar)->valueInterface();
            QVERIFY(value);
            QCOMPARE(value->currentValue().toInt(), bar->value());
            QCOMPARE(value->maximumValue().toInt(), bar->maximum());
            QCOMPARE(bar->value(), bar->maximum()); // the update arrived whole
        }
    }

    // A real box carries its caption as its name and its text, details included, as its
    // description. (The box is answered as a person would, once it is up.)
    void boxesAreNamed()
    {
        QString name, description;
        // show() blocks in the box's own event loop, so the answer has to be queued beforehand;
        // the timer fires once that loop runs.
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            QVERIFY(box);
            // Both texts are copied while the box is up, because the checks come after show() has
            // returned.
            name = box->accessibleName();
            description = box->accessibleDescription();
            static_cast<QDialog*>(box)->done(QMessageBox::Ok);
        });
        TQtMessageBoxes boxes;
        boxes.show(nullptr, "Unable to successfully upgrade", "Failed to get version information",
                   TDialogType::Error, TDialogButtons::OK, "why it failed");
        QCOMPARE(name, u"Unable to successfully upgrade"_qs);
        QCOMPARE(description, u"Failed to get version information\nwhy it failed"_qs);
    }

    // Every text that names the product is built from the build's product name and vendor.
    void brandedTexts()
    {
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(testManifest(6, {{"a.txt", "/a", ""}})));
        server.on("/a", TReply::ok("new a"));
        TLauncherRun run(server.port());
        // Changed before start(), so that the window, the tray and the question all get to see the
        // new names.
        run.environment.settings.productName = u"Lanternfly"_qs;
        run.environment.settings.vendor = u"Acme Games"_qs;
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        run.start();
        QVERIFY(run.waitEnded());
        QCOMPARE(run.form().windowTitle(), u"Lanternfly by Acme Games"_qs);
        QCOMPARE(run.form().findChild<QSystemTrayIcon*>()->toolTip(), u"Lanternfly launcher"_qs);
        // The icon the build was given (the bundled one here), in the window and the tray.
        const QImage icon(QStringLiteral(":/quillmoth.png"));
        QVERIFY(!icon.isNull());
        // The window icon must offer exactly one size, that of the image, which shows it comes
        // from this picture.
        QCOMPARE(run.form().windowIcon().availableSizes(), QList<QSize>{icon.size()});
        QVERIFY(!run.form().findChild<QSystemTrayIcon*>()->icon().isNull());
        // Makes sure the index 0 below exists, and that the update asked just one question.
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].caption, u"Lanternfly notification"_qs);
        QCOMPARE(run.boxes.shown[0].text,
                 u"Update is available for you. Do you want to download new Lanternfly?"_qs);
    }
    void runApplicationStartsChildAndEnds()
    {
        TLauncherRun run(silentPort(), 60000);
        run.placeRecorder("app");
        run.start();
        run.access().runApplication("app", {"one", "two words", ""});
        QVERIFY(run.ended());
        QVERIFY(!run.form().isVisible()); // a successful start never shows the window
        // The child's first entry is its working directory. It is compared in canonical form
        // because a temporary directory may be reached through a symbolic link. The blank inside
        // an argument and the empty last argument must arrive unchanged, so the arguments are not
        // joined into one command line.
        QCOMPARE(run.started("app"),
                 (QStringList{QDir(run.dir()).canonicalPath(), "one", "two words", ""}));
        QCOMPARE(run.boxes.shown.size(), 0);
    }

    // While the check waits, the tray's menu offers the version kept; asked and answered
    // Yes, the launcher gives up the check, goes back to it and starts it.
    void goBackFromTheTray()
    {
        TLauncherRun run(silentPort(), 60000);
        run.placeRecorder("app");
        // The two versions differ in a.txt and in the argument they start with, so the checks at
        // the end can tell which files and which state took effect.
        run.write("state.xml", testState(5, "app", "<param>--five</param>"));
        run.write("a.txt", "a of 5");
        run.write("quillmoth-update.previous/a.txt", "a of 4");
        // The same bytes go into the kept state.xml and into the record, so the two agree.
        const QByteArray four = testState(4, "app", "<param>--four</param>");
        run.write("quillmoth-update.previous/state.xml", four);
        // The record lists a.txt with its size and SHA-256: "a of 4" is 6 bytes long. It must
        // describe the kept file exactly, so a change to that text has to be made in all three
        // places.
        run.write("quillmoth-update.previous/quillmoth-update.kept",
                  TUpdateTransaction::keptRecord(
                      {four, {{"a.txt", {}, false, 6, TSha256::of("a of 4")}}, {}, {}}));
        run.start();
        auto* tray = run.form().findChild<QSystemTrayIcon*>();
        // Checked before use: without a tray or a menu the next line would dereference null.
        QVERIFY(tray && tray->contextMenu());
        const QList<QAction*> actions = tray->contextMenu()->actions();
        QCOMPARE(actions.size(), 1);
        QVERIFY(actions[0]->isVisible() && actions[0]->isEnabled());
        QCOMPARE(actions[0]->text(), u"Go back to version 4"_qs);
        // The check is still waiting on the silent port, so going back has to work without any
        // answer from the server.
        actions[0]->trigger();
        QVERIFY(run.waitEnded());
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].text,
                 u"Go back to version 4? The installed version 5 will not be offered again."_qs);
        // Both halves of the way back count: the old file is in place, and the application runs
        // with --four, from the old state, not with --five.
        QCOMPARE(run.read("a.txt"), QByteArray("a of 4"));
        QCOMPARE(run.started("app"), (QStringList{QDir(run.dir()).canonicalPath(), "--four"}));
    }

    // A start that reaches no server at all, with a version installed, says so by the
    // build's choice: a box the application waits for, or (tray) no box and the application
    // at once. Whatever else fails, and a folder with nothing to start, keep the box.
    void offlineStarts_data()
    {
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("serverUp"); // up, answering 404 for the manifest
        QTest::addColumn<int>("installed");
        QTest::addColumn<int>("boxes");
        QTest::newRow("no server, box") << false << false << 5 << 1;
        QTest::newRow("no server, tray") << true << false << 5 << 0;
        QTest::newRow("no server, tray, nothing installed") << true << false << 0 << 1;
        // A 404 is an answer, so the server was reached and the launcher is not offline. The tray
        // setting does not apply and the box comes up.
        QTest::newRow("a server that fails, tray") << true << true << 5 << 1;
    }
    void offlineStarts()
    {
        QFETCH(bool, tray);
        QFETCH(bool, serverUp);
        QFETCH(int, installed);
        QFETCH(int, boxes);
        TTlsTestServer server; // answers 404 to everything
        // A refused connection fails at once, unlike silentPort(), where the launcher would go on
        // waiting. The test server is created in either case but used only when serverUp is set.
        TLauncherRun run(serverUp ? server.port() : refusedPort());
        if (tray)
            run.environment.settings.offlineNotice = TLauncherSettings::TOfflineNotice::Tray;
        run.placeRecorder("app");
        // For 0 no state file is written, which is how the "nothing installed" row comes about.
        if (installed)
            run.write("state.xml", testState(installed));
        run.start();
        QVERIFY(run.waitEnded());
        // With a box count of 0 there is nothing at index 0, hence the condition on the text check
        // below.
        QCOMPARE(run.boxes.shown.size(), boxes);
        if (boxes)
            QCOMPARE(run.boxes.shown[0].text, u"Failed to get version information"_qs);
        // With a version installed the application must start after the failed check, whether or
        // not a box was shown. The state has no params, so the directory is the only entry
        // recorded.
        if (installed)
            QCOMPARE(run.started("app"), QStringList{QDir(run.dir()).canonicalPath()});
        // The log says why, whichever way it was shown.
        QVERIFY(
            run.access().log().join(u'\n').contains(serverUp ? u"404"_qs : u"Error on connect"_qs));
    }

    void runApplicationFailures_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty run command")
            << ""
            << "Failed to start quillmoth (Cannot execute empty command-line)...";
        // Error 2 is ENOENT, with the system's own text for it, so this row expects a POSIX
        // platform with English messages.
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
        // Taken after start(), which has logged its own lines already, so the comparison covers
        // only what the failed start would add.
        const QStringList logBefore = run.access().log();
        run.access().runApplication(command, {"p"});
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].caption, u"Error"_qs);
        QCOMPARE(run.boxes.shown[0].text, text);
        QCOMPARE(run.boxes.shown[0].type, TDialogType::Error);
        // The window is brought up before the box, so the message does not appear on its own over
        // a launcher that was hidden until then.
        QVERIFY(run.boxes.shown[0].windowVisible);
        QVERIFY(run.ended());
        QCOMPARE(run.access().log(), logBefore); // nothing logged for it
        QCOMPARE(run.logFiles(), QStringList{});
    }
};

// Widgets, the tray icon and timers need an application object, so this test uses QTEST_MAIN,
// unlike those that work on strings alone.
QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
