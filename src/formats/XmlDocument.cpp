#include "XmlDocument.h"

#include "Errors.h"

#include <QXmlStreamReader>
#include <algorithm>
#include <cstring>
#include <string_view>

namespace
{

// The line and column of byte `at`, for the error message.
std::pair<int, int> positionOf(const QByteArray& bytes, qsizetype at)
{
    const int line = int(bytes.left(at).count('\n')) + 1;
    const qsizetype lineStart = bytes.lastIndexOf('\n', at - 1) + 1;
    return {line, int(at - lineStart) + 1};
}

// A document nested deeper than any of ours would cost the tree builder time that grows
// with the square of the depth. One pass over the bytes finds out first: element starts
// and ends are counted, comments, CDATA sections, processing instructions and declarations
// skipped, quoted attribute values stepped over. It reads well-formed documents exactly;
// what it cannot make sense of is left to the parser, whose message names the fault.
void checkNesting(const QByteArray& bytes, const QString& documentName)
{
    const char* const begin = bytes.constData();
    const char* const end = begin + bytes.size();
    const auto skipPast = [end](const char* from, std::string_view token) {
        const char* found = std::search(from, end, token.begin(), token.end());
        return found == end ? end : found + token.size();
    };
    int depth = 0;
    const char* p = begin;
    while ((p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)))) != nullptr) {
        const std::string_view rest(p, size_t(end - p));
        if (rest.starts_with("<!--")) {
            p = skipPast(p + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            p = skipPast(p + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            p = skipPast(p + 2, "?>");
        } else if (rest.starts_with("<!")) {
            // A declaration; an internal subset in brackets holds declarations of its own.
            const char* close = std::find(p, end, '>');
            const char* bracket = std::find(p, close, '[');
            p = bracket != close ? skipPast(skipPast(bracket, "]"), ">") : skipPast(p, ">");
        } else if (rest.starts_with("</")) {
            --depth;
            p = skipPast(p + 2, ">");
        } else {
            const char* at = p;
            char quote = 0;
            for (++p; p != end; ++p) {
                if (quote) {
                    if (*p == quote)
                        quote = 0;
                } else if (*p == '"' || *p == '\'') {
                    quote = *p;
                } else if (*p == '>') {
                    break;
                }
            }
            if (p == end)
                return;
            if (p[-1] != '/' && ++depth > MaxXmlNesting) {
                const auto [line, column] = positionOf(bytes, at - begin);
                throw EXmlReadError(
                    QStringLiteral("In '%1' (line %2 pos %3): elements are nested deeper than %4 "
                                   "levels")
                        .arg(documentName)
                        .arg(line)
                        .arg(column)
                        .arg(MaxXmlNesting));
            }
            ++p;
        }
        if (p == end)
            return;
    }
}

} // namespace

void visitXml(const QByteArray& bytes, const QString& documentName, IXmlTreeVisitor& visitor)
{
    checkNesting(bytes, documentName);
    // The tree builder reads the same tokens from the same reader: what it refuses, and
    // where, is what the reader refuses, and a few faults of its own.
    QXmlStreamReader reader(bytes);
    reader.setNamespaceProcessing(false);
    const auto refuse = [&](const QString& reason) {
        throw EXmlReadError(QStringLiteral("In '%1' (line %2 pos %3): %4")
                                .arg(documentName)
                                .arg(reader.lineNumber())
                                .arg(reader.columnNumber())
                                .arg(reason));
    };
    // What comes before the document's element: the declaration, one document type,
    // comments and instructions, none of them inside it.
    bool documentType = false;
    bool prolog = true;
    while (prolog && !reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            refuse(reader.errorString());
        switch (reader.tokenType()) {
        case QXmlStreamReader::StartDocument:
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::ProcessingInstruction:
            break;
        case QXmlStreamReader::DTD:
            if (documentType)
                refuse(QStringLiteral("Multiple DTD sections are not allowed"));
            documentType = true;
            break;
        default:
            prolog = false;
        }
    }
    if (prolog)
        return;
    int depth = 0;
    while (!reader.atEnd() && !reader.hasError()) {
        switch (reader.tokenType()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            visitor.startElement(reader.qualifiedName(), reader.attributes());
            break;
        case QXmlStreamReader::EndElement:
            if (depth == 0)
                refuse(QStringLiteral("Unexpected end element '%1'").arg(reader.name()));
            --depth;
            visitor.endElement();
            break;
        case QXmlStreamReader::Characters: {
            if (reader.isWhitespace())
                break;
            const QStringView text = reader.text();
            if (text.trimmed().isEmpty())
                break;
            if (depth == 0)
                refuse(QStringLiteral("Error occurred while processing the element content"));
            visitor.leaf(text);
            break;
        }
        case QXmlStreamReader::Comment:
            if (depth > 0)
                visitor.leaf(reader.text());
            break;
        case QXmlStreamReader::ProcessingInstruction:
            if (depth > 0)
                visitor.leaf(reader.processingInstructionData());
            break;
        case QXmlStreamReader::EntityReference:
            if (depth > 0)
                visitor.leaf(QStringView());
            break;
        default:
            refuse(QStringLiteral("Unexpected token"));
        }
        reader.readNext();
    }
    if (reader.hasError())
        refuse(reader.errorString());
    if (depth != 0)
        refuse(QStringLiteral("Tag mismatch"));
}

QDomDocument parseXml(const QByteArray& bytes, const QString& documentName)
{
    checkNesting(bytes, documentName);
    QDomDocument doc;
    QString reason;
    int line = 0;
    int column = 0;
    if (!doc.setContent(bytes, &reason, &line, &column))
        throw EXmlReadError(QStringLiteral("In '%1' (line %2 pos %3): %4")
                                .arg(documentName)
                                .arg(line)
                                .arg(column)
                                .arg(reason));
    return doc;
}

QString firstChildValue(const QDomNode& element)
{
    const QDomNode child = element.firstChild();
    // Qt's isCharacterData() is false for a CDATA section, though it is character data.
    if (child.isCDATASection())
        return child.toCDATASection().data();
    if (child.isCharacterData())
        return child.toCharacterData().data();
    if (child.isProcessingInstruction())
        return child.toProcessingInstruction().data();
    return QString();
}

QDomElement firstChildNamed(const QDomNode& parent, const QString& name)
{
    for (QDomNode n = parent.firstChild(); !n.isNull(); n = n.nextSibling())
        if (n.isElement() && n.nodeName() == name)
            return n.toElement();
    return QDomElement();
}
