#pragma once

#include "LauncherEnvironment.h"
#include "UpdateEngine.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Ui
{
class TMainForm;
}
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QFrame;
class QAction;
class QMenu;
class QSystemTrayIcon;
class TInstanceGuard;

// The launcher's one window: it shows what its update engine does, answers the engine's
// questions with boxes, starts the application the run ends with, and owns the tray icon
// and the single-instance guard.
class TMainForm : public QWidget, private IUpdateFrontEnd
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

    // Builds the window's contents before it is first shown.
    void setVisible(bool visible) override;

Q_SIGNALS:
    // A close request found FCanClose set: the launcher ends after the current event.
    void launcherEnded();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    friend struct TMainFormTestAccess;

    // Shell
    void buildContents();
    QString windowTitleText() const;
    void showTexts();
    void fitWidth();
    void FormCreate();
    void FormClose(bool& hideInstead);
    void TrayIconClick();
    void InstanceGuardOtherInstance(int paramCount, const QStringList& parameters);
    void showWindow();
    void closeWindow();
    void reportError(const QString& message);
    void guarded(const std::function<void()>& handler);

    // Application launch
    void RunApplication(const QString& runCommand, const QStringList& params);
    // Nothing when the application started, else why not.
    std::optional<QString> StartApplication(const TLaunch& launch);
    void TellNotStarted(const QString& error);
    void EndLauncher();
    void GoBackClick();
    void updateGoBack();

    // What the engine says
    void logLineAdded(const QString& line) override;
    void installedVersionRead(std::int32_t version) override;
    void versionInfo(const TVersionManifest* manifest) override;
    void offer() override;
    bool ask(const TNotice& question) override;
    void progressChanged(bool settled) override;
    void failure(const TNotice& notice) override;
    void unexpectedError(const QString& message) override;
    void finished(const TRunEnd& end) override;

    TLauncherEnvironment FEnvironment;
    std::unique_ptr<Ui::TMainForm> FUi;
    std::unique_ptr<TUpdateEngine> FEngine;

    // Components
    QFrame* TopPanel = nullptr;
    QLabel* CurrentVersionLabel = nullptr;
    QLabel* DateVersionLabel = nullptr;
    QLabel* LatestVersionLabel = nullptr;
    QListWidget* LogList = nullptr;
    QProgressBar* TotalProgressBar = nullptr;
    QSystemTrayIcon* TrayIcon = nullptr;
    // The tray's menu: going back to the version kept, while no update is under way.
    QMenu* TrayMenu = nullptr;
    QAction* GoBackAction = nullptr;
    TInstanceGuard* InstanceGuard = nullptr;
    QPlainTextEdit* WhatsNewMemo = nullptr;
    QProgressBar* ProgressBar = nullptr;

    bool FCanClose = false;
    // What the labels say once there is something to say (else what the form says).
    std::optional<QString> FInstalledText;
    std::optional<QString> FLatestText;
    std::optional<QString> FDateText;
    std::optional<QString> FWhatsNewText;

    // The bars show the transfer at most ten times a second (showProgress) and at once when
    // a download ends (refreshBars).
    QElapsedTimer FBarsClock;
    qint64 FBarsShownAt = -1;
    bool FBarsRefreshQueued = false;
    void showProgress();
    void refreshBars();

    // Until when a tray notice is up (see showOfflineNotice).
    QDeadlineTimer FNoticeGoes{0};
    void showOfflineNotice(const TNotice& notice);

    bool FLaterInstance = false;
    bool FPlacedOnce = false;
};
