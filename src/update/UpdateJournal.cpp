/*
 * Turns an update journal into bytes and back, and decides whether what was read may be acted on.
 * Writing puts one item on a line and closes the text with a digest of it; reading checks the
 * digest, then the frame of the text, then its items one by one. A trusted read adds checks of the
 * names against the application folder and turns to the copy when the journal fails them. A
 * refusal travels as the QString side of the variant, a phrase beginning with "it" that callers
 * place inside a longer message.
 */
#include "UpdateJournal.h"

#include "AppPaths.h"
#include "FileReading.h"
#include "PackageNames.h"
#include "StagingFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

namespace
{

const QByteArray Magic = "quillmoth-update 2";
const QByteArray MagicV1 = "quillmoth-update 1";

// Its names pass the rules every package name passes, or none is acted on.
std::optional<QString> distrust(const TUpdateJournal& journal, const QString& directory)
{
    // The result is empty when the directory does not exist, which leadsOutside treats as a
    // refusal for a parent folder that does exist.
    const QString root = QDir(directory).canonicalPath();
    for (const auto& [name, existed] : journal.files) {
        std::optional<QString> reason = packageNameRefusal(name);
        // The name is joined without a separator, so `directory` has to end with one.
        if (!reason && leadsOutside(root, directory + name))
            reason = outsideReason();
        if (reason)
            return QStringLiteral("it names %1, and %2").arg(name, *reason);
    }
    // What goes is removed without following links, wherever they lead.
    for (const QStringList* names : {&journal.removed, &journal.removedFolders})
        for (const QString& name : *names)
            if (const std::optional<QString> reason = packageNameRefusal(name))
                return QStringLiteral("it names %1, and %2").arg(name, *reason);
    return std::nullopt;
}

std::variant<TUpdateJournal, QString> readTrustedFile(const QString& path, const QString& directory)
{
    std::variant<TUpdateJournal, QString> read = UpdateJournal::readFile(path);
    // A journal that parses but fails the name checks is replaced by the reason, so the caller
    // never receives its contents.
    if (const TUpdateJournal* journal = std::get_if<TUpdateJournal>(&read))
        if (std::optional<QString> reason = distrust(*journal, directory))
            return *reason;
    return read;
}

} // namespace

QByteArray UpdateJournal::checksum(const QByteArray& body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

QByteArray UpdateJournal::bytes(const TUpdateJournal& journal)
{
    // Base64 holds no spaces or line breaks, so no state or name can break the split into lines
    // and fields that parse relies on.
    QByteArray out = Magic + "\nstate " + journal.state.toBase64() + '\n';
    // An old file a.txt that was there gives "file 1 YS50eHQ=".
    for (const auto& [name, existed] : journal.files)
        out += "file " + QByteArray(existed ? "1 " : "0 ") + name.toUtf8().toBase64() + '\n';
    for (const QString& folder : journal.folders)
        out += "folder " + folder.toUtf8().toBase64() + '\n';
    for (const QString& name : journal.removed)
        out += "remove " + name.toUtf8().toBase64() + '\n';
    for (const QString& folder : journal.removedFolders)
        out += "remove-folder " + folder.toUtf8().toBase64() + '\n';
    out += "end\n";
    // Written whole through a rename, yet a disk or a person can still damage it: what it
    // says is acted on only when every byte is as written.
    return out + "sha256 " + checksum(out) + '\n';
}

std::variant<TUpdateJournal, QString> UpdateJournal::parse(const QByteArray& bytes)
{
    QByteArray body = bytes;
    if (bytes.startsWith(Magic + '\n')) {
        // The last match is the closing line; `at` is the line break that ends the line before it.
        const qsizetype at = bytes.lastIndexOf("\nsha256 ", bytes.size() - 2);
        if (at < 0 || !bytes.endsWith('\n'))
            return QStringLiteral("it has no checksum");
        // That line break was part of what bytes() hashed, so it stays in the body. With a body of
        // 100 bytes `at` is 99 and the digest starts at 107.
        body = bytes.left(at + 1);
        // The final line break tested above is what chopped(1) takes off; without that test it
        // could cut a digit of the digest.
        if (bytes.mid(at + 8).chopped(1) != checksum(body))
            return QStringLiteral("its checksum does not match");
    } else if (!bytes.startsWith(MagicV1 + '\n')) {
        return bytes.isEmpty() ? QStringLiteral("it is empty")
                               : QStringLiteral("it is not an update journal");
    }
    const QList<QByteArray> lines = body.split('\n');
    // A text ending in a line break splits into a last empty item, so the shortest whole journal
    // gives four: header, state, "end" and the empty one. For a journal without a checksum this is
    // what tells a cut-off file from a whole one.
    if (lines.size() < 4 || !lines[1].startsWith("state ") || lines[lines.size() - 2] != "end" ||
        !lines.back().isEmpty())
        return QStringLiteral("it is incomplete");
    TUpdateJournal journal;
    journal.state = QByteArray::fromBase64(lines[1].mid(6));
    // Starts after the header and state lines and stops before "end" and the empty item.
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

std::variant<TUpdateJournal, QString> UpdateJournal::readFile(const QString& path)
{
    const TOwnFile file = readOwnFile(path, OwnFileLimits::Journal);
    if (!file.read())
        return file.reason;
    return parse(file.bytes);
}

std::variant<TUpdateJournal, QString> UpdateJournal::readTrusted(const QString& directory)
{
    const QString journalPath = directory + LauncherFiles::Journal;
    std::variant<TUpdateJournal, QString> parsed = readTrustedFile(journalPath, directory);
    if (std::holds_alternative<QString>(parsed)) {
        // The copy has to pass the same checksum and name checks as the journal itself.
        std::variant<TUpdateJournal, QString> copy =
            readTrustedFile(directory + LauncherFiles::JournalCopy, directory);
        // A damaged copy does not hide the reason the journal was refused; its own reason is told
        // only where there is no journal file.
        if (std::holds_alternative<TUpdateJournal>(copy) || !Staging::exists(journalPath))
            parsed = std::move(copy);
    }
    return parsed;
}

bool leadsOutside(const QString& root, const QString& target)
{
    // Only the folder is resolved, not the last part of `target`, so a file that is itself a link
    // is judged by where it lies.
    const QFileInfo parent(extractFileDir(target));
    if (!parent.exists())
        return false;
    const QString real = parent.canonicalFilePath();
    // The slash keeps a sibling with a longer name out: for root /opt/app, /opt/app/lib is inside
    // and /opt/app2 is not. An empty root counts as outside, because nothing can be compared with
    // it.
    return root.isEmpty() || (real != root && !real.startsWith(root + u'/'));
}

QString outsideReason()
{
    return QStringLiteral("its folder leads outside the application folder");
}
