/*
 * Checks how a version manifest is read, judged and written, and how a folder's channel and
 * settings are read. The helper manifest() builds a document around the parts a case varies;
 * readVersionManifest turns it into a TVersionManifest for one target or throws, and judgeManifest
 * then weighs that against TManifestRules and returns a refusal or the values to use. TReading
 * takes the fields in a set order, so that the tests can tell what had been filled in before an
 * error. The writing tests go the other way and read their result back.
 */
#include "Errors.h"
#include "FolderSettings.h"
#include "ManifestTrust.h"
#include "ManifestWriting.h"
#include "VersionManifest.h"
#include "XmlDocument.h"

#include <QTest>

namespace
{

// The target is matched letter for letter against the os and platform attributes: win32 and I386
// in the tables below do not match.
const TManifestTarget Win32{QStringLiteral("Win32"), QStringLiteral("i386")};

// A manifest around the given runCommand and files parts, with overridable heads.
QByteArray manifest(const QByteArray& runCommands, const QByteArray& files,
                    const QByteArray& version = "<versionCode>14</versionCode>")
{
    return "<?xml version=\"1.0\"?>\n<currentVersion>\n  " + version +
           "\n  <date>2014-03-15</date>\n  <whatsNew>line one\nline two</whatsNew>\n  " +
           runCommands + "\n  " + files + "\n</currentVersion>\n";
}

const QByteArray StdRun =
    "<runCommand os=\"Win32\" platform=\"i386\">app.exe<param>--minimized</param></runCommand>";
// Names no os or platform, so the file belongs to any target.
const QByteArray StdFiles = "<files><file url=\"/u/app.exe\" name=\"app.exe\"/></files>";

// Collects what a reading has produced up to the point where it failed. The starting values, such
// as version 0 and progressMax -1, let a test see that a step was not reached.
struct TReading {
    QVector<TFileEntry> files;
    QStringList params;
    std::int32_t version = 0;
    QString runCommand;
    QStringList log;
    int progressMax = -1;
    TVersionManifest display;
    QString error;

    // Takes the manifest's fields in the order the window does: the files are counted
    // before the version code is converted.
    void read(const QByteArray& bytes, const TManifestTarget& target = Win32)
    {
        // A failure in readVersionManifest leaves the fields at their starting values; one in
        // versionNumber comes after the files, parameters and log line, and before runCommand. The
        // tests failures and partialFillStays depend on this order of the assignments.
        try {
            display = readVersionManifest(bytes, target);
            files = display.files;
            params = display.params;
            log.append(QStringLiteral("Package includes %1 files").arg(files.size()));
            progressMax = int(files.size());
            version = display.versionNumber();
            runCommand = display.runCommand;
        } catch (const Exception& e) {
            error = e.message();
        }
    }
};

} // namespace

Q_DECLARE_METATYPE(QVector<TFileEntry>)

class TestManifest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Nesting is bounded before any tree is built; what merely looks like markup inside
    // comments, CDATA, instructions, declarations and attribute values does not count.
    void nesting_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("refused");
        // Wraps the inner text in the given number of elements, so an element in it stands one
        // level deeper than that.
        const auto nested = [](int levels, const QByteArray& inner = {}) {
            return QByteArray("<a>").repeated(levels) + inner + QByteArray("</a>").repeated(levels);
        };
        QTest::newRow("64 levels") << nested(64) << false;
        QTest::newRow("65 levels") << nested(65) << true;
        // An empty element opens and closes a level at once: 63 + 1 = 64 is reached a hundred
        // times and never passed.
        QTest::newRow("empty elements do not nest")
            << nested(63, QByteArray("<b/>").repeated(100)) << false;
        // Depth falls again at each end tag: 1 + 60 levels, though the document has 3001 start
        // tags.
        QTest::newRow("siblings do not nest")
            << QByteArray("<r>") + nested(60).repeated(50) + "</r>" << false;
        // If the six tags in the comment counted, the depth would be 66; the CDATA case has the
        // same numbers.
        QTest::newRow("comment") << nested(60, "<!-- <b><b><b><b><b><b> -->") << false;
        QTest::newRow("CDATA") << nested(60, "<![CDATA[<b><b><b><b><b><b>]]>") << false;
        QTest::newRow("instruction")
            << "<?xml version=\"1.0\"?>" + nested(64, "<?pi <b><b> ?>") << false;
        // A reader that took the bracket in x for the end of the tag would miss the closing slash
        // and count b as left open, and then the c inside y as the 65th level.
        QTest::newRow("attribute with > and quotes")
            << nested(63, "<b x=\"a>b\" y='\"<c>'/>") << false;
        // The elements are at the limit already, so counting the b in the entity's value would
        // refuse the document.
        QTest::newRow("internal subset")
            << "<!DOCTYPE a [<!ELEMENT a ANY><!ENTITY e \"<b>\">]>" + nested(64) << false;
    }
    void nesting()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, refused);
        QString error;
        // An exception of another type goes past this handler and fails the test.
        try {
            parseXml(document, QStringLiteral("d.xml"));
        } catch (const EXmlReadError& e) {
            error = e.message();
        }
        // A document that is not refused here may still fail to parse for another reason; the test
        // asks just that nesting is not the reason.
        if (refused)
            QVERIFY2(error.endsWith(u"elements are nested deeper than 64 levels"),
                     qPrintable(error));
        else
            QVERIFY2(!error.contains(u"nested"), qPrintable(error));
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("error");
        // Whether the log line on the number of files came before the error, that is, whether the
        // document itself could be read.
        QTest::addColumn<bool>("counted");
        QTest::newRow("root in other case")
            << QByteArray("<CurrentVersion/>") << "Invalid root element of version information"
            << false;
        QTest::newRow("no versionCode")
            << manifest(StdRun, StdFiles, "") << "Version code node not found" << false;
        QTest::newRow("empty versionCode")
            << manifest(StdRun, StdFiles, "<versionCode></versionCode>")
            << "Version code node not found" << false;
        // Blanks alone count as no version code, while blanks before a number are accepted: see
        // the case of leading blanks in reading_data.
        QTest::newRow("whitespace-only versionCode")
            << manifest(StdRun, StdFiles, "<versionCode> \n\t</versionCode>")
            << "Version code node not found" << false;
        // The run command and files are absent too; the error names the first missing part in the
        // order of reading: version code, date, whatsNew, runCommand, files.
        QTest::newRow("no date") << QByteArray(
                                        "<currentVersion><versionCode>1</versionCode><whatsNew>w</"
                                        "whatsNew></currentVersion>")
                                 << "Date node not found" << false;
        QTest::newRow("no whatsNew")
            << QByteArray(
                   "<currentVersion><versionCode>1</versionCode><date>d</date></currentVersion>")
            << "Whats new node not found" << false;
        QTest::newRow("no runCommand")
            << manifest("", StdFiles) << "Run command node not found" << false;
        QTest::newRow("os in other case")
            << manifest("<runCommand os=\"win32\" platform=\"i386\">a</runCommand>", StdFiles)
            << "Run command node not found" << false;
        QTest::newRow("missing platform")
            << manifest("<runCommand os=\"Win32\">a</runCommand>", StdFiles)
            << "Run command node not found" << false;
        // The first element that matches the target decides, even when it is empty; the second,
        // which has a command, is not tried.
        QTest::newRow("first match empty")
            << manifest("<runCommand os=\"Win32\" platform=\"i386\"></runCommand><runCommand "
                        "os=\"Win32\" platform=\"i386\">b</runCommand>",
                        StdFiles)
            << "Run command node not found" << false;
        QTest::newRow("no files") << manifest(StdRun, "") << "Files node not found" << false;
        // A file's fault is said once the document is whole and what comes before the files
        // in the reading is there; the first one in document order.
        const QByteArray badSize =
            "<files><file url=\"/a\" name=\"a\" size=\"x\"/><file url=\"/b\" "
            "name=\"b\" sha256=\"x\"/></files>";
        QTest::newRow("a file's fault after the document's")
            << manifest(StdRun, badSize) + "<"
            << "In 'version.xml' (line 10 pos 1): Premature end of document." << false;
        QTest::newRow("a file's fault after a missing runCommand")
            << manifest("", badSize) << "Run command node not found" << false;
        // The second file is faulty in another way, in its digest, so the message tells which file
        // was reported.
        QTest::newRow("the first file's fault")
            << manifest(StdRun, badSize) << "Invalid size attribute of file node" << false;
        // Each declaration is 12 characters long; position 24 is the bracket that ends the second.
        QTest::newRow("a second document type")
            << QByteArray("<!DOCTYPE a><!DOCTYPE a><currentVersion/>")
            << "In 'version.xml' (line 1 pos 24): Multiple DTD sections are not allowed" << false;
        // The code stays text while the document is read and is converted by versionNumber after
        // the files were counted, hence the true.
        QTest::newRow("version with letters")
            << manifest(StdRun, StdFiles, "<versionCode>14a</versionCode>")
            << "\"14a\" is an invalid integer" << true;
        // A whole number, but beyond 32 bits: it gets the same message as text with letters.
        QTest::newRow("version out of range")
            << manifest(StdRun, StdFiles, "<versionCode>99999999999</versionCode>")
            << "\"99999999999\" is an invalid integer" << true;
    }
    void failures()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, error);
        QFETCH(bool, counted);
        TReading r;
        r.read(xml);
        QCOMPARE(r.error, error);
        QCOMPARE(r.log, counted ? QStringList{"Package includes 1 files"} : QStringList{});
        // runCommand is taken last, so it is empty after any of these failures.
        QCOMPARE(r.runCommand, QString());
    }

    void malformedDocument()
    {
        TReading r;
        // The wording behind the position is the parser's own and is left open; the test fixes the
        // name given to the document and, here, the line.
        r.read("<currentVersion><versionCode>1</currentVersion>");
        QVERIFY2(r.error.startsWith("In 'version.xml' (line 1 pos "), qPrintable(r.error));
        r = TReading();
        // A document without a single byte gives an error with a position too, not an empty
        // manifest.
        r.read("");
        QVERIFY2(r.error.startsWith("In 'version.xml' (line "), qPrintable(r.error));
    }

    void partialFillStays()
    {
        TReading r;
        // The document is sound and the version code alone cannot be converted, so what was
        // assigned before it stays and what comes after keeps its starting value.
        r.read(manifest(StdRun, StdFiles, "<versionCode>14a</versionCode>"));
        QCOMPARE(r.files.size(), 1);
        QCOMPARE(r.params, QStringList{"--minimized"});
        QCOMPARE(r.progressMax, 1);
        QCOMPARE(r.log, QStringList{"Package includes 1 files"});
        QCOMPARE(r.runCommand, QString());
        QCOMPARE(r.version, 0);
    }

    void reading_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("versionText");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<QStringList>("fileNames");
        // The run command for Linux is passed over. app64.bin names a platform alone, and that one
        // differs, so it is left out; readme.txt names neither and is taken.
        QTest::newRow("example")
            << manifest(StdRun + "<runCommand os=\"Linux\" platform=\"x86_64\">never</runCommand>",
                        "<files><file url=\"/update/app.exe\" name=\"app.exe\" os=\"Win32\" "
                        "platform=\"i386\" exec=\"true\"/>"
                        "<file url=\"/update/readme.txt\" name=\"readme.txt\"/>"
                        "<file url=\"/update/app64.bin\" name=\"app64.bin\" "
                        "platform=\"x86_64\"/></files>")
            << 14 << "14"
            << "app.exe" << QStringList{"--minimized"} << QStringList{"app.exe", "readme.txt"};
        // The blank stays in the text of the version code and does not hinder the conversion.
        QTest::newRow("leading blanks")
            << manifest(StdRun, StdFiles, "<versionCode> 14</versionCode>") << 14 << " 14"
            << "app.exe" << QStringList{"--minimized"} << QStringList{"app.exe"};
        // The parameters come from the same element as the command; those of the second are not
        // added.
        QTest::newRow("first of two matching runCommands")
            << manifest(
                   "<runCommand os=\"Win32\" platform=\"i386\">one<param>1</param></runCommand>"
                   "<runCommand os=\"Win32\" platform=\"i386\">two<param>2</param></runCommand>",
                   StdFiles)
            << 14 << "14"
            << "one" << QStringList{"1"} << QStringList{"app.exe"};
        // A blank parameter and an empty one are dropped rather than kept as empty strings, and an
        // element of another name is passed over.
        QTest::newRow("blank params skipped, order kept")
            << manifest("<runCommand os=\"Win32\" platform=\"i386\">a<param>x</param><param> "
                        "</param><param/>"
                        "<param>y</param><other>z</other></runCommand>",
                        StdFiles)
            << 14 << "14"
            << "a" << QStringList{"x", "y"} << QStringList{"app.exe"};
        // An entry without a url or a name is dropped without an error. The os and platform are
        // tested separately and count only when present: d names a matching os and is kept, c
        // fails on the case of its platform.
        QTest::newRow("file filters")
            << manifest(StdRun, "<files><file url=\"/a\" name=\"a\"/><file name=\"no-url\"/><file "
                                "url=\"/no-name\"/>"
                                "<file url=\"/b\" name=\"b\" os=\"Linux\"/><file url=\"/c\" "
                                "name=\"c\" platform=\"I386\"/>"
                                "<file url=\"/d\" name=\"d\" os=\"Win32\"/><other url=\"/e\" "
                                "name=\"e\"/></files>")
            << 14 << "14"
            << "app.exe" << QStringList{"--minimized"} << QStringList{"a", "d"};
        // A files element without a fitting file gives an empty list and no error; it is a missing
        // element that is an error, as in failures_data.
        QTest::newRow("no accepted file")
            << manifest(StdRun, "<files><file url=\"/b\" name=\"b\" os=\"Linux\"/></files>") << 14
            << "14"
            << "app.exe" << QStringList{"--minimized"} << QStringList{};
        // The second files element and the file outside of one are both ignored.
        QTest::newRow("only the first files")
            << manifest(StdRun, "<files><file url=\"/a\" name=\"a\"/></files><files><file "
                                "url=\"/b\" name=\"b\"/></files>"
                                "<file url=\"/c\" name=\"c\"/>")
            << 14 << "14"
            << "app.exe" << QStringList{"--minimized"} << QStringList{"a"};
        QTest::newRow("non-ascii values arrive unchanged")
            << manifest("<runCommand os=\"Win32\" platform=\"i386\">zoë.exe<param>→ "
                        "✓</param></runCommand>",
                        "<files><file url=\"/%C3%AB\" name=\"naïve.txt\"/></files>")
            << 14 << "14"
            << "zoë.exe" << QStringList{"→ ✓"} << QStringList{"naïve.txt"};
        QTest::newRow("negative version")
            << manifest(StdRun, StdFiles, "<versionCode>-2</versionCode>") << -2 << "-2"
            << "app.exe" << QStringList{"--minimized"} << QStringList{"app.exe"};
    }
    void reading()
    {
        QFETCH(QByteArray, xml);
        QFETCH(int, version);
        QFETCH(QString, versionText);
        QFETCH(QString, command);
        QFETCH(QStringList, params);
        QFETCH(QStringList, fileNames);
        TReading r;
        r.read(xml);
        QCOMPARE(r.error, QString());
        QCOMPARE(r.version, version);
        QCOMPARE(r.display.versionCode, versionText);
        QCOMPARE(r.runCommand, command);
        QCOMPARE(r.params, params);
        // Compared as a list, so the order in the document is checked along with the choice.
        QStringList names;
        for (const TFileEntry& f : r.files)
            names.append(f.Name);
        QCOMPARE(names, fileNames);
        QCOMPARE(r.log,
                 QStringList{QStringLiteral("Package includes %1 files").arg(fileNames.size())});
        QCOMPARE(r.progressMax, fileNames.size());
    }

    void exec_data()
    {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<bool>("exec");
        QTest::newRow("absent") << "" << false;
        QTest::newRow("true") << "exec=\"true\"" << true;
        QTest::newRow("TRUE") << "exec=\"TRUE\"" << true;
        QTest::newRow("tRuE") << "exec=\"tRuE\"" << true;
        QTest::newRow("1") << "exec=\"1\"" << true;
        // Apart from the word true in any case, a number other than zero sets the flag, fractions
        // and exponents included: -1e3 is -1000.
        QTest::newRow("2.5") << "exec=\"2.5\"" << true;
        QTest::newRow("-1e3") << "exec=\"-1e3\"" << true;
        QTest::newRow("false") << "exec=\"false\"" << false;
        QTest::newRow("FALSE") << "exec=\"FALSE\"" << false;
        QTest::newRow("0") << "exec=\"0\"" << false;
        QTest::newRow("0.0") << "exec=\"0.0\"" << false;
        QTest::newRow("empty") << "exec=\"\"" << false;
        QTest::newRow("yes") << "exec=\"yes\"" << false;
        // The value is not trimmed: with the blank behind it, the word no longer counts.
        QTest::newRow("trailing blank") << "exec=\"true \"" << false;
    }
    void exec()
    {
        QFETCH(QString, attribute);
        QFETCH(bool, exec);
        TReading r;
        // The attribute's text goes into the tag as it stands; the row with no text leaves the
        // attribute out altogether, which is a different case from an attribute with an empty
        // value.
        r.read(manifest(StdRun,
                        "<files><file url=\"/a\" name=\"a\" " + attribute.toUtf8() + "/></files>"));
        QCOMPARE(r.files.size(), 1); // an unreadable flag never drops the entry
        QCOMPARE(r.files[0].Exec, exec);
        QCOMPARE(r.files[0].Url, QStringLiteral("/a"));
    }

    // The size and digest a file must have; malformed values fail the whole manifest, and a
    // signed manifest must pin every file.
    void digests_data()
    {
        // 64 digits, that is 32 bytes; cases below shorten it or spoil its last digit.
        const QByteArray hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        QTest::addColumn<QByteArray>("attributes");
        QTest::addColumn<bool>("required");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("sha256"); // hex
        QTest::addColumn<QString>("error");
        // -1 means that no size was given, because 0 is a size a file can have.
        QTest::newRow("absent") << QByteArray() << false << qint64(-1) << QByteArray() << "";
        QTest::newRow("both") << "size=\"3\" sha256=\"" + hex + "\"" << true << qint64(3) << hex
                              << "";
        // The digest is kept as bytes, so either case of the digits reads as the same value; toHex
        // in the test writes them in lower case.
        QTest::newRow("upper case digest")
            << "size=\"3\" sha256=\"" + hex.toUpper() + "\"" << true << qint64(3) << hex << "";
        QTest::newRow("over 4 GiB") << QByteArray("size=\"5000000000\"") << false
                                    << qint64(5000000000) << QByteArray() << "";
        QTest::newRow("zero") << QByteArray("size=\"0\"") << false << qint64(0) << QByteArray()
                              << "";
        const QString badSize = "Invalid size attribute of file node";
        const QString badDigest = "Invalid sha256 attribute of file node";
        // In the rows that fail, the expected size and digest are left empty: the exception comes
        // before they are compared.
        QTest::newRow("size not a number")
            << QByteArray("size=\"12kB\"") << false << qint64() << QByteArray() << badSize;
        QTest::newRow("negative size")
            << QByteArray("size=\"-1\"") << false << qint64() << QByteArray() << badSize;
        // A plain conversion to a number would take the plus sign; the attribute may not have one.
        QTest::newRow("signed size")
            << QByteArray("size=\"+1\"") << false << qint64() << QByteArray() << badSize;
        QTest::newRow("empty size")
            << QByteArray("size=\"\"") << false << qint64() << QByteArray() << badSize;
        // 2^63, one more than a signed 64-bit size can hold.
        QTest::newRow("size past 64 bits") << QByteArray("size=\"9223372036854775808\"") << false
                                           << qint64() << QByteArray() << badSize;
        QTest::newRow("digest too short")
            << "sha256=\"" + hex.left(63) + "\"" << false << qint64() << QByteArray() << badDigest;
        QTest::newRow("digest not hex")
            << "sha256=\"" + hex.left(63) + "g\"" << false << qint64() << QByteArray() << badDigest;
        // The required flag makes the difference: a size without a digest is accepted when it is
        // not set, as in the case over 4 GiB.
        QTest::newRow("signed: digest missing")
            << QByteArray("size=\"3\"") << true << qint64() << QByteArray()
            << "Size or sha256 attribute of file node not found";
        QTest::newRow("signed: size missing")
            << "sha256=\"" + hex + "\"" << true << qint64() << QByteArray()
            << "Size or sha256 attribute of file node not found";
    }
    void digests()
    {
        QFETCH(QByteArray, attributes);
        QFETCH(bool, required);
        QFETCH(qint64, size);
        QFETCH(QByteArray, sha256);
        QFETCH(QString, error);
        QString message;
        try {
            const TVersionManifest m = readVersionManifest(
                manifest(StdRun, "<files><file url=\"/a\" name=\"a\" " + attributes +
                                     "/><file url=\"/b\" name=\"b\" os=\"other\"/></files>"),
                Win32, required);
            QCOMPARE(m.files.size(), 1); // a file for another system needs no digest
            QCOMPARE(m.files[0].Size, size);
            QCOMPARE(m.files[0].Sha256.toHex(), sha256);
        } catch (const Exception& e) {
            message = e.message();
        }
        // Compared outside the try, so that a case that should fail and does not is caught as
        // well: its message stays empty.
        QCOMPARE(message, error);
    }

    // A block index is used only when it and its file are pinned; otherwise the file is
    // read as if it had none.
    void blockIndex_data()
    {
        const QByteArray hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        const QByteArray pinned = "size=\"3\" sha256=\"" + hex + "\" ";
        QTest::addColumn<QByteArray>("attributes");
        QTest::addColumn<QString>("blocks");
        // The pin is accepted in capitals, as the file's own digest is.
        QTest::newRow("named and pinned")
            << pinned + "blocks=\"/a.blocks\" blocksSha256=\"" + hex.toUpper() + "\""
            << "/a.blocks";
        QTest::newRow("not pinned") << pinned + "blocks=\"/a.blocks\""
                                    << "";
        // Unlike a malformed sha256 of the file, which refuses the manifest, a malformed pin just
        // drops the index.
        QTest::newRow("pin not a digest")
            << pinned + "blocks=\"/a.blocks\" blocksSha256=\"" + hex.left(63) + "\""
            << "";
        // The index has its pin, but the file it describes has neither size nor digest.
        QTest::newRow("the file not pinned") << "blocks=\"/a.blocks\" blocksSha256=\"" + hex + "\""
                                             << "";
        QTest::newRow("a pin without an index") << pinned + "blocksSha256=\"" + hex + "\""
                                                << "";
    }
    void blockIndex()
    {
        QFETCH(QByteArray, attributes);
        QFETCH(QString, blocks);
        const TVersionManifest m = readVersionManifest(
            manifest(StdRun, "<files><file url=\"/a\" name=\"a\" " + attributes + "/></files>"),
            Win32);
        QCOMPARE(m.files.at(0).Blocks, blocks);
        // Address and digest are kept or dropped together, so one being set means that the other
        // is too.
        QCOMPARE(m.files.at(0).BlocksSha256.isEmpty(), blocks.isEmpty());
    }

    // A file's compressed copy and patches are children of its element, so that a launcher
    // that knows none of them reads the file as before. A pinned file takes them; a form
    // without its url, size or digest (or a patch without its source's digest) refuses the
    // manifest; a file without pins, or of another system, has none.
    void fileForms_data()
    {
        const QByteArray hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
        const QByteArray pinned = "size=\"3\" sha256=\"" + hex + "\"";
        const QByteArray zst = "<compressed url=\"/a.zst\" size=\"9\" sha256=\"" + hex + "\"/>";
        // The from attribute is the digest of the file the patch applies to; url, size and sha256
        // describe the patch itself.
        const QByteArray patch =
            "<patch from=\"" + hex + "\" url=\"/a.p\" size=\"7\" sha256=\"" + hex + "\"/>";
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("forms"); // url:size of each, the compressed copy first
        QTest::addColumn<QString>("error");
        QTest::newRow("none") << "<file url=\"/a\" name=\"a\" " + pinned + "/>"
                              << ""
                              << "";
        // The compressed copy stands between two patches and behind an unknown element, and still
        // each is found. The patches keep their order, and a second equal one is not removed.
        QTest::newRow("both, and an unknown child")
            << "<file url=\"/a\" name=\"a\" " + pinned + ">" + patch + "<delta/>" + zst + patch +
                   "</file>"
            << "/a.zst:9 /a.p:7 /a.p:7"
            << "";
        // Without pins on the file the forms are left out silently, though they are complete
        // themselves.
        QTest::newRow("the file not pinned")
            << "<file url=\"/a\" name=\"a\">" + zst + patch + "</file>"
            << ""
            << "";
        // The empty compressed element would refuse the manifest in a pinned file for this target;
        // in a file for another system it does no harm.
        QTest::newRow("another system's file, malformed")
            << "<file url=\"/a\" name=\"a\" " + pinned + "/><file url=\"/b\" name=\"b\" " + pinned +
                   " os=\"Other\"><compressed/></file>"
            << ""
            << "";
        QTest::newRow("compressed without a size")
            << "<file url=\"/a\" name=\"a\" " + pinned + "><compressed url=\"/a.zst\" sha256=\"" +
                   hex + "\"/></file>"
            << ""
            << "Invalid compressed element of file node";
        QTest::newRow("compressed without a url")
            << "<file url=\"/a\" name=\"a\" " + pinned + "><compressed size=\"9\" sha256=\"" + hex +
                   "\"/></file>"
            << ""
            << "Invalid compressed element of file node";
        // The search text starts at sha256=, so the digest in from, which has the same digits,
        // stays whole and one fault remains. The copy is needed because replace changes the array
        // it is called on.
        QTest::newRow("a patch with a short digest")
            << "<file url=\"/a\" name=\"a\" " + pinned + ">" +
                   QByteArray(patch).replace("sha256=\"" + hex, "sha256=\"" + hex.left(60)) +
                   "</file>"
            << ""
            << "Invalid patch element of file node";
        QTest::newRow("a patch without its source") << "<file url=\"/a\" name=\"a\" " + pinned +
                                                           "><patch url=\"/a.p\" size=\"7\" "
                                                           "sha256=\"" +
                                                           hex + "\"/></file>"
                                                    << ""
                                                    << "Invalid patch element of file node";
        // The size of a form follows the rule for the file's own size: a minus sign is refused.
        QTest::newRow("a negative size") << "<file url=\"/a\" name=\"a\" " + pinned +
                                                "><compressed url=\"/a.zst\" "
                                                "size=\"-9\" sha256=\"" +
                                                hex + "\"/></file>"
                                         << ""
                                         << "Invalid compressed element of file node";
    }
    void fileForms()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, forms);
        QFETCH(QString, error);
        QString message;
        try {
            const TVersionManifest m =
                readVersionManifest(manifest(StdRun, "<files>" + file + "</files>"), Win32);
            QStringList seen;
            if (m.files.at(0).Compressed)
                seen.append(u"%1:%2"_qs.arg(m.files.at(0).Compressed->Url)
                                .arg(m.files.at(0).Compressed->Size));
            for (const TFileForm& p : m.files.at(0).Patches) {
                // 32 bytes: the digest has been decoded from its 64 digits.
                QCOMPARE(p.From.size(), 32);
                seen.append(u"%1:%2"_qs.arg(p.Url).arg(p.Size));
            }
            QCOMPARE(seen.join(u' '), forms);
        } catch (const Exception& e) {
            message = e.message();
        }
        QCOMPARE(message, error);
    }

    // What the publisher writes reads back as it was written.
    void fileFormsWritten()
    {
        const QByteArray digest = QByteArray(32, '\x5a');
        TManifestPlatform platform{Win32, u"app.exe"_qs, {}, {}};
        TFileEntry entry{u"app.exe"_qs, u"/v2/app.exe"_qs, true, 100, digest};
        // The digests of the forms all differ, so a mix-up of a patch's own digest with its
        // source's, or of one patch with the other, would show.
        entry.Compressed = TFileForm{u"/v2/app.exe.zst"_qs, 40, QByteArray(32, '\x01'), {}};
        entry.Patches = {
            TFileForm{u"/v2/app.exe.p1"_qs, 5, QByteArray(32, '\x02'), QByteArray(32, '\x03')},
            TFileForm{u"/v2/app.exe.p2"_qs, 6, QByteArray(32, '\x04'), QByteArray(32, '\x05')}};
        // A second file without forms shows that the forms of the first are not carried over to
        // the next.
        platform.files = {entry, TFileEntry{u"plain"_qs, u"/v2/plain"_qs, false, 1, digest}};
        const QByteArray written = newVersionManifest(u"2"_qs, u"today"_qs, u"new"_qs, platform);
        // Read with the pins required, so the writer has to give a size and digest for both files.
        const TVersionManifest m = readVersionManifest(written, Win32, true);
        QCOMPARE(m.files.size(), 2);
        QCOMPARE(m.files.at(0).Compressed, entry.Compressed);
        QCOMPARE(m.files.at(0).Patches, entry.Patches);
        QVERIFY(!m.files.at(1).Compressed && m.files.at(1).Patches.isEmpty());
    }

    void displayTexts()
    {
        TReading r;
        // The date holds a comment and then text, and the comment's content is what is read: the
        // value comes from the first node inside the element, even if that is not text. The CDATA
        // section in whatsNew is read in the same way.
        r.read("<currentVersion><versionCode>3</versionCode><date><!--15 March-->x</date>"
               "<whatsNew><![CDATA[a\nb]]></whatsNew><runCommand os=\"Linux\" "
               "platform=\"x86_64\">run</runCommand>"
               "<files/></currentVersion>",
               {QStringLiteral("Linux"), QStringLiteral("x86_64")});
        QCOMPARE(r.error, QString());
        QCOMPARE(r.display.date, QStringLiteral("15 March"));
        QCOMPARE(r.display.whatsNew, QStringLiteral("a\nb"));
        QCOMPARE(r.runCommand, QStringLiteral("run"));
    }

    // What binds a manifest to the product and to its time, read from the document and
    // judged against the build's rules: required with keys, checked when present without.
    void freshness_data()
    {
        QTest::addColumn<QByteArray>("elements"); // children of currentVersion
        QTest::addColumn<bool>("required");
        QTest::addColumn<qint64>("highest");  // -1: none accepted before
        QTest::addColumn<QString>("refusal"); // empty: the manifest counts
        const QByteArray product = "<product>quillmoth</product>";
        const QByteArray expires = "<expires>2026-03-05T09:07:30Z</expires>";
        const QByteArray all = product + expires + "<sequence>7</sequence>";
        QTest::newRow("all present") << all << true << qint64(-1) << "";
        // With nothing required, a missing sequence is no refusal even though 5 was accepted
        // before.
        QTest::newRow("none, without keys") << QByteArray() << false << qint64(5) << "";
        QTest::newRow("no product") << expires + "<sequence>7</sequence>" << true << qint64(-1)
                                    << "The version information names no product";
        QTest::newRow("no expiry") << product + "<sequence>7</sequence>" << true << qint64(-1)
                                   << "The version information has no expiry date";
        QTest::newRow("no sequence") << product + expires << true << qint64(-1)
                                     << "The version information has no sequence number";
        // A product that is named must match even when none is required.
        QTest::newRow("another product")
            << "<product>lanternfly</product>" + expires << false << qint64(-1)
            << "The version information is for another product (lanternfly); this launcher is "
               "built for quillmoth";
        // An empty element counts as present: the message speaks of another product, not of none.
        QTest::newRow("empty product") << QByteArray("<product/>") << true << qint64(-1)
                                       << "The version information is for another product (); this "
                                          "launcher is built for quillmoth";
        // The clock of the test stands at 09:07:30, so the second of expiry itself still counts;
        // in the next case it has just gone by.
        QTest::newRow("expires this second") << product + expires << false << qint64(-1) << "";
        QTest::newRow("expired by one second")
            << product + "<expires>2026-03-05T09:07:29Z</expires>" << false << qint64(-1)
            << "The version information expired on 2026-03-05T09:07:29Z";
        // The offset makes the moment clear, but a manifest has to give its times in UTC, ending
        // in Z.
        QTest::newRow("expiry not in UTC")
            << QByteArray("<expires>2026-03-05T09:07:30+01:00</expires>") << false << qint64(-1)
            << "The version information has an expiry date that cannot be read "
               "(2026-03-05T09:07:30+01:00)";
        // Well formed, but February has no 30th day; it is refused, not moved on into March.
        QTest::newRow("no such day")
            << QByteArray("<expires>2026-02-30T00:00:00Z</expires>") << false << qint64(-1)
            << "The version information has an expiry date that cannot be read "
               "(2026-02-30T00:00:00Z)";
        QTest::newRow("lower sequence") << all << true << qint64(8)
                                        << "The version information is older than the one "
                                           "accepted before (7 < 8)";
        // Equal is allowed, so the manifest accepted last time can be read again.
        QTest::newRow("equal sequence") << all << true << qint64(7) << "";
        QTest::newRow("higher sequence") << all << true << qint64(6) << "";
        // 2^64 - 1: the sequence is unsigned and uses all 64 bits. One more, in the next case, is
        // refused rather than wrapped to 0.
        QTest::newRow("largest sequence")
            << QByteArray("<sequence>18446744073709551615</sequence>") << false << qint64(-1) << "";
        QTest::newRow("sequence beyond 64 bits")
            << QByteArray("<sequence>18446744073709551616</sequence>") << false << qint64(-1)
            << "The version information has a sequence number that cannot be read "
               "(18446744073709551616)";
        QTest::newRow("negative sequence")
            << QByteArray("<sequence>-1</sequence>") << false << qint64(-1)
            << "The version information has a sequence number that cannot be read (-1)";
        QTest::newRow("sequence with a sign")
            << QByteArray("<sequence>+9</sequence>") << false << qint64(-1)
            << "The version information has a sequence number that cannot be read (+9)";
    }
    void freshness()
    {
        QFETCH(QByteArray, elements);
        QFETCH(bool, required);
        QFETCH(qint64, highest);
        QFETCH(QString, refusal);
        const TVersionManifest read = readVersionManifest(
            manifest(StdRun, StdFiles, "<versionCode>14</versionCode>" + elements), Win32);
        TManifestRules rules;
        rules.product = QStringLiteral("quillmoth");
        rules.required = required;
        rules.now = QDateTime(QDate(2026, 3, 5), QTime(9, 7, 30), Qt::UTC);
        // Left unset for -1, which as a quint64 would be the largest number, so that any lower
        // sequence would be refused.
        if (highest >= 0)
            rules.highestSequence = quint64(highest);
        const TManifestJudgement j = judgeManifest(read, rules);
        QCOMPARE(j.refusal.value_or(QString()), refusal);
        // A sequence that was read has to come through in the judgement of an accepted manifest.
        if (refusal.isEmpty() && read.sequence)
            QCOMPARE(j.sequence.has_value(), true);
    }

    // Mirror addresses, and where a file's url leads on each.
    void mirrors_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("target"); // of the url "/v4/a b.txt"; empty: refused
        // Without a port in the address 443 is used. The blank in the file's url comes back
        // unescaped.
        QTest::newRow("host") << "https://m.example"
                              << "m.example:443/v4/a b.txt";
        // The slash at the end is not doubled with the one that the url begins with.
        QTest::newRow("host and slash") << "https://m.example/"
                                        << "m.example:443/v4/a b.txt";
        QTest::newRow("port and prefix") << "https://m.example:8443/pub/quill/"
                                         << "m.example:8443/pub/quill/v4/a b.txt";
        // The brackets belong to the written address and are not part of the host.
        QTest::newRow("IPv6") << "https://[::1]:9/p"
                              << "::1:9/p/v4/a b.txt";
        QTest::newRow("http") << "http://m.example"
                              << "";
        // The scheme must be in lower case, though URLs in general allow either.
        QTest::newRow("capital scheme") << "HTTPS://m.example"
                                        << "";
        QTest::newRow("user info") << "https://u:p@m.example"
                                   << "";
        QTest::newRow("query") << "https://m.example/p?x=1"
                               << "";
        QTest::newRow("fragment") << "https://m.example/p#x"
                                  << "";
        QTest::newRow("no host") << "https:///p"
                                 << "";
        QTest::newRow("port zero") << "https://m.example:0"
                                   << "";
        // One past the largest port, 65535.
        QTest::newRow("port too large") << "https://m.example:65536"
                                        << "";
        QTest::newRow("space") << "https://m.example/a b"
                               << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void mirrors()
    {
        QFETCH(QString, address);
        QFETCH(QString, target);
        const std::optional<TMirror> m = parseMirror(address);
        QCOMPARE(m.has_value(), !target.isEmpty());
        if (m)
            QCOMPARE(m->host + u':' + QString::number(m->port) + m->target(u"/v4/a b.txt"_qs),
                     target);

        // In a manifest: each one in document order, or the manifest refused.
        const QByteArray elements = "<mirrors><mirror>https://first.example</mirror><mirror>" +
                                    address.toUtf8() + "</mirror></mirrors>";
        // The first mirror is good in each case, so a refusal shows that one bad address costs the
        // whole manifest and is not just left out.
        const TManifestJudgement j = judgeManifest(
            readVersionManifest(
                manifest(StdRun, StdFiles, "<versionCode>14</versionCode>" + elements), Win32),
            TManifestRules{u"quillmoth"_qs, false, QDateTime::currentDateTimeUtc(), std::nullopt});
        if (m) {
            // The parentheses keep the commas of the braced list from splitting the macro's
            // arguments.
            QCOMPARE(j.mirrors, (QList<TMirror>{*parseMirror(u"https://first.example"_qs), *m}));
        } else {
            QCOMPARE(j.refusal.value_or(QString()),
                     "The version information names a mirror that is not an "
                     "https://host[:port][/prefix] address (" +
                         address + ")");
        }
    }

    void channelNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("uri"); // of "/updates/version.xml"
        // The stable channel keeps the plain address; another channel puts channels/ and its name
        // before the file's own name.
        QTest::newRow("stable") << "stable" << true << "/updates/version.xml";
        QTest::newRow("beta") << "beta" << true << "/updates/channels/beta/version.xml";
        QTest::newRow("digits and dash")
            << "nightly-2" << true << "/updates/channels/nightly-2/version.xml";
        QTest::newRow("upper case") << "Beta" << false << "";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("slash") << "a/b" << false << "";
        // The name becomes a part of the path, where two dots would lead out of channels/.
        QTest::newRow("dots") << ".." << false << "";
        QTest::newRow("space") << "be ta" << false << "";
        QTest::newRow("underscore") << "be_ta" << false << "";
        QTest::newRow("beyond ASCII") << u"bêta"_qs << false << "";
        // Made of letters that are allowed, so it is the length that is refused.
        QTest::newRow("65 letters") << QString(65, u'a') << false << "";
    }
    void channelNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QFETCH(QString, uri);
        QCOMPARE(validChannelName(name), valid);
        if (valid)
            QCOMPARE(channelVersionUri(u"/updates/version.xml"_qs, name), uri);
    }

    // The folder's settings: kept as written, a damaged value dropped and said so, lines of
    // a later launcher kept.
    void folderSettings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<int>("bucket"); // -1: none
        QTest::addColumn<bool>("damaged");
        QTest::newRow("none") << QByteArray() << "stable" << -1 << false;
        QTest::newRow("all") << QByteArray("channel=beta\nbucket=42\nskipped=7\n") << "beta" << 42
                             << false;
        // The carriage return is not taken into the value, where it would spoil both name and
        // number.
        QTest::newRow("line ends of Windows")
            << QByteArray("channel=beta\r\nbucket=0\r\n") << "beta" << 0 << false;
        // A bad line costs its own setting alone: the channel falls back to stable, the bucket is
        // kept.
        QTest::newRow("bad channel")
            << QByteArray("channel=../x\nbucket=5\n") << "stable" << 5 << true;
        // Buckets run from 0 to 99, so that a rollout in percent can be compared with them.
        QTest::newRow("bucket out of range")
            << QByteArray("bucket=100\n") << "stable" << -1 << true;
        QTest::newRow("bucket not a number") << QByteArray("bucket=5x\n") << "stable" << -1 << true;
        QTest::newRow("a later launcher's line")
            << QByteArray("colour=blue\nbucket=9\n") << "stable" << 9 << false;
        // The cut name stab would be a good channel name and 4, in the next case, a good bucket.
        // The missing line feed is the sign that the value may have gone on, so a last line
        // without it is not used.
        QTest::newRow("cut short in the channel")
            << QByteArray("bucket=3\nchannel=stab") << "stable" << 3 << true;
        QTest::newRow("cut short in the number")
            << QByteArray("channel=beta\nbucket=4") << "beta" << -1 << true;
    }
    void folderSettings()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, channel);
        QFETCH(int, bucket);
        QFETCH(bool, damaged);
        bool bad = false;
        const TFolderSettings s = TFolderSettings::parse(bytes, &bad);
        QCOMPARE(s.channel, channel);
        QCOMPARE(s.bucket.value_or(-1), bucket);
        QCOMPARE(bad, damaged);
        // Written and read back, it is the same.
        const TFolderSettings again = TFolderSettings::parse(s.toBytes());
        // The second writing is compared with the first and not with the input, since a damaged
        // value is already gone by then.
        QCOMPARE(again.toBytes(), s.toBytes());
        if (bytes.contains("colour"))
            QVERIFY(s.toBytes().contains("colour=blue\n"));
    }

    // Which folders a rollout offers an update to: those whose number is below P.
    void rollout_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QList<int>>("offered"); // of the buckets 0, 24, 25, 99
        // No element means everyone, while 0 in the next case means no one.
        QTest::newRow("absent") << QByteArray() << "" << QList<int>{0, 24, 25, 99};
        QTest::newRow("0 halts it") << QByteArray("<rollout>0</rollout>") << "" << QList<int>{};
        // A bucket below the number is in: 24 is, 25 is not. With 100 the highest bucket, 99, is
        // in as well.
        QTest::newRow("25") << QByteArray("<rollout>25</rollout>") << "" << QList<int>{0, 24};
        QTest::newRow("100") << QByteArray("<rollout>100</rollout>") << ""
                             << QList<int>{0, 24, 25, 99};
        QTest::newRow("101") << QByteArray("<rollout>101</rollout>")
                             << "The version information has a rollout that cannot be read (101)"
                             << QList<int>{};
        QTest::newRow("negative")
            << QByteArray("<rollout>-1</rollout>")
            << "The version information has a rollout that cannot be read (-1)" << QList<int>{};
        QTest::newRow("percent sign")
            << QByteArray("<rollout>25%</rollout>")
            << "The version information has a rollout that cannot be read (25%)" << QList<int>{};
    }
    void rollout()
    {
        QFETCH(QByteArray, element);
        QFETCH(QString, refusal);
        QFETCH(QList<int>, offered);
        const TManifestJudgement j = judgeManifest(
            readVersionManifest(
                manifest(StdRun, StdFiles, "<versionCode>14</versionCode>" + element), Win32),
            TManifestRules{u"quillmoth"_qs, false, QDateTime::currentDateTimeUtc(), std::nullopt});
        QCOMPARE(j.refusal.value_or(QString()), refusal);
        // After a refusal there is no offer to make, so the rollout value is not looked at.
        if (!refusal.isEmpty())
            return;
        QList<int> in;
        for (const int bucket : {0, 24, 25, 99})
            if (inRollout(bucket, j.rollout))
                in.append(bucket);
        QCOMPARE(in, offered);
    }

    // The versions a publisher withdrew: read as 32-bit integers; a manifest that also offers
    // one of them is refused, so that no fresh install takes it.
    void withdrawn_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QList<std::int32_t>>("withdrawn");
        QTest::newRow("absent") << QByteArray() << "" << QList<std::int32_t>{};
        // Blanks around a number are allowed, and the order of the document is kept.
        QTest::newRow("two") << QByteArray("<withdrawn><version>15</version><version> 12 "
                                           "</version></withdrawn>")
                             << "" << QList<std::int32_t>{15, 12};
        // The offered version comes second in the list, so a search that stopped at the first
        // entry would miss it.
        QTest::newRow("the offered one")
            << QByteArray("<withdrawn><version>12</version><version>14</version></withdrawn>")
            << "The version information offers version 14, which its publisher withdrew"
            << QList<std::int32_t>{};
        QTest::newRow("no number")
            << QByteArray("<withdrawn><version>four</version></withdrawn>")
            << "The version information names a withdrawn version that cannot be read (four)"
            << QList<std::int32_t>{};
        // 2^32 + 14: cut down to 32 bits it would be 14, the offered version, and the refusal
        // would name the wrong reason.
        QTest::newRow("beyond 32 bits")
            << QByteArray("<withdrawn><version>4294967310</version></withdrawn>")
            << "The version information names a withdrawn version that cannot be read "
               "(4294967310)"
            << QList<std::int32_t>{};
    }
    void withdrawn()
    {
        QFETCH(QByteArray, element);
        QFETCH(QString, refusal);
        QFETCH(QList<std::int32_t>, withdrawn);
        const TManifestJudgement j = judgeManifest(
            readVersionManifest(
                manifest(StdRun, StdFiles, "<versionCode>14</versionCode>" + element), Win32),
            TManifestRules{u"quillmoth"_qs, false, QDateTime::currentDateTimeUtc(), std::nullopt});
        QCOMPARE(j.refusal.value_or(QString()), refusal);
        if (refusal.isEmpty())
            QCOMPARE(j.withdrawn, withdrawn);
    }

    // The publisher's edit: one more version withdrawn, the sequence raised, every other byte
    // as it was; what the launcher would refuse, or a second listing, is not written.
    void withdrawing_data()
    {
        QTest::addColumn<QByteArray>("before"); // elements of the manifest of version 14
        QTest::addColumn<std::int32_t>("version");
        QTest::addColumn<QByteArray>("after"); // empty: refused
        QTest::addColumn<QString>("error");
        const QByteArray seq = "<sequence>7</sequence>";
        // An empty after without an error asks for the simple edit, which the test works out
        // itself: 7 becomes 8, and a new withdrawn element goes in before the end tag of the root.
        QTest::newRow("first") << seq << 15 << QByteArray() << "";
        // The new version goes behind the one listed, in the element that is there.
        QTest::newRow("beside another")
            << seq + "<withdrawn><version>16</version></withdrawn>" << 15
            << QByteArray("<sequence>8</sequence><withdrawn><version>16</version><version>15"
                          "</version></withdrawn>")
            << "";
        // The empty tag is opened up into a pair with the version between.
        QTest::newRow("empty element")
            << seq + "<withdrawn/>" << 15
            << QByteArray("<sequence>8</sequence><withdrawn><version>15</version></withdrawn>")
            << "";
        // There is nothing to raise, and no sequence is added: the replacement of 7 by 8 in the
        // test then finds nothing to change.
        QTest::newRow("no sequence") << QByteArray() << 15 << QByteArray() << "";
        QTest::newRow("the offered version")
            << seq << 14 << QByteArray()
            << "Version 14 is the one this manifest offers: publish the version to go back to "
               "first";
        QTest::newRow("listed already")
            << seq + "<withdrawn><version>15</version></withdrawn>" << 15 << QByteArray()
            << "Version 15 is withdrawn in this manifest already";
    }
    void withdrawing()
    {
        QFETCH(QByteArray, before);
        QFETCH(std::int32_t, version);
        QFETCH(QByteArray, after);
        QFETCH(QString, error);
        const QByteArray original =
            manifest(StdRun, StdFiles, "<versionCode>14</versionCode>" + before);
        QByteArray changed;
        try {
            changed = addManifestWithdrawn(original, version);
        } catch (const EInvalidVersionInfoFormat& e) {
            // The rows that should succeed have an empty error, so an unexpected exception fails
            // on its text.
            QCOMPARE(e.message(), error);
            return;
        }
        QVERIFY(error.isEmpty());
        // A manifest as read keeps the withdrawn versions as text; in the judgement they are
        // numbers.
        QVERIFY(readVersionManifest(changed, Win32).withdrawn.contains(QString::number(version)));
        // The expected document is the original with just the edited elements exchanged, so
        // comparing the whole also shows a byte changed elsewhere.
        QByteArray expected = original;
        if (!after.isEmpty())
            expected.replace(before, after);
        else
            expected.replace("<sequence>7</sequence>", "<sequence>8</sequence>")
                .replace("</currentVersion>", "  <withdrawn><version>" +
                                                  QByteArray::number(version) +
                                                  "</version></withdrawn>\n</currentVersion>");
        QCOMPARE(changed, expected);
    }

    // A signed manifest is bound to its channel.
    void channelBinding_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<QString>("refusal");
        const QByteArray beta = "<channel>beta</channel>";
        // A manifest without a channel counts as one for stable, so none need be named here even
        // with keys.
        QTest::newRow("stable, none named") << QByteArray() << "stable" << true << "";
        QTest::newRow("beta, named") << beta << "beta" << true << "";
        // A named channel is compared even when nothing is required. Without keys a manifest may
        // leave its channel out, as in the last case, but may not name a wrong one.
        QTest::newRow("beta's on stable")
            << beta << "stable" << false
            << "The version information is for the channel beta, this folder follows stable";
        QTest::newRow("none named on beta, keyed")
            << QByteArray() << "beta" << true
            << "The version information names no channel; this folder follows beta";
        QTest::newRow("none named on beta, without keys") << QByteArray() << "beta" << false << "";
    }
    void channelBinding()
    {
        QFETCH(QByteArray, element);
        QFETCH(QString, folder);
        QFETCH(bool, keyed);
        QFETCH(QString, refusal);
        TManifestRules rules{u"quillmoth"_qs, false, QDateTime::currentDateTimeUtc(), std::nullopt,
                             folder};
        QByteArray elements = element;
        // With required set, a missing product, expiry or sequence would be refused as well and
        // hide the answer on the channel. The expiry lies in 2099 because the rules take the real
        // time here.
        if (keyed) {
            rules.required = true;
            elements += "<product>quillmoth</product><expires>2099-01-01T00:00:00Z</"
                        "expires><sequence>1</sequence>";
        }
        const TManifestJudgement j = judgeManifest(
            readVersionManifest(
                manifest(StdRun, StdFiles, "<versionCode>14</versionCode>" + elements), Win32),
            rules);
        QCOMPARE(j.refusal.value_or(QString()), refusal);
    }

    // A manifest writes its times as it reads them, whatever the local zone.
    void manifestTimes()
    {
        const QDateTime t(QDate(2026, 12, 17), QTime(4, 5, 6), Qt::UTC);
        QCOMPARE(manifestTimeText(t), QStringLiteral("2026-12-17T04:05:06Z"));
        // The local form is the same moment, so it must be turned back into UTC before the Z is
        // written. Where the local zone is UTC the conversion changes nothing and the line proves
        // less.
        QCOMPARE(readManifestTime(manifestTimeText(t.toLocalTime())), t);
    }
};

// No application object is made, so a test here cannot count on an event loop.
QTEST_APPLESS_MAIN(TestManifest)
#include "tst_manifest.moc"
