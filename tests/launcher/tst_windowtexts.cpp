// The window and its boxes in other languages, on a real X display (an Xvfb of this test's
// own). In the pseudo-locale, every text a third longer and accented, each state of the
// window and each box it shows is photographed into the build folder and checked for text
// that is cut or overlaps; in German, the window, its boxes and Qt's buttons speak German
// while the log stays English.
#include "LauncherRun.h"
#include "Manifests.h"
#include "MessageBoxes.h"
#include "TlsTestServer.h"
#include "Translations.h"
#include "UpdateTransaction.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextLayout>
#include <QTimer>

#include <functional>

namespace
{

QString describe(const QWidget* w)
{
    return QStringLiteral("%1 %2").arg(QString::fromLatin1(w->metaObject()->className()),
                                       w->objectName());
}

// The text a widget shows and the rectangle it has for it; false for widgets without one.
bool shownText(QWidget* w, QString& text, QRect& room, int& flags)
{
    if (auto* label = qobject_cast<QLabel*>(w)) {
        if (label->text().isEmpty() || label->textFormat() == Qt::RichText)
            return false;
        const int margin = label->margin();
        text = label->text();
        room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
        flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
        return true;
    }
    if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        if (!bar->isTextVisible() || bar->text().isEmpty())
            return false;
        text = bar->text();
        room = bar->rect().adjusted(2, 0, -2, 0); // the frame
        flags = Qt::AlignCenter;
        return true;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        // A button needs its size hint: its text, its icon and the style's margins.
        text = button->text();
        room = QRect(QPoint(), button->size());
        flags = -1;
        return !text.isEmpty();
    }
    return false;
}

// A word that wrapping `text` into `width` breaks across lines (as a label does: at spaces,
// and where a word has no room on a line of its own, at any '/' or '-' too); empty when
// every line ends at a space.
QString brokenWord(const QString& text, const QFont& font, int width)
{
    for (const QString& paragraph : text.split(u'\n')) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
            line.setLineWidth(width);
        layout.endLayout();
        for (int i = 0; i + 1 < layout.lineCount(); ++i) {
            const int end = layout.lineAt(i).textStart() + layout.lineAt(i).textLength();
            if (end > 0 && !paragraph[end - 1].isSpace()) {
                const qsizetype from = paragraph.lastIndexOf(u' ', end - 1) + 1;
                const qsizetype to = paragraph.indexOf(u' ', end);
                return paragraph.mid(from, to < 0 ? -1 : to - from);
            }
        }
    }
    return {};
}

// What does not fit in `root`: a label, bar or button whose text needs more room than it
// has, and visible siblings that overlap.
QStringList layoutTroubles(QWidget* root)
{
    QStringList troubles;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        if (!w->isVisibleTo(root) && w != root)
            continue;
        QString text;
        QRect room;
        int flags = 0;
        if (shownText(w, text, room, flags)) {
            QSize need;
            if (flags < 0) {
                need = static_cast<QAbstractButton*>(w)->sizeHint();
            } else {
                QString plain = text;
                plain.remove(u'&');
                need = w->fontMetrics().boundingRect(room, flags, plain).size();
            }
            if (need.width() > room.width() || need.height() > room.height())
                troubles << QStringLiteral("%1 \"%2\" needs %3x%4, has %5x%6")
                                .arg(describe(w), text)
                                .arg(need.width())
                                .arg(need.height())
                                .arg(room.width())
                                .arg(room.height());
            // A text that wraps keeps each word whole: a path or an address broken across
            // lines is cut too.
            if (flags >= 0 && (flags & Qt::TextWordWrap)) {
                const QString broken = brokenWord(text, w->font(), room.width());
                if (!broken.isEmpty())
                    troubles << QStringLiteral("%1: \"%2\" is broken across lines")
                                    .arg(describe(w), broken);
            }
        }
        QList<QWidget*> siblings;
        for (QObject* child : w->children()) {
            auto* c = qobject_cast<QWidget*>(child);
            if (c && !c->isWindow() && c->isVisibleTo(root) && !c->geometry().isEmpty())
                siblings << c;
        }
        for (int i = 0; i < siblings.size(); ++i)
            for (int j = i + 1; j < siblings.size(); ++j)
                if (siblings[i]->geometry().intersects(siblings[j]->geometry()))
                    troubles << QStringLiteral("%1 overlaps %2")
                                    .arg(describe(siblings[i]), describe(siblings[j]));
    }
    return troubles;
}

QString shotPath(const QString& name)
{
    QDir().mkpath(QStringLiteral(QUILLMOTH_SCREENSHOTS));
    return QStringLiteral(QUILLMOTH_SCREENSHOTS "/%1.png").arg(name);
}

// Photographs `w` as `name` and says what of it does not fit.
QStringList photograph(QWidget* w, const QString& name)
{
    w->grab().save(shotPath(name));
    QStringList troubles = layoutTroubles(w);
    for (QString& t : troubles)
        t.prepend(name + QStringLiteral(": "));
    return troubles;
}

// Shows `box` as the real boxes do and hands the open box to `inspect`, which closes it.
void showRealBox(const TShownBox& box, const std::function<void(QMessageBox*)>& inspect)
{
    QTimer::singleShot(0, [&] {
        auto* open = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(open);
        QVERIFY(QTest::qWaitForWindowExposed(open));
        inspect(open);
        open->done(QMessageBox::Ok);
    });
    TQtMessageBoxes boxes;
    boxes.show(nullptr, box.caption, box.text, box.type, box.buttons, box.details);
}

// A response that sends `size` bytes in pieces, paced so that the transfer takes a while,
// and breaks off after `sent` of them.
TReply pacedDownload(qint64 size, qint64 sent)
{
    TReply reply;
    const qint64 piece = 100 * 1000;
    reply.pieces.append(
        {"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n", 0});
    for (qint64 at = 0; at < sent; at += piece)
        reply.pieces.append({QByteArray(int(std::min(piece, sent - at)), 'q'), 100});
    reply.end = TReply::TEnd::Abort;
    return reply;
}

} // namespace

class TestWindowTexts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { installTranslations(QLocale(QLocale::English)); }

    // Every state of the window and every box in the pseudo-locale: photographed, and
    // nothing cut or overlapping.
    void pseudoLocaleFits()
    {
        QVERIFY2(installTranslationFile(QStringLiteral(QUILLMOTH_PSEUDO_QM)), QUILLMOTH_PSEUDO_QM);
        QStringList troubles;
        QList<TShownBox> boxes;
        const auto keepBoxes = [&](TLauncherRun& run) { boxes += run.boxes.shown; };

        { // At rest: shown from the tray before anything is known.
            TLauncherRun run(silentPort(), 60000);
            run.start();
            Q_EMIT run.form().findChild<QSystemTrayIcon*>()->activated(QSystemTrayIcon::Trigger);
            QVERIFY(QTest::qWaitForWindowExposed(&run.form()));
            troubles += photograph(&run.form(), QStringLiteral("window-at-rest"));
        }
        { // The question, on a channel of its own; then the download under way, which breaks
          // off.
            TTlsTestServer server;
            const qint64 size = 3 * 1000 * 1000;
            server.on(
                "/channels/beta/version.xml",
                TReply::ok(testManifest(6, {{"quillmoth-data.bin", "/data", "size=\"3000000\""}})));
            server.on("/data", pacedDownload(size, size * 2 / 3));
            TLauncherRun run(server.port(), 60000);
            run.environment.channelRequest = QStringLiteral("beta");
            run.write("state.xml", testState(5));
            run.placeRecorder("app");
            run.boxes.whileOpen = [&](const TShownBox& box) {
                if (box.type == TDialogType::Confirmation)
                    troubles += photograph(&run.form(), QStringLiteral("window-question"));
            };
            run.start();
            // The byte bar would say the speed and the time left once a second has gone by:
            // photographed at the next change of its text after that.
            QTRY_VERIFY_WITH_TIMEOUT(run.access().e().progress().elapsedMs >= 1000, 20000);
            const QString before = run.access().progress()->text();
            QTRY_VERIFY_WITH_TIMEOUT(run.access().progress()->text() != before, 20000);
            troubles += photograph(&run.form(), QStringLiteral("window-downloading"));
            QVERIFY(run.waitEnded(20000));
            QCOMPARE(run.boxes.shown.size(), 2);    // the question, and the download that failed
            QVERIFY(!run.started("app").isEmpty()); // the installed version, as after any failure
            keepBoxes(run);
        }
        { // A check that fails: the window comes up with its box.
            TLauncherRun run(refusedPort());
            run.placeRecorder("app");
            run.boxes.whileOpen = [&](const TShownBox&) {
                troubles += photograph(&run.form(), QStringLiteral("window-failed-check"));
            };
            run.start();
            QVERIFY(run.waitEnded());
            QCOMPARE(run.boxes.shown.size(), 1);
            keepBoxes(run);
        }
        { // Going back from the tray, and an application that cannot be started.
            TLauncherRun run(silentPort(), 60000);
            run.write("state.xml", testState(5, "not-there"));
            const QByteArray four = testState(4, "not-there");
            run.write("quillmoth-update.previous/state.xml", four);
            run.write("quillmoth-update.previous/quillmoth-update.kept",
                      TUpdateTransaction::keptRecord({four, {}, {}, {}}));
            run.boxes.answer = TDialogResult::No;
            run.start();
            QMenu* menu = run.form().findChild<QSystemTrayIcon*>()->contextMenu();
            menu->popup(QPoint(100, 100));
            QVERIFY(QTest::qWaitForWindowExposed(menu));
            troubles += photograph(menu, QStringLiteral("tray-menu"));
            menu->hide();
            menu->actions().value(0)->trigger();
            run.access().runApplication(QStringLiteral("not-there"), {});
            QCOMPARE(run.boxes.shown.size(), 2);
            keepBoxes(run);
        }
        // Boxes whose runs a test cannot bring about here (a folder that cannot be written,
        // an unexpected error), with what the engine says in them.
        const QString folder = QDir::tempPath() + QStringLiteral("/an application folder/of a "
                                                                 "publisher/quillmoth");
        boxes.append(
            {shownText(QStringLiteral("Quillmoth launcher")),
             shownText(QStringLiteral("The launcher cannot write to its folder %1").arg(folder)),
             TDialogType::Error, TDialogButtons::OK, false,
             shownText(QStringLiteral(
                 "The launcher needs a folder of its own that you can write. Move it "
                 "into such a folder, for example one under your home folder, and "
                 "start it from there."))});
        boxes.append({shownText(QStringLiteral("Unable to go back")),
                      shownText(QStringLiteral("There is no previous version to go back to")),
                      TDialogType::Error, TDialogButtons::OK, false, QString()});

        QCOMPARE(boxes.size(), 7);
        for (int i = 0; i < boxes.size(); ++i) {
            // Every text of the box came through the pseudo-locale.
            QVERIFY2(boxes[i].caption.startsWith(u'[') && boxes[i].text.startsWith(u'['),
                     qPrintable(boxes[i].caption + u'|' + boxes[i].text));
            showRealBox(boxes[i], [&](QMessageBox* box) {
                troubles += photograph(box, QStringLiteral("box-%1").arg(i + 1));
            });
        }
        QVERIFY2(troubles.isEmpty(), qPrintable(troubles.join(u'\n')));
    }

    // The engine's English lines as the window shows them: the values kept as they are
    // (even one that holds "%1"), sizes in the language's words, what is not known as it is.
    void engineLinesInGerman_data()
    {
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("shown");
        QTest::newRow("size in bytes") << "Download size: 12 bytes"
                                       << "Downloadgröße: 12 Bytes";
        QTest::newRow("value with a placeholder")
            << "The server answered 404 Not Found for /a%1b"
            << "Der Server antwortete 404 Not Found für /a%1b";
        QTest::newRow("the most particular text first") << "New version: 4 (older)"
                                                        << "Neue Version: 4 (älter)";
        QTest::newRow("a product's name") << "Lanternfly launcher"
                                          << "Lanternfly-Launcher";
        QTest::newRow("unknown line") << "System error 5: Access is denied"
                                      << "System error 5: Access is denied";
        QTest::newRow("lines") << "Channel: beta\nServer: https://h:1/v.xml"
                               << "Kanal: beta\nServer: https://h:1/v.xml";
    }
    void engineLinesInGerman()
    {
        QFETCH(QString, english);
        QFETCH(QString, shown);
        QVERIFY(installTranslations(QLocale(QStringLiteral("de_DE"))));
        QCOMPARE(shownLines(english), shown);
    }

    // A German system: the window, the tray, the engine's boxes and Qt's buttons in German;
    // the log in English.
    void germanTexts()
    {
        QVERIFY(installTranslations(QLocale(QStringLiteral("de_DE"))));
        TLauncherRun run(refusedPort());
        run.placeRecorder("app");
        QString yes, no;
        run.start();
        QVERIFY(run.waitEnded());
        QCOMPARE(run.form().findChild<QSystemTrayIcon*>()->toolTip(), u"Quillmoth-Launcher"_qs);
        QCOMPARE(run.form().windowTitle(), u"Quillmoth von Brindlewick"_qs);
        QCOMPARE(run.access().currentVersionText(), u"Installierte Version: nicht installiert"_qs);
        QCOMPARE(run.access().latestVersionText(), u"Keine Informationen verfügbar"_qs);
        QCOMPARE(run.boxes.shown.size(), 1);
        const TShownBox box = run.boxes.shown[0];
        QCOMPARE(box.caption, u"Aktualisierung fehlgeschlagen"_qs);
        QCOMPARE(box.text, u"Versionsinformationen konnten nicht abgerufen werden"_qs);
        const QStringList details = box.details.split(u'\n');
        QCOMPARE(details.value(0), u"Bei der Anfrage nach den Versionsinformationen ist ein "
                                   u"Fehler aufgetreten: Fehler beim Verbinden: Verbindung "
                                   u"abgelehnt"_qs);
        QVERIFY2(details.value(1).startsWith(u"Server: https://localhost:"),
                 qPrintable(box.details));
        QVERIFY2(details.value(2).startsWith(u"Protokolldatei: "), qPrintable(box.details));
        // What the log and its file say stays English.
        QCOMPARE(run.access().log().value(0), u"Process started..."_qs);
        QVERIFY(run.access().log().contains(u"An error occurred during the execution of the "
                                            u"version information request: Error on connect: "
                                            u"connection refused"_qs));
        // Nor do Qt's own error texts, which the log quotes.
        {
            TTlsTestServer stranger(QStringLiteral("other-host"));
            stranger.on("/version.xml", TReply::ok("x"));
            TLauncherRun other(stranger.port());
            other.start();
            QTRY_VERIFY_WITH_TIMEOUT(other.access().log().join(u'\n').contains(
                                         u"The host name did not match any of the valid hosts "
                                         u"for this certificate"_qs),
                                     10000);
        }
        // Qt's own buttons, in a real box.
        showRealBox({box.caption, box.text, TDialogType::Confirmation, TDialogButtons::YesNo, false,
                     box.details},
                    [&](QMessageBox* open) {
                        yes = open->button(QMessageBox::Yes)->text();
                        no = open->button(QMessageBox::No)->text();
                        open->grab().save(shotPath(QStringLiteral("de-box")));
                    });
        QCOMPARE(yes, u"&Ja"_qs);
        QCOMPARE(no, u"&Nein"_qs);
    }
};

// The test's own X display: an Xvfb on a display number it picks itself, ended when the
// test ends.
int main(int argc, char** argv)
{
    QProcess xvfb;
    xvfb.setProgram(QStringLiteral("Xvfb"));
    xvfb.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    xvfb.setProcessChannelMode(QProcess::SeparateChannels);
    xvfb.start();
    if (!xvfb.waitForStarted() || !xvfb.waitForReadyRead(30000)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const QByteArray display = ':' + xvfb.readLine().trimmed();
    qputenv("DISPLAY", display);
    qputenv("QT_QPA_PLATFORM", "xcb");
    int code = 0;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        TestWindowTexts test;
        code = QTest::qExec(&test, argc, argv);
    }
    xvfb.terminate();
    xvfb.waitForFinished(10000);
    return code;
}

#include "tst_windowtexts.moc"
