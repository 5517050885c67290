#include "VersionManifest.h"

#include "Conversions.h"
#include "Errors.h"
#include "XmlDocument.h"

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

} // namespace

std::int32_t TVersionManifest::versionNumber() const
{
    return strToInt32(versionCode);
}

TVersionManifest readVersionManifest(const QByteArray& bytes, const TManifestTarget& target)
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
        manifest.files.append(std::move(entry));
    }

    manifest.versionCode = firstChildValue(versionCode);
    manifest.date = firstChildValue(date);
    manifest.whatsNew = firstChildValue(whatsNew);
    manifest.runCommand = firstChildValue(runCommand);
    return manifest;
}
