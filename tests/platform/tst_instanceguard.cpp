// Where the single-instance channel lives when the runtime folder cannot be used.
#include "InstanceGuard.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

class TestInstanceGuard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void channelDirectory_data()
    {
        QTest::addColumn<QByteArray>("runtime"); // "" unset, "open" a folder others may write
        QTest::addColumn<bool>("cacheVariable"); // XDG_CACHE_HOME set, or ~/.cache
        QTest::addColumn<QString>("expected");   // relative to the temporary home
        QTest::newRow("no runtime folder, cache variable")
            << QByteArray() << true << "xdg-cache/quillmoth-launcher";
        QTest::newRow("no runtime folder, home cache")
            << QByteArray() << false << ".cache/quillmoth-launcher";
        QTest::newRow("runtime folder others may write")
            << QByteArray("open") << false << ".cache/quillmoth-launcher";
    }
    void channelDirectory()
    {
        QFETCH(QByteArray, runtime);
        QFETCH(bool, cacheVariable);
        QFETCH(QString, expected);
        QTemporaryDir home;
        qputenv("HOME", QFile::encodeName(home.path()));
        if (cacheVariable)
            qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath("xdg-cache")));
        else
            qunsetenv("XDG_CACHE_HOME");
        if (runtime.isEmpty()) {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            QDir(home.path()).mkdir("run");
            ::chmod(QFile::encodeName(home.filePath("run")).constData(), 0777);
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath("run")));
        }
        const QString dir = TInstanceGuard::channelDirectory();
        QCOMPARE(dir, home.filePath(expected));
        struct stat st {
        };
        QCOMPARE(::stat(QFile::encodeName(dir).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0700u);
    }

    // A folder of that name that others may write to is not used, and not made private.
    void sharedFallbackIsNotUsed()
    {
        QTemporaryDir home;
        qputenv("HOME", QFile::encodeName(home.path()));
        qunsetenv("XDG_CACHE_HOME");
        qunsetenv("XDG_RUNTIME_DIR");
        QVERIFY(QDir(home.path()).mkpath(".cache/quillmoth-launcher"));
        ::chmod(QFile::encodeName(home.filePath(".cache/quillmoth-launcher")).constData(), 0777);
        QCOMPARE(TInstanceGuard::channelDirectory(), QString());
    }

    // A lock nobody answers for (empty, garbage, a folder in its place) is taken over:
    // the start runs as the first instance instead of ending silently, and says so.
    void damagedLockIsTakenOver_data()
    {
        QTest::addColumn<QByteArray>("content"); // "<dir>" for a folder
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << QByteArray("not a lock\n\x01\x02");
        QTest::newRow("folder") << QByteArray("<dir>");
    }
    void damagedLockIsTakenOver()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir run;
        ::chmod(QFile::encodeName(run.path()).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(run.path()));
        const QString lock = TInstanceGuard::channel(QStringLiteral("damaged"))->lockFile;
        QCOMPARE(lock, run.filePath("quillmoth-damaged.lock"));
        if (content == "<dir>") {
            QVERIFY(QDir().mkdir(lock));
        } else {
            QFile f(lock);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        TInstanceGuard first(QStringLiteral("damaged"));
        first.setAnswerWait(200); // nobody can answer: no need to wait the full time
        QVERIFY(first.claim({}));
        QCOMPARE(first.takenOverLock(), lock);
        // It holds the lock now, for real: the next start hands over to it.
        TInstanceGuard second(QStringLiteral("damaged"));
        QStringList received;
        connect(&first, &TInstanceGuard::otherInstance, this,
                [&](int, const QStringList& p) { received = p; });
        QVERIFY(!second.claim({QStringLiteral("hello")}));
        QTRY_COMPARE(received, QStringList{QStringLiteral("hello")});
    }
};

QTEST_GUILESS_MAIN(TestInstanceGuard)
#include "tst_instanceguard.moc"
