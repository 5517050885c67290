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
inline QByteArray testManifest(int version, const QList<TTestFile>& files, const QByteArray& runCommand = "app",
                               const QStringList& params = {"--from", "launcher"})
{
    const TManifestTarget target = TLauncherSettings::compiled().target;
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<currentVersion>\n  <versionCode>" +
                     QByteArray::number(version) +
                     "</versionCode>\n  <date>2026-12-01</date>\n  <whatsNew>Faster wings\nNew colours</whatsNew>\n"
                     "  <runCommand os=\"" + target.os.toUtf8() + "\" platform=\"" + target.platform.toUtf8() + "\">" +
                     runCommand;
    for (const QString& p : params)
        xml += "<param>" + p.toUtf8() + "</param>";
    xml += "</runCommand>\n  <files>\n";
    for (const TTestFile& f : files)
        xml += "    <file url=\"" + f.url + "\" name=\"" + f.name + "\" " + f.extra + "/>\n";
    xml += "  </files>\n</currentVersion>\n";
    return xml;
}

inline QByteArray testState(int version, const QByteArray& runCommand = "app", const QByteArray& params = "")
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<config>\r\n  <versionCode>" + QByteArray::number(version) +
           "</versionCode>\r\n  <runCommand>" + runCommand + params + "</runCommand>\r\n</config>\r\n";
}
