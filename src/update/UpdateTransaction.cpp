#include "UpdateTransaction.h"

#include "AppPaths.h"
#include "Errors.h"
#include "FileWriting.h"
#include "PackageNames.h"
#include "StagingFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

namespace
{

const QByteArray JournalMagic = "quillmoth-update 1";

// Flushes the folders holding `paths`, each once.
void syncFoldersOf(const QStringList& paths)
{
    QSet<QString> folders;
    for (const QString& path : paths)
        folders.insert(extractFileDir(path));
    for (const QString& folder : std::as_const(folders))
        syncPath(folder);
}

EFileError cannotCreate(const QString& target)
{
    return EFileError(QStringLiteral("Unable to create file \"%1\"").arg(target));
}

using Staging::exists;
using Staging::removeFile;

QByteArray readAll(const QString& path, bool* ok)
{
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    return *ok ? f.readAll() : QByteArray();
}

// What the journal says: the state the switch leads to and, per file, its name and
// whether an old file was there to keep.
struct TJournal {
    QByteArray state;
    QList<std::pair<QString, bool>> files;
};

QByteArray journalBytes(const QByteArray& state, const QList<std::pair<QString, bool>>& files)
{
    QByteArray out = JournalMagic + "\nstate " + state.toBase64() + '\n';
    for (const auto& [name, existed] : files)
        out += "file " + QByteArray(existed ? "1 " : "0 ") + name.toUtf8().toBase64() + '\n';
    return out + "end\n";
}

std::optional<TJournal> parseJournal(const QByteArray& bytes)
{
    const QList<QByteArray> lines = bytes.split('\n');
    // Written whole through a rename, so a journal without its last line is not ours.
    if (lines.size() < 4 || lines[0] != JournalMagic || !lines[1].startsWith("state ") ||
        lines[lines.size() - 2] != "end" || !lines.back().isEmpty())
        return std::nullopt;
    TJournal journal;
    journal.state = QByteArray::fromBase64(lines[1].mid(6));
    for (qsizetype i = 2; i < lines.size() - 2; ++i) {
        const QList<QByteArray> parts = lines[i].split(' ');
        if (parts.size() != 3 || parts[0] != "file" || (parts[1] != "0" && parts[1] != "1"))
            return std::nullopt;
        const QString name = QString::fromUtf8(QByteArray::fromBase64(parts[2]));
        if (packageNameRefusal(name))
            return std::nullopt;
        journal.files.append({name, parts[1] == "1"});
    }
    return journal;
}

} // namespace

TUpdateTransaction::TUpdateTransaction(QString directory, QVector<TFileEntry> files, TTrace trace)
    : FDirectory(std::move(directory)), FFiles(std::move(files)), FTrace(std::move(trace))
{
    FItems.resize(FFiles.size());
    for (qsizetype i = 0; i < FFiles.size(); ++i) {
        TItem& item = FItems[i];
        item.target = FDirectory + FFiles[i].Name;
        item.staged = item.target + LauncherFiles::StagingSuffix;
        item.backup = item.target + LauncherFiles::BackupSuffix;
        item.exec = FFiles[i].Exec;
    }
    FPartial = readPartial(FDirectory);
}

// The record of a partial download: a first line naming the format, then the entry's name,
// url, validator, size and SHA-256 (hex), one a line, percent-encoded.
std::optional<TUpdateTransaction::TPartial> TUpdateTransaction::readPartial(const QString& directory)
{
    bool ok = false;
    const QList<QByteArray> lines = readAll(directory + LauncherFiles::Partial, &ok).split('\n');
    if (!ok || lines.size() != 7 || lines[0] != "quillmoth partial 1" || !lines[6].isEmpty())
        return std::nullopt;
    TPartial partial;
    partial.name = QString::fromUtf8(QByteArray::fromPercentEncoding(lines[1]));
    partial.url = QString::fromUtf8(QByteArray::fromPercentEncoding(lines[2]));
    partial.validator = QByteArray::fromPercentEncoding(lines[3]);
    bool sizeOk = false;
    partial.size = lines[4].toLongLong(&sizeOk);
    partial.sha256 = QByteArray::fromHex(lines[5]);
    if (!sizeOk || partial.name.isEmpty() || partial.validator.isEmpty())
        return std::nullopt;
    return partial;
}

void TUpdateTransaction::notePartial(int index, const QByteArray& validator, qint64 length)
{
    if (validator.isEmpty() || length < PartialThreshold)
        return;
    const TFileEntry& entry = FFiles[index];
    TPartial partial{entry.Name, entry.Url, validator, entry.Size, entry.Sha256};
    const QByteArray bytes = "quillmoth partial 1\n" + entry.Name.toUtf8().toPercentEncoding() +
                             '\n' + entry.Url.toUtf8().toPercentEncoding() + '\n' +
                             validator.toPercentEncoding() + '\n' +
                             QByteArray::number(entry.Size) + '\n' + entry.Sha256.toHex() + '\n';
    try {
        writeFileAtomically(FDirectory + LauncherFiles::Partial, bytes);
    } catch (const std::exception&) {
        return; // without its record the file is simply downloaded whole next time
    }
    FPartial = partial;
    FPartialIndex = index;
    trace(QStringLiteral("partial noted ") + entry.Name);
}

// The file under way when the run ended, or one that broke off, stays for the next run to
// complete when its record names it.
bool TUpdateTransaction::keepsPartial(int index) const
{
    const TItem& item = FItems[index];
    return item.staging && !item.counted && !item.ended && index == FPartialIndex &&
           item.written > 0;
}

bool TUpdateTransaction::partialMatches(int index) const
{
    const TFileEntry& entry = FFiles[index];
    return FPartial && FPartial->name == entry.Name && FPartial->url == entry.Url &&
           FPartial->size == entry.Size && FPartial->sha256 == entry.Sha256;
}

std::optional<TUpdateTransaction::TResumePoint> TUpdateTransaction::resumePoint(int index) const
{
    if (!partialMatches(index))
        return std::nullopt;
    const qint64 size = FFiles[index].Size;
    const std::optional<qint64> have = Staging::regularFileSize(FItems[index].staged, false);
    if (!have || *have <= 0 || (size >= 0 && *have >= size))
        return std::nullopt;
    return TResumePoint{*have, FPartial->validator};
}

std::unique_ptr<QFile> TUpdateTransaction::continueStaged(int index)
{
    TItem& item = FItems[index];
    const int fd = Staging::openForAppend(item.staged);
    if (fd < 0)
        throw cannotCreate(item.target);
    auto file = std::make_unique<QFile>(item.staged);
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        QFile closer;
        closer.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
        throw cannotCreate(item.target);
    }
    // What an earlier run received is counted and hashed once, as if it had just arrived.
    item.hash = FFiles[index].Sha256.isEmpty() ? nullptr : std::make_shared<TSha256>();
    item.written = 0;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = Staging::readAt(fd, block.data(), block.size(), item.written);
        if (got < 0)
            throw cannotCreate(item.target);
        if (got == 0)
            break;
        if (item.hash)
            item.hash->add(block.constData(), got);
        item.written += got;
    }
    item.staging = true;
    item.counted = item.received = item.ended = false;
    item.fd = fd;
    item.writebackFrom = item.written;
    FPartialIndex = index;
    trace(QStringLiteral("continued ") + FFiles[index].Name);
    return file;
}

void TUpdateTransaction::discardPartial(int index)
{
    if (!FPartial || FPartial->name != FFiles[index].Name)
        return;
    if (!FItems[index].staging)
        removeFile(FItems[index].staged);
    forgetPartial();
}

// The record goes with the file it names.
void TUpdateTransaction::forgetPartial()
{
    if (!FPartial)
        return;
    removeFile(FDirectory + LauncherFiles::Partial);
    FPartial.reset();
    FPartialIndex = -1;
}

// One dropped half-way is left as a crash would leave it, for the repair at the next start.
TUpdateTransaction::~TUpdateTransaction() = default;

void TUpdateTransaction::trace(const QString& step) const
{
    if (FTrace)
        FTrace(step);
}

QString TUpdateTransaction::targetPath(int index) const
{
    return FItems.at(index).target;
}

std::optional<TUpdateTransaction::TRefusal> TUpdateTransaction::check() const
{
    const QString root = QDir(FDirectory).canonicalPath();
    QSet<QString> seen;
    for (const TFileEntry& entry : FFiles) {
        if (const std::optional<QString> reason = packageNameRefusal(entry.Name))
            return TRefusal{entry.Name, *reason};
        const QString normal = normalisedPackageName(entry.Name);
        if (seen.contains(normal))
            return TRefusal{entry.Name, QStringLiteral("the package lists this file twice")};
        seen.insert(normal);
        const QString target = FDirectory + entry.Name;
        // The folder the file goes into must be this one or below it once links are
        // followed. A folder that does not exist fails later, when the file is created.
        const QFileInfo parent(extractFileDir(target));
        if (parent.exists()) {
            const QString real = parent.canonicalFilePath();
            if (root.isEmpty() || (real != root && !real.startsWith(root + u'/')))
                return TRefusal{entry.Name,
                                QStringLiteral("its folder leads outside the application folder")};
        }
        if (Staging::isFolder(target))
            return TRefusal{entry.Name, QStringLiteral("a folder of that name is there")};
    }
    return std::nullopt;
}

std::unique_ptr<QFile> TUpdateTransaction::createStaged(int index)
{
    TItem& item = FItems[index];
    // A fresh start: any earlier part of this file is of no use any more.
    if (FPartial && FPartial->name == FFiles[index].Name)
        forgetPartial();
    removeFile(item.staged);
    item.staging = item.counted = item.received = item.ended = false;
    item.written = 0;
    item.hash = FFiles[index].Sha256.isEmpty() ? nullptr : std::make_shared<TSha256>();
    // The new copy keeps the permissions of the one it replaces.
    const int fd = Staging::createExclusive(item.staged, item.target);
    if (fd < 0)
        throw cannotCreate(item.target);
    item.staging = true;
    item.fd = fd;
    item.writebackFrom = 0;
    auto file = std::make_unique<QFile>(item.staged);
    // Unbuffered: each piece reaches the file as it comes, and a short write shows at once.
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle)) {
        QFile closer;
        closer.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
        removeFile(item.staged);
        item.staging = false;
        item.fd = -1;
        throw cannotCreate(item.target);
    }
    trace(QStringLiteral("staged ") + FFiles[index].Name);
    return file;
}

void TUpdateTransaction::wrote(int index, const char* data, qint64 size)
{
    TItem& item = FItems[index];
    item.written += size;
    if (item.hash)
        item.hash->add(data, size);
    // The disk starts writing while the rest still arrives, so the flush at the file's end
    // finds little left to do: a large file costs the slower of network and disk, not both.
    constexpr qint64 WritebackStep = 8 * 1024 * 1024;
    if (item.fd >= 0 && item.written - item.writebackFrom >= WritebackStep) {
        Staging::startWriteback(item.fd, item.writebackFrom, item.written - item.writebackFrom);
        item.writebackFrom = item.written;
    }
}

std::optional<QString> TUpdateTransaction::mismatch(int index)
{
    TItem& item = FItems[index];
    const TFileEntry& entry = FFiles[index];
    if (entry.Size >= 0 && item.written != entry.Size)
        return QStringLiteral("File %1 does not match the manifest: expected %2 bytes, received %3")
            .arg(entry.Name)
            .arg(entry.Size)
            .arg(item.written);
    if (item.hash) {
        const QByteArray actual = item.hash->result();
        item.hash.reset();
        if (actual != entry.Sha256)
            return QStringLiteral(
                       "File %1 does not match the manifest: expected sha256 %2, received %3")
                .arg(entry.Name, QString::fromLatin1(entry.Sha256.toHex()),
                     QString::fromLatin1(actual.toHex()));
    }
    return std::nullopt;
}

bool TUpdateTransaction::keepIfUnchanged(int index)
{
    TItem& item = FItems[index];
    const TFileEntry& entry = FFiles[index];
    if (entry.Size < 0 || entry.Sha256.isEmpty())
        return false;
    if (Staging::regularFileSize(item.target, true) != entry.Size)
        return false;
    const std::optional<TSha256::TFileDigest> installed = TSha256::ofFile(item.target);
    if (!installed || installed->size != entry.Size || installed->sha256 != entry.Sha256)
        return false;
    if (item.exec)
        Staging::makeExecutable(item.target);
    item.kept = item.received = true;
    return true;
}

bool TUpdateTransaction::settle(int index, std::unique_ptr<QFile> stream)
{
    TItem& item = FItems[index];
    bool received = item.counted;
    item.fd = -1;
    if (stream && received) {
        if (item.exec)
            Staging::makeExecutable(stream->handle());
        // The disk starts on what is left of it now; the flush that waits for all of the
        // package at once comes before the switch.
        Staging::startWriteback(stream->handle(), item.writebackFrom, 0);
    }
    stream.reset();
    item.received = received && item.staging;
    if (!item.received && item.staging && !keepsPartial(index)) {
        removeFile(item.staged);
        item.staging = false;
    }
    return item.received || !item.counted;
}

void TUpdateTransaction::writeJournal(const QByteArray& newState)
{
    QList<std::pair<QString, bool>> files;
    for (qsizetype i = 0; i < FItems.size(); ++i)
        if (!FItems[i].kept)
            files.append({FFiles[i].Name, FItems[i].existed});
    writeFileAtomically(FDirectory + LauncherFiles::Journal, journalBytes(newState, files));
    FJournalWritten = true;
    trace(QStringLiteral("journal written"));
}

void TUpdateTransaction::removeJournal()
{
    if (!FJournalWritten)
        return;
    // Not flushed: a journal that comes back after a power loss finds its work done, and the
    // repair then only removes it.
    removeFile(FDirectory + LauncherFiles::Journal);
    FJournalWritten = false;
    trace(QStringLiteral("journal removed"));
}

void TUpdateTransaction::syncFolders()
{
    QStringList targets;
    for (const TItem& item : std::as_const(FItems))
        targets.append(item.target);
    syncFoldersOf(targets);
}

// Every received file reaches the disk before any of them takes its target's place.
bool TUpdateTransaction::flushReceived(const TLog& log)
{
    QStringList staged;
    QList<qsizetype> items;
    for (qsizetype i = 0; i < FItems.size(); ++i)
        if (!FItems[i].kept) {
            staged.append(FItems[i].staged);
            items.append(i);
        }
    if (const auto failure = Staging::flushFiles(staged)) {
        log(QStringLiteral("Error while saving file %1: %2")
                .arg(FItems[items[failure->index]].target, failure->reason));
        return false;
    }
    trace(QStringLiteral("files synced"));
    return true;
}

bool TUpdateTransaction::switchFiles(const QByteArray& newState, const TLog& log)
{
    for (TItem& item : FItems) {
        if (!item.received)
            return false;
        item.existed = !item.kept && exists(item.target);
    }
    if (!flushReceived(log)) {
        rollback();
        return false;
    }
    try {
        writeJournal(newState);
    } catch (const Exception& e) {
        log(QStringLiteral("An error occurred during the switch to the new files: ") + e.message());
        rollback();
        return false;
    }
    for (qsizetype i = 0; i < FItems.size(); ++i) {
        TItem& item = FItems[i];
        if (item.kept)
            continue;
        if (item.existed) {
            if (!renameWithoutReplacing(item.target, item.backup)) {
                log(QStringLiteral("Error renaming file ") + item.target +
                    QStringLiteral(" to obsolette."));
                rollback();
                return false;
            }
            item.backedUp = true;
            trace(QStringLiteral("backup ") + FFiles[i].Name);
        }
        if (!renameReplacing(item.staged, item.target)) {
            log(QStringLiteral("Error renaming file ") + item.staged + QStringLiteral(" to ") +
                item.target);
            rollback();
            return false;
        }
        item.staging = false;
        item.switched = true;
        trace(QStringLiteral("switched ") + FFiles[i].Name);
    }
    syncFolders();
    trace(QStringLiteral("folders synced"));
    return true;
}

void TUpdateTransaction::complete()
{
    forgetPartial();
    for (qsizetype i = 0; i < FItems.size(); ++i) {
        if (FItems[i].backedUp) {
            Staging::discardFile(FItems[i].backup);
            trace(QStringLiteral("backup removed ") + FFiles[i].Name);
        }
    }
    syncFolders();
    removeJournal();
}

void TUpdateTransaction::rollback()
{
    bool partialKept = false;
    for (qsizetype i = 0; i < FItems.size(); ++i) {
        TItem& item = FItems[i];
        if (keepsPartial(int(i))) {
            item.fd = -1;
            partialKept = true;
        } else if (item.staging) {
            removeFile(item.staged);
            item.staging = false;
        }
        if (item.switched && !item.backedUp) {
            removeFile(item.target); // it was new: nothing was there before
        }
        if (item.backedUp) {
            renameReplacing(item.backup, item.target);
            item.backedUp = false;
        }
        item.switched = false;
        item.received = false;
        item.counted = false;
    }
    if (!partialKept)
        forgetPartial();
    if (FJournalWritten) {
        syncFolders();
        removeJournal();
    }
}

void TUpdateTransaction::repair(const QString& directory, const TLog& log, const TTrace& trace)
{
    const QString journalPath = directory + LauncherFiles::Journal;
    if (exists(journalPath)) {
        bool readable = false;
        const std::optional<TJournal> journal = parseJournal(readAll(journalPath, &readable));
        if (!journal) {
            log(QStringLiteral("An unreadable update journal was removed"));
        } else {
            bool stateRead = false;
            const QByteArray state = readAll(directory + LauncherFiles::State, &stateRead);
            const bool recorded = stateRead && state == journal->state;
            QStringList targets;
            for (const auto& [name, existed] : journal->files) {
                const QString target = directory + name;
                const QString staged = target + LauncherFiles::StagingSuffix;
                const QString backup = target + LauncherFiles::BackupSuffix;
                targets.append(target);
                if (recorded) {
                    Staging::discardFile(backup);
                } else if (exists(backup)) {
                    renameReplacing(backup, target);
                } else if (!existed && !exists(staged)) {
                    removeFile(target); // switched in, and nothing was there before
                }
                removeFile(staged);
            }
            syncFoldersOf(targets);
            log(recorded
                    ? QStringLiteral(
                          "An interrupted update was completed: the new version was already "
                          "recorded, its backup copies were removed")
                    : QStringLiteral(
                          "An interrupted update was undone: the files of the installed version "
                          "were put back"));
        }
        removeFile(journalPath);
        syncPath(directory);
        if (trace)
            trace(QStringLiteral("journal repaired"));
    }

    // A partly downloaded file named by its record stays for the next update; a record
    // without its file goes.
    const std::optional<TPartial> partial = readPartial(directory);
    const QString partialFile =
        partial ? directory + partial->name + LauncherFiles::StagingSuffix : QString();
    if (!partial || !QFileInfo(partialFile).isFile())
        removeFile(directory + LauncherFiles::Partial);

    // What an older run left outside any journal. A backup copy holds the good old file:
    // the state file never moves on while one is there, so it goes back in place.
    const QString root = directory.endsWith(u'/') ? directory.chopped(1) : directory;
    QDirIterator it(root.isEmpty() ? QStringLiteral("/") : root,
                    {QStringLiteral("*") + LauncherFiles::BackupSuffix,
                     QStringLiteral("*") + LauncherFiles::StagingSuffix,
                     QStringLiteral("*") + LauncherFiles::DiscardedSuffix,
                     LauncherFiles::StateTemporaryPrefix + u'*',
                     LauncherFiles::Journal + QStringLiteral(".tmp-*"),
                     LauncherFiles::Partial + QStringLiteral(".tmp-*")},
                    QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    QStringList found;
    while (it.hasNext())
        found.append(it.next());
    found.sort();
    bool changed = false;
    for (const QString& path : std::as_const(found)) {
        const QString name = path.mid(directory.size());
        if (name.endsWith(LauncherFiles::DiscardedSuffix)) {
            // The old copy of a file that a program still ran from when its update ended.
            if (removeFile(path))
                log(QStringLiteral("The replaced copy %1 left by an earlier update was removed")
                        .arg(path));
        } else if (name.endsWith(LauncherFiles::BackupSuffix)) {
            const QString target = path.chopped(LauncherFiles::BackupSuffix.size());
            if (renameReplacing(path, target))
                log(QStringLiteral("The backup copy of %1 left by an interrupted run was put back")
                        .arg(target));
        } else if (name.endsWith(LauncherFiles::StagingSuffix)) {
            if (path == partialFile && partial && QFileInfo(partialFile).isFile())
                continue;
            if (removeFile(path))
                log(QStringLiteral("A partly downloaded %1 left by an interrupted run was removed")
                        .arg(path));
        } else if (!name.contains(u'/')) {
            if (removeFile(path))
                log(QStringLiteral("A temporary file %1 left by an interrupted run was removed")
                        .arg(path));
        } else {
            continue;
        }
        changed = true;
    }
    if (changed)
        syncPath(directory);
}
