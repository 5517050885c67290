// libFuzzer target: the manifest reading, one pass over the document, reads what a walk over
// parseXml()'s tree reads, with the same refusals in the same words, on arbitrary bytes.
// The walk below is the reading as it was written over the tree.
#include "Conversions.h"
#include "Errors.h"
#include "VersionManifest.h"
#include "XmlDocument.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{

// The message becomes part of the text that outcome() compares, so its wording must match the
// refusal of readVersionManifest() exactly.
[[noreturn]] void invalid(const char* message)
{
    throw EInvalidVersionInfoFormat(QString::fromLatin1(message));
}

// An element without any child, such as <date/>, is refused with the same words as a missing one.
QDomElement requiredTextElement(const QDomElement& root, const QString& name, const char* error)
{
    const QDomElement e = firstChildNamed(root, name);
    if (e.isNull() || !e.hasChildNodes())
        invalid(error);
    return e;
}

// An absent attribute fits any target, but one that is present and empty must still equal
// `wanted`. File entries are matched this way; runCommand is stricter and needs both attributes.
bool absentOr(QDomElement e, const QString& attribute, const QString& wanted)
{
    const QDomAttr a = e.attributeNode(attribute);
    return a.isNull() || a.value() == wanted;
}

// 64 hex digits are the 32 bytes of a SHA-256. The test against 0x80 comes first because
// isxdigit() is defined only for values of an unsigned char (and EOF); it also means that
// toLatin1() loses nothing afterwards.
bool isHex64(const QString& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return c.unicode() < 0x80 && isxdigit(c.unicode());
           });
}

// The order of the checks is part of the result: a document with several faults is refused for the
// first one met here, and the other reading has to name the same one. With neither date nor files,
// for example, the refusal is "Date node not found".
TVersionManifest readByTree(const QByteArray& bytes, const TManifestTarget& target,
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
    // The first runCommand that names both os and platform of the target wins, and the search ends
    // there. If that one has no children the manifest is refused, even when a later match has
    // content.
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
    for (QDomNode n = files.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (!n.isElement() || n.nodeName() != u"file")
            continue;
        QDomElement e = n.toElement();
        const QDomAttr url = e.attributeNode(QStringLiteral("url"));
        const QDomAttr name = e.attributeNode(QStringLiteral("name"));
        // Entries for other targets are left out before their attributes are looked at, so a
        // malformed size or digest in one of them does not refuse the manifest.
        if (url.isNull() || name.isNull() ||
            !absentOr(e, QStringLiteral("platform"), target.platform) ||
            !absentOr(e, QStringLiteral("os"), target.os))
            continue;
        TFileEntry entry;
        entry.Name = name.value();
        entry.Url = url.value();
        if (const QDomAttr exec = e.attributeNode(QStringLiteral("exec")); !exec.isNull()) {
            // An exec value that strToBool() cannot convert is no reason to refuse: the entry
            // keeps its default Exec.
            try {
                entry.Exec = strToBool(exec.value());
            } catch (const EConvertError&) {
            }
        }
        if (const QDomAttr size = e.attributeNode(QStringLiteral("size")); !size.isNull()) {
            const QString text = size.value();
            bool ok = false;
            entry.Size = text.toLongLong(&ok);
            // toLongLong() alone would accept a sign or surrounding spaces, so "+5" is stopped by
            // the digit test. A number of digits too large for 64 bits is stopped by `ok`.
            if (!ok || text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) {
                    return c.isDigit() && c.unicode() < 0x80;
                }))
                invalid("Invalid size attribute of file node");
        }
        if (const QDomAttr sha256 = e.attributeNode(QStringLiteral("sha256")); !sha256.isNull()) {
            if (!isHex64(sha256.value()))
                invalid("Invalid sha256 attribute of file node");
            entry.Sha256 = QByteArray::fromHex(sha256.value().toLatin1());
        }
        // A size that was read cannot be negative, as only digits pass, so a negative Size here
        // means that there was no size attribute. A size of 0 is accepted.
        if (requireDigests && (entry.Size < 0 || entry.Sha256.isEmpty()))
            invalid("Size or sha256 attribute of file node not found");
        const QString blocks = e.attribute(QStringLiteral("blocks"));
        const QString blocksSha256 = e.attribute(QStringLiteral("blocksSha256"));
        // Block data is optional: without a size, a digest or a well-formed blocksSha256 it is
        // dropped silently, whereas a malformed sha256 refuses the whole manifest.
        if (!blocks.isEmpty() && entry.Size >= 0 && !entry.Sha256.isEmpty() &&
            isHex64(blocksSha256)) {
            entry.Blocks = blocks;
            entry.BlocksSha256 = QByteArray::fromHex(blocksSha256.toLatin1());
        }
        // The loop leaves Size and Sha256 alone, so their test decides once for all children: an
        // entry lacking either has its patch and compressed elements ignored, malformed ones
        // included.
        for (QDomElement f = e.firstChildElement();
             !f.isNull() && entry.Size >= 0 && !entry.Sha256.isEmpty();
             f = f.nextSiblingElement()) {
            const bool patch = f.nodeName() == u"patch";
            if (!patch && f.nodeName() != u"compressed")
                continue;
            TFileForm form;
            form.Url = f.attribute(QStringLiteral("url"));
            const QDomAttr size = f.attributeNode(QStringLiteral("size"));
            const QString sizeText = size.value();
            bool ok = false;
            form.Size = sizeText.toLongLong(&ok);
            // Every way a size can be wrong becomes -1, so that the single check below refuses it
            // with the message for this kind of element.
            if (size.isNull() || !ok || sizeText.isEmpty() ||
                !std::all_of(sizeText.begin(), sizeText.end(),
                             [](QChar c) { return c.isDigit() && c.unicode() < 0x80; }))
                form.Size = -1;
            const QDomAttr sha256 = f.attributeNode(QStringLiteral("sha256"));
            const QDomAttr from = f.attributeNode(QStringLiteral("from"));
            if (form.Url.isEmpty() || form.Size < 0 || sha256.isNull() ||
                !isHex64(sha256.value()) || (patch && (from.isNull() || !isHex64(from.value()))))
                invalid(patch ? "Invalid patch element of file node"
                              : "Invalid compressed element of file node");
            form.Sha256 = QByteArray::fromHex(sha256.value().toLatin1());
            if (patch) {
                form.From = QByteArray::fromHex(from.value().toLatin1());
                // All patches are kept in document order, but only the first compressed form.
                // Later compressed elements have still passed the check above, so a malformed
                // second one refuses the manifest.
                entry.Patches.append(form);
            } else if (!entry.Compressed) {
                entry.Compressed = form;
            }
        }
        manifest.files.append(std::move(entry));
    }
    // Mirrors, withdrawn versions, product, expiry, sequence, channel and rollout are not set
    // anywhere else in this walk.
    readManifestBinding(root, manifest);
    manifest.versionCode = firstChildValue(versionCode);
    manifest.date = firstChildValue(date);
    manifest.whatsNew = firstChildValue(whatsNew);
    manifest.runCommand = firstChildValue(runCommand);
    return manifest;
}

// Every field, with whether each text is null (the tree tells a null text from an empty one).
QString described(const TVersionManifest& m)
{
    QString s;
    // The brackets keep an empty text, "[]", apart from a null one, "<null>".
    const auto text = [&s](const QString& t) {
        s += t.isNull() ? QStringLiteral("<null>") : u'[' + t + u']';
    };
    const auto optional = [&](const std::optional<QString>& t) {
        if (t)
            text(*t);
        else
            s += QStringLiteral("<none>");
    };
    for (const QString* t : {&m.versionCode, &m.date, &m.whatsNew, &m.runCommand})
        text(*t);
    // The parentheses show which list an item belongs to: "a" as a parameter gives "([a])()()", as
    // a mirror "()([a])()".
    for (const auto* t : {&m.params, &m.mirrors, &m.withdrawn}) {
        s += u'(';
        for (const QString& item : *t)
            text(item);
        s += u')';
    }
    for (const auto* t : {&m.product, &m.expires, &m.sequence, &m.channel, &m.rollout})
        optional(*t);
    for (const TFileEntry& f : m.files) {
        text(f.Name);
        text(f.Url);
        text(f.Blocks);
        // Only numbers and hex digits go through arg(). Text from the document is added by text(),
        // where a "%1" inside it cannot be taken for a placeholder.
        s += QStringLiteral("%1 %2 %3 %4;")
                 .arg(f.Exec)
                 .arg(f.Size)
                 .arg(QString::fromLatin1(f.Sha256.toHex()),
                      QString::fromLatin1(f.BlocksSha256.toHex()));
        // The compressed form, if there is one, goes before the patches, giving both manifests the
        // same fixed order.
        QList<TFileForm> forms(f.Patches.begin(), f.Patches.end());
        if (f.Compressed)
            forms.prepend(*f.Compressed);
        for (const TFileForm& form : forms) {
            text(form.Url);
            s += QStringLiteral("%1 %2 %3;")
                     .arg(form.Size)
                     .arg(QString::fromLatin1(form.Sha256.toHex()),
                          QString::fromLatin1(form.From.toHex()));
        }
    }
    return s;
}

// Turns a reading into one comparable string, either the described manifest or "refused: " and the
// message. Only Exception counts as a refusal; anything else thrown leaves the fuzz target and
// ends the run as a crash.
template <typename F> QString outcome(F&& read)
{
    try {
        return described(read());
    } catch (const Exception& e) {
        return QStringLiteral("refused: ") + e.message();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // fromRawData() does not copy: the array points into libFuzzer's buffer, which is valid for
    // the length of this call.
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const TManifestTarget target{QStringLiteral("Linux"), QStringLiteral("x86_64")};
    // Both settings are tried because the refusal for a missing size or digest can occur only with
    // `true`, and it would hide what comes after it.
    for (const bool requireDigests : {false, true}) {
        const QString byTree = outcome([&] { return readByTree(bytes, target, requireDigests); });
        const QString read =
            outcome([&] { return readVersionManifest(bytes, target, requireDigests); });
        if (read != byTree) {
            // Both descriptions are printed before abort(), which libFuzzer reports as a crash, so
            // the differing field can be found from the output.
            std::fprintf(stderr, "the tree read:\n%s\nthe reading read:\n%s\n", qPrintable(byTree),
                         qPrintable(read));
            std::abort();
        }
    }
    return 0;
}
