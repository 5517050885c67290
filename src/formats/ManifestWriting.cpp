/*
 * Creates version manifests and edits published ones. A new manifest is built as a DOM tree with
 * an empty file list, and the same function that adds a platform to an existing manifest then
 * fills it. Changing the rollout or withdrawing a version works on the bytes instead, leaving the
 * rest of the text as published, and raises the sequence as its last step. Problems with the
 * manifest's structure or content are thrown as EInvalidVersionInfoFormat.
 */
#include "ManifestWriting.h"

#include "Errors.h"
#include "XmlDocument.h"

#include <QDomDocument>
#include <QRegularExpression>
#include <limits>

namespace
{

// The element belongs to doc but has no parent until the caller appends it. Text goes in as a text
// node, so characters such as < are escaped when the document is written.
QDomElement textElement(QDomDocument& doc, const QString& name, const QString& text)
{
    QDomElement e = doc.createElement(name);
    e.appendChild(doc.createTextNode(text));
    return e;
}

// The root of `manifest`, read first: what is edited is a manifest.
QDomElement manifestRoot(const QByteArray& manifest)
{
    const QDomElement root = parseXml(manifest, QStringLiteral("version.xml")).documentElement();
    if (root.nodeName() != u"currentVersion")
        throw EInvalidVersionInfoFormat(
            QStringLiteral("Invalid root element of version information"));
    return root;
}

// Every edit of a published manifest is a new one: launchers that took the old one take
// this one only with a sequence at least as high, and an old copy served again is refused.
void raiseSequence(QByteArray& out)
{
    static const QRegularExpression sequence(QStringLiteral("<sequence>\\s*(\\d+)\\s*</sequence>"));
    // Latin-1 gives one character for each byte, so positions in the match are also byte positions
    // in out. Decoding as UTF-8 would make a two-byte letter earlier in the text count once, and
    // the replacement would land one byte too early.
    const QRegularExpressionMatch seq = sequence.match(QString::fromLatin1(out));
    // A manifest without a sequence stays without one.
    if (!seq.hasMatch())
        return;
    bool ok = false;
    const quint64 value = seq.captured(1).toULongLong(&ok);
    // Adding 1 to the largest value would wrap to 0, which launchers would take for an older
    // manifest.
    if (!ok || value == std::numeric_limits<quint64>::max())
        throw EInvalidVersionInfoFormat(QStringLiteral("The sequence cannot be raised"));
    out.replace(seq.capturedStart(), seq.capturedLength(),
                "<sequence>" + QByteArray::number(value + 1) + "</sequence>");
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
    const std::pair<const char*, QString> bound[] = {{"product", binding.product},
                                                     {"expires", binding.expires},
                                                     {"sequence", binding.sequence},
                                                     {"channel", binding.channel},
                                                     {"rollout", binding.rollout}};
    // An empty text means the element is left out, not written empty: judgeManifest treats an
    // absent element and an unreadable one differently.
    for (const auto& [name, text] : bound)
        if (!text.isEmpty())
            root.appendChild(textElement(doc, QString::fromLatin1(name), text));
    if (!binding.mirrors.isEmpty()) {
        QDomElement mirrors = doc.createElement(QStringLiteral("mirrors"));
        for (const QString& m : binding.mirrors)
            mirrors.appendChild(textElement(doc, QStringLiteral("mirror"), m));
        root.appendChild(mirrors);
    }
    if (!binding.withdrawn.isEmpty()) {
        QDomElement withdrawn = doc.createElement(QStringLiteral("withdrawn"));
        for (const QString& v : binding.withdrawn)
            withdrawn.appendChild(textElement(doc, QStringLiteral("version"), v));
        root.appendChild(withdrawn);
    }
    // addManifestPlatform throws when there is no files element and places the run command before
    // it, so the empty one must exist before the call below.
    root.appendChild(doc.createElement(QStringLiteral("files")));
    return addManifestPlatform(doc.toByteArray(2), platform);
}

// Parses the manifest, adds one platform's run command and files, and writes the whole document
// again with an indent of 2, so the layout of the input is not kept. The sequence is left as it
// is.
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
    // A run command marks a platform as present. Looking for it before anything is added means
    // that adding the same os and platform twice throws instead of doubling its files.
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
        // A negative size is left out as not known, while 0 is written, since a file may be empty.
        if (f.Size >= 0)
            e.setAttribute(QStringLiteral("size"), QString::number(f.Size));
        if (!f.Sha256.isEmpty())
            e.setAttribute(QStringLiteral("sha256"), QString::fromLatin1(f.Sha256.toHex()));
        // The block index address and its digest are written as a pair, and neither appears
        // without the address.
        if (!f.Blocks.isEmpty()) {
            e.setAttribute(QStringLiteral("blocks"), f.Blocks);
            e.setAttribute(QStringLiteral("blocksSha256"),
                           QString::fromLatin1(f.BlocksSha256.toHex()));
        }
        if (f.Exec)
            e.setAttribute(QStringLiteral("exec"), QStringLiteral("true"));
        // The compressed form and the patches share the same attributes, so one loop writes them,
        // the compressed form first. The from attribute is written just for a form that has a From
        // digest.
        QList<std::pair<QString, TFileForm>> forms;
        if (f.Compressed)
            forms.append({QStringLiteral("compressed"), *f.Compressed});
        for (const TFileForm& p : f.Patches)
            forms.append({QStringLiteral("patch"), p});
        for (const auto& [element, form] : std::as_const(forms)) {
            QDomElement child = doc.createElement(element);
            if (!form.From.isEmpty())
                child.setAttribute(QStringLiteral("from"), QString::fromLatin1(form.From.toHex()));
            child.setAttribute(QStringLiteral("url"), form.Url);
            child.setAttribute(QStringLiteral("size"), QString::number(form.Size));
            child.setAttribute(QStringLiteral("sha256"), QString::fromLatin1(form.Sha256.toHex()));
            e.appendChild(child);
        }
        files.appendChild(e);
    }
    return doc.toByteArray(2);
}

QByteArray setManifestRollout(const QByteArray& manifest, int percent)
{
    // Called for its checks: it throws when the bytes do not parse or have another root. The
    // returned element is not needed, because the edit below is made on the bytes.
    manifestRoot(manifest);
    QByteArray out = manifest;
    const QByteArray element = "<rollout>" + QByteArray::number(percent) + "</rollout>";
    static const QRegularExpression rollout(QStringLiteral("<rollout>[^<]*</rollout>|<rollout/>"));
    // Latin-1 keeps match positions equal to byte positions, as in raiseSequence.
    const QRegularExpressionMatch found = rollout.match(QString::fromLatin1(out));
    if (found.hasMatch()) {
        out.replace(found.capturedStart(), found.capturedLength(), element);
    } else {
        // The root's closing tag is the last one, so without a rollout element the new one becomes
        // the root's last child, on a line of its own.
        const qsizetype end = out.lastIndexOf("</currentVersion>");
        out.insert(end, "  " + element + "\n");
    }
    raiseSequence(out);
    return out;
}

QByteArray addManifestWithdrawn(const QByteArray& manifest, std::int32_t version)
{
    TVersionManifest bound;
    readManifestBinding(manifestRoot(manifest), bound);
    const QString text = QString::number(version);
    // judgeManifest refuses a manifest that offers a version it withdraws, so such an edit would
    // leave launchers with nothing to accept.
    if (bound.versionCode.trimmed() == text)
        throw EInvalidVersionInfoFormat(
            QStringLiteral("Version %1 is the one this manifest offers: publish the version to go "
                           "back to first")
                .arg(version));
    // Throwing here also keeps a repeated request from raising the sequence with no other change.
    if (bound.withdrawn.contains(text))
        throw EInvalidVersionInfoFormat(
            QStringLiteral("Version %1 is withdrawn in this manifest already").arg(version));
    QByteArray out = manifest;
    const QByteArray element = "<version>" + text.toLatin1() + "</version>";
    // Three layouts are handled. In a list holding version 5, version 7 goes right before the
    // closing tag and so after 5; an empty <withdrawn/> is replaced by a full element; with
    // neither, a new element goes in before the root's closing tag. The sizeof of the literal
    // counts its terminating null, hence the 1 taken off.
    const qsizetype end = out.indexOf("</withdrawn>");
    const qsizetype empty = out.indexOf("<withdrawn/>");
    if (end >= 0)
        out.insert(end, element);
    else if (empty >= 0)
        out.replace(empty, qsizetype(sizeof "<withdrawn/>" - 1),
                    "<withdrawn>" + element + "</withdrawn>");
    else
        out.insert(out.lastIndexOf("</currentVersion>"),
                   "  <withdrawn>" + element + "</withdrawn>\n");
    // The sequence is raised on the edited copy, so if it cannot be raised the exception leaves
    // the caller's manifest as it was.
    raiseSequence(out);
    return out;
}
