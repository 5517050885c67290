#include "Errors.h"
#include "ProcessStarter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The recording child: the working directory on its first line, then its command line.
namespace
{
QStringList recorded(const QString& folder, const QString& name)
{
    QFile f(folder + QStringLiteral("/started-") + name + QStringLiteral(".txt"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
}
} // namespace

class TestProcessStarterWindows : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The child is created from one command line built with the quoting rule, in the
    // application directory; the recorder writes down what the system handed it.
    void commandLine_data()
    {
        QTest::addColumn<QString>("copyAs");     // where the recorder is copied, "" for none
        QTest::addColumn<QString>("runCommand"); // $DIR: the application directory
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("line");
        QTest::newRow("empty parameter")
            << "rec.exe"
            << "$DIR\\rec.exe" << QStringList{"", "x"} << "$DIR\\rec.exe  x";
        QTest::newRow("parameter with a space")
            << "rec.exe"
            << "$DIR\\rec.exe" << QStringList{"two words"} << "$DIR\\rec.exe \"two words\"";
        QTest::newRow("parameter with a space and a quote")
            << "rec.exe"
            << "$DIR\\rec.exe" << QStringList{"say \"hi there\""}
            << "$DIR\\rec.exe say \"hi there\"";
        QTest::newRow("run command with a space")
            << "rec dir/rec.exe"
            << "$DIR\\rec dir\\rec.exe" << QStringList{"a"} << "\"$DIR\\rec dir\\rec.exe\" a";
        // A bare name is looked for beside the launcher's own executable (here the test's).
        QTest::newRow("bare name from the launcher's folder")
            << ""
            << "recorder_windows" << QStringList{"b"} << "recorder_windows b";
    }
    void commandLine()
    {
        QFETCH(QString, copyAs);
        QFETCH(QString, runCommand);
        QFETCH(QStringList, arguments);
        QFETCH(QString, line);
        QTemporaryDir dir;
        const QString folder = QDir::toNativeSeparators(dir.path());
        QString name = QStringLiteral("recorder_windows");
        if (!copyAs.isEmpty()) {
            QDir(dir.path()).mkpath(QFileInfo(dir.path() + u'/' + copyAs).path());
            QVERIFY(QFile::copy(QStringLiteral(QUILLMOTH_WINDOWS_RECORDER),
                                dir.path() + u'/' + copyAs));
            name = QFileInfo(copyAs).baseName();
        }
        TWindowsProcessStarter starter;
        starter.start(runCommand.replace(QStringLiteral("$DIR"), folder), arguments, dir.path());
        QTRY_VERIFY(!recorded(dir.path(), name).isEmpty());
        QCOMPARE(recorded(dir.path(), name),
                 (QStringList{folder, line.replace(QStringLiteral("$DIR"), folder)}));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("runCommand");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << ""
                               << "Cannot execute empty command-line";
        QTest::newRow("missing") << "no-such-program-here"
                                 << "System error 2: ";
    }
    void failures()
    {
        QFETCH(QString, runCommand);
        QFETCH(QString, message);
        QTemporaryDir dir;
        try {
            TWindowsProcessStarter().start(runCommand, {}, dir.path());
            QFAIL("started");
        } catch (const Exception& e) {
            QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
        }
    }
};

QTEST_GUILESS_MAIN(TestProcessStarterWindows)
#include "tst_processstarter_windows.moc"
