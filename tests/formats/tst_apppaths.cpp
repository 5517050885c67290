/*
 * Checks how a Windows command line is put together and how the launcher's folder is cut out of
 * its executable path. The rows name the path style, so both Windows and POSIX paths are checked
 * whatever system the test runs on. For one path, extractFileDir() gives the folder without a
 * closing delimiter, except at a root or after a doubled one, and applicationDirectory() gives it
 * with the delimiter at its end.
 */
#include "AppPaths.h"

#include <QTest>

Q_DECLARE_METATYPE(TPathStyle)

class TestAppPaths : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void windowsCommandLine_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << "quillmoth" << QStringList{"-a", "b"} << "quillmoth -a b";
        // Each argument adds a space and then itself, and an empty one is not quoted: "q", then "
        // ", then " x" give two spaces in a row.
        QTest::newRow("empty argument adds only the space")
            << "q" << QStringList{"", "x"} << "q  x";
        QTest::newRow("argument with a space")
            << "q" << QStringList{"two words"} << "q \"two words\"";
        // The quotes that the argument brings along keep it from being quoted again, although it
        // has a space.
        QTest::newRow("space and quote: as it is")
            << "q" << QStringList{"say \"hi there\""} << "q say \"hi there\"";
        // The program follows the same rule as the arguments: a space in it brings quotes.
        QTest::newRow("run command with a space")
            << "C:\\Program Files\\Q\\q.exe" << QStringList{"x"}
            << "\"C:\\Program Files\\Q\\q.exe\" x";
        QTest::newRow("no arguments") << "q" << QStringList{} << "q";
    }
    void windowsCommandLine()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, line);
        // The "::" is needed: inside the class the plain name finds this slot, which takes no
        // arguments, and not the function under test.
        QCOMPARE(::windowsCommandLine(program, arguments), line);
    }

    void applicationDirectory_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("delimiter");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("extracted");
        QTest::addColumn<TPathStyle>("style");
        const TPathStyle win = TPathStyle::Windows;
        QTest::newRow("windows folder") << R"(C:\Apps\launcher.exe)"
                                        << "\\"
                                        << R"(C:\Apps\)"
                                        << R"(C:\Apps)" << win;
        // The root keeps its backslash, as "C:" alone means the current folder of that drive in
        // Windows. The folder then ends in a delimiter already, and the directory gets no second
        // one.
        QTest::newRow("windows drive root") << R"(C:\launcher.exe)"
                                            << "\\"
                                            << R"(C:\)"
                                            << R"(C:\)" << win;
        QTest::newRow("network share") << R"(\\server\share\launcher.exe)"
                                       << "\\"
                                       << R"(\\server\share\)"
                                       << R"(\\server\share)" << win;
        // Only "/" parts a path here: a colon or a backslash is part of a folder's name.
        QTest::newRow("posix colon in folder") << "/opt/app/quill:launcher"
                                               << "/"
                                               << "/opt/app/"
                                               << "/opt/app" << TPathStyle::Posix;
        QTest::newRow("posix backslash in folder") << R"(/opt/a\b/launcher)"
                                                   << "/"
                                                   << R"(/opt/a\b/)"
                                                   << R"(/opt/a\b)" << TPathStyle::Posix;
        QTest::newRow("posix folder") << "/opt/quillmoth/quillmoth-launcher"
                                      << "/"
                                      << "/opt/quillmoth/"
                                      << "/opt/quillmoth" << TPathStyle::Posix;
        QTest::newRow("posix root") << "/quillmoth-launcher"
                                    << "/"
                                    << "/"
                                    << "/" << TPathStyle::Posix;
        // Neither delimiter is dropped, and applicationDirectory() adds no third, since the folder
        // already ends in one.
        QTest::newRow("doubled delimiter kept") << "/opt//launcher"
                                                << "/"
                                                << "/opt//"
                                                << "/opt//" << TPathStyle::Posix;
        QTest::newRow("non-ascii folder") << "/home/zoë/Quillmoth ✓/launcher"
                                          << "/"
                                          << "/home/zoë/Quillmoth ✓/"
                                          << "/home/zoë/Quillmoth ✓" << TPathStyle::Posix;
        // Without a delimiter in the path the folder is empty, and the directory is the delimiter
        // alone.
        QTest::newRow("bare name") << "launcher"
                                   << "/"
                                   << "/"
                                   << "" << TPathStyle::Posix;
        QTest::newRow("empty") << ""
                               << "\\"
                               << "\\"
                               << "" << win;
    }
    void applicationDirectory()
    {
        QFETCH(QString, executable);
        QFETCH(QString, delimiter);
        QFETCH(QString, directory);
        QFETCH(QString, extracted);
        QFETCH(TPathStyle, style);
        // The column holds a string, so at(0) takes its one character; a row with an empty
        // delimiter would have nothing there to read.
        QCOMPARE(::applicationDirectory(executable, delimiter.at(0), style), directory);
        QCOMPARE(extractFileDir(executable, style), extracted);
    }
};

QTEST_APPLESS_MAIN(TestAppPaths)
#include "tst_apppaths.moc"
