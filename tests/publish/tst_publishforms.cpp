// The publisher's compressed copies and patches: written beside the release's files and
// pinned in the manifest, patches from the releases laid out in the docroot before, what
// each earlier release's users download, and verify checking every form against its pin.
#include "MinisignKeys.h"
#include "Publish.h"
#include "Sha256.h"
#include "VersionManifest.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

namespace
{
// Creates the parent folders first, so a path may name folders that do not exist yet, and replaces
// what the file held. A failed check here leaves only this function: the test is marked as failed,
// but its caller goes on.
void put(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Only the lines whose number leaves 3 on division by 700 carry the version: 3, 703, 1403, 2103,
// 2803 and 3503. So text(1) and text(2) differ in six lines of 4000, which keeps the patch far
// smaller than the compressed copy, and the repetition lets the copy itself shrink well.
QByteArray text(int version)
{
    QByteArray bytes;
    for (int i = 0; i < 4000; ++i)
        bytes += "entry " + QByteArray::number(i) + " of the program, build " +
                 QByteArray::number(i % 700 == 3 ? version : 1) + "\n";
    return bytes;
}
} // namespace

class TestPublishForms : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void formsWrittenPinnedAndVerified()
    {
        QTemporaryDir dir;
        const QString docroot = dir.filePath(u"docroot"_qs);
        QByteArray random(8192, Qt::Uninitialized);
        // The fixed seed gives the same bytes on each run, and bytes this irregular leave a
        // compressor nothing to gain.
        QRandomGenerator generator(5);
        for (char& c : random)
            c = char(generator.generate());
        // The folder lies beside the docroot, not in it. random.bin and run hold the same bytes in
        // both versions, so app.bin is the one file a user of version 1 lacks.
        const auto release = [&](int version, const QByteArray& program) {
            const QString folder = dir.filePath(u"v%1"_qs.arg(version));
            put(folder + u"/app.bin"_qs, program);
            put(folder + u"/random.bin"_qs, random);
            put(folder + u"/run"_qs, "#!/bin/sh\n");
            return folder;
        };
        // Without patchFrom the optional stays empty and the choice of earlier releases is left to
        // writeManifest; an empty list is a value and asks for no patches.
        const auto publish = [&](int version, const QString& folder,
                                 std::optional<QStringList> patchFrom = std::nullopt) {
            TManifestJob job;
            job.folder = folder;
            job.urlPrefix = u"/v%1/"_qs.arg(version);
            job.versionCode = QString::number(version);
            job.date = u"today"_qs;
            job.whatsNew = u"new"_qs;
            job.platform.target = {u"Linux"_qs, u"x86_64"_qs};
            job.platform.runCommand = u"run"_qs;
            job.output = docroot + u"/version.xml"_qs;
            job.product = u"quillmoth"_qs;
            // Copying the release into the docroot is what lets the publishing of version 2 find
            // version 1 there.
            job.copyTo = docroot;
            job.patchFrom = patchFrom;
            QString report;
            QTextStream out(&report);
            const int status = writeManifest(job, out);
            out.flush();
            return std::make_pair(status, report);
        };
        const auto manifestFiles = [&] {
            QFile f(docroot + u"/version.xml"_qs);
            f.open(QIODevice::ReadOnly);
            return readVersionManifest(f.readAll(), {u"Linux"_qs, u"x86_64"_qs}, true).files;
        };
        QCOMPARE(publish(1, release(1, text(1))).first, 0);
        const QString v2 = release(2, text(2));
        const auto [status, report] = publish(2, v2);
        QVERIFY2(status == 0, qPrintable(report));

        // The program gets both forms; random bytes and a small file none.
        QVector<TFileEntry> files = manifestFiles();
        QCOMPARE(files.size(), 3);
        // A reference into files, which stays unchanged to the end, so app goes on describing the
        // first publishing of version 2 even after the manifest is rewritten below.
        const TFileEntry& app = files.at(0);
        QCOMPARE(app.Name, u"app.bin"_qs);
        QVERIFY(app.Compressed && app.Compressed->Url == u"/v2/app.bin.zst"_qs);
        QVERIFY(app.Compressed->Size * 4 < app.Size);
        QCOMPARE(app.Patches.size(), 1);
        // A patch is tied to the bytes it applies to, by their SHA-256, and not to a version
        // number; the same hash in its name keeps patches from different contents apart.
        QCOMPARE(app.Patches.at(0).From, TSha256::of(text(1)));
        QVERIFY(app.Patches.at(0).Size * 2 < app.Compressed->Size);
        QCOMPARE(app.Patches.at(0).Url, u"/v2/app.bin."_qs +
                                            QString::fromLatin1(TSha256::of(text(1)).toHex()) +
                                            u".patch"_qs);
        for (int i = 1; i < 3; ++i)
            QVERIFY2(!files.at(i).Compressed && files.at(i).Patches.isEmpty(),
                     qPrintable(files.at(i).Name));
        for (const TFileForm* form : {&*app.Compressed, &app.Patches.at(0)}) {
            QFile served(docroot + form->Url);
            QVERIFY2(served.open(QIODevice::ReadOnly), qPrintable(form->Url));
            QCOMPARE(TSha256::of(served.readAll()), form->Sha256);
        }
        // Users of version 1 download the patch alone: the other files are theirs already.
        QVERIFY2(report.contains(u"Users of version 1 download %1 bytes (%2 bytes uncompressed)"_qs
                                     .arg(app.Patches.at(0).Size)
                                     .arg(app.Size)),
                 qPrintable(report));

        TMinisignKeys keys;
        QVERIFY(keys.generate(u"release"_qs));
        // Signs the manifest as it stands at each call, so the signature fits and a mismatch
        // points to the files.
        const auto verify = [&] {
            QFile manifest(docroot + u"/version.xml"_qs);
            manifest.open(QIODevice::ReadOnly);
            put(docroot + u"/version.xml.minisig"_qs, keys.sign(u"release"_qs, manifest.readAll()));
            TVerifyJob job;
            job.manifest = docroot + u"/version.xml"_qs;
            job.signature = job.manifest + u".minisig"_qs;
            job.key = keys.path(u"release.pub"_qs);
            job.docroot = docroot;
            job.product = u"quillmoth"_qs;
            QString said;
            QTextStream out(&said);
            const int code = verifyRelease(job, out);
            out.flush();
            return std::make_pair(code, said);
        };
        const auto verified = verify();
        QVERIFY2(verified.first == 0, qPrintable(verified.second));
        QVERIFY2(verified.second.contains(u"  ok        /v2/app.bin.zst (saves %1 bytes)"_qs.arg(
                     app.Size - app.Compressed->Size)),
                 qPrintable(verified.second));

        // A form that is not its pinned bytes, and a compressed copy that decodes to another
        // file than the one pinned, are each a mismatch.
        QFile patch(docroot + app.Patches.at(0).Url);
        // ReadWrite keeps the contents, where WriteOnly alone would empty the file. One byte at
        // offset 10 changes and the length stays, so the hash has to tell the difference.
        QVERIFY(patch.open(QIODevice::ReadWrite));
        patch.seek(10);
        patch.write("?");
        // Closing writes out the buffered byte before verify reads the file.
        patch.close();
        const auto damaged = verify();
        QCOMPARE(damaged.first, 1);
        QVERIFY2(
            damaged.second.contains(u"  MISMATCH  "_qs + app.Patches.at(0).Url + u": sha256 "_qs),
            qPrintable(damaged.second));

        // Published again without patches: the patch of the run before leaves the release
        // folder, the compressed copy stays.
        const QString patchFile =
            v2 + u"/app.bin."_qs + QString::fromLatin1(TSha256::of(text(1)).toHex()) + u".patch"_qs;
        // Checked before publishing again, so that the absence afterwards shows a removal. This is
        // the patch in the release folder, not the copy damaged in the docroot.
        QVERIFY(QFile::exists(patchFile));
        QCOMPARE(publish(2, v2, QStringList{}).first, 0);
        QVERIFY(!QFile::exists(patchFile));
        QVERIFY(QFile::exists(v2 + u"/app.bin.zst"_qs));
        QCOMPARE(manifestFiles().at(0).Patches.size(), 0);
    }
};

QTEST_MAIN(TestPublishForms)
#include "tst_publishforms.moc"
