// The engine's own files: the state file (replaced whole, as an update's commit writes it),
// and the activity log's files.
// Requests go to a port that never answers.
#include "EngineRun.h"
#include "Errors.h"
#include "FileWriting.h"
#include "Manifests.h"
#include "StateFile.h"
#include "TlsTestServer.h"

#include <QDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

class TestEngineFiles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void stateReplacedWhole()
    {
        TEngineRun run(silentPort(), 60000);
        run.write("state.xml", testState(3));
        const QByteArray state = stateDocument(9, "R", {"A", "B"});
        writeFileAtomically(run.path("state.xml"), state);
        QCOMPARE(run.read("state.xml"), stateDocument(9, "R", {"A", "B"}));
        QCOMPARE(QDir(run.dir()).entryList(QDir::Files),
                 QStringList{"state.xml"}); // no temporary left
    }

    // A write that fails part-way (here: the file size limit, as a full disk would) leaves
    // the previous state byte for byte.
    // The state file is written so that its owner can read it back at the next start; its
    // other permission bits stay as they were.
    void stateKeepsBitsAndOwnerAccess_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("unreadable") << 0000 << 0600;
        QTest::newRow("read-only for all") << 0444 << 0644;
        QTest::newRow("group and others kept") << 0640 << 0640;
    }
    void stateKeepsBitsAndOwnerAccess()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        TEngineRun run(silentPort(), 60000);
        run.write("state.xml", testState(3));
        QVERIFY(::chmod(QFile::encodeName(run.path("state.xml")).constData(), mode_t(before)) == 0);
        const QByteArray state = stateDocument(9, "R", {});
        writeFileAtomically(run.path("state.xml"), state);
        struct stat st {
        };
        QVERIFY(::stat(QFile::encodeName(run.path("state.xml")).constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), after);
    }

    void failedStateWriteKeepsPrevious()
    {
        TEngineRun run(silentPort(), 60000);
        const QByteArray previous = testState(3);
        run.write("state.xml", previous);
        const QByteArray state = stateDocument(9, QString(4096, u'x'), {});
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        QString message;
        try {
            writeFileAtomically(run.path("state.xml"), state);
        } catch (const Exception& e) {
            message = e.message();
        }
        setrlimit(RLIMIT_FSIZE, &old);
        QCOMPARE(message,
                 QStringLiteral("Unable to create file \"%1\"").arg(run.path("state.xml")));
        QCOMPARE(run.read("state.xml"), previous);
        QCOMPARE(QDir(run.dir()).entryList(QDir::Files), QStringList{"state.xml"});
    }

    void illegalCharacterInState()
    {
        TEngineRun run(silentPort(), 60000);
        QVERIFY_THROWS_EXCEPTION(
            EFileError,
            writeFileAtomically(run.path("state.xml"), stateDocument(9, "R", {"bad\x01"})));
        QVERIFY(!run.exists("state.xml"));
    }

    void saveLogFileNamesAndContent()
    {
        TEngineRun run(silentPort(), 60000);
        run.start();
        run.access().addLogLine("Zoë ✓");
        run.clock.now = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 1));
        run.access().saveLogFile();
        run.access().addLogLine("later");
        run.access().saveLogFile(); // same minute: the same file, now holding every line
        const QByteArray content = run.read("log_31_12_23_59.log");
        QVERIFY(content.startsWith("Process started...\r\n"));
        QVERIFY(content.endsWith("Zo\xC3\xAB \xE2\x9C\x93\r\nlater\r\n"));
        QCOMPARE(run.logFiles(), QStringList{"log_31_12_23_59.log"});
    }

    // An earlier run's log of the same minute is kept: this run takes the next free name
    // and keeps writing there, each line once.
    void logOfAnEarlierRunInTheSameMinuteSurvives()
    {
        TEngineRun run(silentPort(), 60000);
        run.write("log_05_03_9_7.log", "an earlier run\r\n");
        run.write("log_05_03_9_7_2.log", "another earlier run\r\n");
        run.start();
        run.access().saveLogFile();
        run.access().addLogLine("later");
        run.access().saveLogFile();
        QCOMPARE(run.logFiles(),
                 (QStringList{"log_05_03_9_7.log", "log_05_03_9_7_2.log", "log_05_03_9_7_3.log"}));
        QCOMPARE(run.read("log_05_03_9_7.log"), QByteArray("an earlier run\r\n"));
        QCOMPARE(run.read("log_05_03_9_7_2.log"), QByteArray("another earlier run\r\n"));
        const QByteArray mine = run.read("log_05_03_9_7_3.log");
        QVERIFY(mine.startsWith("Process started...\r\n"));
        QVERIFY(mine.endsWith("later\r\n"));
        QCOMPARE(mine.count("Process started..."), 1);
        // The next minute starts with the plain name again.
        run.clock.now = run.clock.now.addSecs(60);
        run.access().saveLogFile();
        QVERIFY(run.logFiles().contains("log_05_03_9_8.log"));
    }

    // The newest 30 logs stay, this run's among them; links and other files with a log's
    // name are never touched.
    void oldLogFilesGo()
    {
        TEngineRun run(silentPort(), 60000);
        QTemporaryDir outside;
        const QString target = outside.filePath("mine.log");
        QFile(target).open(QIODevice::WriteOnly);
        QVERIFY(QFile::link(target, run.path("log_01_01_0_0.log")));
        QVERIFY(QDir(run.dir()).mkdir("log_01_01_0_1.log"));
        QStringList written;
        for (int i = 0; i < 34; ++i) {
            const QString name = QStringLiteral("log_01_02_%1_0.log").arg(i);
            run.write(name, "old\r\n");
            QFile f(run.path(name));
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addDays(i - 40),
                                  QFileDevice::FileModificationTime));
            written.prepend(name); // newest first
        }
        run.start();
        run.access().saveLogFile();
        QStringList expected = written.mid(0, 29);
        expected << "log_01_01_0_0.log"
                 << "log_05_03_9_7.log";
        expected.sort();
        QStringList files = QDir(run.dir()).entryList({"log_*"}, QDir::Files | QDir::System);
        files.sort();
        QCOMPARE(files, expected);
        QVERIFY(QFileInfo::exists(target));
        QVERIFY(QFileInfo(run.path("log_01_01_0_1.log")).isDir());
    }

    void saveLogFileError()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("notadir"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        TEngineRun run(silentPort(), 60000);
        run.environment.executablePath = dir.filePath("notadir/quillmoth-launcher");
        run.start();
        try {
            run.access().saveLogFile();
            QFAIL("no error");
        } catch (const EFileError& e) {
            QCOMPARE(e.message(),
                     QStringLiteral("Unable to create file \"%1/notadir/log_05_03_9_7.log\"")
                         .arg(dir.path()));
        }
    }
};

QTEST_MAIN(TestEngineFiles)
#include "tst_enginefiles.moc"
