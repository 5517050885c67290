#include "Errors.h"
#include "ProcessStarter.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

void placeRecorder(const QString& path)
{
    QFile::remove(path);
    QVERIFY(QFile::copy(QStringLiteral(QUILLMOTH_RECORDER), path));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QStringList startedRecord(const QString& file)
{
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(file) && !deadline.hasExpired())
        QTest::qWait(5);
    QFile f(file);
    f.open(QIODevice::ReadOnly);
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    lines.removeLast();
    return lines;
}

} // namespace

class TestProcessStarter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void bareNameFromApplicationDirectoryWhateverCurrentDirectory()
    {
        QTemporaryDir app;
        QTemporaryDir elsewhere;
        placeRecorder(app.filePath("app"));
        placeRecorder(elsewhere.filePath("app")); // must not be the one started
        const QString before = QDir::currentPath();
        QDir::setCurrent(elsewhere.path());
        qputenv("QUILLMOTH_RECORD_SESSION", "1");
        TPosixProcessStarter starter;
        starter.start("app", {"-a", "with space", "", "zoë"}, app.path() + "/");
        qunsetenv("QUILLMOTH_RECORD_SESSION");
        QDir::setCurrent(before);
        QStringList record = startedRecord(app.filePath("started-app.txt"));
        QVERIFY(!record.isEmpty());
        // It leads a session of its own, out of the launcher's.
        const QStringList session = record.takeFirst().split(u' ');
        QCOMPARE(session.size(), 2);
        QCOMPARE(session[0], session[1]);
        QVERIFY(session[0].toLong() != long(::getsid(0)));
        QCOMPARE(record,
                 (QStringList{QDir(app.path()).canonicalPath(), "-a", "with space", "", "zoë"}));
        QVERIFY(!QFile::exists(elsewhere.filePath("started-app.txt")));
        // The start left no child behind: the launcher never has to reap anything.
        QCOMPARE(::waitpid(-1, nullptr, WNOHANG), -1);
    }

    void bareNameAlongPath()
    {
        QTemporaryDir app;
        QTemporaryDir bin;
        placeRecorder(bin.filePath("quillmoth-path-app"));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ":" + path);
        TPosixProcessStarter starter;
        starter.start("quillmoth-path-app", {}, app.path() + "/");
        qputenv("PATH", path);
        QCOMPARE(startedRecord(app.filePath("started-quillmoth-path-app.txt")).size(), 1);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << ""
                               << "Cannot execute empty command-line";
        QTest::newRow("missing") << "no-such-program-here"
                                 << "System error 2: No such file or directory";
        QTest::newRow("missing with directory") << "./nothing"
                                                << "System error 2: No such file or directory";
        QTest::newRow("not executable") << "./plain.txt"
                                        << "System error 13: Permission denied";
    }
    void failures()
    {
        QFETCH(QString, command);
        QFETCH(QString, message);
        QTemporaryDir app;
        QFile plain(app.filePath("plain.txt"));
        plain.open(QIODevice::WriteOnly);
        plain.write("text");
        plain.close();
        TPosixProcessStarter starter;
        try {
            starter.start(command, {}, app.path() + "/");
            QFAIL("no error");
        } catch (const Exception& e) {
            QCOMPARE(e.message(), message);
        }
    }
};

QTEST_GUILESS_MAIN(TestProcessStarter)
#include "tst_processstarter.moc"
