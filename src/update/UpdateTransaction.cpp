#include "UpdateTransaction.h"

#include "AppPaths.h"
#include "Errors.h"
#include "FileReading.h"
#include "FileWriting.h"
#include "FolderHandle.h"
#include "PackageNames.h"
#include "StagingFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <variant>

namespace
{

const QString OutsideReason = QStringLiteral("its folder leads outside the application folder");

const QByteArray JournalMagic = "quillmoth-update 2";
// Journals of earlier launchers carry no checksum; they are still read.
const QByteArray JournalMagicV1 = "quillmoth-update 1";

// Flushes the folders of `directory` holding `names`, each once: the first that cannot be,
// with the reason ("<name>: <reason>").
std::optional<QString> flushFoldersOf(const QString& directory, const QStringList& names)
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

EFileError cannotCreate(const QString& target)
{
    return EFileError(QStringLiteral("Unable to create file \"%1\"").arg(target));
}

// The segments of a package name as they are written (no case folded), "." ones dropped.
QStringList segmentsOf(const QString& name)
{
    QString spelled = name;
    if (NativePathStyle == TPathStyle::Windows)
        spelled.replace(u'\\', u'/');
    QStringList segments = spelled.split(u'/');
    segments.removeAll(QStringLiteral("."));
    return segments;
}

using Staging::exists;
using Staging::removeFile;

// The recorded state, or nothing when it cannot be read.
std::optional<QByteArray> readState(const QString& directory)
{
    TOwnFile file = readOwnFile(directory + LauncherFiles::State, OwnFileLimits::State);
    return file.read() ? std::optional<QByteArray>(std::move(file.bytes)) : std::nullopt;
}

// What the journal says: the state the switch leads to and, per file, its name and
// whether an old file was there to keep.
struct TJournal {
    QByteArray state;
    QList<std::pair<QString, bool>> files;
    QStringList folders; // made by the update, parents before their subfolders
    // What goes once the state is recorded: files, then folders where empty.
    QStringList removed;
    QStringList removedFolders;
};

QByteArray journalChecksum(const QByteArray& body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

QByteArray journalBytes(const QByteArray& state, const QList<std::pair<QString, bool>>& files,
                        const QStringList& folders = {}, const QStringList& removed = {},
                        const QStringList& removedFolders = {})
{
    QByteArray out = JournalMagic + "\nstate " + state.toBase64() + '\n';
    for (const auto& [name, existed] : files)
        out += "file " + QByteArray(existed ? "1 " : "0 ") + name.toUtf8().toBase64() + '\n';
    for (const QString& folder : folders)
        out += "folder " + folder.toUtf8().toBase64() + '\n';
    for (const QString& name : removed)
        out += "remove " + name.toUtf8().toBase64() + '\n';
    for (const QString& folder : removedFolders)
        out += "remove-folder " + folder.toUtf8().toBase64() + '\n';
    out += "end\n";
    // Written whole through a rename, yet a disk or a person can still damage it: what it
    // says is acted on only when every byte is as written.
    return out + "sha256 " + journalChecksum(out) + '\n';
}

// The journal as written, or why it cannot be trusted.
std::variant<TJournal, QString> parseJournal(const QByteArray& bytes)
{
    QByteArray body = bytes;
    if (bytes.startsWith(JournalMagic + '\n')) {
        const qsizetype at = bytes.lastIndexOf("\nsha256 ", bytes.size() - 2);
        if (at < 0 || !bytes.endsWith('\n'))
            return QStringLiteral("it has no checksum");
        body = bytes.left(at + 1);
        if (bytes.mid(at + 8).chopped(1) != journalChecksum(body))
            return QStringLiteral("its checksum does not match");
    } else if (!bytes.startsWith(JournalMagicV1 + '\n')) {
        return bytes.isEmpty() ? QStringLiteral("it is empty")
                               : QStringLiteral("it is not an update journal");
    }
    const QList<QByteArray> lines = body.split('\n');
    if (lines.size() < 4 || !lines[1].startsWith("state ") || lines[lines.size() - 2] != "end" ||
        !lines.back().isEmpty())
        return QStringLiteral("it is incomplete");
    TJournal journal;
    journal.state = QByteArray::fromBase64(lines[1].mid(6));
    for (qsizetype i = 2; i < lines.size() - 2; ++i) {
        const QList<QByteArray> parts = lines[i].split(' ');
        if (parts.size() == 2 && parts[0] == "folder") {
            journal.folders.append(QString::fromUtf8(QByteArray::fromBase64(parts[1])));
            continue;
        }
        if (parts.size() == 2 && (parts[0] == "remove" || parts[0] == "remove-folder")) {
            (parts[0] == "remove" ? journal.removed : journal.removedFolders)
                .append(QString::fromUtf8(QByteArray::fromBase64(parts[1])));
            continue;
        }
        if (parts.size() != 3 || parts[0] != "file" || (parts[1] != "0" && parts[1] != "1"))
            return QStringLiteral("line %1 is not a file of the update").arg(i + 1);
        const QString name = QString::fromUtf8(QByteArray::fromBase64(parts[2]));
        journal.files.append({name, parts[1] == "1"});
    }
    return journal;
}

// A journal (or record) file as written, or why it cannot be trusted.
std::variant<TJournal, QString> readJournalFile(const QString& path)
{
    const TOwnFile file = readOwnFile(path, OwnFileLimits::Journal);
    if (!file.read())
        return file.reason;
    return parseJournal(file.bytes);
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
        const QStringList segments = segmentsOf(entry.Name);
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
                                journalBytes({}, nested, FFoldersToMake));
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

// Whether the folder `target` goes into leads outside `root` (the application folder's
// canonical path) once links are followed. A folder that does not exist fails later, when
// a file is made.
bool TUpdateTransaction::leadsOutside(const QString& root, const QString& target)
{
    const QFileInfo parent(extractFileDir(target));
    if (!parent.exists())
        return false;
    const QString real = parent.canonicalFilePath();
    return root.isEmpty() || (real != root && !real.startsWith(root + u'/'));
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
            return TRefusal{entry.Name, OutsideReason};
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
    const QByteArray bytes = journalBytes(newState, files, {}, FRemoveFiles, FRemoveFolders);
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
        const QString leaf = folder.leaf();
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
        if (done)
            writeState(FDirectory, newState, [this] { trace(QStringLiteral("state written")); });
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

namespace
{
// The files and folders a recorded journal says go; the names removed, each with whether it
// was a folder.
QList<std::pair<QString, bool>> removeNamed(const QString& directory, const QStringList& files,
                                            const QStringList& folders,
                                            const TUpdateTransaction::TTrace& trace)
{
    QList<std::pair<QString, bool>> removed;
    for (const bool folder : {false, true})
        for (const QString& name : folder ? folders : files) {
            if (packageNameRefusal(name))
                continue;
            // Through the folder's handle: never through a link that leads outside.
            const TFolderHandle holder(directory, name);
            const QString leaf = holder.leaf();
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
} // namespace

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
    std::variant<TJournal, QString> read = readJournalFile(directory + LauncherFiles::Journal);
    if (!std::holds_alternative<TJournal>(read))
        read = readJournalFile(directory + LauncherFiles::JournalCopy);
    const TJournal* journal = std::get_if<TJournal>(&read);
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

namespace
{

// A literal, not a QByteArray: a kept record may be made while static objects are built.
constexpr char KeptMagic[] = "quillmoth-kept 1";
// The record and the state of a kept copy are read whole: what either can hold is small.
constexpr qint64 KeptRecordLimit = 16 * 1024 * 1024;

// A small file of the launcher's own, read only when it is a regular file (never through a
// link, never a pipe that would block) of at most `limit` bytes.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit)
{
    const std::optional<qint64> size = Staging::regularFileSize(path, false);
    if (!size || *size > limit)
        return std::nullopt;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = f.read(limit + 1);
    if (bytes.size() > limit)
        return std::nullopt;
    return bytes;
}

// A symbolic link or a junction; a Windows shortcut is a file like any other.
bool isLink(const QFileInfo& info)
{
    return info.isSymbolicLink() || info.isJunction();
}

// The record's lines as written, or why it cannot be trusted.
std::variant<TUpdateTransaction::TKeptCopy, QString>
parseKeptRecord(const QByteArray& bytes, QByteArray* stateDigest, qint64* stateSize)
{
    const QString damaged = QStringLiteral("its record of the kept files is damaged (%1)");
    if (!bytes.startsWith(QByteArray(KeptMagic) + '\n'))
        return damaged.arg(QStringLiteral("it is not such a record"));
    const qsizetype at = bytes.lastIndexOf("\nsha256 ", bytes.size() - 2);
    if (at < 0 || !bytes.endsWith('\n'))
        return damaged.arg(QStringLiteral("it has no checksum"));
    const QByteArray body = bytes.left(at + 1);
    if (bytes.mid(at + 8).chopped(1) != journalChecksum(body))
        return damaged.arg(QStringLiteral("its checksum does not match"));
    const QList<QByteArray> lines = body.split('\n');
    TUpdateTransaction::TKeptCopy copy;
    const auto digestOf = [](const QByteArray& size, const QByteArray& hex, qint64* bytesOut,
                             QByteArray* sha256) {
        bool ok = false;
        *bytesOut = size.toLongLong(&ok);
        *sha256 = QByteArray::fromHex(hex);
        return ok && *bytesOut >= 0 && sha256->size() == 32;
    };
    bool stateSeen = false;
    for (qsizetype i = 1; i < lines.size() - 2; ++i) {
        const QList<QByteArray> parts = lines[i].split(' ');
        const QString name = QString::fromUtf8(QByteArray::fromBase64(parts.back()));
        if (parts.size() == 3 && parts[0] == "state" && !stateSeen &&
            digestOf(parts[1], parts[2], stateSize, stateDigest)) {
            stateSeen = true;
        } else if (parts.size() == 4 && parts[0] == "file") {
            TFileEntry file;
            file.Name = name;
            if (!digestOf(parts[1], parts[2], &file.Size, &file.Sha256))
                return damaged.arg(QStringLiteral("line %1 is not a kept file").arg(i + 1));
            copy.files.append(file);
        } else if (parts.size() == 2 && parts[0] == "added") {
            copy.added.append(name);
        } else if (parts.size() == 2 && parts[0] == "folder") {
            copy.folders.append(name);
        } else {
            return damaged.arg(QStringLiteral("line %1 cannot be read").arg(i + 1));
        }
    }
    if (!stateSeen || lines.size() < 4 || lines[lines.size() - 2] != "end")
        return damaged.arg(QStringLiteral("it is incomplete"));
    return copy;
}

} // namespace

// What a kept copy holds, every name base64-encoded: the state's size and digest, each
// kept file's, the files the update added and the folders it made; checked like a journal.
QByteArray TUpdateTransaction::keptRecord(const TKeptCopy& copy)
{
    const auto digest = [](qint64 size, const QByteArray& sha256) {
        return QByteArray::number(size) + ' ' + sha256.toHex();
    };
    QByteArray out = QByteArray(KeptMagic) + "\nstate " +
                     digest(copy.state.size(), TSha256::of(copy.state)) + '\n';
    for (const TFileEntry& file : copy.files)
        out +=
            "file " + digest(file.Size, file.Sha256) + ' ' + file.Name.toUtf8().toBase64() + '\n';
    for (const QString& name : copy.added)
        out += "added " + name.toUtf8().toBase64() + '\n';
    for (const QString& folder : copy.folders)
        out += "folder " + folder.toUtf8().toBase64() + '\n';
    out += "end\n";
    return out + "sha256 " + journalChecksum(out) + '\n';
}

std::variant<TUpdateTransaction::TKeptCopy, QString>
TUpdateTransaction::readKeptCopy(const QString& directory)
{
    const QString kept = directory + LauncherFiles::Previous + u'/';
    if (!Staging::exists(kept + LauncherFiles::PreviousRecord))
        return Staging::exists(kept + LauncherFiles::PreviousAdded)
                   ? QStringLiteral("it was kept by an earlier launcher, which recorded nothing "
                                    "to check it by")
                   : QStringLiteral("its record of the kept files is missing");
    const std::optional<QByteArray> record =
        readSmallFile(kept + LauncherFiles::PreviousRecord, KeptRecordLimit);
    if (!record)
        return QStringLiteral("its record of the kept files cannot be read");
    QByteArray stateDigest;
    qint64 stateSize = -1;
    std::variant<TKeptCopy, QString> parsed = parseKeptRecord(*record, &stateDigest, &stateSize);
    TKeptCopy* copy = std::get_if<TKeptCopy>(&parsed);
    if (!copy)
        return parsed;
    const std::optional<QByteArray> state =
        readSmallFile(kept + LauncherFiles::State, KeptRecordLimit);
    if (!state || state->size() != stateSize || TSha256::of(*state) != stateDigest)
        return QStringLiteral("its %1 is not the one kept with it").arg(LauncherFiles::State);
    copy->state = *state;

    // Every name is one an update could write, and each is listed once: a name both kept
    // and added would have going back remove a file it puts back.
    QSet<QString> listed;
    const auto refusal = [&listed](const QString& name) -> std::optional<QString> {
        if (const std::optional<QString> reason = packageNameRefusal(name))
            return QStringLiteral("it names %1, and %2").arg(name, *reason);
        const QString normal = normalisedPackageName(name);
        if (listed.contains(normal))
            return QStringLiteral("it names %1 more than once").arg(name);
        listed.insert(normal);
        return std::nullopt;
    };
    for (const QString& name : std::as_const(copy->added))
        if (const auto reason = refusal(name))
            return *reason;
    for (const QString& name : std::as_const(copy->folders))
        if (const auto reason = packageNameRefusal(name))
            return QStringLiteral("it names the folder %1, and %2").arg(name, *reason);
    QSet<QString> files;   // the kept files, as the copy holds them
    QSet<QString> folders; // and their folders
    for (TFileEntry& file : copy->files) {
        if (const auto reason = refusal(file.Name))
            return *reason;
        files.insert(normalisedPackageName(file.Name));
        const QString path = kept + file.Name;
        const std::optional<qint64> size = Staging::regularFileSize(path, false);
        if (isLink(QFileInfo(path)))
            return QStringLiteral("%1 is a link").arg(file.Name);
        if (!size)
            return Staging::exists(path) ? QStringLiteral("%1 is not a plain file").arg(file.Name)
                                         : QStringLiteral("%1 is missing").arg(file.Name);
        if (*size != file.Size)
            return QStringLiteral("%1 has %2 bytes, %3 were kept")
                .arg(file.Name)
                .arg(*size)
                .arg(file.Size);
        file.Exec = QFileInfo(path).isExecutable();
        const QStringList segments = segmentsOf(file.Name);
        QString folder;
        for (qsizetype i = 0; i + 1 < segments.size(); ++i)
            folders.insert(folder += (i ? QStringLiteral("/") : QString()) + segments[i]);
    }
    // Nothing else is there: not a stray file, not a link, not a folder of none of them.
    QDirIterator it(kept, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = path.mid(kept.size());
        const QFileInfo info = it.fileInfo();
        if (isLink(info))
            return QStringLiteral("%1 is a link").arg(name);
        if (name == LauncherFiles::State || name == LauncherFiles::PreviousRecord)
            continue;
        if (info.isDir() ? !folders.contains(name) : !files.contains(normalisedPackageName(name)))
            return QStringLiteral("%1 was not kept with it").arg(name);
    }
    return parsed;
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

// What a crash left of the previous version's copies. Once the new state is recorded, a
// whole fresh copy takes its place, a part of one goes, and so does the copy set aside
// (it belongs to an older version). Otherwise the update was undone: the copy set aside
// comes back.
void TUpdateTransaction::settlePrevious(const QString& directory, bool recorded, const TLog& log)
{
    const QString fresh = directory + LauncherFiles::PreviousNew;
    const QString previous = directory + LauncherFiles::Previous;
    const QString aside = directory + LauncherFiles::PreviousOld;
    if (Staging::isFolder(fresh)) {
        if (recorded && Staging::regularFileSize(fresh + u'/' + LauncherFiles::State, false) &&
            !Staging::exists(previous) && renameWithoutReplacing(fresh, previous)) {
            log(QStringLiteral(
                "The previous version kept by an interrupted update was put in place"));
        } else {
            QDir(fresh).removeRecursively();
            log(QStringLiteral("An unfinished copy of the previous version was removed"));
        }
    }
    if (!Staging::isFolder(aside))
        return;
    if (!recorded && !Staging::exists(previous) && renameWithoutReplacing(aside, previous))
        log(QStringLiteral(
            "The copy of the previous version set aside by an interrupted update was put back"));
    else if (QDir(aside).removeRecursively())
        log(QStringLiteral("The copy of a version before the installed one was removed"));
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

std::optional<QString> TUpdateTransaction::repair(const QString& directory, const TLog& log,
                                                  const TTrace& trace, const TLog& noted)
{
    const auto note = [&](const QString& line) { (noted ? noted : log)(line); };
    // Only a folder named for certain is repaired: never the file system's root, never a
    // folder guessed from an empty name.
    if (directory.size() < 2 || !(directory.endsWith(u'/') || directory.endsWith(u'\\')))
        return std::nullopt;
    const QString journalPath = directory + LauncherFiles::Journal;
    const QString copyPath = directory + LauncherFiles::JournalCopy;
    QStringList waiting;         // new copies of the launcher's own file that stay staged
    bool recordedUpdate = false; // the journal's new state is the recorded one
    if (exists(journalPath) || exists(copyPath)) {
        // The journal, or its copy where the journal itself is missing or damaged; the
        // journal's own reason is the one told when neither can be trusted.
        const QString root = QDir(directory).canonicalPath();
        const auto trusted = [&](const QString& path) {
            std::variant<TJournal, QString> read = readJournalFile(path);
            if (const TJournal* journal = std::get_if<TJournal>(&read)) {
                // Its names pass the rules every package name passes, or none is acted on.
                for (const auto& [name, existed] : journal->files) {
                    std::optional<QString> reason = packageNameRefusal(name);
                    if (!reason && leadsOutside(root, directory + name))
                        reason = OutsideReason;
                    if (reason)
                        return std::variant<TJournal, QString>(
                            QStringLiteral("it names %1, and %2").arg(name, *reason));
                }
                // What goes is removed without following links, wherever they lead.
                for (const QStringList* names : {&journal->removed, &journal->removedFolders})
                    for (const QString& name : *names)
                        if (const std::optional<QString> reason = packageNameRefusal(name))
                            return std::variant<TJournal, QString>(
                                QStringLiteral("it names %1, and %2").arg(name, *reason));
            }
            return read;
        };
        std::variant<TJournal, QString> parsed = trusted(journalPath);
        if (std::holds_alternative<QString>(parsed)) {
            std::variant<TJournal, QString> copy = trusted(copyPath);
            if (std::holds_alternative<TJournal>(copy) || !exists(journalPath))
                parsed = std::move(copy);
        }
        if (const QString* why = std::get_if<QString>(&parsed)) {
            // Without a journal it can trust, the repair cannot tell the old files from the
            // new: it leaves every file as it is, the journal included, rather than guess.
            const QString reason =
                QStringLiteral(
                    "The update journal %1 cannot be trusted (%2): the files were left as they are")
                    .arg(journalPath, *why);
            log(reason);
            return reason;
        }
        const TJournal& journal = std::get<TJournal>(parsed);
        const bool recorded = readState(directory) == journal.state;
        recordedUpdate = recorded;
        QStringList names;
        // Every step is checked: a folder only partly put back is said to be so, never
        // reported repaired.
        QStringList failures;
        const auto step = [&](bool done, const TFolderHandle& folder, const QString& what) {
            if (!done)
                failures.append(QStringLiteral("%1 (%2)").arg(what, folder.errorString()));
        };
        for (const auto& [name, existed] : journal.files) {
            const QString target = directory + name;
            const TFolderHandle folder(directory, name);
            const QString leaf = folder.leaf();
            const QString staged = leaf + LauncherFiles::StagingSuffix;
            const QString backup = leaf + LauncherFiles::BackupSuffix;
            names.append(name);
            if (!folder.isOpen()) {
                // A folder that is not there holds nothing of the update.
                if (!folder.isMissing())
                    step(false, folder, target);
                continue;
            }
            if (recorded) {
                step(folder.discard(backup), folder, folder.pathOf(backup));
                // Only the launcher's own file is still staged once the new state is
                // recorded: it waited for the launcher to end, and goes in place in one step
                // now, or keeps waiting while a launcher still runs from its file.
                const auto stagedFile = folder.entry(staged);
                if (stagedFile && stagedFile->file && folder.entry(leaf)) {
                    if (!folder.renameReplacing(staged, leaf)) {
                        waiting.append(target + LauncherFiles::StagingSuffix);
                        continue;
                    }
                    log(QStringLiteral("The new copy of %1 was put in place").arg(target));
                }
            } else if (folder.entry(backup)) {
                step(folder.restoreBackup(backup, leaf), folder, folder.pathOf(backup));
            } else if (!existed && !folder.entry(staged)) {
                // Switched in, and nothing was there before.
                step(folder.remove(leaf), folder, target);
            }
            step(folder.remove(staged), folder, folder.pathOf(staged));
        }
        if (const std::optional<QString> failure = flushFoldersOf(directory, names))
            failures.append(*failure);
        if (!failures.isEmpty()) {
            // The journal stays, for a later start to try again; nothing half switched may
            // be started meanwhile.
            const QString reason =
                (recorded ? QStringLiteral("An interrupted update could not be completed: ")
                          : QStringLiteral("An interrupted update could not be undone: ")) +
                failures.join(QStringLiteral(", ")) +
                QStringLiteral(". The folder is left as it is until it can be repaired");
            log(reason);
            return reason;
        }
        settlePrevious(directory, recorded, log);
        if (recorded)
            for (const auto& [name, folder] :
                 removeNamed(directory, journal.removed, journal.removedFolders, trace))
                log((folder ? QStringLiteral("The folder %1 left empty by an interrupted rollback "
                                             "was removed")
                            : QStringLiteral("The file %1, which the version gone back from "
                                             "added, was removed"))
                        .arg(directory + name));
        if (!waiting.isEmpty()) {
            // The journal stays: it says what is still to do once the launcher has ended.
            for (const QString& staged : std::as_const(waiting))
                log(QStringLiteral("The new copy of %1 is put in place once the launcher has ended")
                        .arg(staged.chopped(LauncherFiles::StagingSuffix.size())));
        } else {
            log(recorded
                    ? QStringLiteral(
                          "An interrupted update was completed: the new version was already "
                          "recorded, its backup copies were removed")
                    : QStringLiteral("An interrupted update was undone: the files of the installed "
                                     "version were put back"));
            removeFile(journalPath);
            removeFile(copyPath);
            syncPath(directory);
            if (trace)
                trace(QStringLiteral("journal repaired"));
        }
    } else {
        // Set aside before the journal was written: the update had not begun.
        settlePrevious(directory, false, log);
    }

    // A partly downloaded file named by its record stays for the next update; a record
    // without its file goes.
    QString damage;
    const std::optional<TPartial> partial = readPartial(directory, &damage);
    const QString partialFile =
        partial ? directory + partial->name + LauncherFiles::StagingSuffix : QString();
    if (!partial || !Staging::regularFileSize(partialFile, false)) {
        const QString record = directory + LauncherFiles::Partial;
        const bool removed = removeFile(record);
        if (!removed && !damage.isEmpty())
            note(QStringLiteral("The record of a partial download %1 cannot be read (%2): it was "
                                "left as it is")
                     .arg(record, damage));
        else if (!damage.isEmpty())
            log(QStringLiteral("The record of a partial download %1 cannot be read (%2): it was "
                               "removed")
                    .arg(record, damage));
    }

    // Files in subfolders that a crash left while they were staged, found by the names the
    // record of the update gives.
    const QString stagingPath = directory + LauncherFiles::StagingRecord;
    if (exists(stagingPath)) {
        const std::variant<TJournal, QString> record = readJournalFile(stagingPath);
        if (const TJournal* staging = std::get_if<TJournal>(&record)) {
            const QString root = QDir(directory).canonicalPath();
            QStringList touched;
            for (const auto& [name, unused] : staging->files) {
                if (packageNameRefusal(name) || leadsOutside(root, directory + name))
                    continue;
                const TFolderHandle folder(directory, name);
                const QString stagedLeaf = folder.leaf() + LauncherFiles::StagingSuffix;
                const QString discardedLeaf =
                    folder.leaf() + LauncherFiles::BackupSuffix + LauncherFiles::DiscardedSuffix;
                const QString staged = directory + name + LauncherFiles::StagingSuffix;
                const QString discarded =
                    directory + name + LauncherFiles::BackupSuffix + LauncherFiles::DiscardedSuffix;
                const auto stagedFile = folder.entry(stagedLeaf);
                if (staged != partialFile && stagedFile && stagedFile->file &&
                    folder.remove(stagedLeaf)) {
                    log(QStringLiteral(
                            "A partly downloaded %1 left by an interrupted run was removed")
                            .arg(staged));
                    touched.append(name);
                }
                if (folder.entry(discardedLeaf) && folder.remove(discardedLeaf)) {
                    log(QStringLiteral("The replaced copy %1 left by an earlier update was removed")
                            .arg(discarded));
                    touched.append(name);
                }
            }
            // Folders made for files that are not installed go; a recorded update keeps them.
            if (!recordedUpdate) {
                QStringList folders;
                for (const QString& folder : staging->folders)
                    if (!packageNameRefusal(folder) && !leadsOutside(root, directory + folder))
                        folders.append(folder);
                removeFoldersMade(directory, folders, log);
            }
            flushFoldersOf(directory, touched);
        } else if (removeFile(stagingPath)) {
            log(QStringLiteral(
                    "The record of staged files %1 cannot be trusted (%2): it was removed")
                    .arg(stagingPath, std::get<QString>(record)));
        } else {
            note(QStringLiteral("The record of staged files %1 cannot be trusted (%2): it was "
                                "left as it is")
                     .arg(stagingPath, std::get<QString>(record)));
        }
        removeFile(stagingPath);
    }

    // What an older run left outside any journal, in the folder's own top level only: the
    // repair never walks into subfolders, and never through a link.
    const QStringList found =
        QDir(directory).entryList({QStringLiteral("*") + LauncherFiles::BackupSuffix,
                                   QStringLiteral("*") + LauncherFiles::StagingSuffix,
                                   QStringLiteral("*") + LauncherFiles::DiscardedSuffix,
                                   LauncherFiles::StateTemporaryPrefix + u'*',
                                   LauncherFiles::OwnPrefix + QStringLiteral("*.tmp-*"),
                                   LauncherFiles::WriteProbePrefix + u'*'},
                                  QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    bool changed = false;
    for (const QString& name : found) {
        const QString path = directory + name;
        if (name.endsWith(LauncherFiles::DiscardedSuffix)) {
            // The old copy of a file that a program still ran from when its update ended.
            if (removeFile(path))
                log(QStringLiteral("The replaced copy %1 left by an earlier update was removed")
                        .arg(path));
        } else if (name.endsWith(LauncherFiles::BackupSuffix)) {
            const QString target = path.chopped(LauncherFiles::BackupSuffix.size());
            // No journal says which of the two belongs to the recorded version: a backup
            // whose file is missing can only be the better of nothing, one beside its file
            // stays until the next update of that file replaces both.
            if (exists(target)) {
                note(QStringLiteral("The backup copy %1 has no journal saying whether it is still "
                                    "needed: it was left as it is")
                         .arg(path));
                continue;
            }
            if (renameWithoutReplacing(path, target))
                log(QStringLiteral("The backup copy of %1 left by an interrupted run was put back")
                        .arg(target));
        } else if (name.endsWith(LauncherFiles::StagingSuffix)) {
            if (path == partialFile || waiting.contains(path))
                continue;
            if (removeFile(path))
                log(QStringLiteral("A partly downloaded %1 left by an interrupted run was removed")
                        .arg(path));
        } else {
            if (removeFile(path))
                log(QStringLiteral("A temporary file %1 left by an interrupted run was removed")
                        .arg(path));
        }
        changed = true;
    }
    if (changed)
        syncPath(directory);
    return std::nullopt;
}
