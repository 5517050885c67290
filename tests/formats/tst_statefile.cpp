/*
 * Checks both directions of the state document: parseStateDocument() turns XML bytes into version,
 * run command and parameters, and stateDocument() turns those three back into bytes. Reading is
 * tested for lenient cases and for exact error texts, writing byte for byte, since the layout
 * itself is fixed. The round trip then feeds the writer's output to the reader and records where
 * the two deliberately differ, as with blank parameters. Everything happens in memory and the
 * tests share no mutable state, so they can run in any order.
 */
#include "Errors.h"
#include "StateFile.h"

#include <QTest>

namespace
{
// Only a name for the parser to put in its error texts; the XML is passed in as bytes, so no file
// has to exist at this path.
const QString Doc = QStringLiteral("/apps/state.xml");
}

class TestStateFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void read_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("params");
        QTest::newRow("written layout")
            << QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<config>\r\n  "
                          "<versionCode>7</versionCode>\r\n"
                          "  <runCommand>R<param>A</param><param>B</param>\r\n  "
                          "</runCommand>\r\n</config>\r\n")
            << 7 << "R" << QStringList{"A", "B"};
        // The command is the first text in runCommand, kept as it stands up to the first param,
        // line break and indentation included. A blank before the number is accepted. Params that
        // are empty or only whitespace vanish, while a param with other text keeps its surrounding
        // blanks.
        QTest::newRow("indented params, whitespace dropped")
            << QByteArray(
                   "<config>\n <versionCode> 12</versionCode>\n <runCommand>app\n  "
                   "<param>x</param>\n"
                   "  <param>  </param><param></param><param> y </param></runCommand></config>")
            << 12 << "app\n  " << QStringList{"x", " y "};
        // The whitespace before the param is not taken for a command: the command reads as empty.
        // That is valid because runCommand still has a child element; with no content at all it is
        // an error, as readErrors() shows.
        QTest::newRow("no command before first param")
            << QByteArray("<config><versionCode>3</versionCode><runCommand>"
                          "\n  <param>p</param></runCommand></config>")
            << 3 << "" << QStringList{"p"};
        // Zero and negative numbers are valid to the parser. Whether a version counts as installed
        // is not decided at this level.
        QTest::newRow("version zero")
            << QByteArray("<config><versionCode>0</versionCode><runCommand>r</runCommand></config>")
            << 0 << "r" << QStringList{};
        QTest::newRow("negative version")
            << QByteArray(
                   "<config><versionCode>-5</versionCode><runCommand>r</runCommand></config>")
            << -5 << "r" << QStringList{};
        // The lowest 32-bit value must be read without overflow on the way; its counterpart,
        // 2147483648, is one above the highest and is refused in readErrors_data().
        QTest::newRow("int32 bounds")
            << QByteArray("<config><versionCode>-2147483648</versionCode><runCommand>r</"
                          "runCommand></config>")
            << int(INT32_MIN) << "r" << QStringList{};
        QTest::newRow("second elements ignored")
            << QByteArray("<config><versionCode>1</versionCode><versionCode>2</"
                          "versionCode><runCommand>a</runCommand>"
                          "<runCommand>b</runCommand></config>")
            << 1 << "a" << QStringList{};
        QTest::newRow("cdata command")
            << QByteArray(
                   "<config><versionCode>1</versionCode><runCommand><![CDATA[a&b]]><param>q</"
                   "param></runCommand></config>")
            << 1 << "a&b" << QStringList{"q"};
        // The first child node decides, whatever its kind: the comment's content becomes the
        // command and the text x after it is ignored. The "comment first" error row shows the same
        // rule for versionCode.
        QTest::newRow("comment command")
            << QByteArray("<config><versionCode>1</versionCode><runCommand><!--note-->x</"
                          "runCommand></config>")
            << 1 << "note" << QStringList{};
        QTest::newRow("escaped text")
            << QByteArray("<config><versionCode>1</versionCode><runCommand>a &amp; "
                          "&lt;b&gt;</runCommand></config>")
            << 1 << "a & <b>" << QStringList{};
        // Only direct children of runCommand count as params, so the one inside x is passed over.
        QTest::newRow("nested params skipped")
            << QByteArray("<config><versionCode>1</versionCode><runCommand>r<x><param>no</param></"
                          "x><param>yes</param></runCommand></config>")
            << 1 << "r" << QStringList{"yes"};
    }
    void read()
    {
        QFETCH(QByteArray, xml);
        QFETCH(int, version);
        QFETCH(QString, command);
        QFETCH(QStringList, params);
        const TInstallationState s = parseStateDocument(xml, Doc);
        QCOMPARE(s.versionCode, version);
        QCOMPARE(s.runCommand, command);
        QCOMPARE(s.params, params);
    }

    // Rows fall into three groups: a wrong root, a required element that is missing or has no
    // usable content, and a version that is not an integer. The last group quotes the offending
    // text, so its messages differ from row to row.
    void readErrors_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("message");
        QTest::newRow("other root")
            << QByteArray("<state><versionCode>1</versionCode><runCommand>r</runCommand></state>")
            << "Invalid root element of state information";
        // Element names are case-sensitive, as XML has them.
        QTest::newRow("root in other case")
            << QByteArray("<Config><versionCode>1</versionCode><runCommand>r</runCommand></Config>")
            << "Invalid root element of state information";
        QTest::newRow("no versionCode")
            << QByteArray("<config><runCommand>r</runCommand></config>")
            << "Invalid version or run command element of state information";
        QTest::newRow("nested versionCode not found")
            << QByteArray(
                   "<config><x><versionCode>1</versionCode></x><runCommand>r</runCommand></config>")
            << "Invalid version or run command element of state information";
        // A versionCode of blanks only counts as missing, not as a bad number, so it gives the
        // structural message and not the one about integers.
        QTest::newRow("empty versionCode")
            << QByteArray(
                   "<config><versionCode>  </versionCode><runCommand>r</runCommand></config>")
            << "Invalid version or run command element of state information";
        QTest::newRow("empty runCommand")
            << QByteArray("<config><versionCode>1</versionCode><runCommand></runCommand></config>")
            << "Invalid version or run command element of state information";
        QTest::newRow("trailing characters")
            << QByteArray(
                   "<config><versionCode>7a</versionCode><runCommand>r</runCommand></config>")
            << "\"7a\" is an invalid integer";
        // Blanks are tolerated only in front of the number: \" 12\" reads as 12, \"7 \" is
        // refused, and the quoted message keeps the blank.
        QTest::newRow("trailing blank")
            << QByteArray(
                   "<config><versionCode>7 </versionCode><runCommand>r</runCommand></config>")
            << "\"7 \" is an invalid integer";
        QTest::newRow("out of range")
            << QByteArray("<config><versionCode>2147483648</versionCode><runCommand>r</"
                          "runCommand></config>")
            << "\"2147483648\" is an invalid integer";
        QTest::newRow("two signs")
            << QByteArray(
                   "<config><versionCode>--1</versionCode><runCommand>r</runCommand></config>")
            << "\"--1\" is an invalid integer";
        QTest::newRow("comment first")
            << QByteArray("<config><versionCode><!--c-->1</versionCode><runCommand>r</runCommand></"
                          "config>")
            << "\"c\" is an invalid integer";
    }
    void readErrors()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, message);
        try {
            parseStateDocument(xml, Doc);
            // Reached only when nothing was thrown. QFAIL records the failure and returns from the
            // test function.
            QFAIL("no error");
        } catch (const Exception& e) {
            QCOMPARE(e.message(), message);
        }
    }

    void malformedNamesDocumentLineAndColumn()
    {
        try {
            // The closing tag does not match on the second line, so the expected line is 2. The
            // position within the line is left open, as is the parser's wording after it.
            parseStateDocument("<config>\n<versionCode>1</version>", Doc);
            QFAIL("no error");
        } catch (const EXmlReadError& e) {
            QVERIFY2(e.message().startsWith("In '/apps/state.xml' (line 2 pos "),
                     qPrintable(e.message()));
        }
    }

    void write_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<QByteArray>("bytes");
        // The start that all expected documents share, up to the version number. Lines end in CR
        // LF whatever the platform.
        const QByteArray head =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<config>\r\n  <versionCode>";
        // With params, the closing runCommand tag goes on a line of its own, indented by two
        // blanks; without any, as in the next row, it follows the command directly. No whitespace
        // is put between command and first param, because it would be read back as part of the
        // command.
        QTest::newRow("layout 7 R A B")
            << 7 << "R" << QStringList{"A", "B"}
            << head + "7</versionCode>\r\n  <runCommand>R<param>A</param><param>B</param>\r\n"
                      "  </runCommand>\r\n</config>\r\n";
        QTest::newRow("no params")
            << -12 << "app" << QStringList{}
            << head + "-12</versionCode>\r\n  <runCommand>app</runCommand>\r\n</config>\r\n";
        QTest::newRow("empty command and no params")
            << 1 << "" << QStringList{}
            << head + "1</versionCode>\r\n  <runCommand></runCommand>\r\n</config>\r\n";
        // An empty param is written out as an element, although the reader drops it again.
        QTest::newRow("empty command with params, empty param")
            << 1 << "" << QStringList{"", "p"}
            << head + "1</versionCode>\r\n  <runCommand><param></param><param>p</param>\r\n  "
                      "</runCommand>\r\n</config>\r\n";
        // LF, a lone CR and CR LF each come out as one CR LF, so the pair must not be doubled. The
        // tab stays as it is.
        QTest::newRow("escaping and line ends")
            << 1 << "a&b<c>d\te\nf\rg\r\nh" << QStringList{}
            << head +
                   "1</versionCode>\r\n  "
                   "<runCommand>a&amp;b&lt;c&gt;d\te\r\nf\r\ng\r\nh</runCommand>\r\n</config>\r\n";
        // The butterfly is a surrogate pair in UTF-16 and must become one four-byte UTF-8
        // sequence, not two separate halves.
        QTest::newRow("non-ascii as utf-8")
            << 1 << "zoë 🦋" << QStringList{}
            << head + "1</versionCode>\r\n  <runCommand>zo\xC3\xAB "
                      "\xF0\x9F\xA6\x8B</runCommand>\r\n</config>\r\n";
        // Half a surrogate pair has no UTF-8 form, so U+FFFD takes its place and the document
        // stays valid UTF-8; the write does not fail.
        QTest::newRow("lone surrogate as replacement character")
            << 1 << QString(QChar(0xD800)) + "x" << QStringList{}
            << head +
                   "1</versionCode>\r\n  <runCommand>\xEF\xBF\xBDx</runCommand>\r\n</config>\r\n";
    }
    void write()
    {
        QFETCH(int, version);
        QFETCH(QString, command);
        QFETCH(QStringList, params);
        QFETCH(QByteArray, bytes);
        QCOMPARE(stateDocument(version, command, params), bytes);
    }

    void illegalCharacter()
    {
        // XML 1.0 allows no control characters below U+0020 except tab, LF and CR, not even
        // escaped. The writer therefore has to throw, unlike for a lone surrogate, which it
        // replaces.
        for (const QString& bad : {QStringLiteral("a\x01"), QStringLiteral("\x1f")}) {
            try {
                stateDocument(1, QStringLiteral("r"), {bad});
                QFAIL("no error");
            } catch (const EFileError& e) {
                QCOMPARE(e.message(), QStringLiteral("Illegal character"));
            }
        }
    }

    // The read columns are separate from the written ones because the trip is not lossless for
    // every input.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<QString>("readCommand");
        QTest::addColumn<QStringList>("readParams");
        QTest::newRow("plain") << "app" << QStringList{"-a", "b c"} << "app"
                               << QStringList{"-a", "b c"};
        QTest::newRow("markup characters")
            << "a&<b>" << QStringList{"<&>"} << "a&<b>" << QStringList{"<&>"};
        QTest::newRow("spaces around text kept")
            << "app" << QStringList{"  x  "} << "app" << QStringList{"  x  "};
        // Three params go in and one comes back, so a program started from the stored state gets
        // fewer arguments than were written.
        QTest::newRow("empty and blank params not read back")
            << "app" << QStringList{"", "   ", "z"} << "app" << QStringList{"z"};
        QTest::newRow("empty command with params")
            << "" << QStringList{"p"} << "" << QStringList{"p"};
        QTest::newRow("non-ascii") << "zoë" << QStringList{"✓"} << "zoë" << QStringList{"✓"};
    }
    void roundTrip()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, params);
        QFETCH(QString, readCommand);
        QFETCH(QStringList, readParams);
        const TInstallationState s = parseStateDocument(stateDocument(-3, command, params), Doc);
        QCOMPARE(s.versionCode, -3);
        QCOMPARE(s.runCommand, readCommand);
        QCOMPARE(s.params, readParams);
    }

    // The writer accepts this input and leaves runCommand without content, which the reader
    // refuses. A state with neither command nor params can thus be written but not loaded; one
    // param is enough to make it readable.
    void emptyCommandWithoutParamsDoesNotReadBack()
    {
        QVERIFY_THROWS_EXCEPTION(EInvalidStateInfoFormat,
                                 parseStateDocument(stateDocument(4, QString(), {}), Doc));
    }
};

// No application object is created, which suffices for functions that work on bytes and strings; a
// test that needed an event loop would need another main macro.
QTEST_APPLESS_MAIN(TestStateFile)
#include "tst_statefile.moc"
