#include "VersionManifest.h"

#include "Conversions.h"
#include "Errors.h"
#include "XmlDocument.h"

#include <algorithm>
#include <cctype>

namespace
{

[[noreturn]] void invalid(const char* message)
{
    throw EInvalidVersionInfoFormat(QString::fromLatin1(message));
}

QDomElement requiredTextElement(const QDomElement& root, const QString& name, const char* error)
{
    const QDomElement e = firstChildNamed(root, name);
    if (e.isNull() || !e.hasChildNodes())
        invalid(error);
    return e;
}

// Absent, or present with exactly `wanted`.
bool absentOr(QDomElement e, const QString& attribute, const QString& wanted)
{
    const QDomAttr a = e.attributeNode(attribute);
    return a.isNull() || a.value() == wanted;
}

// A decimal byte count, digits only.
qint64 sizeValue(const QString& text)
{
    bool ok = false;
    const qint64 size = text.toLongLong(&ok);
    if (!ok || text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return c.isDigit() && c.unicode() < 0x80;
        }))
        invalid("Invalid size attribute of file node");
    return size;
}

// 64 hexadecimal digits, either letter case.
QByteArray sha256Value(const QString& text)
{
    if (text.size() != 64 || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return isxdigit(c.unicode()) && c.unicode() < 0x80;
        }))
        invalid("Invalid sha256 attribute of file node");
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace

void readManifestBinding(const QDomElement& root, TVersionManifest& manifest)
{
    const auto optionalText = [&root](const QString& name) -> std::optional<QString> {
        const QDomElement e = firstChildNamed(root, name);
        if (e.isNull())
            return std::nullopt;
        return firstChildValue(e).trimmed();
    };
    manifest.product = optionalText(QStringLiteral("product"));
    manifest.expires = optionalText(QStringLiteral("expires"));
    manifest.sequence = optionalText(QStringLiteral("sequence"));
    manifest.channel = optionalText(QStringLiteral("channel"));
    manifest.rollout = optionalText(QStringLiteral("rollout"));
    manifest.mirrors.clear();
    const QDomElement mirrors = firstChildNamed(root, QStringLiteral("mirrors"));
    for (QDomElement e = mirrors.firstChildElement(QStringLiteral("mirror")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("mirror")))
        manifest.mirrors.append(firstChildValue(e).trimmed());
    manifest.withdrawn.clear();
    const QDomElement withdrawn = firstChildNamed(root, QStringLiteral("withdrawn"));
    for (QDomElement e = withdrawn.firstChildElement(QStringLiteral("version")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("version")))
        manifest.withdrawn.append(firstChildValue(e).trimmed());
    const QDomElement versionCode = firstChildNamed(root, QStringLiteral("versionCode"));
    if (!versionCode.isNull())
        manifest.versionCode = firstChildValue(versionCode);
}

std::int32_t TVersionManifest::versionNumber() const
{
    return strToInt32(versionCode);
}

TVersionManifest readVersionManifest(const QByteArray& bytes, const TManifestTarget& target,
                                     bool requireDigests)
{
    TVersionManifest manifest;
    const QDomDocument doc = parseXml(bytes, QStringLiteral("version.xml"));
    const QDomElement root = doc.documentElement();
    if (root.nodeName() != u"currentVersion")
        invalid("Invalid root element of version information");

    const QDomElement versionCode =
        requiredTextElement(root, QStringLiteral("versionCode"), "Version code node not found");
    const QDomElement date =
        requiredTextElement(root, QStringLiteral("date"), "Date node not found");
    const QDomElement whatsNew =
        requiredTextElement(root, QStringLiteral("whatsNew"), "Whats new node not found");

    QDomElement runCommand;
    for (QDomNode n = root.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (!n.isElement() || n.nodeName() != u"runCommand")
            continue;
        QDomElement e = n.toElement();
        const QDomAttr os = e.attributeNode(QStringLiteral("os"));
        const QDomAttr platform = e.attributeNode(QStringLiteral("platform"));
        if (!os.isNull() && !platform.isNull() && os.value() == target.os &&
            platform.value() == target.platform) {
            runCommand = e;
            break;
        }
    }
    if (runCommand.isNull() || !runCommand.hasChildNodes())
        invalid("Run command node not found");

    for (QDomNode n = runCommand.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (n.nodeName() != u"param" || !n.isElement() || !n.hasChildNodes())
            continue;
        const QString value = firstChildValue(n);
        if (!value.isEmpty())
            manifest.params.append(value);
    }

    const QDomElement files = firstChildNamed(root, QStringLiteral("files"));
    if (files.isNull())
        invalid("Files node not found");
    const QString fileTag = QStringLiteral("file");
    const QString urlName = QStringLiteral("url");
    const QString nameName = QStringLiteral("name");
    const QString platformName = QStringLiteral("platform");
    const QString osName = QStringLiteral("os");
    const QString execName = QStringLiteral("exec");
    const QString sizeName = QStringLiteral("size");
    const QString sha256Name = QStringLiteral("sha256");
    const QString blocksName = QStringLiteral("blocks");
    const QString blocksSha256Name = QStringLiteral("blocksSha256");
    for (QDomNode n = files.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (!n.isElement() || n.nodeName() != fileTag)
            continue;
        QDomElement e = n.toElement();
        const QDomAttr url = e.attributeNode(urlName);
        const QDomAttr name = e.attributeNode(nameName);
        if (url.isNull() || name.isNull() || !absentOr(e, platformName, target.platform) ||
            !absentOr(e, osName, target.os))
            continue;
        TFileEntry entry;
        entry.Name = name.value();
        entry.Url = url.value();
        const QDomAttr exec = e.attributeNode(execName);
        if (!exec.isNull()) {
            try {
                entry.Exec = strToBool(exec.value());
            } catch (const EConvertError&) {
                entry.Exec = false;
            }
        }
        const QDomAttr size = e.attributeNode(sizeName);
        if (!size.isNull())
            entry.Size = sizeValue(size.value());
        const QDomAttr sha256 = e.attributeNode(sha256Name);
        if (!sha256.isNull())
            entry.Sha256 = sha256Value(sha256.value());
        if (requireDigests && (entry.Size < 0 || entry.Sha256.isEmpty()))
            invalid("Size or sha256 attribute of file node not found");
        // A block index is a help, never a need: one that is not pinned, or pinned by
        // something that is no digest, is left unused and the file is downloaded whole.
        const QString blocks = e.attribute(blocksName);
        const QString blocksSha256 = e.attribute(blocksSha256Name);
        if (!blocks.isEmpty() && entry.Size >= 0 && !entry.Sha256.isEmpty() &&
            blocksSha256.size() == 64 &&
            std::all_of(blocksSha256.begin(), blocksSha256.end(),
                        [](QChar c) { return c.unicode() < 0x80 && isxdigit(c.unicode()); })) {
            entry.Blocks = blocks;
            entry.BlocksSha256 = QByteArray::fromHex(blocksSha256.toLatin1());
        }
        manifest.files.append(std::move(entry));
    }

    readManifestBinding(root, manifest);

    manifest.versionCode = firstChildValue(versionCode);
    manifest.date = firstChildValue(date);
    manifest.whatsNew = firstChildValue(whatsNew);
    manifest.runCommand = firstChildValue(runCommand);
    return manifest;
}
