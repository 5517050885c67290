#include "AppPaths.h"

#include <QTest>

class TestAppPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void applicationDirectory_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("delimiter");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("extracted");
        QTest::newRow("windows folder") << R"(C:\Apps\launcher.exe)" << "\\" << R"(C:\Apps\)" << R"(C:\Apps)";
        QTest::newRow("windows drive root") << R"(C:\launcher.exe)" << "\\" << R"(C:\)" << R"(C:\)";
        QTest::newRow("network share") << R"(\\server\share\launcher.exe)" << "\\" << R"(\\server\share\)"
                                       << R"(\\server\share)";
        QTest::newRow("posix folder") << "/opt/quillmoth/quillmoth-launcher" << "/" << "/opt/quillmoth/"
                                      << "/opt/quillmoth";
        QTest::newRow("posix root") << "/quillmoth-launcher" << "/" << "/" << "/";
        QTest::newRow("doubled delimiter kept") << "/opt//launcher" << "/" << "/opt//" << "/opt//";
        QTest::newRow("non-ascii folder") << "/home/zoë/Quillmoth ✓/launcher" << "/" << "/home/zoë/Quillmoth ✓/"
                                          << "/home/zoë/Quillmoth ✓";
        QTest::newRow("bare name") << "launcher" << "/" << "/" << "";
        QTest::newRow("empty") << "" << "\\" << "\\" << "";
    }
    void applicationDirectory()
    {
        QFETCH(QString, executable);
        QFETCH(QString, delimiter);
        QFETCH(QString, directory);
        QFETCH(QString, extracted);
        QCOMPARE(::applicationDirectory(executable, delimiter.at(0)), directory);
        QCOMPARE(extractFileDir(executable), extracted);
    }

    void insideApplicationDirectory_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("inside");
        QTest::newRow("plain") << "app.bin" << true;
        QTest::newRow("sub folder") << "sub/x.dll" << true;
        QTest::newRow("dot segments staying inside") << "sub/../x.dll" << true;
        QTest::newRow("current dir prefix") << "./x.dll" << true;
        QTest::newRow("parent") << "../x.dll" << false;
        QTest::newRow("parent after descent") << "sub/../../x.dll" << false;
        QTest::newRow("parent with backslash") << R"(..\x.dll)" << false;
        QTest::newRow("absolute posix") << "/etc/passwd" << false;
        QTest::newRow("absolute windows") << R"(\Windows\x.dll)" << false;
        QTest::newRow("drive prefix") << "C:x.dll" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("the directory itself") << "." << false;
        QTest::newRow("climbs back to itself") << "sub/.." << false;
    }
    void insideApplicationDirectory()
    {
        QFETCH(QString, name);
        QFETCH(bool, inside);
        QCOMPARE(isStrictlyInside(name), inside);
    }
};

QTEST_APPLESS_MAIN(TestAppPaths)
#include "tst_apppaths.moc"
