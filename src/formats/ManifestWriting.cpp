#include "ManifestWriting.h"

#include "Errors.h"
#include "XmlDocument.h"

#include <QDomDocument>

namespace
{

QDomElement textElement(QDomDocument& doc, const QString& name, const QString& text)
{
    QDomElement e = doc.createElement(name);
    e.appendChild(doc.createTextNode(text));
    return e;
}

} // namespace

QByteArray newVersionManifest(const QString& versionCode, const QString& date,
                              const QString& whatsNew, const TManifestPlatform& platform,
                              const TManifestBinding& binding)
{
    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"utf-8\"")));
    QDomElement root = doc.createElement(QStringLiteral("currentVersion"));
    doc.appendChild(root);
    root.appendChild(textElement(doc, QStringLiteral("versionCode"), versionCode));
    root.appendChild(textElement(doc, QStringLiteral("date"), date));
    root.appendChild(textElement(doc, QStringLiteral("whatsNew"), whatsNew));
    const std::pair<const char*, QString> bound[] = {
        {"product", binding.product}, {"expires", binding.expires}, {"sequence", binding.sequence}};
    for (const auto& [name, text] : bound)
        if (!text.isEmpty())
            root.appendChild(textElement(doc, QString::fromLatin1(name), text));
    if (!binding.mirrors.isEmpty()) {
        QDomElement mirrors = doc.createElement(QStringLiteral("mirrors"));
        for (const QString& m : binding.mirrors)
            mirrors.appendChild(textElement(doc, QStringLiteral("mirror"), m));
        root.appendChild(mirrors);
    }
    root.appendChild(doc.createElement(QStringLiteral("files")));
    return addManifestPlatform(doc.toByteArray(2), platform);
}

QByteArray addManifestPlatform(const QByteArray& manifest, const TManifestPlatform& platform)
{
    QDomDocument doc = parseXml(manifest, QStringLiteral("version.xml"));
    QDomElement root = doc.documentElement();
    if (root.nodeName() != u"currentVersion")
        throw EInvalidVersionInfoFormat(
            QStringLiteral("Invalid root element of version information"));
    QDomElement files = firstChildNamed(root, QStringLiteral("files"));
    if (files.isNull())
        throw EInvalidVersionInfoFormat(QStringLiteral("Files node not found"));
    const QString os = QStringLiteral("os");
    const QString platformName = QStringLiteral("platform");
    for (QDomElement e = root.firstChildElement(QStringLiteral("runCommand")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("runCommand")))
        if (e.attribute(os) == platform.target.os &&
            e.attribute(platformName) == platform.target.platform)
            throw EInvalidVersionInfoFormat(
                QStringLiteral("The manifest has a run command for %1/%2 already")
                    .arg(platform.target.os, platform.target.platform));

    QDomElement run = textElement(doc, QStringLiteral("runCommand"), platform.runCommand);
    run.setAttribute(os, platform.target.os);
    run.setAttribute(platformName, platform.target.platform);
    for (const QString& p : platform.params)
        run.appendChild(textElement(doc, QStringLiteral("param"), p));
    root.insertBefore(run, files);

    for (const TFileEntry& f : platform.files) {
        QDomElement e = doc.createElement(QStringLiteral("file"));
        e.setAttribute(QStringLiteral("name"), f.Name);
        e.setAttribute(QStringLiteral("url"), f.Url);
        e.setAttribute(os, platform.target.os);
        e.setAttribute(platformName, platform.target.platform);
        if (f.Size >= 0)
            e.setAttribute(QStringLiteral("size"), QString::number(f.Size));
        if (!f.Sha256.isEmpty())
            e.setAttribute(QStringLiteral("sha256"), QString::fromLatin1(f.Sha256.toHex()));
        if (f.Exec)
            e.setAttribute(QStringLiteral("exec"), QStringLiteral("true"));
        files.appendChild(e);
    }
    return doc.toByteArray(2);
}
