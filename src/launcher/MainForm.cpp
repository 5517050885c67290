// The window: construction, start-up, closing rule, tray, guard, the rendering of what the
// engine says, and the start of the application a run ends with.
#include "MainForm.h"

#include "InstanceGuard.h"
#include "MessageBoxes.h"
#include "ProcessStarter.h"
#include "ProgressText.h"
#include "Readability.h"
#include "Translations.h"
#include "ui_MainForm.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <limits>

namespace
{
QString notAvailable()
{
    return TMainForm::tr("Information is not available");
}

// A bar's range is an int: larger counts are shown in coarser steps. Nothing to count shows
// an empty bar, not the toolkit's busy animation.
void setBar(QProgressBar* bar, qint64 position, qint64 maximum)
{
    if (maximum <= 0) {
        bar->setRange(0, 1);
        bar->setValue(0);
        return;
    }
    int shift = 0;
    while ((maximum >> shift) > std::numeric_limits<int>::max())
        ++shift;
    if (bar->maximum() != int(maximum >> shift))
        bar->setRange(0, int(maximum >> shift));
    bar->setValue(int(std::clamp<qint64>(position, 0, maximum) >> shift));
}

// The byte bar's text as far as the bar holds it: without the speed and the time left when
// the whole does not fit, and with the file's name shortened in its middle when even that
// does not.
QString fittedFileText(const QProgressBar* bar, const TTransferProgress& p)
{
    const int room = bar->width() - 8;
    const QFontMetrics metrics = bar->fontMetrics();
    const qint64 total = p.lengthKnown ? p.maximum : -1;
    QString text = fileProgressText(p.name, p.received, total, p.elapsedMs, progressWord);
    if (metrics.horizontalAdvance(text) <= room)
        return text;
    text = fileProgressText(p.name, p.received, total, 0, progressWord);
    const int over = metrics.horizontalAdvance(text) - room;
    if (over <= 0)
        return text;
    const QString name = metrics.elidedText(p.name, Qt::ElideMiddle,
                                            std::max(0, metrics.horizontalAdvance(p.name) - over));
    return fileProgressText(name, p.received, total, 0, progressWord);
}
} // namespace

TMainForm::TMainForm(const TLauncherEnvironment& environment, QWidget* parent)
    : QWidget(parent), FEnvironment(environment)
{
    // A fixed tool window whose title bar carries no buttons at all. Its contents are built
    // when it is first shown (buildContents): a run that never shows it never pays for them.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(350, 250);
    // The icon comes with this library's resources, which a static link would otherwise
    // leave out.
    Q_INIT_RESOURCE(resources);
    setWindowIcon(QIcon(QStringLiteral(":/quillmoth.png")));
    setWindowTitle(windowTitleText());

    // Throws when TLS cannot be initialised, before the tray icon or the guard exist.
    FEngine = std::make_unique<TUpdateEngine>(FEnvironment, static_cast<IUpdateFrontEnd&>(*this));

    TrayIcon = new QSystemTrayIcon(windowIcon(), this);
    TrayIcon->setToolTip(tr("%1 launcher").arg(FEnvironment.settings.productName));
    connect(TrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) {
                // A click that follows the last one quickly arrives as a double click: it
                // is a click all the same (the window may have been closed in between).
                if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
                    guarded([this] { TrayIconClick(); });
            });
    TrayMenu = new QMenu(this);
    GoBackAction = TrayMenu->addAction(QString());
    GoBackAction->setVisible(false);
    connect(GoBackAction, &QAction::triggered, this,
            [this] { guarded([this] { GoBackClick(); }); });
    TrayIcon->setContextMenu(TrayMenu);
    TrayIcon->show();

    if (!FEnvironment.guardIdentity.isEmpty()) {
        InstanceGuard = new TInstanceGuard(FEnvironment.guardIdentity, this);
        connect(InstanceGuard, &TInstanceGuard::otherInstance, this,
                [this](int count, const QStringList& params) {
                    guarded([&] { InstanceGuardOtherInstance(count, params); });
                });
        if (!InstanceGuard->claim(FEnvironment.parameters)) {
            FLaterInstance = true;
            QTimer::singleShot(0, this, [this] { Q_EMIT launcherEnded(); });
        }
    }
}

TMainForm::~TMainForm() = default;

void TMainForm::start()
{
    // A later start hands over to the running launcher and ends: it touches nothing of the
    // folder, which the running one may be updating.
    if (FLaterInstance)
        return;
    guarded([this] { FormCreate(); });
}

// The window's contents and what they show of the run so far.
void TMainForm::buildContents()
{
    if (FUi)
        return;
    FUi = std::make_unique<Ui::TMainForm>();
    FUi->setupUi(this);
    setWindowTitle(windowTitleText());
    TopPanel = FUi->TopPanel;
    CurrentVersionLabel = FUi->CurrentVersionLabel;
    DateVersionLabel = FUi->DateVersionLabel;
    LatestVersionLabel = FUi->LatestVersionLabel;
    LogList = FUi->LogList;
    TotalProgressBar = FUi->TotalProgressBar;
    WhatsNewMemo = FUi->WhatsNewMemo;
    ProgressBar = FUi->ProgressBar;

    // Gray text that stays readable: the normal text colour blended toward the window's
    // (the toolkit's colour for disabled text is far too light to read).
    QPalette gray = palette();
    gray.setColor(QPalette::WindowText,
                  readableGray(gray.color(QPalette::WindowText), gray.color(QPalette::Window)));
    for (QLabel* label : {CurrentVersionLabel, DateVersionLabel, LatestVersionLabel})
        label->setPalette(gray);
    QPalette memo = WhatsNewMemo->palette();
    memo.setColor(QPalette::Base, memo.color(QPalette::Window));
    memo.setColor(QPalette::Text,
                  readableGray(memo.color(QPalette::Text), memo.color(QPalette::Window)));
    WhatsNewMemo->setPalette(memo);
    // Bars with nothing to count show empty, not the toolkit's endless busy animation.
    for (QProgressBar* bar : {TotalProgressBar, ProgressBar})
        bar->setRange(0, 1);
    QFont memoFont = WhatsNewMemo->font();
    memoFont.setPixelSize(13);
    WhatsNewMemo->setFont(memoFont);

    // What assistive technology says of each control: its name, and what it is for. The
    // bars report their values themselves.
    setAccessibleDescription(
        tr("Keeps %1 up to date and starts it").arg(FEnvironment.settings.productName));
    CurrentVersionLabel->setAccessibleName(tr("Installed version"));
    LatestVersionLabel->setAccessibleName(tr("Latest version"));
    DateVersionLabel->setAccessibleName(tr("Release date"));
    WhatsNewMemo->setAccessibleName(tr("What's new"));
    WhatsNewMemo->setAccessibleDescription(tr("What the latest version brings"));
    TotalProgressBar->setAccessibleName(tr("Files"));
    TotalProgressBar->setAccessibleDescription(tr("The files of the update that have arrived"));
    ProgressBar->setAccessibleName(tr("Download"));
    ProgressBar->setAccessibleDescription(tr("The file under way: what has arrived of it"));
    LogList->setAccessibleName(tr("Activity log"));
    LogList->setAccessibleDescription(tr("Every step of this run"));
    TopPanel->setAccessibleName(tr("Versions"));
    TopPanel->setAccessibleDescription(tr("The installed version, the latest one and its date"));

    LogList->addItems(FEngine->log());
    showTexts();
    if (FBarsShownAt >= 0)
        refreshBars();
}

QString TMainForm::windowTitleText() const
{
    return tr("%1 by %2").arg(FEnvironment.settings.productName, FEnvironment.settings.vendor);
}

void TMainForm::showTexts()
{
    if (!FUi)
        return;
    if (FInstalledText)
        CurrentVersionLabel->setText(*FInstalledText);
    if (FLatestText)
        LatestVersionLabel->setText(*FLatestText);
    if (FDateText)
        DateVersionLabel->setText(*FDateText);
    if (FWhatsNewText)
        WhatsNewMemo->setPlainText(*FWhatsNewText);
    // A label's name says what it is; what it shows is its description, so that a label
    // with nothing to show yet still has a name.
    for (QLabel* label : {CurrentVersionLabel, LatestVersionLabel, DateVersionLabel})
        label->setAccessibleDescription(label->text().isEmpty() ? tr("Not known yet")
                                                                : label->text());
    fitWidth();
}

// A label longer than the window's English texts (another language, a channel's name)
// widens the window, as far as the screen allows, rather than being cut. The window never
// narrows again while it runs.
void TMainForm::fitWidth()
{
    int room = CurrentVersionLabel->width();
    for (QLabel* label : {CurrentVersionLabel, LatestVersionLabel, DateVersionLabel})
        room = std::max(room, label->fontMetrics().horizontalAdvance(label->text()) + 2);
    int grow = room - CurrentVersionLabel->width();
    if (const QScreen* s = screen())
        grow = std::min(grow, s->availableGeometry().width() - width());
    if (grow <= 0)
        return;
    setFixedSize(width() + grow, height());
    for (QWidget* w : std::initializer_list<QWidget*>{
             TopPanel, CurrentVersionLabel, LatestVersionLabel, DateVersionLabel, WhatsNewMemo,
             TotalProgressBar, ProgressBar, LogList})
        w->resize(w->width() + grow, w->height());
}

void TMainForm::setVisible(bool visible)
{
    if (visible)
        buildContents();
    QWidget::setVisible(visible);
}

void TMainForm::FormCreate()
{
    FLatestText = FDateText = FWhatsNewText = notAvailable();
    showTexts();
    QStringList notes;
    if (InstanceGuard && !InstanceGuard->takenOverLock().isEmpty())
        notes.append(
            QStringLiteral("Nobody answered for the single-instance lock %1: it was taken over")
                .arg(InstanceGuard->takenOverLock()));
    FEngine->start(notes);
}

void TMainForm::FormClose(bool& hideInstead)
{
    hideInstead = !FCanClose;
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    bool hideInstead = false;
    FormClose(hideInstead);
    if (hideInstead) {
        event->ignore();
        hide();
        return;
    }
    event->accept();
    Q_EMIT launcherEnded();
}

void TMainForm::showEvent(QShowEvent* event)
{
    if (!FPlacedOnce) {
        FPlacedOnce = true;
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    QWidget::showEvent(event);
}

void TMainForm::showWindow()
{
    show();
    raise();
    activateWindow();
}

void TMainForm::closeWindow()
{
    close();
}

void TMainForm::TrayIconClick()
{
    showWindow();
}

void TMainForm::InstanceGuardOtherInstance(int paramCount, const QStringList& parameters)
{
    Q_UNUSED(paramCount);
    Q_UNUSED(parameters);
    showWindow();
}

// An error that left a handler: whatever the run was waiting for may never come, so the
// launcher may end from now on, and its window is there to be closed.
void TMainForm::reportError(const QString& message)
{
    FCanClose = true;
    showWindow();
    FEnvironment.messageBoxes->show(this, tr("Error"), shownText(message), TDialogType::Error,
                                    TDialogButtons::OK);
}

void TMainForm::guarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        reportError(QString::fromUtf8(e.what()));
    }
}

// Offered in the tray's menu when a previous version is kept, while no update is under way
// (an update owns the folder's files until it ends).
void TMainForm::updateGoBack()
{
    const std::int32_t previous = FEngine->previousVersion();
    GoBackAction->setText(tr("Go back to version %1").arg(previous));
    GoBackAction->setVisible(previous > 0);
    GoBackAction->setEnabled(!FEngine->updating());
}

void TMainForm::GoBackClick()
{
    const std::int32_t previous = FEngine->previousVersion();
    if (previous <= 0 || FEngine->updating())
        return;
    showWindow();
    if (FEnvironment.messageBoxes->show(
            this, tr("%1 notification").arg(FEnvironment.settings.productName),
            tr("Go back to version %1? The installed version %2 will not be offered again.")
                .arg(previous)
                .arg(FEngine->installedVersion()),
            TDialogType::Confirmation, TDialogButtons::YesNo) != TDialogResult::Yes)
        return;
    if (FEngine->updating())
        return;
    GoBackAction->setVisible(false);
    FEngine->RollBack();
}

std::optional<QString> TMainForm::StartApplication(const TLaunch& launch)
{
    try {
        FEnvironment.processStarter->start(launch.runCommand, launch.params,
                                           FEngine->applicationDirectory());
        return std::nullopt;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

void TMainForm::RunApplication(const QString& runCommand, const QStringList& params)
{
    if (const std::optional<QString> error = StartApplication({runCommand, params}))
        TellNotStarted(*error);
    EndLauncher();
}

void TMainForm::TellNotStarted(const QString& error)
{
    showWindow();
    FEnvironment.messageBoxes->show(this, tr("Error"),
                                    tr("Failed to start quillmoth (%1)...").arg(error),
                                    TDialogType::Error, TDialogButtons::OK);
}

// The launcher's part is done: the window goes.
void TMainForm::EndLauncher()
{
    FCanClose = true;
    // A notice still up in the tray ends with the launcher's icon: it is given its time.
    if (!FNoticeGoes.hasExpired() && !isVisible()) {
        QTimer::singleShot(FNoticeGoes.remainingTime(), this, [this] {
            if (!isVisible())
                closeWindow();
        });
        return;
    }
    closeWindow();
}

void TMainForm::logLineAdded(const QString& line)
{
    if (LogList)
        LogList->addItem(line);
}

void TMainForm::installedVersionRead(std::int32_t version)
{
    FInstalledText = version == 0 ? tr("Installed version: Not installed")
                                  : tr("Installed version: %1").arg(version);
    showTexts();
    updateGoBack();
}

void TMainForm::versionInfo(const TVersionManifest* manifest)
{
    if (!manifest) {
        FLatestText = FDateText = FWhatsNewText = notAvailable();
    } else {
        FLatestText = tr("Latest version available: %1").arg(manifest->versionCode);
        // Another channel than stable is named beside the version it offers.
        if (FEngine->channel() != u"stable")
            FLatestText = tr("Latest version available: %1 (%2 channel)")
                              .arg(manifest->versionCode, FEngine->channel());
        FDateText = tr("Release date: %1").arg(manifest->date);
        FWhatsNewText = manifest->whatsNew;
    }
    showTexts();
}

void TMainForm::offer()
{
    showWindow();
    // The update is about to stage files: going back waits until it has ended.
    GoBackAction->setEnabled(false);
}

bool TMainForm::ask(const TNotice& question)
{
    return FEnvironment.messageBoxes->show(this, shownText(question.caption),
                                           shownText(question.text), TDialogType::Confirmation,
                                           TDialogButtons::YesNo,
                                           shownLines(question.details)) == TDialogResult::Yes;
}

void TMainForm::failure(const TNotice& notice)
{
    // No server at all, with a version to start: said in passing, where the person chose so.
    if (notice.offline &&
        FEnvironment.settings.offlineNotice == TLauncherSettings::TOfflineNotice::Tray) {
        showOfflineNotice(notice);
        return;
    }
    if (notice.showWindow) {
        FCanClose = true;
        showWindow();
    }
    FEnvironment.messageBoxes->show(this, shownText(notice.caption), shownText(notice.text),
                                    TDialogType::Error, TDialogButtons::OK,
                                    shownLines(notice.details));
}

// The notice goes by itself: the launcher stays, hidden, until it has gone, and ends then
// (see RunApplication). Without a tray to show it in, the log alone tells.
void TMainForm::showOfflineNotice(const TNotice& notice)
{
    if (!TrayIcon || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    constexpr int NoticeMs = 8000;
    TrayIcon->showMessage(shownText(notice.text), shownText(notice.reason),
                          QSystemTrayIcon::Warning, NoticeMs);
    FNoticeGoes.setRemainingTime(NoticeMs);
}

void TMainForm::unexpectedError(const QString& message)
{
    reportError(message);
}

// The run is over: the application it ends with starts, which ends the launcher; without
// one the window may be closed from now on.
void TMainForm::finished(const TRunEnd& end)
{
    using TStep = TWindowStep::TStep;
    const TWindowStep after = windowStep(
        *FEngine, end, [this](const TLaunch& launch) { return StartApplication(launch); });
    switch (after.step) {
    case TStep::GoingBack: // (the engine ends the run again)
        return;
    case TStep::NotStarted:
        TellNotStarted(after.error);
        [[fallthrough]];
    case TStep::Started:
        EndLauncher();
        return;
    case TStep::MayClose:
    case TStep::Closes:
        updateGoBack();
        FCanClose = true;
        if (after.step == TStep::Closes)
            closeWindow();
        return;
    }
}

// The bars (the file count and the bytes of the file under way) follow the transfer at most
// ten times a second: a progress bar repaints itself at once for every visible change,
// which cost more than the transfer of many small files or the decryption of a large one.
// Whatever changed meanwhile shows at the next refresh, and the end of a download shows at
// once.
void TMainForm::progressChanged(bool settled)
{
    if (settled)
        refreshBars();
    else
        showProgress();
}

void TMainForm::showProgress()
{
    constexpr qint64 RefreshMs = 100;
    if (!FBarsClock.isValid())
        FBarsClock.start();
    const qint64 waited = FBarsClock.elapsed() - FBarsShownAt;
    if (FBarsShownAt < 0 || waited >= RefreshMs) {
        refreshBars();
        return;
    }
    if (!FBarsRefreshQueued) {
        FBarsRefreshQueued = true;
        QTimer::singleShot(RefreshMs - waited, this, [this] {
            if (FBarsRefreshQueued)
                refreshBars();
        });
    }
}

void TMainForm::refreshBars()
{
    FBarsRefreshQueued = false;
    FBarsShownAt = FBarsClock.isValid() ? FBarsClock.elapsed() : 0;
    if (!FUi)
        return; // shown when the window is built

    const TTransferProgress p = FEngine->progress();
    setBar(TotalProgressBar, p.endedFiles, p.fileCount);
    TotalProgressBar->setFormat(packageProgressText(p.fileNumber, p.fileCount, progressWord));
    TotalProgressBar->setTextVisible(p.fileCount > 0 && p.updating);
    if (!p.fileBegun)
        return; // no file has begun: the byte bar has nothing to say yet
    setBar(ProgressBar, p.position, p.maximum);
    ProgressBar->setFormat(fittedFileText(ProgressBar, p).replace(u'%', QStringLiteral("%%")));
    ProgressBar->setTextVisible(true);
}
