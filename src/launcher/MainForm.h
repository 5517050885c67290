#pragma once

#include "LauncherEnvironment.h"
#include "VersionManifest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QWidget>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace Ui
{
class TMainForm;
}
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QFrame;
class QSystemTrayIcon;
class QTimer;
class TInstanceGuard;
class THttpClient;
class THttpConnections;
class THttpSocket;
class TNetworkEventGate;
class TWatchdog;
class TUpdateTransaction;
class TFolderLock;

// The launcher's one window: it owns every component and all state of a run. Its handlers
// are split by capability over the MainForm*.cpp files.
class TMainForm : public QWidget
{
    Q_OBJECT
public:
    // Builds the window hidden, with its tray icon and single-instance guard. Throws when
    // TLS cannot be initialised.
    explicit TMainForm(const TLauncherEnvironment& environment, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Runs FormCreate; the start-up calls it once the window is built.
    void start();

    // True when another launcher of this identity runs: this one ends at its first idle moment.
    bool isLaterInstance() const { return FLaterInstance; }

Q_SIGNALS:
    // A close request found FCanClose set: the launcher ends after the current event.
    void launcherEnded();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend struct TMainFormTestAccess;

    // Shell
    void FormCreate();
    void RepairAndCheck();
    bool takeFolder(const std::function<void()>& retry);
    void FormClose(bool& hideInstead);
    void ReportUnwritableFolder();
    void FormDestroy();
    void NetworkTimerTimer();
    void AbandonRun();
    void TrayIconClick();
    void InstanceGuardOtherInstance(int paramCount, const QStringList& parameters);
    void showWindow();
    void closeWindow();
    void reportError(const std::exception& error);
    void guarded(const std::function<void()>& handler);

    // Activity log
    void AddLogLine(const QString& line);
    void SaveLogFile();
    void SaveLogFileQuietly();
    QString applicationDirectory() const;

    // State file
    void LoadState();
    void SaveState();

    // Application launch
    void RunApplication(const QString& runCommand, const QStringList& params);
    void RunLatestApplication();
    void RunInstalledApplication();

    // Version check
    void HTTPClientVersionProcessHeaders(THttpSocket& socket);
    qint64 HTTPClientVersionInput(THttpSocket& socket, const char* buffer, qint64 size);
    void HTTPClientVersionDoneInput(THttpSocket& socket);
    void HTTPClientVersionDisconnect(THttpSocket& socket);
    void HTTPClientVersionError(const QString& message, THttpSocket* socket);
    void ParseVersionInfo(const QByteArray& manifest);
    void FailVersionCheck();
    void RefuseLargeManifest(THttpSocket& socket);
    QString updateDetails() const;

    // Manifest signature (builds with trusted keys)
    void RequestSignature(const QByteArray& manifest);
    void HTTPClientSignatureProcessHeaders(THttpSocket& socket);
    qint64 HTTPClientSignatureInput(THttpSocket& socket, const char* buffer, qint64 size);
    void HTTPClientSignatureDoneInput(THttpSocket& socket);
    void HTTPClientSignatureDisconnect(THttpSocket& socket);
    void HTTPClientSignatureError(const QString& message, THttpSocket* socket);
    void RefuseSignature(const QString& reason);
    void RefuseLargeSignature(THttpSocket& socket);

    // Download
    void DownloadNextFile();
    void HTTPClientFileProcessHeaders(THttpSocket& socket);
    qint64 HTTPClientFileInput(THttpSocket& socket, const char* buffer, qint64 size);
    void HTTPClientFileDoneInput(THttpSocket& socket);
    void HTTPClientFileDisconnect(THttpSocket& socket);
    void HTTPClientFileError(const QString& message, THttpSocket* socket);
    bool beginUpdate();
    void FailFile(const QString& reason);
    void AbortFile(THttpSocket& socket, const QString& line);
    void restartPace();
    void notePace(qint64 bytes);
    void noteFailure(const QString& reason);
    void settleTransfer();
    void FinishUpdate();

    TLauncherEnvironment FEnvironment;
    std::unique_ptr<Ui::TMainForm> FUi;

    // Components
    TWatchdog* NetworkTimer = nullptr;
    QFrame* TopPanel = nullptr;
    QLabel* CurrentVersionLabel = nullptr;
    QLabel* DateVersionLabel = nullptr;
    QLabel* LatestVersionLabel = nullptr;
    TNetworkEventGate* NetworkGate = nullptr;
    THttpConnections* HTTPConnections = nullptr;
    THttpClient* HTTPClientFile = nullptr;
    THttpClient* HTTPClientVersion = nullptr;
    THttpClient* HTTPClientSignature = nullptr;
    QListWidget* LogList = nullptr;
    QProgressBar* TotalProgressBar = nullptr;
    QSystemTrayIcon* TrayIcon = nullptr;
    TInstanceGuard* InstanceGuard = nullptr;
    QPlainTextEdit* WhatsNewMemo = nullptr;
    QProgressBar* ProgressBar = nullptr;

    // State of a run
    std::unique_ptr<QByteArray> FVersionData;
    std::unique_ptr<QFile> FFileStream;
    QVector<TFileEntry> FFiles;
    std::int32_t FFileIndex = 0;
    std::int32_t FReceivedCount = 0;
    std::int32_t FInstalledVersion = 0;
    std::int32_t FLatestVersion = 0;
    bool FFileFailed = false;
    bool FCanClose = false;
    QString FCurrentName;
    QString FCurrentUrl;
    QString FInstalledRunCommand;
    QString FLatestRunCommand;
    QStringList FInstalledParams;
    QStringList FLatestParams;

    // ProgressBar's range and position, and what the bars' texts say: the bytes of the
    // current file (also when its length is not known), whether it is, since when it
    // arrives, and the transfers ended so far. The widgets show them at most ten times a
    // second (showProgress) and at once when a download ends (refreshBars).
    qint64 FProgressMax = 0;
    qint64 FProgressPosition = 0;
    qint64 FFileReceived = 0;
    bool FLengthKnown = false;
    QElapsedTimer FFileClock;
    int FEndedFiles = 0;
    QElapsedTimer FBarsClock;
    qint64 FBarsShownAt = -1;
    bool FBarsRefreshQueued = false;
    void showProgress();
    void refreshBars();

    // The manifest signature: the manifest's exact bytes while its signature is fetched,
    // the signature file as it arrives, and whether the check has been decided.
    QByteArray FSignedManifest;
    std::unique_ptr<QByteArray> FSignatureData;
    bool FSignatureDecided = false;

    // The files of this update: staging, the switch, rollback.
    std::unique_ptr<TUpdateTransaction> FUpdate;
    // Held while this launcher repairs, stages or switches files in its folder; the
    // waiting for another updater is said once.
    std::unique_ptr<TFolderLock> FFolderLock;
    bool FWaitSaid = false;
    // The file under way: the most that may be written of it (the pinned size, else the
    // announced one; -1 none), whether its end or failure was logged already, and the bytes
    // it moved since the watchdog was last renewed against what renews it.
    qint64 FFileLimit = -1;
    bool FFileVerdictSaid = false;
    qint64 FPaceBytes = 0;
    qint64 FPaceNeeded = 0;
    qint64 FPaceBase = 0; // of FFileReceived, what an earlier run received
    // A file taken up after a break that did not match is asked for whole once more.
    int FRefetchedIndex = -1;
    bool FRefetch = false;
    // The manifest and its signature must arrive within this, however the server paces them.
    QTimer* CheckDeadline = nullptr;
    // The update ended (installed, or failed and undone): nothing of it happens again.
    bool FUpdateEnded = false;
    // What failed, in the words of the log line that said so, for the failure box.
    QString FFailureReason;

    // The log file this run writes in the current minute, and that minute's plain name.
    QString FLogFileName;
    QString FLogMinuteName;

    bool FLaterInstance = false;
    bool FPlacedOnce = false;
};
