// The download of the package files, one at a time, and the end of an update.
#include "AppPaths.h"
#include "Conversions.h"
#include "Errors.h"
#include "HttpClient.h"
#include "MainForm.h"
#include "MessageBoxes.h"
#include "Watchdog.h"

#include <QFileInfo>
#include <QProgressBar>

namespace {

// Where the file could be read, it may now be executed.
void makeExecutable(const QString& path)
{
    // For example, 0640 becomes 0750: owner and group can read and so gain execute, while others
    // gain nothing. Existing bits are kept, since flags are only added.
    QFile::Permissions p = QFile::permissions(path);
    if (p & QFile::ReadOwner)
        p |= QFile::ExeOwner | QFile::ExeUser;
    if (p & QFile::ReadGroup)
        p |= QFile::ExeGroup;
    if (p & QFile::ReadOther)
        p |= QFile::ExeOther;
    QFile::setPermissions(path, p);
}

QString backupPath(const QString& target)
{
    return target + QStringLiteral(".obsolette");
}

// The old file comes back in place of what was written of the new one.
void restoreBackup(const QString& target)
{
    // The removal has to come first, because QFile::rename does not overwrite an existing file.
    QFile::remove(target);
    QFile::rename(backupPath(target), target);
}

} // namespace

// Moves the bar only in steps of at least 1/512 of the total, so that small pieces do not each
// cause an update. With a maximum of 1048576 the step is 2048. The final position is set whatever
// the distance, or the bar could stop just short of full.
void TMainForm::showProgress()
{
    if (ProgressBar->maximum() != FProgressMax)
        ProgressBar->setMaximum(int(FProgressMax));
    const qint64 shown = ProgressBar->value();
    const qint64 step = std::max<qint64>(1, FProgressMax / 512);
    if (FProgressPosition == FProgressMax || std::abs(FProgressPosition - shown) >= step)
        ProgressBar->setValue(int(FProgressPosition));
}

QString TMainForm::targetPath() const
{
    // The name is appended as it is, so applicationDirectory() has to end with a separator.
    return applicationDirectory() + FCurrentName;
}

void TMainForm::DownloadNextFile()
{
    NetworkTimer->start();
    const TFileEntry& entry = FFiles.at(FFileIndex);
    FCurrentName = entry.Name;
    FCurrentUrl = entry.Url;
    // These two flags describe the current file alone and steer settleTransfer. FReceivedCount and
    // FFileFailed are not reset here, because FinishUpdate judges the whole run by them.
    FMadeBackup = false;
    FCountedReceived = false;
    AddLogLine(QStringLiteral("Proceed to downloading file: ") + FCurrentName);
    HTTPClientFile->URI = FCurrentUrl;
    HTTPClientFile->SendRequest();
}

void TMainForm::HTTPClientFileProcessHeaders(THttpSocket& socket)
{
    NetworkTimer->restart();
    FProgressPosition = 0;
    showProgress();
    AddLogLine(QStringLiteral("File request was completed: %1").arg(socket.reasonPhrase()));
    // Leaving here, before the rename below, keeps the installed file untouched when the server
    // sends no usable body.
    if (socket.status() != 200) {
        socket.closeGracefully();
        return;
    }
    const QString target = targetPath();
    // The name is checked before anything on disk is renamed or created, so a refused name changes
    // no file.
    if (!isStrictlyInside(FCurrentName)) {
        AddLogLine(QStringLiteral("Error while creating file ") + target);
        socket.closeGracefully();
        return;
    }
    const QString backup = backupPath(target);
    if (QFileInfo::exists(target)) {
        if (QFile::rename(target, backup))
            FMadeBackup = true;
        else
            AddLogLine(QStringLiteral("Error renaming file ") + target + QStringLiteral(" to obsolette."));
    }
    try {
        auto file = std::make_unique<QFile>(target);
        // Unbuffered: each piece reaches the file as it comes, and a short write shows at once.
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            throw EFileError(QStringLiteral("Unable to create file \"%1\"").arg(target));
        // The new copy keeps the permissions of the one it replaces.
        if (FMadeBackup)
            file->setPermissions(QFile::permissions(backup));
        // The member takes the file over only once it is open and has its permissions. Until then
        // HTTPClientFileInput finds no stream and reports 0 bytes written.
        FFileStream = std::move(file);
        if (const std::optional<QByteArray> length = socket.headerValue("Content-Length")) {
            const QString text = QString::fromLatin1(*length);
            FProgressMax = strToInt32(text);
            AddLogLine(FCurrentName + QStringLiteral(" : ") + text + QStringLiteral(" bytes"));
        } else {
            FProgressMax = 0;
        }
        showProgress();
    } catch (const std::exception&) {
        // SaveLogFile can throw too. Its exception is swallowed here so that the cleanup below
        // still runs and the first exception is the one passed on.
        try {
            const QString exe = FEnvironment.executablePath;
            AddLogLine(QStringLiteral("Error while creating file ") + target);
            AddLogLine(QStringLiteral("Some additional information:"));
            AddLogLine(QStringLiteral("  Application filename is: ") + exe);
            AddLogLine(QStringLiteral("  Extracted application path is: ") + extractFileDir(exe));
            AddLogLine(QStringLiteral("  Modified extracted application path is: ") + applicationDirectory());
            SaveLogFile();
        } catch (const std::exception&) {
        }
        // No byte of this body may be written anywhere: the stream goes, and so does the
        // connection, without an event; the watchdog ends the run.
        FFileStream.reset();
        socket.closeAtOnce();
        if (QFileInfo::exists(backup))
            restoreBackup(target);
        throw;
    }
}

qint64 TMainForm::HTTPClientFileInput(THttpSocket& socket, const char* buffer, qint64 size)
{
    Q_UNUSED(socket);
    NetworkTimer->restart();
    // Without a stream, or when the write fails with -1, the count is 0. The position advances by
    // what reached the file, not by what arrived, so a short write shows up later as an incomplete
    // file.
    qint64 written = FFileStream ? FFileStream->write(buffer, size) : 0;
    if (written < 0)
        written = 0;
    if (FProgressMax > 0) {
        FProgressPosition = std::clamp<qint64>(FProgressPosition + written, 0, FProgressMax);
        showProgress();
    }
    return written;
}

void TMainForm::HTTPClientFileDoneInput(THttpSocket& socket)
{
    NetworkTimer->stop();
    // With a Content-Length of 1000 and only 990 bytes written, the position stays at 990 and the
    // file is marked as failed. Only a counted file keeps its place in settleTransfer when a
    // backup exists.
    if (FProgressMax == FProgressPosition) {
        ++FReceivedCount;
        FCountedReceived = true;
    } else {
        FFileFailed = true;
    }
    socket.closeGracefully();
    AddLogLine(QStringLiteral("File was recieved"));
}

void TMainForm::HTTPClientFileError(const QString& message, THttpSocket* socket)
{
    AddLogLine(QStringLiteral("An error occurred during the execution of the file request: ") + message);
    // The flag stays set for the rest of the run, so FinishUpdate reports a problem even if the
    // later files arrive. The socket may be null, in which case there is nothing to close.
    FFileFailed = true;
    if (socket)
        socket->closeGracefully();
}

// Decides which copy stays. If a backup was made and the new file was not counted, the old file
// returns; otherwise the backup is deleted when the caller asks for it.
void TMainForm::settleTransfer(bool deleteLeftoverBackup)
{
    // The stream is closed before any renaming, because Windows refuses to remove or rename a file
    // that is still open.
    FFileStream.reset();
    const QString target = targetPath();
    const QString backup = backupPath(target);
    if (FMadeBackup && !FCountedReceived)
        restoreBackup(target);
    else if (deleteLeftoverBackup && QFileInfo::exists(backup))
        QFile::remove(backup);
    if (FCountedReceived && FFiles.at(FFileIndex).Exec)
        makeExecutable(target);
}

void TMainForm::HTTPClientFileDisconnect(THttpSocket& socket)
{
    Q_UNUSED(socket);
    AddLogLine(QStringLiteral("Execution of the request for %1 has been completed").arg(FCurrentName));
    // Has to run before FFileIndex moves on and DownloadNextFile replaces FCurrentName and the
    // flags, since it reads all of them for the file just ended.
    settleTransfer(true);
    // The bar counts files that have ended, failed ones included. A failure does not stop the
    // sequence: with three files, indexes 0 and 1 lead to another download and index 2 to
    // FinishUpdate.
    TotalProgressBar->setValue(TotalProgressBar->value() + 1);
    if (FFileIndex < FFiles.size() - 1) {
        ++FFileIndex;
        DownloadNextFile();
    } else {
        FinishUpdate();
    }
}

void TMainForm::FinishUpdate()
{
    AddLogLine(QStringLiteral("Process finished..."));
    if (FReceivedCount == FFiles.size() && !FFileFailed) {
        AddLogLine(QStringLiteral("Apparently there were no problems..."));
        SaveLogFile();
        // The state is saved before the application starts, because starting it closes the
        // launcher. If saving throws, the new version is not started.
        SaveState();
        RunLatestApplication();
        return;
    }
    AddLogLine(QStringLiteral("Apparently there were some problems..."));
    SaveLogFile();
    FEnvironment.messageBoxes->show(this, QStringLiteral("Unable to successfully upgrade"),
                                    QStringLiteral("Could not load one of the files"),
                                    TDialogType::Error, TDialogButtons::OK);
    // Unlike RunApplication, this path does not close the window; it only allows the next close
    // request to end the launcher.
    FCanClose = true;
}
