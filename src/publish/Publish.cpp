#include "Publish.h"

#include "BlockIndex.h"
#include "ContentDecoding.h"
#include "Errors.h"
#include "FileWriting.h"
#include "FolderSettings.h"
#include "KeyStatement.h"
#include "ManifestTrust.h"
#include "Minisign.h"
#include "PackageNames.h"
#include "PublishForms.h"
#include "Sha256.h"
#include "TlsSettings.h"
#include "XmlDocument.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <variant>

namespace
{

std::optional<QByteArray> readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

// The manifest compressed beside it, "<manifest>.gz", for servers that send a file's .gz to
// clients that take gzip (nginx's gzip_static): a launcher's whole check then costs a
// fraction of the manifest's bytes. The signature stays over the manifest itself, which is
// what a launcher checks once it has inflated what came. Returns the report's line on it
// (empty: none written). Throws when it cannot be written; a stale one is removed first,
// since a server would send it in the new manifest's place.
QString writeCompressedManifest(const QString& manifestPath, const QByteArray& manifest)
{
    const QString path = manifestPath + QStringLiteral(".gz");
    if (QFileInfo::exists(path) && !QFile::remove(path))
        throw Exception(QStringLiteral("Cannot remove the stale %1").arg(path));
    const std::optional<QByteArray> compressed = gzipped(manifest);
    if (!compressed)
        return {}; // a build without zlib: the manifest is served as it is
    writeFileAtomically(path, *compressed);
    return QStringLiteral("Wrote %1: %2 bytes, the manifest's %3 compressed\n")
        .arg(path)
        .arg(compressed->size())
        .arg(manifest.size());
}

// What is wrong with the manifest's compressed copy beside it, if there is one: it must
// inflate to exactly the manifest's bytes, or the launchers taking gzip read another
// manifest than the one verified. Empty when nothing is (or there is none).
QString compressedManifestProblem(const QString& manifestPath, const QByteArray& manifest)
{
    const QString path = manifestPath + QStringLiteral(".gz");
    if (!QFileInfo::exists(path))
        return {};
    const std::optional<QByteArray> bytes = readFile(path);
    if (!bytes)
        return QStringLiteral("%1 cannot be read").arg(path);
    // A copy larger than the manifest cannot be it: inflating stops one byte past.
    const auto inflated = gunzip(*bytes, manifest.size() + 1);
    if (const QString* reason = std::get_if<QString>(&inflated))
        return QStringLiteral("%1 cannot be inflated: %2").arg(path, *reason);
    const QByteArray& copy = std::get<QByteArray>(inflated);
    if (copy != manifest)
        return QStringLiteral("%1 is not the manifest compressed (it inflates to %2 other bytes; "
                              "write it again with the manifest, or remove it)")
            .arg(path)
            .arg(copy.size());
    return {};
}

// A name as one line of the tool's report: a control character in it shows as \xNN.
QString shownName(const QString& name)
{
    QString shown;
    for (const QChar c : name)
        shown += c.category() == QChar::Other_Control
                     ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'))
                     : QString(c);
    return shown;
}

QString urlOf(const QString& prefix, const QString& name)
{
    QStringList segments;
    for (const QString& s : name.split(u'/'))
        segments.append(QString::fromLatin1(QUrl::toPercentEncoding(s)));
    return prefix + segments.join(u'/');
}

// The sequence element of the manifest at `path`: nothing when it has none; an error text
// when it cannot be read.
std::variant<std::optional<quint64>, QString> previousSequence(const QString& path)
{
    const std::optional<QByteArray> bytes = readFile(path);
    if (!bytes)
        return QStringLiteral("Cannot read ") + path;
    try {
        const QDomElement e =
            firstChildNamed(parseXml(*bytes, QStringLiteral("version.xml")).documentElement(),
                            QStringLiteral("sequence"));
        if (e.isNull())
            return std::optional<quint64>();
        const QString text = firstChildValue(e).trimmed();
        if (const std::optional<quint64> value = readSequence(text))
            return value;
        return QStringLiteral("The previous manifest's sequence cannot be read: ") + text;
    } catch (const Exception& e) {
        return path + QStringLiteral(": ") + e.message();
    }
}

// The versions the previous manifest withdrew: a new release keeps them withdrawn.
QStringList previousWithdrawn(const QString& path)
{
    const std::optional<QByteArray> bytes = readFile(path);
    if (!bytes)
        return {};
    try {
        TVersionManifest bound;
        readManifestBinding(parseXml(*bytes, QStringLiteral("version.xml")).documentElement(),
                            bound);
        return bound.withdrawn;
    } catch (const Exception&) {
        return {};
    }
}

// Fetches `address` as a launcher would and checks it against the entry's pin. Empty when it
// matches; otherwise what was wrong.
QString probe(const QString& address, const TFileEntry& entry)
{
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(address)};
    request.setSslConfiguration(launcherTlsConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(30000);
    QNetworkReply* reply = network.get(request);
    TSha256 hash;
    qint64 size = 0;
    QObject::connect(reply, &QIODevice::readyRead, reply, [&] {
        const QByteArray piece = reply->readAll();
        hash.add(piece.constData(), piece.size());
        size += piece.size();
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray rest = reply->readAll();
    hash.add(rest.constData(), rest.size());
    size += rest.size();
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        return reply->errorString();
    if (size != entry.Size)
        return QStringLiteral("%1 bytes, the manifest says %2").arg(size).arg(entry.Size);
    const QByteArray digest = hash.result();
    if (digest != entry.Sha256)
        return QStringLiteral("sha256 %1, the manifest says %2")
            .arg(QString::fromLatin1(digest.toHex()), QString::fromLatin1(entry.Sha256.toHex()));
    return {};
}

// Where the file at `url` is under `docroot` (a clean absolute path); nothing when the url
// leads outside it.
std::optional<QString> docrootPath(const QString& docroot, const QString& url)
{
    const QString path = QDir::cleanPath(docroot + u'/' + QUrl::fromPercentEncoding(url.toUtf8()));
    if (!path.startsWith(docroot + u'/'))
        return std::nullopt;
    return path;
}

// What is wrong with the block index of `entry` under `docroot`, as a launcher would find
// it: its pin, its form, and whether it describes the file (read again here); empty when
// nothing is.
QString blockIndexProblem(const QString& docroot, const TFileEntry& entry)
{
    const std::optional<QString> path = docrootPath(docroot, entry.Blocks);
    const std::optional<QByteArray> bytes = path ? readFile(*path) : std::nullopt;
    if (!bytes)
        return QStringLiteral("missing from the docroot");
    const QByteArray digest = TSha256::of(*bytes);
    if (digest != entry.BlocksSha256)
        return QStringLiteral("sha256 %1, the manifest says %2")
            .arg(QString::fromLatin1(digest.toHex()),
                 QString::fromLatin1(entry.BlocksSha256.toHex()));
    const auto read = BlockIndex::read(*bytes);
    if (const QString* reason = std::get_if<QString>(&read))
        return QStringLiteral("not a usable block index: ") + *reason;
    const TBlockIndex& index = std::get<TBlockIndex>(read);
    const std::optional<QString> file = docrootPath(docroot, entry.Url);
    const std::optional<TBlockIndex> actual =
        file ? BlockIndex::ofFile(*file, index.blockSize) : std::nullopt;
    if (!actual || actual->fileSize != index.fileSize || actual->weak != index.weak ||
        actual->strong != index.strong)
        return QStringLiteral("it does not describe %1").arg(entry.Url);
    return {};
}

// Lays the release's files, and their block indexes, out under `docroot` at their urls,
// each replacing what was there in one step.
bool copyRelease(const QDir& root, const QString& docroot, const QVector<TFileEntry>& files,
                 QTextStream& out)
{
    const QString base = QDir::cleanPath(QDir(docroot).absolutePath());
    int copied = 0;
    for (const TFileEntry& f : files) {
        QList<std::pair<QString, QString>> pairs{{f.Name, f.Url}};
        if (!f.Blocks.isEmpty())
            pairs.append({f.Name + QStringLiteral(".blocks"), f.Blocks});
        // A form's file lies beside the release file, its url beside the file's url.
        QList<TFileForm> forms(f.Patches.begin(), f.Patches.end());
        if (f.Compressed)
            forms.append(*f.Compressed);
        for (const TFileForm& form : std::as_const(forms))
            pairs.append({f.Name + form.Url.mid(f.Url.size()), form.Url});
        for (const auto& [name, url] : pairs) {
            const std::optional<QString> target = docrootPath(base, url);
            if (!target) {
                out << "Cannot copy " << name << ": its url " << url << " leads outside " << docroot
                    << "\n";
                return false;
            }
            std::error_code error;
            const std::filesystem::path to(target->toStdU16String());
            std::filesystem::create_directories(to.parent_path(), error);
            const std::filesystem::path part(
                QString(*target + QStringLiteral(".publishing")).toStdU16String());
            if (!error)
                std::filesystem::copy_file(
                    std::filesystem::path(root.filePath(name).toStdU16String()), part,
                    std::filesystem::copy_options::overwrite_existing, error);
            if (!error)
                std::filesystem::rename(part, to, error);
            if (error) {
                std::filesystem::remove(part, error);
                out << "Cannot copy " << root.filePath(name) << " to " << *target << "\n";
                return false;
            }
            ++copied;
        }
    }
    out << "Copied " << copied << " files to " << docroot << "\n";
    return true;
}

// What a built launcher says of itself with --version.
struct TLauncherFacts {
    QString version;
    QString server;
    QString product;
    TManifestTarget target;
    QStringList trustedKeys; // key ids as minisign prints them
    QStringList revokedKeys;
};

// Runs `path --version`, for a few seconds and a few kilobytes at most; an error text when
// it does not answer as a launcher does.
std::variant<TLauncherFacts, QString> launcherFacts(const QString& path)
{
    constexpr int Seconds = 10;
    constexpr qint64 MaxOutput = 64 * 1024;
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QFileInfo(path).absoluteFilePath(), {QStringLiteral("--version")});
    if (!process.waitForStarted(Seconds * 1000))
        return QStringLiteral("Cannot run the launcher %1: %2").arg(path, process.errorString());
    QByteArray output;
    QDeadlineTimer deadline(Seconds * 1000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired() &&
           output.size() <= MaxOutput) {
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        output += process.readAllStandardOutput();
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return output.size() > MaxOutput
                   ? QStringLiteral("The launcher %1 printed more than a launcher's --version")
                         .arg(path)
                   : QStringLiteral("The launcher %1 did not answer --version within %2 s")
                         .arg(path)
                         .arg(Seconds);
    }
    output += process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("The launcher %1 failed on --version").arg(path);
    TLauncherFacts facts;
    const auto list = [](const QString& text) {
        QStringList ids = text.split(QStringLiteral(", "), Qt::SkipEmptyParts);
        for (QString& id : ids)
            id = id.toUpper();
        return ids;
    };
    const QStringList lines = QString::fromUtf8(output).split(u'\n');
    if (lines.value(0).startsWith(QStringLiteral("quillmoth-launcher ")))
        facts.version = lines[0].mid(19).trimmed();
    for (const QString& line : lines) {
        const qsizetype colon = line.indexOf(QStringLiteral(": "));
        const QString name = line.left(colon), value = line.mid(colon + 2).trimmed();
        if (colon < 0)
            continue;
        if (name == u"Update server")
            facts.server = value;
        else if (name == u"Platform" && value.count(u'/') == 1)
            facts.target = {value.section(u'/', 0, 0), value.section(u'/', 1)};
        else if (name == u"Trusted keys")
            facts.trustedKeys = list(value);
        else if (name == u"Revoked keys")
            facts.revokedKeys = list(value);
        else if (name == u"Product")
            facts.product = value;
    }
    if (facts.version.isEmpty() || facts.product.isEmpty() || facts.target.os.isEmpty())
        return QStringLiteral("%1 did not answer --version as a launcher does").arg(path);
    return facts;
}

// The keys a launcher goes by once it has followed the publisher's key chain in `folder`
// (keys/1.txt, ... beside its version URI in the docroot) as it would, statement after
// statement until the first one missing; or the line that says why it stops at one. Its own
// keys are known here by their ids alone: a statement they sign is checked by its
// signature's key id, and by the signature itself when `known` holds the key (the manifest's,
// and those the statements before it add).
struct TChainWalk {
    QStringList trusted, revoked;
    QStringList taken; // "keys/1.txt (trusts A, revokes B)"
    std::optional<QString> refusal;
};
TChainWalk followKeyChain(const TLauncherFacts& launcher, const QString& folder,
                          QList<TMinisignKey> known)
{
    TChainWalk walk{launcher.trustedKeys, launcher.revokedKeys, {}, {}};
    const auto ids = [](const QList<QByteArray>& list) {
        QStringList texts;
        for (const QByteArray& id : list)
            texts.append(minisignKeyIdText(id).toUpper());
        return texts;
    };
    quint64 sequence = 0;
    for (int n = 1; n <= MaxKeyChainLength + 1; ++n) {
        const QString name = QStringLiteral("keys/%1.txt").arg(n);
        const QString path = QDir(folder).filePath(QStringLiteral("%1.txt").arg(n));
        if (!QFileInfo::exists(path))
            break;
        const auto refuse = [&](const QString& why) {
            walk.refusal =
                QStringLiteral("the launcher refuses the key statement %1: %2").arg(name, why);
            return walk;
        };
        if (n > MaxKeyChainLength)
            return refuse(
                QStringLiteral("the chain may hold %1 statements at most").arg(MaxKeyChainLength));
        const std::optional<QByteArray> bytes = readFile(path);
        const std::optional<QByteArray> signature = readFile(path + QStringLiteral(".minisig"));
        if (!bytes || !signature)
            return refuse(QStringLiteral("%1 cannot be read")
                              .arg(bytes ? path + QStringLiteral(".minisig") : path));
        const QByteArray signer = verifyMinisign(*bytes, *signature, {}).keyId;
        const QString signerId = minisignKeyIdText(signer).toUpper();
        if (signer.isEmpty())
            return refuse(QStringLiteral("its signature cannot be read"));
        if (walk.revoked.contains(signerId))
            return refuse(
                QStringLiteral("it is signed with key %1, which is revoked").arg(signerId));
        if (!walk.trusted.contains(signerId))
            return refuse(
                QStringLiteral("it is signed with key %1, which is not trusted at that point")
                    .arg(signerId));
        const auto material = std::find_if(
            known.begin(), known.end(), [&](const TMinisignKey& k) { return k.keyId == signer; });
        if (material != known.end()) {
            const TMinisignVerdict verdict = verifyMinisign(*bytes, *signature, {*material}, {},
                                                            QStringLiteral("the statement"));
            if (!verdict.valid)
                return refuse(verdict.reason);
        }
        const auto parsed = TKeyStatement::parse(*bytes);
        if (const QString* reason = std::get_if<QString>(&parsed))
            return refuse(QStringLiteral("it cannot be read: ") + *reason);
        const TKeyStatement& statement = std::get<TKeyStatement>(parsed);
        if (statement.product != launcher.product)
            return refuse(QStringLiteral("it is for another product (%1)").arg(statement.product));
        if (statement.sequence <= sequence)
            return refuse(QStringLiteral("its sequence %1 is not above the one before (%2)")
                              .arg(statement.sequence)
                              .arg(sequence));
        if (statement.revoke.contains(signer))
            return refuse(QStringLiteral("it revokes the key that signs it (%1)").arg(signerId));
        sequence = statement.sequence;
        QList<QByteArray> trust;
        for (const TMinisignKey& key : statement.trust) {
            trust.append(key.keyId);
            known.append(key);
            if (const QString id = minisignKeyIdText(key.keyId).toUpper();
                !walk.trusted.contains(id))
                walk.trusted.append(id);
        }
        for (const QString& id : ids(statement.revoke))
            if (!walk.revoked.contains(id))
                walk.revoked.append(id);
        QStringList what;
        if (!trust.isEmpty())
            what.append(QStringLiteral("trusts ") + ids(trust).join(QStringLiteral(", ")));
        if (!statement.revoke.isEmpty())
            what.append(QStringLiteral("revokes ") +
                        ids(statement.revoke).join(QStringLiteral(", ")));
        walk.taken.append(QStringLiteral("%1 (%2)").arg(name, what.join(QStringLiteral(", "))));
    }
    return walk;
}

// Where the launcher asks for a manifest of `channel` on its server, and where this one is
// in the docroot: one line when they differ, empty when they do not.
QString launcherPlaceMismatch(const TLauncherFacts& launcher, const QString& docroot,
                              const QString& manifest, const QString& channel)
{
    const QUrl server(launcher.server);
    const QString asked = channelVersionUri(server.path(), channel);
    const QString root = QDir(docroot).canonicalPath();
    const QString path = QFileInfo(manifest).canonicalFilePath();
    const QString at = path.startsWith(root + u'/') ? path.mid(root.size()) : QString();
    if (at == asked)
        return {};
    QUrl wanted = server;
    wanted.setPath(asked);
    return at.isEmpty()
               ? QStringLiteral("the launcher asks for %1 on the channel %2, and the manifest is "
                                "not in the docroot")
                     .arg(wanted.toString(), channel)
               : QStringLiteral("the launcher asks for %1 on the channel %2, and the manifest is "
                                "at %3 of the docroot")
                     .arg(wanted.toString(), channel, at);
}

// How the manifest, signed with `key`, meets the launcher: one line for each thing that
// would keep it from installing. A key the launcher does not trust sends it along the key
// chain in `keysFolder`, as it would; `walked` says what it took. The product is checked
// with the manifest's binding.
QStringList launcherMismatches(const TLauncherFacts& launcher, const TMinisignKey& key,
                               const QString& keysFolder, const QList<TManifestTarget>& targets,
                               QStringList& walked)
{
    QStringList problems;
    const QString keyId = minisignKeyIdText(key.keyId).toUpper();
    QStringList trusted = launcher.trustedKeys, revoked = launcher.revokedKeys;
    if (!trusted.isEmpty() && !trusted.contains(keyId) && !revoked.contains(keyId)) {
        const TChainWalk walk = followKeyChain(launcher, keysFolder, {key});
        walked = walk.taken;
        if (walk.refusal)
            problems.append(*walk.refusal);
        trusted = walk.trusted;
        revoked = walk.revoked;
    }
    if (revoked.contains(keyId))
        problems.append(
            launcher.revokedKeys.contains(keyId)
                ? QStringLiteral("the launcher refuses the key %1, which it was built to revoke")
                      .arg(keyId)
                : QStringLiteral("the launcher refuses the key %1, which its key statements "
                                 "revoke")
                      .arg(keyId));
    else if (!trusted.isEmpty() && !trusted.contains(keyId)) {
        trusted.removeIf([&revoked](const QString& id) { return revoked.contains(id); });
        problems.append(QStringLiteral("the launcher does not trust the key %1 (it trusts %2)")
                            .arg(keyId, trusted.isEmpty() ? QStringLiteral("none now")
                                                          : trusted.join(QStringLiteral(", "))));
    }
    if (std::none_of(targets.begin(), targets.end(), [&launcher](const TManifestTarget& t) {
            return t.os == launcher.target.os && t.platform == launcher.target.platform;
        }))
        problems.append(
            QStringLiteral("the manifest has no run command for the launcher's platform %1/%2")
                .arg(launcher.target.os, launcher.target.platform));
    return problems;
}

} // namespace

namespace
{

// Each file's block index, beside it in `root`, when the file is large enough: written (a
// stale one replaced) and pinned on its entry; an index no longer wanted goes. Why not, or
// nothing.
std::optional<QString> writeBlockIndexes(const QDir& root, const TManifestJob& job,
                                         QVector<TFileEntry>& files, int& indexed)
{
    for (TFileEntry& entry : files) {
        const QString indexPath = root.filePath(entry.Name) + QStringLiteral(".blocks");
        if (job.blocksMin < 0 || entry.Size < job.blocksMin) {
            if (QFileInfo(indexPath).isFile() && !QFile::remove(indexPath))
                return QStringLiteral("Cannot remove the stale block index ") + indexPath;
            continue;
        }
        const qint32 blockSize =
            job.blockSize > 0 ? job.blockSize : BlockIndex::chooseBlockSize(entry.Size);
        const std::optional<TBlockIndex> index =
            BlockIndex::ofFile(root.filePath(entry.Name), blockSize);
        if (!index || index->fileSize != entry.Size)
            return QStringLiteral("Cannot index ") + root.filePath(entry.Name);
        const QByteArray bytes = BlockIndex::write(*index);
        try {
            writeFileAtomically(indexPath, bytes);
        } catch (const Exception& e) {
            return e.message();
        }
        entry.Blocks = entry.Url + QStringLiteral(".blocks");
        entry.BlocksSha256 = TSha256::of(bytes);
        ++indexed;
    }
    return std::nullopt;
}

// The earlier releases the patches are made from: the folders named, or the releases laid
// out in the docroot before this one. Why not, or nothing.
std::optional<QString> patchSources(const TManifestJob& job, const TManifestTarget& target,
                                    QList<TPatchSource>& sources)
{
    if (job.patchFrom) {
        for (const QString& folder : *job.patchFrom) {
            if (!QFileInfo(folder).isDir())
                return QStringLiteral("No release folder %1 to patch from").arg(folder);
            sources.append(patchSourceFolder(folder));
        }
    } else if (!job.copyTo.isEmpty()) {
        bool ok = false;
        const int version = job.versionCode.trimmed().toInt(&ok);
        if (ok)
            sources =
                recordedReleases(job.copyTo, target, version, TManifestJob::DefaultPatchReleases);
    }
    return std::nullopt;
}

} // namespace

int writeManifest(const TManifestJob& job, QTextStream& out)
{
    const QDir root(QFileInfo(job.folder).absoluteFilePath());
    if (!root.exists()) {
        out << "No release folder " << job.folder << "\n";
        return 1;
    }
    TManifestPlatform platform = job.platform;
    QStringList names;
    QDirIterator it(root.absolutePath(),
                    QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names.append(root.relativeFilePath(it.next()));
    names.sort();
    // A file named after another one with ".blocks" is that one's block index, written here
    // by an earlier run: it is no file of the release.
    const QSet<QString> listed(names.begin(), names.end());
    names.removeIf([&listed](const QString& name) {
        return (name.endsWith(QLatin1String(".blocks")) && listed.contains(name.chopped(7))) ||
               isFormFileName(name, listed);
    });
    bool refused = false;
    // A Windows launcher creates its files under Windows' rules, whatever builds the release.
    const TPathStyle style =
        platform.target.os == u"Win32" ? TPathStyle::Windows : TPathStyle::Posix;
    QSet<QString> seen;
    for (const QString& name : std::as_const(names)) {
        const QFileInfo info(root.filePath(name));
        if (info.isSymLink()) {
            out << "Refused: " << shownName(name) << " (a link; publish the file itself)\n";
            refused = true;
            continue;
        }
        std::optional<QString> reason = packageNameRefusal(name, style);
        if (!reason && seen.contains(normalisedPackageName(name, style)))
            reason = QStringLiteral("another file's name differs only in letter case, which "
                                    "Windows does not tell apart");
        seen.insert(normalisedPackageName(name, style));
        if (reason) {
            out << "Refused: " << shownName(name) << " (" << *reason << ")\n";
            refused = true;
            continue;
        }
        const std::optional<TSha256::TFileDigest> digest = TSha256::ofFile(info.filePath());
        if (!digest) {
            out << "Cannot read " << info.filePath() << "\n";
            return 1;
        }
        TFileEntry entry;
        entry.Name = name;
        entry.Url = urlOf(job.urlPrefix, name);
        entry.Exec = info.permissions() & (QFile::ExeOwner | QFile::ExeUser);
        entry.Size = digest->size;
        entry.Sha256 = digest->sha256;
        platform.files.append(entry);
    }
    if (refused)
        return 1;
    // The block indexes, beside their files (a stale one is replaced, one no longer wanted
    // goes), pinned by the manifest.
    int indexed = 0;
    if (const std::optional<QString> trouble =
            writeBlockIndexes(root, job, platform.files, indexed)) {
        out << *trouble << "\n";
        return 1;
    }
    // Compressed copies and patches beside the files, pinned by the manifest too. Patches
    // are from the releases named, or from those laid out in the docroot before this one.
    QList<TPatchSource> sources;
    if (const std::optional<QString> trouble = patchSources(job, platform.target, sources)) {
        out << *trouble << "\n";
        return 1;
    }
    QStringList formLines;
    if (const std::optional<QString> trouble =
            writeFileForms(root, platform.files, job.compressMin, sources, formLines)) {
        out << *trouble << "\n";
        return 1;
    }
    // The launcher starts the run command from its folder: it must be one of the release's
    // files, or nothing will start after the update.
    if (!names.contains(QDir::cleanPath(platform.runCommand))) {
        out << "The run command " << platform.runCommand << " is not a file of the release folder "
            << job.folder << "\n";
        return 1;
    }
    TManifestBinding binding;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (job.addTo.isEmpty()) {
        std::optional<quint64> sequence = job.sequence;
        if (!sequence && !job.previous.isEmpty()) {
            const auto previous = previousSequence(job.previous);
            if (const QString* error = std::get_if<QString>(&previous)) {
                out << *error << "\n";
                return 1;
            }
            if (const auto value = std::get<std::optional<quint64>>(previous)) {
                if (*value == std::numeric_limits<quint64>::max()) {
                    out << "The previous manifest's sequence is the largest there is\n";
                    return 1;
                }
                sequence = *value + 1;
            }
        }
        binding.product = job.product;
        binding.mirrors = job.mirrors;
        if (!job.previous.isEmpty())
            binding.withdrawn = previousWithdrawn(job.previous);
        binding.channel = job.channel;
        if (job.rollout)
            binding.rollout = QString::number(*job.rollout);
        binding.expires = manifestTimeText(now.addSecs(qint64(job.expiresInDays) * 86400));
        binding.sequence = QString::number(sequence.value_or(quint64(now.toSecsSinceEpoch())));
    }
    QString compressedLine;
    try {
        QByteArray manifest;
        if (job.addTo.isEmpty()) {
            manifest =
                newVersionManifest(job.versionCode, job.date, job.whatsNew, platform, binding);
        } else {
            const std::optional<QByteArray> existing = readFile(job.addTo);
            if (!existing) {
                out << "Cannot read " << job.addTo << "\n";
                return 1;
            }
            manifest = addManifestPlatform(*existing, platform);
        }
        // What the launcher will read of it, read back by the launcher's own reader.
        const TVersionManifest check = readVersionManifest(manifest, platform.target, true);
        if (check.files.size() != platform.files.size() ||
            check.runCommand != platform.runCommand) {
            out << "The manifest does not read back as written\n";
            return 1;
        }
        check.versionNumber();
        // A launcher of this product that trusts keys takes it (a manifest a platform was
        // added to keeps what it said).
        TManifestRules rules;
        rules.product = check.product.value_or(job.product);
        rules.required = job.addTo.isEmpty();
        rules.now = now;
        rules.channel = check.channel.value_or(QStringLiteral("stable"));
        const TManifestJudgement judged = judgeManifest(check, rules);
        if (judged.refusal) {
            out << *judged.refusal << "\n";
            return 1;
        }
        // The files are in place before a manifest names them, on a server that serves
        // the docroot meanwhile; the manifest's folder (a docroot not made yet) is made.
        if (!job.copyTo.isEmpty() && !copyRelease(root, job.copyTo, platform.files, out))
            return 1;
        QDir().mkpath(QFileInfo(job.output).absolutePath());
        writeFileAtomically(job.output, manifest);
        compressedLine = writeCompressedManifest(job.output, manifest);
        if (!job.copyTo.isEmpty())
            recordRelease(job.copyTo, check.versionCode, manifest);
    } catch (const Exception& e) {
        out << e.message() << "\n";
        return 1;
    }
    out << "Wrote " << job.output << ": " << platform.files.size() << " files for "
        << platform.target.os << "/" << platform.target.platform;
    if (indexed > 0)
        out << ", " << indexed << (indexed == 1 ? " block index" : " block indexes");
    if (job.addTo.isEmpty())
        out << ", product " << binding.product << ", sequence " << binding.sequence << ", expires "
            << binding.expires;
    out << "\n" << compressedLine;
    for (const QString& line : std::as_const(formLines))
        out << line << "\n";
    return 0;
}

namespace
{

// One file of a release against the docroot: its bytes, its block index and each of its
// forms against their pins, and with `probeMirrors` its copy on every mirror; each said on a
// line of its own. The number of mismatches.
int checkReleaseFile(const TFileEntry& f, const QString& docroot, bool probeMirrors,
                     const QList<TMirror>& mirrors, QTextStream& out)
{
    int mismatches = 0;
    const std::optional<QString> path = docrootPath(docroot, f.Url);
    const std::optional<TSha256::TFileDigest> digest = path ? TSha256::ofFile(*path) : std::nullopt;
    QString problem;
    if (const std::optional<QString> reason = packageNameRefusal(f.Name))
        problem = QStringLiteral("name refused, ") + *reason;
    else if (!digest)
        problem = QStringLiteral("missing from the docroot");
    else if (digest->size != f.Size)
        problem = QStringLiteral("%1 bytes, the manifest says %2").arg(digest->size).arg(f.Size);
    else if (digest->sha256 != f.Sha256)
        problem = QStringLiteral("sha256 %1, the manifest says %2")
                      .arg(QString::fromLatin1(digest->sha256.toHex()),
                           QString::fromLatin1(f.Sha256.toHex()));
    if (problem.isEmpty()) {
        out << "  ok        " << f.Url << "\n";
    } else {
        out << "  MISMATCH  " << f.Url << ": " << problem << "\n";
        ++mismatches;
    }
    if (!f.Blocks.isEmpty()) {
        const QString trouble = blockIndexProblem(docroot, f);
        if (trouble.isEmpty()) {
            out << "  ok        " << f.Blocks << "\n";
        } else {
            out << "  MISMATCH  " << f.Blocks << ": " << trouble << "\n";
            ++mismatches;
        }
    }
    // Each form against its pin, with the bytes it saves against the file itself.
    QList<TFileForm> forms(f.Patches.begin(), f.Patches.end());
    if (f.Compressed)
        forms.prepend(*f.Compressed);
    for (const TFileForm& form : std::as_const(forms)) {
        const std::optional<QString> formPath = docrootPath(docroot, form.Url);
        const QString trouble = formPath ? fileFormProblem(*formPath, f, form)
                                         : QStringLiteral("missing from the docroot");
        if (trouble.isEmpty()) {
            out << "  ok        " << form.Url << " (saves " << f.Size - form.Size << " bytes)\n";
        } else {
            out << "  MISMATCH  " << form.Url << ": " << trouble << "\n";
            ++mismatches;
        }
    }
    if (!probeMirrors)
        return mismatches;
    for (const TMirror& m : mirrors) {
        const QString address =
            QStringLiteral("https://%1:%2%3").arg(m.host).arg(m.port).arg(m.target(f.Url));
        const QString trouble = probe(address, f);
        if (trouble.isEmpty()) {
            out << "  ok        " << address << "\n";
        } else {
            out << "  MISMATCH  " << address << ": " << trouble << "\n";
            ++mismatches;
        }
    }
    return mismatches;
}

} // namespace

int verifyRelease(const TVerifyJob& job, QTextStream& out)
{
    const std::optional<QByteArray> manifest = readFile(job.manifest);
    const std::optional<QByteArray> signature = readFile(job.signature);
    if (!manifest || !signature) {
        out << "Cannot read " << (manifest ? job.signature : job.manifest) << "\n";
        return 1;
    }
    const std::optional<QByteArray> keyFile =
        QFileInfo(job.key).isFile() ? readFile(job.key) : std::nullopt;
    const std::optional<TMinisignKey> key =
        parseMinisignPublicKey(keyFile ? *keyFile : job.key.toLatin1());
    if (!key) {
        out << "Not a minisign public key: " << job.key << "\n";
        return 1;
    }
    const TMinisignVerdict verdict = verifyMinisign(*manifest, *signature, {*key});
    if (!verdict.valid) {
        out << "Signature: REFUSED, " << verdict.reason << "\n";
        return 1;
    }
    out << "Signature: valid, key " << minisignKeyIdText(key->keyId) << ", trusted comment \""
        << verdict.trustedComment << "\"\n";
    std::optional<TLauncherFacts> launcher;
    QString product = job.product;
    if (!job.launcher.isEmpty()) {
        const auto facts = launcherFacts(job.launcher);
        if (const QString* error = std::get_if<QString>(&facts)) {
            out << *error << "\n";
            return 1;
        }
        launcher = std::get<TLauncherFacts>(facts);
        out << "Launcher " << launcher->version << ", product " << launcher->product
            << ", platform " << launcher->target.os << "/" << launcher->target.platform
            << ", update server " << launcher->server << ", "
            << (launcher->trustedKeys.isEmpty()
                    ? QStringLiteral("no trusted key (it takes manifests unsigned)")
                    : QStringLiteral("trusts ") + launcher->trustedKeys.join(QStringLiteral(", ")))
            << "\n";
        if (job.productGiven && job.product != launcher->product) {
            out << "The launcher is built for " << launcher->product << ", not --product "
                << job.product << "\n";
            return 1;
        }
        product = launcher->product;
    }

    // Every platform the manifest has a run command for, read as a launcher of it reads it.
    QList<TManifestTarget> targets;
    try {
        const QDomElement root =
            parseXml(*manifest, QStringLiteral("version.xml")).documentElement();
        for (QDomElement e = root.firstChildElement(QStringLiteral("runCommand")); !e.isNull();
             e = e.nextSiblingElement(QStringLiteral("runCommand")))
            targets.append(
                {e.attribute(QStringLiteral("os")), e.attribute(QStringLiteral("platform"))});
    } catch (const Exception& e) {
        out << e.message() << "\n";
        return 1;
    }
    int mismatches = 0;
    const QString compressed = compressedManifestProblem(job.manifest, *manifest);
    if (!compressed.isEmpty()) {
        out << "REFUSED: " << compressed << "\n";
        ++mismatches;
    } else if (QFileInfo::exists(job.manifest + QStringLiteral(".gz"))) {
        out << "Compressed copy: " << job.manifest << ".gz inflates to the manifest\n";
    }
    if (launcher) {
        // The chain is served beside the stable channel's version URI.
        const QString uri = QUrl(launcher->server).path();
        const QString keysFolder =
            QDir(job.docroot).filePath(uri.mid(1, uri.lastIndexOf(u'/')) + QStringLiteral("keys"));
        QStringList walked;
        const QStringList problems =
            launcherMismatches(*launcher, *key, keysFolder, targets, walked);
        if (!walked.isEmpty())
            out << "Key statements the launcher takes: " << walked.join(QStringLiteral(", "))
                << "\n";
        for (const QString& problem : problems) {
            out << "REFUSED: " << problem << "\n";
            ++mismatches;
        }
    }
    QList<TMirror> mirrors_;
    // What binds it: read as a launcher with keys reads it, with the days it has left.
    try {
        const QDomElement root =
            parseXml(*manifest, QStringLiteral("version.xml")).documentElement();
        TVersionManifest bound;
        readManifestBinding(root, bound);
        TManifestRules rules;
        rules.product = product;
        rules.required = true;
        rules.now = QDateTime::currentDateTimeUtc();
        rules.channel = bound.channel.value_or(QStringLiteral("stable"));
        if (launcher) {
            const QString place =
                launcherPlaceMismatch(*launcher, job.docroot, job.manifest, rules.channel);
            if (!place.isEmpty()) {
                out << "REFUSED: " << place << "\n";
                ++mismatches;
            }
        }
        const TManifestJudgement judged = judgeManifest(bound, rules);
        if (judged.refusal) {
            out << "REFUSED: " << *judged.refusal << "\n";
            ++mismatches;
        } else {
            mirrors_ = judged.mirrors;
            const qint64 left = rules.now.secsTo(readManifestTime(*bound.expires));
            out << "Product " << *bound.product << ", sequence " << *bound.sequence << ", expires "
                << *bound.expires << " (" << QString::number(double(left) / 86400, 'f', 1)
                << " days left)\n";
            out << "Channel " << rules.channel << "; offered as an update to "
                << (judged.rollout ? QStringLiteral("%1 % of installs").arg(*judged.rollout)
                                   : QStringLiteral("every install"))
                << "\n";
            if (!judged.withdrawn.isEmpty()) {
                QStringList versions;
                for (const std::int32_t v : judged.withdrawn)
                    versions.append(QString::number(v));
                out << "Withdrawn: " << versions.join(QStringLiteral(", "))
                    << " (installs on them go to version " << bound.versionCode.trimmed() << ")\n";
            }
            for (const QString& m : std::as_const(bound.mirrors))
                out << "Mirror " << m << (job.probeMirrors ? "" : " (not probed)") << "\n";
        }
    } catch (const Exception& e) {
        out << e.message() << "\n";
        return 1;
    }
    QSet<QString> checked;
    const QString docroot = QDir(job.docroot).canonicalPath();
    for (const TManifestTarget& target : std::as_const(targets)) {
        TVersionManifest release;
        try {
            release = readVersionManifest(*manifest, target, true);
            release.versionNumber();
        } catch (const Exception& e) {
            out << target.os << "/" << target.platform << ": " << e.message() << "\n";
            ++mismatches;
            continue;
        }
        out << target.os << "/" << target.platform << ": version " << release.versionCode << ", "
            << release.files.size() << " files\n";
        for (const TFileEntry& f : std::as_const(release.files)) {
            if (checked.contains(f.Url))
                continue;
            checked.insert(f.Url);
            mismatches += checkReleaseFile(f, docroot, job.probeMirrors, mirrors_, out);
        }
    }
    if (targets.isEmpty()) {
        out << "The manifest has no run command\n";
        ++mismatches;
    }
    out << (mismatches == 0 ? QStringLiteral("Release verified")
                            : QStringLiteral("%1 problems").arg(mismatches))
        << "\n";
    return mismatches == 0 ? 0 : 1;
}

namespace
{
// A written manifest changed in place by `change`, its compressed copy with it, and the
// report's line: `what` happened, the sequence it now has, and the signing still to do.
int changeManifest(const QString& path, const std::function<QByteArray(const QByteArray&)>& change,
                   const QString& what, QTextStream& out)
{
    const std::optional<QByteArray> manifest = readFile(path);
    if (!manifest) {
        out << "Cannot read " << path << "\n";
        return 1;
    }
    try {
        const QByteArray changed = change(*manifest);
        writeFileAtomically(path, changed);
        // The compressed copy beside it must say the same, or launchers taking gzip would
        // still read the manifest before the change.
        const QString compressedLine = writeCompressedManifest(path, changed);
        const QDomElement sequence =
            firstChildNamed(parseXml(changed, QStringLiteral("version.xml")).documentElement(),
                            QStringLiteral("sequence"));
        out << what;
        if (!sequence.isNull())
            out << ", sequence raised to " << firstChildValue(sequence).trimmed();
        out << ". Sign it again: minisign -Sm " << path << "\n" << compressedLine;
    } catch (const Exception& e) {
        out << e.message() << "\n";
        return 1;
    }
    return 0;
}
} // namespace

int setRollout(const QString& path, int percent, QTextStream& out)
{
    return changeManifest(
        path, [percent](const QByteArray& m) { return setManifestRollout(m, percent); },
        QStringLiteral("Rollout of %1 set to %2 %").arg(path).arg(percent), out);
}

int withdrawVersion(const QString& path, std::int32_t version, QTextStream& out)
{
    return changeManifest(
        path, [version](const QByteArray& m) { return addManifestWithdrawn(m, version); },
        QStringLiteral("Version %1 withdrawn in %2").arg(version).arg(path), out);
}

int writeKeyStatement(const TKeysJob& job, QTextStream& out)
{
    const QDir keys(QDir(job.docroot).filePath(QStringLiteral("keys")));
    // The chain so far: the new statement is the one after its last.
    quint64 number = 1;
    for (;; ++number) {
        const QString path = keys.filePath(QStringLiteral("%1.txt").arg(number));
        if (!QFileInfo::exists(path))
            break;
        const std::optional<QByteArray> bytes = readFile(path);
        const auto parsed =
            bytes ? TKeyStatement::parse(*bytes)
                  : std::variant<TKeyStatement, QString>(QStringLiteral("it cannot be read"));
        if (const QString* reason = std::get_if<QString>(&parsed)) {
            out << "The statement " << path << " is not one: " << *reason << "\n";
            return 1;
        }
        if (std::get<TKeyStatement>(parsed).sequence != number) {
            out << "The statement " << path << " has the sequence "
                << std::get<TKeyStatement>(parsed).sequence << ", not " << number << "\n";
            return 1;
        }
    }
    TKeyStatement statement;
    statement.product = job.product;
    statement.sequence = number;
    for (const QString& key : job.trust) {
        const std::optional<QByteArray> file = readFile(key);
        const std::optional<TMinisignKey> parsed =
            parseMinisignPublicKey(file ? *file : key.toLatin1());
        if (!parsed) {
            out << "Not a minisign public key: " << key << "\n";
            return 1;
        }
        statement.trust.append(*parsed);
    }
    for (const QString& id : job.revoke) {
        const std::optional<QByteArray> parsed = parseGivenMinisignKeyId(id);
        if (!parsed) {
            out << "Not a key id (up to 16 hexadecimal digits): " << id << "\n";
            return 1;
        }
        statement.revoke.append(*parsed);
    }
    // What the launchers would refuse is not written.
    const QByteArray bytes = statement.toBytes();
    if (const auto parsed = TKeyStatement::parse(bytes); std::holds_alternative<QString>(parsed)) {
        out << "The statement would be refused: " << std::get<QString>(parsed) << "\n";
        return 1;
    }
    const QString path = keys.filePath(QStringLiteral("%1.txt").arg(number));
    const QString signature = path + QStringLiteral(".minisig");
    try {
        QDir().mkpath(keys.path());
        QFile::remove(signature);
        writeFileAtomically(path, bytes);
    } catch (const Exception& e) {
        out << e.message() << "\n";
        return 1;
    }
    out << "Wrote " << path << ": sequence " << number;
    const auto ids = [](const QList<QByteArray>& list) {
        QStringList texts;
        for (const QByteArray& id : list)
            texts.append(minisignKeyIdText(id));
        return texts.join(QStringLiteral(", "));
    };
    QList<QByteArray> trusted;
    for (const TMinisignKey& key : std::as_const(statement.trust))
        trusted.append(key.keyId);
    if (!trusted.isEmpty())
        out << ", trusts " << ids(trusted);
    if (!statement.revoke.isEmpty())
        out << ", revokes " << ids(statement.revoke);
    if (job.signWith.isEmpty()) {
        out << ". Sign it with a key the launchers trust now: minisign -S -s <key> -m " << path
            << "\n";
        return 0;
    }
    out << "\n";
    out.flush();
    // minisign asks for the key's password on the terminal, if it has one.
    QProcess minisign;
    minisign.setProcessChannelMode(QProcess::ForwardedChannels);
    minisign.setInputChannelMode(QProcess::ForwardedInputChannel);
    minisign.start(QStringLiteral("minisign"), {QStringLiteral("-S"), QStringLiteral("-s"),
                                                job.signWith, QStringLiteral("-m"), path});
    if (!minisign.waitForFinished(-1) || minisign.exitStatus() != QProcess::NormalExit ||
        minisign.exitCode() != 0) {
        out << "minisign did not sign " << path << "\n";
        return 1;
    }
    const TMinisignVerdict verdict =
        verifyMinisign(bytes, readFile(signature).value_or(QByteArray()), {});
    if (verdict.keyId.isEmpty()) {
        out << "minisign wrote no signature the launchers can read: " << signature << "\n";
        return 1;
    }
    if (statement.revoke.contains(verdict.keyId)) {
        QFile::remove(signature);
        QFile::remove(path);
        out << "The statement revokes the key that signs it (" << minisignKeyIdText(verdict.keyId)
            << "), which the launchers refuse: sign it with another key trusted now\n";
        return 1;
    }
    out << "Signed " << path << " with key " << minisignKeyIdText(verdict.keyId) << "\n";
    return 0;
}

QString nginxJobProblem(const TNginxJob& job)
{
    // Paths go in double quotes; what would end or escape the quotes, or be read as a
    // variable, cannot be in them.
    for (const auto& [option, path] :
         {std::pair{"--docroot", job.docroot}, std::pair{"--certificate", job.certificate},
          std::pair{"--certificate-key", job.certificateKey}}) {
        if (path.isEmpty() || std::any_of(path.begin(), path.end(), [](QChar c) {
                return c == u'"' || c == u'\\' || c == u'$' || c.category() == QChar::Other_Control;
            }))
            return QStringLiteral("%1 takes a path without quotes, backslashes, '$' or control "
                                  "characters")
                .arg(QLatin1String(option));
    }
    static const QRegularExpression name(
        QStringLiteral("^(_|[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?)$"));
    if (!name.match(job.serverName).hasMatch())
        return QStringLiteral("--server-name takes a host name, or _ for any");
    static const QRegularExpression listen(QStringLiteral("^[A-Za-z0-9.:\\[\\]]+$"));
    if (!listen.match(job.listen).hasMatch())
        return QStringLiteral("--listen takes a port or an address:port, e.g. 443 or "
                              "127.0.0.1:8443");
    static const QRegularExpression file(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]*$"));
    if (!file.match(job.manifestName).hasMatch())
        return QStringLiteral("--manifest takes a file name, without folders");
    return {};
}

QString nginxServerBlock(const TNginxJob& job)
{
    const QString manifest = QRegularExpression::escape(job.manifestName);
    QString text;
    QTextStream out(&text);
    out << "# The release host of " << job.docroot << ", as quillmoth-publish nginx printed it.\n"
        << "# Launchers ask for the manifest (" << job.manifestName << ", and channels/<name>/"
        << job.manifestName << " beside it)\n"
        << "# and its signature at every check: \"no-cache\" has every cache on the way ask\n"
        << "# again, and nginx's ETag and Last-Modified let it answer 304 Not Modified, a few\n"
        << "# hundred bytes, while the manifest has not changed. Every other file is a\n"
        << "# release's, under a url prefix of that release alone (--url-prefix /v3/): its\n"
        << "# bytes never change, and caches keep it for a year.\n"
        << "server {\n"
        << "    listen " << job.listen << " ssl;\n"
        << "    server_name " << job.serverName << ";\n"
        << "    ssl_certificate     \"" << job.certificate << "\";\n"
        << "    ssl_certificate_key \"" << job.certificateKey << "\";\n"
        << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        << "    root \"" << job.docroot << "\";\n"
        << "    # nginx's defaults, which the launcher relies on: ETag and Last-Modified for 304s\n"
        << "    # and If-Range, and byte ranges for downloads taken up where they broke off and\n"
        << "    # for block-level updates.\n"
        << "    etag on;\n"
        << "\n"
        << "    location ~ /" << manifest << "$ {\n"
        << "        # " << job.manifestName
        << ".gz, which quillmoth-publish manifest writes beside the manifest,\n"
        << "        # to launchers that take gzip; Vary tells caches that others get it as "
           "it is.\n"
        << "        gzip_static on;\n"
        << "        gzip_vary on;\n"
        << "        types { }\n"
        << "        default_type application/xml;\n"
        << "        add_header Cache-Control \"no-cache\" always;\n"
        << "    }\n"
        << "    location ~ /" << manifest << "\\.minisig$ {\n"
        << "        add_header Cache-Control \"no-cache\" always;\n"
        << "    }\n"
        << "    location / {\n"
        << "        add_header Cache-Control \"public, max-age=31536000, immutable\";\n"
        << "    }\n"
        << "}\n";
    return text;
}
