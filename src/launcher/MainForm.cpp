// The shell of the window: construction, start-up, closing rule, tray, guard, watchdog
// expiry and the top-level error report.
#include "MainForm.h"

#include "Errors.h"
#include "FileWriting.h"
#include "FolderLock.h"
#include "HttpClient.h"
#include "InstanceGuard.h"
#include "MessageBoxes.h"
#include "NetworkEventGate.h"
#include "Readability.h"
#include "TlsSettings.h"
#include "UpdateTransaction.h"
#include "Watchdog.h"
#include "ui_MainForm.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProgressBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

namespace
{
const QString NotAvailable = QStringLiteral("Information is not available");
} // namespace

TMainForm::TMainForm(const TLauncherEnvironment& environment, QWidget* parent)
    : QWidget(parent), FEnvironment(environment), FUi(std::make_unique<Ui::TMainForm>())
{
    FUi->setupUi(this);
    // A fixed tool window whose title bar carries no buttons at all.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(350, 250);
    setWindowIcon(QIcon(QStringLiteral(":/quillmoth.png")));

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

    const TLauncherSettings& settings = FEnvironment.settings;
    NetworkTimer = new TWatchdog(settings.watchdogMs, this);
    connect(NetworkTimer, &TWatchdog::expired, this,
            [this] { guarded([this] { NetworkTimerTimer(); }); });
    // A server that sends a byte now and then keeps the watchdog from ever expiring.
    CheckDeadline = new QTimer(this);
    CheckDeadline->setSingleShot(true);
    CheckDeadline->setInterval(4 * settings.watchdogMs);
    connect(CheckDeadline, &QTimer::timeout, this, [this] {
        guarded([this] {
            AddLogLine(QStringLiteral("The version information did not arrive within %1 s")
                           .arg((CheckDeadline->interval() + 999) / 1000));
            AbandonRun();
        });
    });

    if (!tlsAvailable())
        throw Exception(QStringLiteral(
            "Unable to initialize OpenSSL library, please check your OpenSSL installation"));
    NetworkGate = new TNetworkEventGate(this);
    NetworkGate->setErrorReport([this](const std::exception& e) { reportError(e); });
    // The manifest, its signature and every file go over one connection while the server
    // keeps it open.
    HTTPConnections = new THttpConnections(this);
    HTTPConnections->setTlsConfiguration(launcherTlsConfiguration());
    HTTPConnections->setUserAgent(QStringLiteral("Quillmoth-Launcher/%1 (%2; %3)")
                                      .arg(settings.launcherVersion, settings.target.os,
                                           settings.target.platform)
                                      .toUtf8());
    for (THttpClient** client : {&HTTPClientFile, &HTTPClientVersion, &HTTPClientSignature}) {
        *client = new THttpClient(*NetworkGate, this, HTTPConnections);
        (*client)->Host = settings.updateHost;
        (*client)->Port = settings.updatePort;
        // Release hosts answer with a redirect to their CDN. Another host may serve only
        // what is checked whatever its source: a signed manifest, a file pinned by digest.
        (*client)->MaxRedirects = 5;
        (*client)->CrossHostRedirects = !settings.trustedKeys.isEmpty();
    }
    HTTPClientVersion->URI = settings.versionUri;
    HTTPClientVersion->OnProcessHeaders = [this](THttpSocket& s) {
        HTTPClientVersionProcessHeaders(s);
    };
    HTTPClientVersion->OnInput = [this](THttpSocket& s, const char* b, qint64 n) {
        return HTTPClientVersionInput(s, b, n);
    };
    HTTPClientVersion->OnDoneInput = [this](THttpSocket& s) { HTTPClientVersionDoneInput(s); };
    HTTPClientVersion->OnDisconnect = [this](THttpSocket& s) { HTTPClientVersionDisconnect(s); };
    HTTPClientVersion->OnError = [this](const QString& m, THttpSocket* s) {
        HTTPClientVersionError(m, s);
    };
    HTTPClientSignature->URI = settings.versionUri + QStringLiteral(".minisig");
    HTTPClientSignature->OnProcessHeaders = [this](THttpSocket& s) {
        HTTPClientSignatureProcessHeaders(s);
    };
    HTTPClientSignature->OnInput = [this](THttpSocket& s, const char* b, qint64 n) {
        return HTTPClientSignatureInput(s, b, n);
    };
    HTTPClientSignature->OnDoneInput = [this](THttpSocket& s) { HTTPClientSignatureDoneInput(s); };
    HTTPClientSignature->OnDisconnect = [this](THttpSocket& s) {
        HTTPClientSignatureDisconnect(s);
    };
    HTTPClientSignature->OnError = [this](const QString& m, THttpSocket* s) {
        HTTPClientSignatureError(m, s);
    };
    // A file whose connection drops is taken up where it broke off, three times at most.
    HTTPClientFile->ResumeAttempts = 3;
    HTTPClientFile->OnProcessHeaders = [this](THttpSocket& s) { HTTPClientFileProcessHeaders(s); };
    HTTPClientFile->OnInput = [this](THttpSocket& s, const char* b, qint64 n) {
        return HTTPClientFileInput(s, b, n);
    };
    HTTPClientFile->OnDoneInput = [this](THttpSocket& s) { HTTPClientFileDoneInput(s); };
    HTTPClientFile->OnDisconnect = [this](THttpSocket& s) { HTTPClientFileDisconnect(s); };
    HTTPClientFile->OnError = [this](const QString& m, THttpSocket* s) {
        HTTPClientFileError(m, s);
    };

    TrayIcon = new QSystemTrayIcon(windowIcon(), this);
    TrayIcon->setToolTip(QStringLiteral("Quillmoth launcher"));
    connect(TrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) {
                // A click that follows the last one quickly arrives as a double click: it
                // is a click all the same (the window may have been closed in between).
                if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
                    guarded([this] { TrayIconClick(); });
            });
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

TMainForm::~TMainForm()
{
    FormDestroy();
}

void TMainForm::start()
{
    // A later start hands over to the running launcher and ends: it touches nothing of the
    // folder, which the running one may be updating.
    if (FLaterInstance)
        return;
    guarded([this] { FormCreate(); });
}

void TMainForm::FormCreate()
{
    LatestVersionLabel->setText(NotAvailable);
    DateVersionLabel->setText(NotAvailable);
    WhatsNewMemo->setPlainText(NotAvailable);
    AddLogLine(QStringLiteral("Process started..."));
    if (InstanceGuard && !InstanceGuard->takenOverLock().isEmpty())
        AddLogLine(QStringLiteral("Nobody answered for the single-instance lock %1: it was taken over")
                       .arg(InstanceGuard->takenOverLock()));
    RepairAndCheck();
}

// Takes the folder's lock for this launcher. While another updater holds it, this says so
// once in the log, and `retry` runs a moment later: false then. A folder with nothing to
// lock (it cannot be opened) is nobody's to update, and counts as taken.
bool TMainForm::takeFolder(const std::function<void()>& retry)
{
    if (!FFolderLock)
        FFolderLock = std::make_unique<TFolderLock>();
    if (FFolderLock->tryAcquire(applicationDirectory()) != TFolderLock::TResult::Busy)
        return true;
    if (!FWaitSaid)
        AddLogLine(QStringLiteral("Another launcher is updating this folder; waiting for it to finish"));
    FWaitSaid = true;
    QTimer::singleShot(250, this, [this, retry] { guarded(retry); });
    return false;
}

// Whatever a crash interrupted is settled before anything reads the folder, by one updater
// at a time: while another launcher updates the folder, this one waits for it. A repair is
// worth a log file of its own, whatever the run does next.
void TMainForm::RepairAndCheck()
{
    if (!takeFolder([this] { RepairAndCheck(); }))
        return;
    bool repaired = false;
    TUpdateTransaction::repair(
        applicationDirectory(),
        [this, &repaired](const QString& line) {
            AddLogLine(line);
            repaired = true;
        },
        FEnvironment.updateTrace);
    FFolderLock->release();
    if (repaired)
        SaveLogFileQuietly();
    try {
        FInstalledParams.clear();
        FLatestParams.clear();
        LoadState();
        CurrentVersionLabel->setText(
            FInstalledVersion == 0
                ? QStringLiteral("Installed version: Not installed")
                : QStringLiteral("Installed version: %1").arg(FInstalledVersion));
        if (const TProxyChoice proxy = HTTPConnections->proxyFor(FEnvironment.settings.updateHost);
            proxy.proxy)
            AddLogLine(QStringLiteral("Requests go through the proxy ") + proxy.proxy->displayName());
        NetworkTimer->start();
        CheckDeadline->start();
        HTTPClientVersion->SendRequest();
    } catch (...) {
        // Start-up goes on quietly; a request that was not sent ends through the watchdog.
    }
}

// A launcher that cannot write its own folder can install nothing there: it says so once,
// starts what is installed, and ends, instead of failing at every step after.
void TMainForm::ReportUnwritableFolder()
{
    const QString folder = applicationDirectory();
    AddLogLine(QStringLiteral("The application folder cannot be written: ") + folder);
    FEnvironment.messageBoxes->show(
        this, QStringLiteral("Quillmoth launcher"),
        QStringLiteral("The launcher cannot write to its folder %1").arg(folder),
        TDialogType::Error, TDialogButtons::OK,
        QStringLiteral("The launcher needs a folder of its own that you can write. Move it into "
                       "such a folder, "
                       "for example one under your home folder, and start it from there."));
    if (FInstalledVersion > 0) {
        RunInstalledApplication();
        return;
    }
    FCanClose = true;
    closeWindow();
}

void TMainForm::FormClose(bool& hideInstead)
{
    hideInstead = !FCanClose;
}

void TMainForm::FormDestroy()
{
    FInstalledParams.clear();
    FLatestParams.clear();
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

// Nothing came from the server for the watchdog's interval: the log says what was under way.
void TMainForm::NetworkTimerTimer()
{
    const qint64 seconds = (FEnvironment.settings.watchdogMs + 999) / 1000;
    if (FUpdate && !FUpdateEnded) {
        const QString line =
            FPaceBytes > 0
                ? QStringLiteral("The server sent only %1 bytes in %2 s while downloading %3")
                      .arg(FPaceBytes)
                      .arg(seconds)
                      .arg(FCurrentName)
                : QStringLiteral("No data came from the server for %1 s while downloading %2")
                      .arg(seconds)
                      .arg(FCurrentName);
        AddLogLine(line);
        noteFailure(line);
    } else {
        AddLogLine(QStringLiteral("No answer came from the server for %1 s").arg(seconds));
    }
    AbandonRun();
}

// The run waits for nothing more from the server. During an update the update fails whole
// (the installed files are as they were); otherwise the check fails.
void TMainForm::AbandonRun()
{
    NetworkTimer->stop();
    CheckDeadline->stop();
    HTTPClientFile->DisconnectAtOnce();
    HTTPClientVersion->DisconnectAtOnce();
    HTTPClientSignature->DisconnectAtOnce();
    FSignatureDecided = true;
    if (FUpdateEnded)
        return;
    if (FUpdate) {
        FFileStream.reset();
        FFileFailed = true;
        FinishUpdate();
        return;
    }
    refreshBars();
    FailVersionCheck();
    FCanClose = true;
    closeWindow();
}

// An error that left a handler: whatever the run was waiting for may never come, so the
// launcher may end from now on, and its window is there to be closed.
void TMainForm::reportError(const std::exception& error)
{
    FCanClose = true;
    showWindow();
    FEnvironment.messageBoxes->show(this, QStringLiteral("Error"), QString::fromUtf8(error.what()),
                                    TDialogType::Error, TDialogButtons::OK);
}

void TMainForm::guarded(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        reportError(e);
    }
}
