#pragma once

#include <QDomDocument>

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
