// Reading a manifest of 10,000 file entries against a bare QDomDocument parse of the same
// bytes, measured in the same run. Goal: the reading adds under 20 % over the bare parse.
#include "VersionManifest.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

// Each entry carries the os and platform that main() asks for, so target filtering drops none and
// the reading has to build all of them. The exec values alternate: file0 gets "0", file1 gets
// "true". No entry has a size or sha256, so the work on digests is not part of the measurement.
QByteArray manifest(int files)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<currentVersion>\n  "
                     "<versionCode>14</versionCode>\n"
                     "  <date>2026-12-16</date>\n  <whatsNew>Many files</whatsNew>\n"
                     "  <runCommand os=\"Linux\" "
                     "platform=\"x86_64\">app<param>-a</param></runCommand>\n  <files>\n";
    for (int i = 0; i < files; ++i)
        xml += "    <file url=\"/update/v14/data/file" + QByteArray::number(i) +
               ".bin\" name=\"data/file" + QByteArray::number(i) +
               ".bin\" os=\"Linux\" platform=\"x86_64\" exec=\"" + (i % 2 ? "true" : "0") +
               "\"/>\n";
    xml += "  </files>\n</currentVersion>\n";
    return xml;
}

// Times each call of `f` by itself and returns the middle of the sorted times, so one slow round
// does not shift the result. With 15 rounds that is index 7, the eighth smallest; an even count
// gives the upper of the two middle ones. `rounds` must be at least 1, since an empty vector has
// no middle.
template <typename F> double medianMs(int rounds, F&& f)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        times.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main()
{
    const QByteArray bytes = manifest(10000);
    const TManifestTarget target{QStringLiteral("Linux"), QStringLiteral("x86_64")};
    const int rounds = 15;
    // Both measured bodies add to this and the exit code depends on it, so the parsed results
    // count as used.
    int sink = 0;
    const double bare = medianMs(rounds, [&] {
        QDomDocument doc;
        doc.setContent(bytes);
        sink += doc.documentElement().childNodes().count();
    });
    const double reading = medianMs(rounds, [&] {
        const TVersionManifest m = readVersionManifest(bytes, target);
        sink += int(m.files.size()) + m.versionNumber();
    });
    std::printf("manifest of 10000 files (%lld bytes), median of %d rounds\n",
                static_cast<long long>(bytes.size()), rounds);
    std::printf("  bare QDomDocument parse : %8.2f ms\n", bare);
    std::printf("  manifest reading        : %8.2f ms\n", reading);
    // A bare parse of 20 ms and a reading of 23 ms print +15.0 %. The goal is only printed:
    // missing it does not change the exit code.
    std::printf("  overhead                : %+7.1f %%  (goal: under +20 %%)\n",
                (reading / bare - 1.0) * 100.0);
    return sink == 0 ? 1 : 0;
}
