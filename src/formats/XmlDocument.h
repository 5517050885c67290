#pragma once

#include <QDomDocument>
#include <QStringView>

class QXmlStreamAttributes;

// No document of ours nests elements deeper than this.
constexpr int MaxXmlNesting = 64;

// Parses `bytes` into a DOM in which whitespace-only text is no node while comments, CDATA
// sections and processing instructions stay nodes. Throws EXmlReadError
// "In '<documentName>' (line L pos C): <reason>", also for elements nested deeper than
// MaxXmlNesting, which is found before any tree is built.
QDomDocument parseXml(const QByteArray& bytes, const QString& documentName);

// The value of an element's first child: character data of a text, CDATA or comment node,
// the data of a processing instruction, and the empty text for an element.
QString firstChildValue(const QDomNode& element);

// First direct child element of `parent` named exactly `name`.
QDomElement firstChildNamed(const QDomNode& parent, const QString& name);

// What parseXml's tree holds, met in document order in one pass, without the tree: for
// readers of large documents that keep a few values of them. The elements inside the
// document's element and the nodes that are no elements inside an element, as the tree
// would have them (whitespace-only text is none).
class IXmlTreeVisitor
{
public:
    virtual void startElement(QStringView name, const QXmlStreamAttributes& attributes) = 0;
    virtual void endElement() = 0;
    // A node other than an element: its value as firstChildValue() gives it (a null view for
    // an entity reference, whose value is no text).
    virtual void leaf(QStringView value) = 0;

protected:
    ~IXmlTreeVisitor() = default;
};

// Reads `bytes` as parseXml() does, with the same refusals in the same words and places,
// calling `visitor` for what the tree would hold. The visitor sees a document that later
// turns out malformed up to its fault; the refusal is thrown after that.
void visitXml(const QByteArray& bytes, const QString& documentName, IXmlTreeVisitor& visitor);
