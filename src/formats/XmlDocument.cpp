#include "XmlDocument.h"

#include "Errors.h"

QDomDocument parseXml(const QByteArray& bytes, const QString& documentName)
{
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
