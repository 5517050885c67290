// Files the folder holds already under another name: a file renamed or moved into a
// folder, one that two names share, one of the version kept for going back. Such a file is
// copied from there and not downloaded; its copy is checked against the pin like any
// staged file, and one that does not match is dropped and the file downloaded after all.
#include "FileFetch.h"
#include "FileWriting.h"
#include "PackageNames.h"
#include "UpdateEngine.h"
#include "UpdateTransaction.h"

#include <QDirIterator>
#include <QFile>

namespace
{
// The folder is looked through once per run, and only so far: a folder with more files than
// this copies nothing from those left out.
constexpr int MaxFolderFiles = 200000;
constexpr qint64 CopyPiece = 1024 * 1024;
} // namespace

// The folder's regular files by size: those a manifest may name, and those of the version
// kept for going back. Links are not followed, and nothing of the launcher's own counts.
const std::multimap<qint64, QString>& TUpdateEngine::folderFilesBySize() const
{
    if (FFolderFiles)
        return *FFolderFiles;
    FFolderFiles.emplace();
    const QString root = applicationDirectory();
    const QString kept = LauncherFiles::Previous + u'/';
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System,
                    QDirIterator::Subdirectories);
    for (int seen = 0; it.hasNext() && seen < MaxFolderFiles; ++seen) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !info.isFile())
            continue;
        const QString name = path.mid(root.size());
        const QString packageName = name.startsWith(kept) ? name.mid(kept.size()) : name;
        if (packageNameRefusal(packageName) || packageName == LauncherFiles::State)
            continue;
        FFolderFiles->emplace(info.size(), path);
    }
    return *FFolderFiles;
}

// A file in the folder with the size and digest `entry` pins, other than the one in its
// own place.
std::optional<QString> TUpdateEngine::identicalInFolder(const TFileEntry& entry) const
{
    if (entry.Size <= 0 || entry.Sha256.isEmpty() || packageNameRefusal(entry.Name))
        return std::nullopt;
    const QString own = applicationDirectory() + entry.Name;
    const auto [first, last] = folderFilesBySize().equal_range(entry.Size);
    for (auto it = first; it != last; ++it) {
        if (it->second == own)
            continue;
        const std::optional<TSha256::TFileDigest> digest = installedDigest(it->second);
        if (digest && digest->size == entry.Size && digest->sha256 == entry.Sha256)
            return it->second;
    }
    return std::nullopt;
}

// The digest of the installed copy of `entry` when a patch may apply to it: the entry has
// patches, and the copy is no larger than a patch may hold. Empty otherwise.
QByteArray TUpdateEngine::patchSourceDigest(const TFileEntry& entry) const
{
    if (entry.Patches.isEmpty() || packageNameRefusal(entry.Name))
        return {};
    const QString installed = applicationDirectory() + entry.Name;
    const QFileInfo info(installed);
    if (!info.isFile() || info.isSymLink() || info.size() <= 0 ||
        info.size() > FEnvironment.settings.patchWindow)
        return {};
    const std::optional<TSha256::TFileDigest> digest = installedDigest(installed);
    return digest ? digest->sha256 : QByteArray();
}

// Stages file `index` as a copy of what the folder holds of it; false (with nothing of the
// attempt left) when there is none, or the copy fails or does not match.
bool TUpdateEngine::copyFromFolder(int index)
{
    const TFileEntry& entry = FFiles.at(index);
    const std::optional<QString> source = identicalInFolder(entry);
    if (!source)
        return false;
    const QString name = source->mid(applicationDirectory().size());
    QFile in(*source);
    std::unique_ptr<TStagedFile> staged;
    QString trouble;
    if (!in.open(QIODevice::ReadOnly)) {
        trouble = in.errorString();
    } else {
        try {
            staged = FUpdate->createStaged(index);
        } catch (const std::exception& e) {
            trouble = QString::fromUtf8(e.what());
        }
    }
    QByteArray piece;
    for (qint64 copied = 0; staged && trouble.isEmpty() && copied < entry.Size;) {
        piece = in.read(std::min(CopyPiece, entry.Size - copied));
        if (piece.isEmpty())
            trouble = in.errorString();
        else if (staged->write(piece.constData(), piece.size()) != piece.size())
            trouble = staged->errorString();
        copied += piece.size();
    }
    if (staged) {
        FUpdate->markEnded(index);
        if (trouble.isEmpty())
            if (const std::optional<QString> mismatch = FUpdate->mismatch(index))
                trouble = *mismatch;
        if (trouble.isEmpty())
            FUpdate->markReceived(index);
        // A copy that is not the file goes here; one that is waits for the switch.
        if (!FUpdate->settle(index, std::move(staged)) && trouble.isEmpty())
            trouble = QStringLiteral("it could not be saved");
    }
    if (!trouble.isEmpty()) {
        fileLogLine(index, QStringLiteral("File %1: its copy %2 in the folder cannot be used "
                                          "(%3); downloading it")
                               .arg(entry.Name, name, trouble));
        return false;
    }
    fileLogLine(index, QStringLiteral("File %1 is copied from %2 in the folder, not downloaded")
                           .arg(entry.Name, name));
    return true;
}
