#include "XmlDocument.h"

#include "Errors.h"

#include <QXmlStreamReader>

namespace {

// A document nested deeper than any of ours would cost the tree builder time that grows
// with the square of the depth. One pass over the tokens finds out first; what it cannot
// read is left to the parser, whose message names the fault.
void checkNesting(const QByteArray& bytes, const QString& documentName)
{
    QXmlStreamReader reader(bytes);
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement && ++depth > MaxXmlNesting)
            throw EXmlReadError(QStringLiteral("In '%1' (line %2 pos %3): elements are nested "
                                               "deeper than %4 levels")
                                    .arg(documentName)
                                    .arg(reader.lineNumber())
                                    .arg(reader.columnNumber())
                                    .arg(MaxXmlNesting));
        if (token == QXmlStreamReader::EndElement)
            --depth;
    }
}

} // namespace

QDomDocument parseXml(const QByteArray& bytes, const QString& documentName)
{
    checkNesting(bytes, documentName);
    QDomDocument doc;
    QString reason;
    int line = 0;
    int column = 0;
    if (!doc.setContent(bytes, &reason, &line, &column))
        throw EXmlReadError(
            QStringLiteral("In '%1' (line %2 pos %3): %4").arg(documentName).arg(line).arg(column).arg(reason));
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
