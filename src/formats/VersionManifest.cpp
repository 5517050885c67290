/*
 * Reads a version manifest for one target in a single pass over its XML. The XML visitor reports
 * starts, ends and leaves; each start gives the element a role from its depth, its name and its
 * parent's role, the first child's value is caught on the way, and the end stores it according to
 * that role. Missing parts and the first fault of a file are reported only after the whole
 * document was visited. The binding fields can also be filled from an XML tree, by the same rule
 * that the first element of a name counts.
 */
#include "VersionManifest.h"

#include "Conversions.h"
#include "Errors.h"
#include "XmlDocument.h"

#include <QXmlStreamAttributes>
#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string_view>

namespace
{

[[noreturn]] void invalid(const char* message)
{
    throw EInvalidVersionInfoFormat(QString::fromLatin1(message));
}

// A decimal byte count, digits only; -1 for anything else.
qint64 sizeValue(QStringView text)
{
    bool ok = false;
    const qint64 size = text.toLongLong(&ok);
    // The conversion alone would let a sign or surrounding white space through, so "+5" and " 5"
    // are stopped here. QChar::isDigit() also accepts digits of other scripts, hence the ASCII
    // bound. A number too large for 64 bits has already failed the conversion.
    if (!ok || text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return c.isDigit() && c.unicode() < 0x80;
        }))
        return -1;
    return size;
}

// The attribute of that name; the last one, as the tree keeps it, should the reader ever
// let a name through twice.
const QXmlStreamAttribute* attribute(const QXmlStreamAttributes& attributes, QStringView name)
{
    const QXmlStreamAttribute* found = nullptr;
    for (const QXmlStreamAttribute& a : attributes)
        if (a.qualifiedName() == name)
            found = &a;
    // The pointer reaches into the caller's attribute list and is good only as long as that list
    // is.
    return found;
}

// 64 hexadecimal digits, either letter case.
bool isSha256Text(QStringView text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               // The ASCII test has to come first: isxdigit() is defined only for values an
               // unsigned char can hold, and for EOF.
               return c.unicode() < 0x80 && isxdigit(c.unicode());
           });
}

// What a <compressed> or <patch> element of a pinned file gives, or why it is refused; an
// element of another name is none. `attribute` looks an attribute up by name (null when
// absent), so that the stream and the tree read it alike.
std::optional<TFileForm>
readFileForm(QStringView element,
             const std::function<std::optional<QString>(QStringView)>& attribute,
             const char** error)
{
    const bool patch = element == u"patch";
    if (!patch && element != u"compressed")
        return std::nullopt;
    const char* refusal =
        patch ? "Invalid patch element of file node" : "Invalid compressed element of file node";
    const std::optional<QString> url = attribute(u"url");
    const std::optional<QString> size = attribute(u"size");
    const std::optional<QString> sha256 = attribute(u"sha256");
    const std::optional<QString> from = patch ? attribute(u"from") : std::nullopt;
    TFileForm form;
    if (url)
        form.Url = *url;
    if (size)
        form.Size = sizeValue(*size);
    // Every attribute is needed, and `from` as well for a patch. A refusal returns nothing and
    // sets `*error`; an element of another name returns nothing and leaves `*error` alone, which
    // is how the two differ for the caller.
    if (form.Url.isEmpty() || form.Size < 0 || !sha256 || !isSha256Text(*sha256) ||
        (patch && (!from || !isSha256Text(*from)))) {
        *error = refusal;
        return std::nullopt;
    }
    form.Sha256 = QByteArray::fromHex(sha256->toLatin1());
    if (patch)
        form.From = QByteArray::fromHex(from->toLatin1());
    return form;
}

void addFileForm(TFileEntry& entry, QStringView element, TFileForm form)
{
    // Patches gather in document order, while only the first compressed form is kept and later
    // ones are dropped.
    if (element == u"patch")
        entry.Patches.append(std::move(form));
    else if (!entry.Compressed)
        entry.Compressed = std::move(form);
}

} // namespace

// Fills the binding fields of `manifest` from an XML tree. An absent element gives no value and an
// empty one gives an empty text, so the two stay apart. The lists are cleared first, because the
// manifest handed in may already hold entries.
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
    // Without a <mirrors> element `mirrors` is a null element, whose first child is null as well,
    // so the loop does not run.
    for (QDomElement e = mirrors.firstChildElement(QStringLiteral("mirror")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("mirror")))
        manifest.mirrors.append(firstChildValue(e).trimmed());
    manifest.withdrawn.clear();
    const QDomElement withdrawn = firstChildNamed(root, QStringLiteral("withdrawn"));
    for (QDomElement e = withdrawn.firstChildElement(QStringLiteral("version")); !e.isNull();
         e = e.nextSiblingElement(QStringLiteral("version")))
        manifest.withdrawn.append(firstChildValue(e).trimmed());
    const QDomElement versionCode = firstChildNamed(root, QStringLiteral("versionCode"));
    // Kept as written, without the trimming the binding texts get; when the element is absent the
    // earlier value stays.
    if (!versionCode.isNull())
        manifest.versionCode = firstChildValue(versionCode);
}

std::int32_t TVersionManifest::versionNumber() const
{
    // Converted at each call and not while reading, so a version code that is no number comes to
    // light here and not in readVersionManifest().
    return strToInt32(versionCode);
}

namespace
{

// One pass over "version.xml" that keeps what the manifest takes of it, read as the tree of
// parseXml() would be read: the first element of each name among the root's children, the
// first runCommand for the target, the files of the first <files>. A fault of a file is
// kept and said once the document has turned out well formed and the elements looked for
// before the files are there, in the order a walk over the tree finds them.
class TManifestReading final : public IXmlTreeVisitor
{
public:
    TManifestReading(const TManifestTarget& target, bool requireDigests)
        : FTarget(target), FRequireDigests(requireDigests)
    {
    }

    // Works once per object: the flags of what was seen are not reset, and the result is moved out
    // at the end.
    TVersionManifest read(const QByteArray& bytes)
    {
        visitXml(bytes, QStringLiteral("version.xml"), *this);
        if (FRootName != u"currentVersion")
            invalid("Invalid root element of version information");
        // The order of these checks decides which fault is told when a manifest has several; a
        // file's fault comes last.
        const TContent& versionCode = required(VersionCode, "Version code node not found");
        const TContent& date = required(Date, "Date node not found");
        const TContent& whatsNew = required(WhatsNew, "Whats new node not found");
        if (!FRunCommand.present || !FRunCommand.hasChild)
            invalid("Run command node not found");
        if (!FFilesSeen)
            invalid("Files node not found");
        if (FFileError)
            invalid(FFileError);
        // As in readManifestBinding(), an absent element gives no value and an empty one an empty
        // text.
        const auto optionalText = [this](TElement e) -> std::optional<QString> {
            if (!FContent[e].present)
                return std::nullopt;
            return FContent[e].first.trimmed();
        };
        FManifest.product = optionalText(Product);
        FManifest.expires = optionalText(Expires);
        FManifest.sequence = optionalText(Sequence);
        FManifest.channel = optionalText(Channel);
        FManifest.rollout = optionalText(Rollout);
        FManifest.versionCode = versionCode.first;
        FManifest.date = date.first;
        FManifest.whatsNew = whatsNew.first;
        FManifest.runCommand = FRunCommand.first;
        return std::move(FManifest);
    }

    void startElement(QStringView name, const QXmlStreamAttributes& attributes) override
    {
        // The new element is itself a child of the one around it, so this must run before the
        // depth grows. If it is the first child, the parent's value is empty, even when text
        // follows.
        childNode(QStringView());
        ++FDepth;
        // Deeper elements are still counted, so that endElement() comes back to the right depth,
        // but the arrays have no slot for them.
        if (FDepth > Kept)
            return;
        // The slot may still hold the previous sibling at this depth; without the reset its text
        // and role would pass to this element.
        FOpen[FDepth] = {};
        FRole[FDepth] = TRole::None;
        if (FDepth == 1) {
            FRootName = name.toString();
            // Under another root no child gets a role, so nothing is collected, and read() reports
            // the root once the visit is over.
            FRootIsManifest = FRootName == u"currentVersion";
        } else if (FDepth == 2 && FRootIsManifest) {
            startRootChild(name, attributes);
        } else if (FDepth == 3) {
            startGrandchild(name, attributes);
        } else if (FDepth == 4 && FRole[3] == TRole::File && !FFileError) {
            fileForm(name, attributes);
        }
    }

    void endElement() override
    {
        // For <mirrors><mirror> x </mirror></mirrors> depth 2 has the role Mirrors and depth 3
        // Mirror; the leaf leaves " x " in FOpen[3], and the inner end appends "x".
        if (FDepth == 2) {
            const TRole role = FRole[2];
            if (role == TRole::RunCommand)
                FRunCommand = FOpen[2];
            else if (role >= TRole::Content)
                FContent[int(role) - int(TRole::Content)] = FOpen[2];
        } else if (FDepth == 3) {
            switch (FRole[3]) {
            case TRole::Param:
                // Empty parameters are dropped, as parseStateDocument() does; empty mirrors and
                // withdrawn versions are kept as empty entries.
                if (FOpen[3].hasChild && !FOpen[3].first.isEmpty())
                    FManifest.params.append(FOpen[3].first);
                break;
            case TRole::Mirror:
                FManifest.mirrors.append(FOpen[3].first.trimmed());
                break;
            case TRole::WithdrawnVersion:
                FManifest.withdrawn.append(FOpen[3].first.trimmed());
                break;
            default:
                break;
            }
        }
        // Comes last, since the code above finds the closing element's slots by the depth it was
        // opened at.
        --FDepth;
    }

    void leaf(QStringView value) override { childNode(value); }

private:
    // The depth down to which elements are read: the root, its children, theirs, and the
    // forms inside a file.
    static constexpr int Kept = 4;

    // What an element is to the reading; the root's children read for their text follow
    // Content, in TElement's order.
    enum class TRole {
        None,
        RunCommand,
        Files,
        Mirrors,
        Withdrawn,
        Param,
        File,
        Mirror,
        WithdrawnVersion,
        // Must stay last: an element read for its text has the role Content plus its TElement
        // index, so Sequence, index 5, is Content + 5. endElement() takes Content off again to
        // find the slot in FContent.
        Content
    };
    // The order is tied to the names in contentIndex(), and Rollout must stay last because
    // ElementCount is counted from it.
    enum TElement { VersionCode, Date, WhatsNew, Product, Expires, Sequence, Channel, Rollout };
    static constexpr int ElementCount = Rollout + 1;

    // An element read: whether it has a child node, and its first one's value as
    // firstChildValue() gives it.
    struct TContent {
        // Tells an element that is absent from one that is empty: optional texts need only this,
        // required ones need `hasChild` too.
        bool present = false;
        bool hasChild = false;
        QString first;
    };

    // A node inside the element open at FDepth; an element's value is none.
    void childNode(QStringView value)
    {
        if (FDepth < 1 || FDepth > Kept)
            return;
        TContent& open = FOpen[FDepth];
        // Only the first child counts: <date>a<b/>c</date> gives "a", and what follows is ignored.
        if (open.hasChild)
            return;
        open.hasChild = true;
        open.first = value.toString();
    }

    const TContent& required(TElement e, const char* error) const
    {
        // An element without any child node is reported in the same words as one that is absent.
        if (!FContent[e].present || !FContent[e].hasChild)
            invalid(error);
        return FContent[e];
    }

    static int contentIndex(QStringView name)
    {
        // Each position is the element's TElement value; a name moved here would store its text
        // under another field.
        static constexpr std::array<std::u16string_view, ElementCount> names{
            u"versionCode", u"date",     u"whatsNew", u"product",
            u"expires",     u"sequence", u"channel",  u"rollout"};
        for (int i = 0; i < ElementCount; ++i)
            if (name == QStringView(names[size_t(i)]))
                return i;
        return -1;
    }

    void startRootChild(QStringView name, const QXmlStreamAttributes& attributes)
    {
        FOpen[2].present = true;
        if (name == u"runCommand") {
            const QXmlStreamAttribute* os = attribute(attributes, u"os");
            const QXmlStreamAttribute* platform = attribute(attributes, u"platform");
            // Both attributes must be there and match exactly, and the first match wins. A file is
            // treated differently: one that leaves out `os` or `platform` suits every target.
            if (!FRunCommandChosen && os && platform && os->value() == FTarget.os &&
                platform->value() == FTarget.platform) {
                FRunCommandChosen = true;
                FRole[2] = TRole::RunCommand;
            }
        } else if (name == u"files") {
            // A second <files> keeps the role None, so its children are passed over.
            if (!FFilesSeen) {
                FFilesSeen = true;
                FRole[2] = TRole::Files;
            }
        } else if (name == u"mirrors") {
            if (!FMirrorsSeen) {
                FMirrorsSeen = true;
                FRole[2] = TRole::Mirrors;
            }
        } else if (name == u"withdrawn") {
            if (!FWithdrawnSeen) {
                FWithdrawnSeen = true;
                FRole[2] = TRole::Withdrawn;
            }
        } else if (const int e = contentIndex(name); e >= 0 && !FContentSeen[size_t(e)]) {
            // Marked at the start of the element, so the first one counts even when it is empty
            // and a later one has text.
            FContentSeen[size_t(e)] = true;
            FRole[2] = TRole(int(TRole::Content) + e);
        }
    }

    void startGrandchild(QStringView name, const QXmlStreamAttributes& attributes)
    {
        switch (FRole[2]) {
        case TRole::RunCommand:
            if (name == u"param")
                FRole[3] = TRole::Param;
            break;
        case TRole::Mirrors:
            if (name == u"mirror")
                FRole[3] = TRole::Mirror;
            break;
        case TRole::Withdrawn:
            if (name == u"version")
                FRole[3] = TRole::WithdrawnVersion;
            break;
        case TRole::Files:
            // No file is looked at after the first fault, so that fault is the one reported. A
            // file taken without a pinned size and digest keeps the role None, and the forms
            // inside it are ignored.
            if (name == u"file" && !FFileError && file(attributes))
                FRole[3] = TRole::File;
            break;
        default:
            break;
        }
    }

    // True when the file is taken, with its size and digest pinned: its forms are read.
    bool file(const QXmlStreamAttributes& attributes)
    {
        const QXmlStreamAttribute *url = nullptr, *name = nullptr, *platform = nullptr,
                                  *os = nullptr, *exec = nullptr, *size = nullptr,
                                  *sha256 = nullptr, *blocks = nullptr, *blocksSha256 = nullptr;
        // One pass finds all the attributes; a name met twice leaves the last one, as attribute()
        // does.
        for (const QXmlStreamAttribute& a : attributes) {
            const QStringView n = a.qualifiedName();
            if (n == u"url")
                url = &a;
            else if (n == u"name")
                name = &a;
            else if (n == u"platform")
                platform = &a;
            else if (n == u"os")
                os = &a;
            else if (n == u"exec")
                exec = &a;
            else if (n == u"size")
                size = &a;
            else if (n == u"sha256")
                sha256 = &a;
            else if (n == u"blocks")
                blocks = &a;
            else if (n == u"blocksSha256")
                blocksSha256 = &a;
        }
        // Such a file is passed over without a fault. This comes before the size and digest
        // checks, so a bad value in another platform's file does not stop the reading for this
        // target.
        if (!url || !name || (platform && platform->value() != FTarget.platform) ||
            (os && os->value() != FTarget.os))
            return false;
        TFileEntry entry;
        entry.Name = name->value().toString();
        entry.Url = url->value().toString();
        if (exec) {
            try {
                entry.Exec = strToBool(exec->value().toString());
            } catch (const EConvertError&) {
                // A value that cannot be read as a boolean counts as false and does not refuse the
                // manifest.
                entry.Exec = false;
            }
        }
        if (size) {
            entry.Size = sizeValue(size->value());
            // A size that is given but malformed is refused even when digests are not required;
            // the same goes for the digest below.
            if (entry.Size < 0) {
                FFileError = "Invalid size attribute of file node";
                return false;
            }
        }
        if (sha256) {
            if (!isSha256Text(sha256->value())) {
                FFileError = "Invalid sha256 attribute of file node";
                return false;
            }
            entry.Sha256 = QByteArray::fromHex(sha256->value().toLatin1());
        }
        if (FRequireDigests && (entry.Size < 0 || entry.Sha256.isEmpty())) {
            FFileError = "Size or sha256 attribute of file node not found";
            return false;
        }
        // A block index is a help, never a need: one that is not pinned, or pinned by
        // something that is no digest, is left unused and the file is downloaded whole.
        if (blocks && !blocks->value().isEmpty() && entry.Size >= 0 && !entry.Sha256.isEmpty() &&
            blocksSha256 && isSha256Text(blocksSha256->value())) {
            entry.Blocks = blocks->value().toString();
            entry.BlocksSha256 = QByteArray::fromHex(blocksSha256->value().toLatin1());
        }
        // Worked out before the move below, which may leave `entry` without its digest.
        const bool pinned = entry.Size >= 0 && !entry.Sha256.isEmpty();
        FManifest.files.append(std::move(entry));
        return pinned;
    }

    void fileForm(QStringView element, const QXmlStreamAttributes& attributes)
    {
        const auto value = [&attributes](QStringView name) -> std::optional<QString> {
            const QXmlStreamAttribute* a = attribute(attributes, name);
            return a ? std::optional<QString>(a->value().toString()) : std::nullopt;
        };
        // The last entry is the file this element stands in: the role File is given only after
        // file() has appended its entry, and no other file can start before this one ends.
        if (std::optional<TFileForm> form = readFileForm(element, value, &FFileError))
            addFileForm(FManifest.files.last(), element, std::move(*form));
    }

    // Held by reference, so the target must outlive the reader.
    const TManifestTarget& FTarget;
    const bool FRequireDigests;
    TVersionManifest FManifest;
    int FDepth = 0;
    QString FRootName;
    bool FRootIsManifest = false;
    // Indexed by depth from 1, the root, to Kept; slot 0 is not used.
    std::array<TRole, Kept + 1> FRole{};
    std::array<TContent, Kept + 1> FOpen{};
    std::array<TContent, ElementCount> FContent{};
    std::array<bool, ElementCount> FContentSeen{};
    bool FRunCommandChosen = false;
    TContent FRunCommand;
    bool FFilesSeen = false;
    bool FMirrorsSeen = false;
    bool FWithdrawnSeen = false;
    // Points to string literals, so nothing has to free it; null means no fault so far.
    const char* FFileError = nullptr; // the first file's fault
};

} // namespace

TVersionManifest readVersionManifest(const QByteArray& bytes, const TManifestTarget& target,
                                     bool requireDigests)
{
    // A fresh reader for each call, used up within this expression, so `target` need only last for
    // the call.
    return TManifestReading(target, requireDigests).read(bytes);
}
