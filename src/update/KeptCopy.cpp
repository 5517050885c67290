// The copy of the previous version an update keeps for going back to it: its record (what
// was kept, with sizes and digests, what the update added, the folders it made), and the
// check that the copy is whole before anything is gone back to.
#include "AppPaths.h"
#include "PackageNames.h"
#include "Sha256.h"
#include "StagingFiles.h"
#include "UpdateJournal.h"
#include "UpdateTransaction.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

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
    if (bytes.mid(at + 8).chopped(1) != UpdateJournal::checksum(body))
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
    return out + "sha256 " + UpdateJournal::checksum(out) + '\n';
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
        const QStringList segments = packageNameSegments(file.Name);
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
