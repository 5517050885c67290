/*
 * Reads the installation state from its XML document and writes it back. Reading goes through the
 * XML tree and throws before anything is returned; writing puts the bytes together by hand, so
 * that escaping and line ends are fixed here. Both sides share one layout: the command is the
 * first child of its element, and its parameters follow as child elements.
 */
#include "StateFile.h"

#include "Conversions.h"
#include "Errors.h"
#include "XmlDocument.h"

TInstallationState parseStateDocument(const QByteArray& bytes, const QString& documentName)
{
    const QDomDocument doc = parseXml(bytes, documentName);
    const QDomElement config = doc.documentElement();
    if (config.nodeName() != u"config")
        throw EInvalidStateInfoFormat(QStringLiteral("Invalid root element of state information"));
    const QDomElement versionCode = firstChildNamed(config, QStringLiteral("versionCode"));
    const QDomElement runCommand = firstChildNamed(config, QStringLiteral("runCommand"));
    // An element that is there but has no child node counts as missing, so an empty version or
    // command is refused.
    if (versionCode.isNull() || runCommand.isNull() || !versionCode.hasChildNodes() ||
        !runCommand.hasChildNodes())
        throw EInvalidStateInfoFormat(
            QStringLiteral("Invalid version or run command element of state information"));

    TInstallationState state;
    state.versionCode = strToInt32(firstChildValue(versionCode));
    state.runCommand = firstChildValue(runCommand);
    // The walk starts at the command's own text, which is no element and is passed over, as is the
    // white space after the last parameter. Empty parameters are dropped.
    for (QDomNode n = runCommand.firstChild(); !n.isNull(); n = n.nextSibling()) {
        if (!n.isElement() || n.nodeName() != u"param" || !n.hasChildNodes())
            continue;
        const QString value = firstChildValue(n);
        if (!value.isEmpty())
            state.params.append(value);
    }
    return state;
}

namespace
{

void appendEscaped(QByteArray& out, const QString& text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        switch (c.unicode()) {
        case u'&':
            out += "&amp;";
            break;
        case u'<':
            out += "&lt;";
            break;
        case u'>':
            out += "&gt;";
            break;
        case u'\t':
            out += '\t';
            break;
        // CR LF, a lone CR and a lone LF each come out as one CR LF; the LF of a pair is skipped
        // here so that it does not add a second line end.
        case u'\r':
            if (i + 1 < n && text[i + 1] == u'\n')
                ++i;
            out += "\r\n";
            break;
        case u'\n':
            out += "\r\n";
            break;
        default:
            if (c.unicode() < 0x20)
                throw EFileError(QStringLiteral("Illegal character"));
            if (c.unicode() < 0x80) {
                out += char(c.unicode());
            } else if (c.isHighSurrogate() && i + 1 < n && text[i + 1].isLowSurrogate()) {
                // Both halves are converted together, because neither has a UTF-8 form alone; the
                // extra step keeps the low half from being met again as a lone surrogate.
                out += QStringView(text).mid(i, 2).toUtf8();
                ++i;
            } else if (c.isSurrogate()) {
                out += "\xEF\xBF\xBD"; // UTF-8 cannot hold a lone surrogate: U+FFFD stands in
            } else {
                out += QStringView(text).mid(i, 1).toUtf8();
            }
        }
    }
}

} // namespace

QByteArray stateDocument(std::int32_t versionCode, const QString& runCommand,
                         const QStringList& params)
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<config>\r\n  <versionCode>";
    out += QByteArray::number(versionCode);
    out += "</versionCode>\r\n  <runCommand>";
    appendEscaped(out, runCommand);
    if (!params.isEmpty()) {
        for (const QString& param : params) {
            out += "<param>";
            appendEscaped(out, param);
            out += "</param>";
        }
        // Written only after parameters. Without them this white space would join the command's
        // text and be read back as part of it.
        out += "\r\n  ";
    }
    out += "</runCommand>\r\n</config>\r\n";
    return out;
}
