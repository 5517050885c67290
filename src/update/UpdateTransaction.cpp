#include "UpdateTransaction.h"

#include "AppPaths.h"
#include "Errors.h"
#include "FileReading.h"
#include "FileWriting.h"
#include "FolderHandle.h"
#include "PackageNames.h"
#include "StagingFiles.h"
#include "UpdateJournal.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <variant>

namespace
{

EFileError cannotCreate(const QString& target)
{
    return EFileError(QStringLiteral("Unable to create file \"%1\"").arg(target));
}

using Staging::exists;
using Staging::removeFile;

} // namespace

// The recorded state, or nothing when it cannot be read.
std::optional<QByteArray> TUpdateTransaction::readState(const QString& directory)
{
    TOwnFile file = readOwnFile(directory + LauncherFiles::State, OwnFileLimits::State);
    return file.read() ? std::optional<QByteArray>(std::move(file.bytes)) : std::nullopt;
}

// Flushes the folders of `directory` holding `names`, each once: the first that cannot be,
// with the reason ("<name>: <reason>").
std::optional<QString> TUpdateTransaction::flushFoldersOf(const QString& directory,
                                                          const QStringList& names)
{
    QSet<QString> folders;
    std::optional<QString> failure;
    for (const QString& name : names) {
        const TFolderHandle folder(directory, name);
        const QString path = folder.pathOf({});
        if (folders.contains(path))
            continue;
        folders.insert(path);
        if (!folder.flush() && !failure)
            failure = directory + name + QStringLiteral(": ") + folder.errorString();
    }
    return failure;
}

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
std::optional<TUpdateTransaction::TPartial>
TUpdateTransaction::readPartial(const QString& directory, QString* damage)
{
    const TOwnFile file = readOwnFile(directory + LauncherFiles::Partial, OwnFileLimits::Partial);
    if (damage && file.status != TOwnFile::TStatus::Missing && !file.read())
        *damage = file.reason;
    const QList<QByteArray> lines = file.bytes.split('\n');
    if (!file.read() || lines.size() != 7 || lines[0] != "quillmoth partial 1" ||
        !lines[6].isEmpty())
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
    const TFileEntry& entry = FFiles[index];
    // Only a digest proves that the bytes of two runs make one file: a server can keep its
    // validator for a file replaced in between.
    if (validator.isEmpty() || length < PartialThreshold || entry.Sha256.isEmpty())
        return;
    TPartial partial{entry.Name, entry.Url, validator, entry.Size, entry.Sha256};
    const QByteArray bytes = "quillmoth partial 1\n" + entry.Name.toUtf8().toPercentEncoding() +
                             '\n' + entry.Url.toUtf8().toPercentEncoding() + '\n' +
                             validator.toPercentEncoding() + '\n' + QByteArray::number(entry.Size) +
                             '\n' + entry.Sha256.toHex() + '\n';
    if (bytes.size() > OwnFileLimits::Partial)
        return; // a record no later run would read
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
    return FPartial && !entry.Sha256.isEmpty() && FPartial->name == entry.Name &&
           FPartial->url == entry.Url && FPartial->size == entry.Size &&
           FPartial->sha256 == entry.Sha256;
}

std::optional<TUpdateTransaction::TResumePoint> TUpdateTransaction::resumePoint(int index) const
{
    if (!partialMatches(index))
        return std::nullopt;
    const qint64 size = FFiles[index].Size;
    const TFolderHandle folder = folderOf(index);
    const auto have = folder.entry(folder.leaf() + LauncherFiles::StagingSuffix);
    if (!have || !have->file || have->size <= 0 || (size >= 0 && have->size >= size))
        return std::nullopt;
    return TResumePoint{have->size, FPartial->validator};
}

std::unique_ptr<TStagedFile> TUpdateTransaction::continueStaged(int index)
{
    TItem& item = FItems[index];
    noteStaging(item.target);
    const TFolderHandle folder = folderOf(index);
    const int fd = folder.openForAppend(folder.leaf() + LauncherFiles::StagingSuffix);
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
    return staged(index, std::move(file));
}

void TUpdateTransaction::discardPartial(int index)
{
    if (!FPartial || FPartial->name != FFiles[index].Name)
        return;
    if (!FItems[index].staging)
        removeStaged(index);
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

// The repair looks only at the folder's top level by itself. Before the first byte of a
// file in a subfolder is staged, a record names those files, so that what a crash leaves
// there is found by name.
bool TUpdateTransaction::isNested(const QString& name)
{
    return name.contains(u'/') || name.contains(u'\\');
}

// Throws EFileError "Unable to create file" for `target` when the record cannot be written.
void TUpdateTransaction::noteStaging(const QString& target)
{
    if (FStagingNoted)
        return;
    QList<std::pair<QString, bool>> nested;
    FFoldersToMake.clear();
    for (const TFileEntry& entry : std::as_const(FFiles)) {
        if (!isNested(entry.Name))
            continue;
        nested.append({entry.Name, false});
        // The folders a file needs that are not there yet: the record names them before the
        // first is made, so that a crash leaves none behind.
        const QStringList segments = packageNameSegments(entry.Name);
        QString folder;
        for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
            folder += (i ? QStringLiteral("/") : QString()) + segments[i];
            if (!exists(FDirectory + folder) && !FFoldersToMake.contains(folder))
                FFoldersToMake.append(folder);
        }
    }
    try {
        if (!nested.isEmpty())
            writeFileAtomically(FDirectory + LauncherFiles::StagingRecord,
                                UpdateJournal::bytes({{}, nested, FFoldersToMake, {}, {}}));
    } catch (const Exception&) {
        throw cannotCreate(target);
    }
    FStagingNoted = true;
}

// The folders the update made go again, deepest first, where they are empty.
void TUpdateTransaction::removeFoldersMade(const QString& directory, const QStringList& folders,
                                           const TLog& log)
{
    for (qsizetype i = folders.size() - 1; i >= 0; --i) {
        const TFolderHandle parent(directory, folders[i]);
        const auto made = parent.entry(parent.leaf());
        if (made && made->folder && parent.removeFolder(parent.leaf()) && log)
            log(QStringLiteral("The folder %1 made by an interrupted update was removed")
                    .arg(directory + folders[i]));
    }
}

void TUpdateTransaction::forgetStaging()
{
    if (!FStagingNoted)
        return;
    removeFile(FDirectory + LauncherFiles::StagingRecord);
    FStagingNoted = false;
}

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
        if (leadsOutside(root, FDirectory + entry.Name))
            return TRefusal{entry.Name, outsideReason()};
        if (Staging::isFolder(FDirectory + entry.Name))
            return TRefusal{entry.Name, QStringLiteral("a folder of that name is there")};
    }
    return std::nullopt;
}

std::unique_ptr<TStagedFile> TUpdateTransaction::createStaged(int index)
{
    TItem& item = FItems[index];
    // A fresh start: any earlier part of this file is of no use any more.
    if (FPartial && FPartial->name == FFiles[index].Name)
        forgetPartial();
    item.staging = item.counted = item.received = item.ended = false;
    item.written = 0;
    item.hash = FFiles[index].Sha256.isEmpty() ? nullptr : std::make_shared<TSha256>();
    noteStaging(item.target);
    // The folders it goes into are made where they are missing, each only where the record
    // names it, and never below a link.
    const TFolderHandle folder(
        FDirectory, FFiles[index].Name,
        [this](const QString& made) { return FFoldersToMake.contains(made); },
        [this](const QString& made) { trace(QStringLiteral("folder made ") + made); });
    const QString stagedLeaf = folder.leaf() + LauncherFiles::StagingSuffix;
    if (!folder.isOpen() || !folder.remove(stagedLeaf))
        throw cannotCreate(item.target);
    // The new copy keeps the permissions of the one it replaces.
    const int fd = folder.createExclusive(stagedLeaf, folder.leaf());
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
        folder.remove(stagedLeaf);
        item.staging = false;
        item.fd = -1;
        throw cannotCreate(item.target);
    }
    trace(QStringLiteral("staged ") + FFiles[index].Name);
    return staged(index, std::move(file));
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
    // Only the file in its place counts, never one a link there leads to; its execute bit
    // is set through the descriptor opened here.
    const TFolderHandle folder = folderOf(index);
    const int fd = folder.openToRead(folder.leaf());
    if (fd < 0)
        return false;
    QFile installedFile;
    installedFile.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    if (installedFile.size() != entry.Size)
        return false;
    const std::optional<TSha256::TFileDigest> installed = FDigestOf(item.target);
    if (!installed || installed->size != entry.Size || installed->sha256 != entry.Sha256)
        return false;
    if (item.exec)
        Staging::makeExecutable(fd);
    item.kept = item.received = true;
    return true;
}

qint64 TStagedFile::write(const char* data, qint64 size)
{
    qint64 written = FFile->write(data, size);
    // A write cut short carries no error of its own (the disk filled part-way): the rest is
    // tried again, which fails with the system's reason for errorString().
    while (written > 0 && written < size) {
        const qint64 more = FFile->write(data + written, size - written);
        if (more <= 0)
            break;
        written += more;
    }
    if (written > 0)
        FTransaction.wrote(FIndex, data, written);
    return written;
}

bool TUpdateTransaction::settle(int index, std::unique_ptr<TStagedFile> stream)
{
    TItem& item = FItems[index];
    bool received = item.counted;
    item.fd = -1;
    if (stream && received) {
        if (item.exec)
            Staging::makeExecutable(stream->FFile->handle());
        // The disk starts on what is left of it now; the flush that waits for all of the
        // package at once comes before the switch.
        Staging::startWriteback(stream->FFile->handle(), item.writebackFrom, 0);
    }
    stream.reset();
    item.received = received && item.staging;
    if (!item.received && item.staging && !keepsPartial(index)) {
        removeStaged(index);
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
    // Two copies: whichever survives whole tells the repair what to do, should a disk or a
    // person damage or remove the other.
    const QByteArray bytes =
        UpdateJournal::bytes({newState, files, {}, FRemoveFiles, FRemoveFolders});
    FJournalWritten = true;
    writeFileAtomically(FDirectory + LauncherFiles::JournalCopy, bytes);
    writeFileAtomically(FDirectory + LauncherFiles::Journal, bytes);
    trace(QStringLiteral("journal written"));
}

void TUpdateTransaction::removeJournal()
{
    if (!FJournalWritten)
        return;
    // Not flushed: a journal that comes back after a power loss finds its work done, and the
    // repair then only removes it.
    removeFile(FDirectory + LauncherFiles::Journal);
    removeFile(FDirectory + LauncherFiles::JournalCopy);
    FJournalWritten = false;
    trace(QStringLiteral("journal removed"));
}

std::optional<QString> TUpdateTransaction::syncFolders() const
{
    QStringList names;
    for (const TFileEntry& entry : std::as_const(FFiles))
        names.append(entry.Name);
    return flushFoldersOf(FDirectory, names);
}

TFolderHandle TUpdateTransaction::folderOf(qsizetype index) const
{
    return TFolderHandle(FDirectory, FFiles[index].Name);
}

bool TUpdateTransaction::removeStaged(qsizetype index) const
{
    const TFolderHandle folder = folderOf(index);
    return folder.remove(folder.leaf() + LauncherFiles::StagingSuffix);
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
    for (qsizetype i = 0; i < FItems.size(); ++i) {
        TItem& item = FItems[i];
        if (!item.received)
            return false;
        if (!item.kept) {
            const TFolderHandle folder = folderOf(i);
            if (!folder.isOpen()) {
                log(QStringLiteral("Error while saving file %1: %2")
                        .arg(item.target, folder.errorString()));
                rollback();
                return false;
            }
            item.existed = folder.entry(folder.leaf()).has_value();
        }
    }
    if (!flushReceived(log)) {
        rollback();
        return false;
    }
    // A backup copy that an earlier run left (no journal said whether it was still needed)
    // is of no use once its file is replaced; it goes before the journal can name it.
    for (qsizetype i = 0; i < FItems.size(); ++i)
        if (FItems[i].existed) {
            const TFolderHandle folder = folderOf(i);
            folder.remove(folder.leaf() + LauncherFiles::BackupSuffix);
        }
    // What the replaced files belong to, for keeping them as the previous version; the copy
    // kept before is set aside, so that a copy found beside a recorded new state is always
    // this update's.
    const std::optional<QByteArray> state =
        FKeepPrevious ? readState(FDirectory) : std::optional<QByteArray>();
    FPreviousState = state.value_or(QByteArray());
    // The kept copy carries each file's size and digest, so that going back can tell it whole.
    for (TItem& item : FItems)
        item.replaced = state && item.existed ? FDigestOf(item.target) : std::nullopt;
    const QString previous = FDirectory + LauncherFiles::Previous;
    const QString aside = FDirectory + LauncherFiles::PreviousOld;
    if (Staging::isFolder(previous)) {
        QDir(aside).removeRecursively();
        if (!renameWithoutReplacing(previous, aside))
            QDir(previous).removeRecursively();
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
        // Each step is taken in the folder opened for it from the application folder: one
        // swapped for a link since the check fails the step instead of leading outside.
        const TFolderHandle folder = folderOf(i);
        const QString& leaf = folder.leaf();
        const QString backup = leaf + LauncherFiles::BackupSuffix;
        if (item.afterExit) {
            // The running launcher's file is not moved: a second name of it, where the
            // file system has them, is its backup copy.
            if (item.existed && folder.linkBackup(leaf, backup)) {
                item.backedUp = true;
                trace(QStringLiteral("backup ") + FFiles[i].Name);
            }
            trace(QStringLiteral("waits for exit ") + FFiles[i].Name);
            continue;
        }
        if (item.existed) {
            if (!folder.keepBackup(leaf, backup, item.own)) {
                log(QStringLiteral("Error renaming file ") + item.target +
                    QStringLiteral(" to obsolette."));
                rollback();
                return false;
            }
            item.backedUp = true;
            trace(QStringLiteral("backup ") + FFiles[i].Name);
        }
        if (!folder.renameReplacing(leaf + LauncherFiles::StagingSuffix, leaf)) {
            log(QStringLiteral("Error renaming file ") + item.staged + QStringLiteral(" to ") +
                item.target);
            rollback();
            return false;
        }
        item.staging = false;
        item.switched = true;
        trace(QStringLiteral("switched ") + FFiles[i].Name);
    }
    if (const std::optional<QString> failure = syncFolders()) {
        log(QStringLiteral("Error while saving the folder of ") + *failure);
        rollback();
        return false;
    }
    trace(QStringLiteral("folders synced"));
    return true;
}

bool TUpdateTransaction::commit(const QByteArray& newState, const TLog& log)
{
    bool done = false;
    try {
        done = switchFiles(newState, log);
        if (done) {
            writeState(FDirectory, newState, [this] { trace(QStringLiteral("state written")); });
            trace(QStringLiteral("state replaced"));
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("An error occurred while recording the new version: ") +
            QString::fromUtf8(e.what()));
        done = false;
    }
    if (done)
        complete();
    else
        rollback();
    return done;
}

void TUpdateTransaction::writeState(const QString& directory, const QByteArray& state,
                                    const std::function<void()>& written)
{
    // Replaced as a whole: a crash or a full disk never leaves a truncated state behind.
    writeFileAtomically(directory + LauncherFiles::State, state, written);
}

void TUpdateTransaction::complete()
{
    forgetPartial();
    // The replaced files go into a fresh copy of the previous version, which takes the old
    // one's place once it is whole; a file that cannot go there is removed, and the copy
    // is then given up.
    const QString fresh = FDirectory + LauncherFiles::PreviousNew;
    QDir(fresh).removeRecursively();
    bool whole = FKeepPrevious && !FPreviousState.isEmpty() && QDir().mkpath(fresh);
    for (qsizetype i = 0; i < FItems.size(); ++i) {
        if (FItems[i].backedUp) {
            if (!(whole && (whole = keepPrevious(i, fresh)))) {
                const TFolderHandle folder = folderOf(i);
                folder.discard(folder.leaf() + LauncherFiles::BackupSuffix);
            }
            trace(QStringLiteral("backup removed ") + FFiles[i].Name);
        }
    }
    finishPrevious(fresh, whole);
    syncFolders();
    removeOnceRecorded();
    // A copy a running program still held stays named for the next start to remove.
    bool discardedNested = false;
    for (qsizetype i = 0; i < FItems.size() && !discardedNested; ++i) {
        if (!FItems[i].backedUp || !isNested(FFiles[i].Name))
            continue;
        const TFolderHandle folder = folderOf(i);
        discardedNested =
            folder
                .entry(folder.leaf() + LauncherFiles::BackupSuffix + LauncherFiles::DiscardedSuffix)
                .has_value();
    }
    if (!discardedNested)
        forgetStaging();
    // A file put in place after the launcher has ended keeps the journal that says so.
    for (const TItem& item : std::as_const(FItems))
        if (item.afterExit && item.staging)
            return;
    removeJournal();
}

void TUpdateTransaction::setRemovedOnceRecorded(const QStringList& files,
                                                const QStringList& folders)
{
    FRemoveFiles = files;
    FRemoveFolders = folders;
    std::reverse(FRemoveFolders.begin(), FRemoveFolders.end());
}

// The files and folders a recorded journal says go; the names removed, each with whether it
// was a folder.
QList<std::pair<QString, bool>> TUpdateTransaction::removeNamed(const QString& directory,
                                                                const QStringList& files,
                                                                const QStringList& folders,
                                                                const TTrace& trace)
{
    QList<std::pair<QString, bool>> removed;
    for (const bool folder : {false, true})
        for (const QString& name : folder ? folders : files) {
            if (packageNameRefusal(name))
                continue;
            // Through the folder's handle: never through a link that leads outside.
            const TFolderHandle holder(directory, name);
            const QString& leaf = holder.leaf();
            const std::optional<TFolderHandle::TEntry> there =
                holder.isOpen() ? holder.entry(leaf) : std::nullopt;
            if (there && (folder ? there->folder && holder.removeFolder(leaf)
                                 : !there->folder && holder.remove(leaf)))
                removed.append({name, folder});
            if (trace)
                trace(QStringLiteral("removed ") + name);
        }
    QStringList names;
    for (const auto& [name, folder] : std::as_const(removed))
        names.append(name);
    flushFoldersOf(directory, names);
    return removed;
}

void TUpdateTransaction::removeOnceRecorded()
{
    FRemovedNow = removeNamed(FDirectory, FRemoveFiles, FRemoveFolders, FTrace);
}

void TUpdateTransaction::setReplacedAfterExit(const QString& name)
{
    const QString own = normalisedPackageName(name);
    for (qsizetype i = 0; i < FItems.size(); ++i)
        FItems[i].afterExit = !own.isEmpty() && normalisedPackageName(FFiles[i].Name) == own;
}

void TUpdateTransaction::setOwnFile(const QString& name)
{
    const QString own = normalisedPackageName(name);
    for (qsizetype i = 0; i < FItems.size(); ++i)
        FItems[i].own = !own.isEmpty() && normalisedPackageName(FFiles[i].Name) == own;
}

bool TUpdateTransaction::waitsForExit(const QString& directory, const QString& name)
{
    std::variant<TUpdateJournal, QString> read =
        UpdateJournal::readFile(directory + LauncherFiles::Journal);
    if (!std::holds_alternative<TUpdateJournal>(read))
        read = UpdateJournal::readFile(directory + LauncherFiles::JournalCopy);
    const TUpdateJournal* journal = std::get_if<TUpdateJournal>(&read);
    if (!journal)
        return false;
    if (readState(directory) != journal->state)
        return false;
    const QString own = normalisedPackageName(name);
    for (const auto& [file, existed] : journal->files)
        if (normalisedPackageName(file) == own)
            return Staging::regularFileSize(directory + file + LauncherFiles::StagingSuffix, false)
                .has_value();
    return false;
}

bool TUpdateTransaction::keepPrevious(qsizetype index, const QString& into)
{
    const QString kept = into + u'/' + FFiles[index].Name;
    return FItems[index].replaced && QDir().mkpath(QFileInfo(kept).absolutePath()) &&
           renameWithoutReplacing(FItems[index].backup, kept);
}

// The copy of the previous version is whole once its state is in it, written last; it then
// takes the place of the one kept before. Without one, what was kept before goes: it
// belongs to a version older than the one just replaced.
void TUpdateTransaction::finishPrevious(const QString& fresh, bool whole)
{
    const QString previous = FDirectory + LauncherFiles::Previous;
    if (whole) {
        TKeptCopy copy;
        copy.state = FPreviousState;
        for (qsizetype i = 0; i < FItems.size(); ++i) {
            if (FItems[i].backedUp)
                copy.files.append({FFiles[i].Name,
                                   {},
                                   false,
                                   FItems[i].replaced->size,
                                   FItems[i].replaced->sha256});
            else if (FItems[i].switched && !FItems[i].existed)
                copy.added.append(FFiles[i].Name);
        }
        copy.folders = FFoldersToMake;
        try {
            writeFileAtomically(fresh + u'/' + LauncherFiles::PreviousRecord, keptRecord(copy));
            writeFileAtomically(fresh + u'/' + LauncherFiles::State, FPreviousState);
        } catch (const Exception&) {
            whole = false;
        }
    }
    QDir(previous).removeRecursively();
    if (whole && !renameWithoutReplacing(fresh, previous))
        whole = false;
    if (whole)
        trace(QStringLiteral("previous kept"));
    else
        QDir(fresh).removeRecursively();
    QDir(FDirectory + LauncherFiles::PreviousOld).removeRecursively();
}

void TUpdateTransaction::rollback()
{
    bool partialKept = false;
    for (qsizetype i = 0; i < FItems.size(); ++i) {
        TItem& item = FItems[i];
        const TFolderHandle folder = folderOf(i);
        if (keepsPartial(int(i))) {
            item.fd = -1;
            partialKept = true;
        } else if (item.staging) {
            folder.remove(folder.leaf() + LauncherFiles::StagingSuffix);
            item.staging = false;
        }
        if (item.switched && !item.backedUp) {
            folder.remove(folder.leaf()); // it was new: nothing was there before
        }
        if (item.backedUp) {
            folder.restoreBackup(folder.leaf() + LauncherFiles::BackupSuffix, folder.leaf());
            item.backedUp = false;
        }
        item.switched = false;
        item.received = false;
        item.counted = false;
    }
    if (!partialKept)
        forgetPartial();
    removeFoldersMade(FDirectory, FFoldersToMake, {});
    forgetStaging();
    // The copy kept before belongs to the version installed again.
    const QString aside = FDirectory + LauncherFiles::PreviousOld;
    if (Staging::isFolder(aside) && !Staging::exists(FDirectory + LauncherFiles::Previous))
        renameWithoutReplacing(aside, FDirectory + LauncherFiles::Previous);
    if (FJournalWritten) {
        syncFolders();
        removeJournal();
    }
}
