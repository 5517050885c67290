/*
 * Puts together the XML that tests feed to the launcher: a manifest, elements to add to it, and
 * the state of an installed version. The text is joined as it is, without escaping, so callers
 * pass names, URLs and attributes that are already valid XML.
 */
#pragma once

#include "EngineEnvironment.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

struct TTestFile {
    QByteArray name;
    QByteArray url;
    QByteArray extra; // further attributes, e.g. exec="true"
};

// A manifest for this build's platform pair.
inline QByteArray testManifest(int version, const QList<TTestFile>& files,
                               const QByteArray& runCommand = "app",
                               const QStringList& params = {"--from", "launcher"})
{
    const TManifestTarget target = TLauncherSettings::compiled().target;
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<currentVersion>\n  <versionCode>" +
        QByteArray::number(version) +
        "</versionCode>\n  <date>2026-12-01</date>\n  <whatsNew>Faster wings\nNew "
        "colours</whatsNew>\n"
        "  <runCommand os=\"" +
        target.os.toUtf8() + "\" platform=\"" + target.platform.toUtf8() + "\">" + runCommand;
    // The default parameters give app<param>--from</param><param>launcher</param> inside
    // runCommand.
    for (const QString& p : params)
        xml += "<param>" + p.toUtf8() + "</param>";
    xml += "</runCommand>\n  <files>\n";
    for (const TTestFile& f : files)
        xml += "    <file url=\"" + f.url + "\" name=\"" + f.name + "\" " + f.extra + "/>\n";
    xml += "  </files>\n</currentVersion>\n";
    return xml;
}

// `manifest` with further children of its root, first.
inline QByteArray withElements(QByteArray manifest, const QByteArray& elements)
{
    // Looks for the root tag with its line break just as testManifest writes it; a manifest
    // without that text comes back unchanged. Of two calls, the later one's elements stand first.
    return manifest.replace("<currentVersion>\n", "<currentVersion>\n  " + elements + "\n");
}

// What a build with keys requires of a manifest, for the test clock's day (TFixedClock).
inline QByteArray freshElements(quint64 sequence, const QByteArray& product = "quillmoth",
                                const QByteArray& expires = "2026-04-01T00:00:00Z")
{
    return "<product>" + product + "</product><expires>" + expires + "</expires><sequence>" +
           QByteArray::number(sequence) + "</sequence>";
}

// Unlike in testManifest, params is finished markup, such as <param>x</param>, and goes in right
// behind the command.
inline QByteArray testState(int version, const QByteArray& runCommand = "app",
                            const QByteArray& params = "")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<config>\r\n  <versionCode>" +
           QByteArray::number(version) + "</versionCode>\r\n  <runCommand>" + runCommand + params +
           "</runCommand>\r\n</config>\r\n";
}
