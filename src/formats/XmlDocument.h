#pragma once

#include <QDomDocument>

// Parses `bytes` into a DOM in which whitespace-only text is no node while comments, CDATA
// sections and processing instructions stay nodes. Throws EXmlReadError
// "In '<documentName>' (line L pos C): <reason>".
QDomDocument parseXml(const QByteArray& bytes, const QString& documentName);

// The value of an element's first child: character data of a text, CDATA or comment node,
// the data of a processing instruction, and the empty text for an element.
QString firstChildValue(const QDomNode& element);

// First direct child element of `parent` named exactly `name`.
QDomElement firstChildNamed(const QDomNode& parent, const QString& name);
