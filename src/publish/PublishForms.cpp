/*
 * Makes the smaller downloads of a release's files, a compressed copy and patches from earlier
 * releases, and checks a published one against its manifest entry. writeFileForms takes the
 * manifest's file entries and a list of patch sources, writes the forms beside the files, pins
 * their urls, sizes and digests in the entries, and then deletes forms it did not write. Patch
 * sources map a file name to an older copy on disk, and come either from a plain folder or from
 * manifests that recordRelease kept in the docroot. Names tie it together: a form is recognised by
 * its suffix and by the listed file it belongs to.
 */
#include "PublishForms.h"

#include "Conversions.h"
#include "Errors.h"
#include "FileWriting.h"
#include "Sha256.h"
#include "ZstdDecoder.h"
#include "ZstdWriting.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <map>

namespace
{
// The folder of a docroot where the manifests of the releases laid out in it are kept.
const QString RecordFolder = QStringLiteral(".quillmoth-releases");
// An old file larger than this gets no patch: a launcher holds it in memory to apply one.
constexpr qint64 MaxPatchSource = qint64(512) * 1024 * 1024;

// Nothing means the file could not be opened, while an empty file gives an empty array, so callers
// can tell the two apart.
std::optional<QByteArray> readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

// `from` is the raw digest of the old file. 32 bytes become 64 lower-case hex digits, which is the
// shape isFormFileName looks for, so the two must change together.
QString patchSuffix(const QByteArray& from)
{
    return u'.' + QString::fromLatin1(from.toHex()) + QStringLiteral(".patch");
}

// Writes `bytes` to `path` unless it holds them already.
void writeForm(const QString& path, const QByteArray& bytes)
{
    // A missing file reads as nothing, which differs from any bytes, so it is written too. An
    // identical form is left untouched on disk.
    if (readAll(path) != bytes)
        writeFileAtomically(path, bytes);
}
} // namespace

// True only when the name without its suffix is in `listed`: "a.dat.zst" counts if "a.dat" is
// listed, and an unrelated "b.zst" does not. removeStaleForms deletes by this answer, so loosening
// it would put other files at risk.
bool isFormFileName(const QString& name, const QSet<QString>& listed)
{
    static const QRegularExpression patch(QStringLiteral("^(.+)\\.[0-9a-f]{64}\\.patch$"));
    if (name.endsWith(QLatin1String(".zst")) && listed.contains(name.chopped(4)))
        return true;
    const QRegularExpressionMatch m = patch.match(name);
    return m.hasMatch() && listed.contains(m.captured(1));
}

// The keys are paths relative to the folder, which must be spelled like the manifest's file names,
// as writeFileForms looks old copies up by them. Hidden files are taken too.
TPatchSource patchSourceFolder(const QString& folder)
{
    TPatchSource source;
    const QDir root(QFileInfo(folder).absoluteFilePath());
    source.label = folder;
    QDirIterator it(root.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        source.files.insert(root.relativeFilePath(path), path);
    }
    return source;
}

// Gives at most `count` releases older than `version`, newest first. With records 3 to 7, version
// 7 and count 3 it returns 6, 5 and 4. A docroot with no records gives an empty list.
QList<TPatchSource> recordedReleases(const QString& docroot, const TManifestTarget& target,
                                     std::int32_t version, int count)
{
    const QDir records(QDir(docroot).filePath(RecordFolder));
    // Sorted by descending version number, so the loop at the end can stop after the first
    // `count`. Two records with the same number leave one entry, the one read later.
    std::map<std::int32_t, TPatchSource, std::greater<>> found;
    const QString base = QDir::cleanPath(QDir(docroot).absolutePath());
    for (const QString& name : records.entryList({QStringLiteral("*.xml")}, QDir::Files)) {
        const std::optional<QByteArray> bytes = readAll(records.filePath(name));
        if (!bytes)
            continue;
        try {
            const TVersionManifest m = readVersionManifest(*bytes, target);
            const std::int32_t number = m.versionNumber();
            // The release being published may already have a record from an earlier run, and it
            // must not be a source for itself.
            if (number >= version)
                continue;
            TPatchSource source;
            source.label = QStringLiteral("version ") + m.versionCode;
            for (const TFileEntry& f : m.files) {
                // The url is percent-decoded to find the file on disk: "/v3/a%20b" becomes "v3/a
                // b" under the docroot. cleanPath folds the doubled slash and any "..", so the
                // prefix test below drops an entry that would lead out of the docroot.
                const QString path =
                    QDir::cleanPath(base + u'/' + QUrl::fromPercentEncoding(f.Url.toUtf8()));
                if (path.startsWith(base + u'/'))
                    source.files.insert(f.Name, path);
            }
            found[number] = std::move(source);
        } catch (const Exception&) {
            // A record of another platform, or damaged: no source of patches.
        }
    }
    QList<TPatchSource> sources;
    for (auto& [number, source] : found) {
        if (sources.size() == count)
            break;
        sources.append(std::move(source));
    }
    return sources;
}

// Keeps the manifest under its version code, where recordedReleases finds it for later releases.
// Recording the same version again replaces its record.
void recordRelease(const QString& docroot, const QString& versionCode, const QByteArray& manifest)
{
    const QDir records(QDir(docroot).filePath(RecordFolder));
    QDir().mkpath(records.absolutePath());
    writeFileAtomically(records.filePath(versionCode.trimmed() + QStringLiteral(".xml")), manifest);
}

namespace
{

// Forms of an earlier run that this one did not write go: a server would otherwise keep
// serving what no manifest pins. Why one could not, or nothing.
std::optional<QString> removeStaleForms(const QDir& root, const QVector<TFileEntry>& files,
                                        const QSet<QString>& written)
{
    // The names are those of this release's entries, relative to `root`, so forms of a file no
    // longer listed are not matched and stay.
    QSet<QString> listed;
    for (const TFileEntry& entry : files)
        listed.insert(entry.Name);
    QDirIterator it(root.absolutePath(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // `written` is compared as text, so its paths must be spelled the way the iterator gives
        // them, starting from the root's absolute path.
        if (isFormFileName(root.relativeFilePath(path), listed) && !written.contains(path) &&
            !QFile::remove(path))
            return QStringLiteral("Cannot remove the stale ") + path;
    }
    return std::nullopt;
}

// What the users of an earlier release download to come to this one, and what that would be
// uncompressed.
QString downloadsFrom(const TPatchSource& source, const QVector<TFileEntry>& files)
{
    qint64 total = 0, plain = 0;
    for (const TFileEntry& entry : std::as_const(files)) {
        const QString oldPath = source.files.value(entry.Name);
        // A file the earlier release lacked, or whose old copy cannot be read, has no digest here
        // and counts as a full download.
        const std::optional<TSha256::TFileDigest> old =
            oldPath.isEmpty() ? std::nullopt : TSha256::ofFile(oldPath);
        // An unchanged file costs its users nothing and is left out of both sums.
        if (old && old->sha256 == entry.Sha256)
            continue;
        plain += entry.Size;
        const auto patch =
            std::find_if(entry.Patches.begin(), entry.Patches.end(),
                         [&old](const TFileForm& p) { return old && p.From == old->sha256; });
        // Takes the patch for exactly this old digest, else the compressed copy, else the plain
        // size. Block indexes are not considered.
        total += patch != entry.Patches.end() ? patch->Size
                 : entry.Compressed           ? entry.Compressed->Size
                                              : entry.Size;
    }
    return QStringLiteral("Users of %1 download %2 bytes (%3 bytes uncompressed)")
        .arg(source.label)
        .arg(total)
        .arg(plain);
}

} // namespace

// Returns the reason it stopped, or nothing on success. `files` is changed in place as it goes, so
// after a failure some entries may have forms and others not. The report is appended to only on
// success.
std::optional<QString> writeFileForms(const QDir& root, QVector<TFileEntry>& files,
                                      qint64 compressMin, const QList<TPatchSource>& sources,
                                      QStringList& report)
{
    QSet<QString> written;
    int compressed = 0, patches = 0;
    try {
        for (TFileEntry& entry : files) {
            const QString path = root.filePath(entry.Name);
            // Forms already in the entry are dropped first, so it ends up pinning only what this
            // run produced.
            entry.Compressed.reset();
            entry.Patches.clear();
            std::optional<QByteArray> bytes;
            // Reads the file on first use and keeps it for the compressed copy and every patch. A
            // failed read looks like an empty file, which is why the callers compare the size with
            // the entry's.
            const auto content = [&]() -> const QByteArray& {
                if (!bytes)
                    bytes = readAll(path).value_or(QByteArray());
                return *bytes;
            };
            if (compressMin >= 0 && entry.Size >= compressMin && content().size() == entry.Size &&
                ZstdWriting::compressible(content())) {
                const std::optional<QByteArray> zst =
                    ZstdWriting::seekable(content(), ZstdWriting::levelFor(entry.Size));
                if (!zst)
                    return QStringLiteral("Cannot compress ") + path;
                // The copy is kept only if it is at most seven eighths of the file: for 8000
                // bytes, 7000 passes and 7001 does not.
                if (zst->size() * 8 <= entry.Size * 7) {
                    writeForm(path + QStringLiteral(".zst"), *zst);
                    written.insert(path + QStringLiteral(".zst"));
                    entry.Compressed = TFileForm{
                        entry.Url + QStringLiteral(".zst"), zst->size(), TSha256::of(*zst), {}};
                    ++compressed;
                }
            }
            // What a user without a patch downloads: the patch must save at least half. A
            // file too small for a compressed copy is too small for a patch too: its element
            // would cost every manifest more than it saves.
            const qint64 whole = entry.Compressed ? entry.Compressed->Size : entry.Size;
            for (const TPatchSource& source : sources) {
                if (compressMin < 0 || entry.Size < compressMin)
                    break;
                const QString oldPath = source.files.value(entry.Name);
                const QFileInfo old(oldPath);
                if (oldPath.isEmpty() || !old.isFile() || old.size() <= 0 ||
                    old.size() > MaxPatchSource)
                    continue;
                const std::optional<QByteArray> oldBytes = readAll(oldPath);
                if (!oldBytes)
                    return QStringLiteral("Cannot read ") + oldPath;
                const QByteArray from = TSha256::of(*oldBytes);
                // Skips a file that has not changed, and an old copy shared by several earlier
                // releases, since one patch per old digest serves them all.
                if (from == entry.Sha256 ||
                    std::any_of(entry.Patches.begin(), entry.Patches.end(),
                                [&from](const TFileForm& p) { return p.From == from; }))
                    continue;
                if (content().size() != entry.Size)
                    return QStringLiteral("Cannot read ") + path;
                const std::optional<QByteArray> patch =
                    ZstdWriting::patch(*oldBytes, content(), ZstdWriting::levelFor(entry.Size));
                if (!patch)
                    return QStringLiteral("Cannot make a patch of %1 from %2").arg(path, oldPath);
                // Measured against the compressed copy when there is one: with 7000 bytes there, a
                // patch of 3499 is kept and one of 3500 is dropped.
                if (patch->size() * 2 >= whole)
                    continue;
                const QString patchPath = path + patchSuffix(from);
                writeForm(patchPath, *patch);
                written.insert(patchPath);
                entry.Patches.append(TFileForm{entry.Url + patchSuffix(from), patch->size(),
                                               TSha256::of(*patch), from});
                ++patches;
            }
        }
        // Must come after the loop, when `written` is complete, or fresh forms would be deleted.
        // With compressMin at -1 nothing was written, so all forms of the listed files go.
        if (std::optional<QString> trouble = removeStaleForms(root, files, written))
            return trouble;
    } catch (const Exception& e) {
        return e.message();
    }
    if (compressed > 0 || patches > 0)
        report.append(QStringLiteral("%1 compressed %2, %3 %4")
                          .arg(compressed)
                          .arg(compressed == 1 ? QStringLiteral("copy") : QStringLiteral("copies"))
                          .arg(patches)
                          .arg(patches == 1 ? QStringLiteral("patch") : QStringLiteral("patches")));
    // What the users of each earlier release download to come to this one.
    for (const TPatchSource& source : sources)
        report.append(downloadsFrom(source, files));
    return std::nullopt;
}

// Returns an empty string when the form matches. Size is compared before the digest, which gives
// the plainer message for a cut-off file.
QString fileFormProblem(const QString& path, const TFileEntry& entry, const TFileForm& form)
{
    const std::optional<QByteArray> bytes = readAll(path);
    if (!bytes)
        return QStringLiteral("missing from the docroot");
    if (bytes->size() != form.Size)
        return QStringLiteral("%1 bytes, the manifest says %2").arg(bytes->size()).arg(form.Size);
    const QByteArray digest = TSha256::of(*bytes);
    if (digest != form.Sha256)
        return QStringLiteral("sha256 %1, the manifest says %2")
            .arg(QString::fromLatin1(digest.toHex()), QString::fromLatin1(form.Sha256.toHex()));
    // `From` is set only for patches. They are checked by size and digest alone, because applying
    // one would need the old file.
    if (!form.From.isEmpty())
        return {};
    // A compressed copy must decode to the very file the manifest pins.
    TZstdDecoder decoder(entry.Size);
    TSha256 hash;
    // The decoded bytes go straight into the hash piece by piece, so the whole file is never
    // gathered here.
    const std::optional<QString> trouble =
        decoder.feed(bytes->constData(), bytes->size(), [&hash](const char* data, qint64 size) {
            hash.add(data, size);
            return true;
        });
    if (trouble)
        return *trouble;
    // The three tests differ: the length must match, the data must not stop inside a frame, and
    // the content must have the digest of the plain file, not of the copy.
    if (decoder.produced() != entry.Size || !decoder.atFrameEnd() || hash.result() != entry.Sha256)
        return QStringLiteral("it does not decode to the file the manifest pins");
    return {};
}
