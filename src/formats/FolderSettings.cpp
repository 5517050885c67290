/*
 * Reads and writes a folder's update choices as key=value lines, and builds the manifest address
 * for a channel. Parsing keeps the default for a value it cannot use, sets aside lines with other
 * keys, and gathers problems into one flag. Writing puts the known settings first and the
 * set-aside lines after them.
 */
#include "FolderSettings.h"

#include <QRegularExpression>

bool validChannelName(const QString& name)
{
    static const QRegularExpression form(QStringLiteral("^[a-z0-9-]{1,64}$"));
    return form.match(name).hasMatch();
}

QString channelVersionUri(const QString& versionUri, const QString& channel)
{
    if (channel == u"stable")
        return versionUri;
    // For channel beta, /app/version.xml becomes /app/channels/beta/version.xml. Without a slash
    // lastIndexOf gives -1, so the left part is empty and the result is channels/beta/version.xml.
    const qsizetype slash = versionUri.lastIndexOf(u'/');
    return versionUri.left(slash + 1) + QStringLiteral("channels/") + channel + u'/' +
           versionUri.mid(slash + 1);
}

TFolderSettings TFolderSettings::parse(const QByteArray& bytes, bool* damaged)
{
    TFolderSettings s;
    bool bad = false;
    // The file is written whole, each line ended: a last line without its end was cut short
    // ("channel=stab" of "channel=stable"), and is not taken for a value.
    QList<QByteArray> lines = bytes.split('\n');
    // Text that ends in a newline splits into an empty last piece, which is dropped here without
    // counting as damage.
    if (!lines.isEmpty() && !lines.takeLast().isEmpty())
        bad = true;
    for (QByteArray line : std::as_const(lines)) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const qsizetype eq = line.indexOf('=');
        // A line without = is all key with an empty value: a bare "channel" counts as damage, a
        // bare unknown word is kept.
        const QByteArray key = eq < 0 ? line : line.left(eq);
        const QString value = QString::fromUtf8(eq < 0 ? QByteArray() : line.mid(eq + 1));
        bool ok = false;
        if (key == "channel") {
            if (validChannelName(value))
                s.channel = value;
            else
                bad = true;
        } else if (key == "bucket") {
            const int n = value.toInt(&ok);
            // Comparing with the number written back admits one spelling: 7 passes, 07 and +7 do
            // not.
            if (ok && n >= 0 && n <= 99 && value == QString::number(n))
                s.bucket = n;
            else
                bad = true;
        } else if (key == "skipped") {
            const qint32 n = value.toInt(&ok);
            if (ok && value == QString::number(n))
                s.skipped.append(n);
            else
                bad = true;
        } else {
            s.unknownLines.append(line);
        }
    }
    if (damaged)
        *damaged = bad;
    return s;
}

QByteArray TFolderSettings::toBytes() const
{
    QByteArray out = "channel=" + channel.toUtf8() + '\n';
    if (bucket)
        out += "bucket=" + QByteArray::number(*bucket) + '\n';
    for (const qint32 v : skipped)
        out += "skipped=" + QByteArray::number(v) + '\n';
    for (const QByteArray& line : unknownLines)
        out += line + '\n';
    return out;
}
