// The one reader of the launcher's own files: what stands in a file's place decides whether
// it is read, and nothing in its place can make the reader wait or hold more than the bound.
#include "FileReading.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

Q_DECLARE_METATYPE(TOwnFile::TStatus)

namespace
{
constexpr qint64 Limit = 16;

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
} // namespace

class TestFileReading : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void ownFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<TOwnFile::TStatus>("status");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        using S = TOwnFile::TStatus;
        QTest::newRow("a file") << "file" << S::Read << QByteArray("state") << QString();
        QTest::newRow("an empty file") << "empty" << S::Read << QByteArray() << QString();
        QTest::newRow("a file at the bound")
            << "at bound" << S::Read << QByteArray(Limit, 'x') << QString();
        QTest::newRow("a file past the bound") << "past bound" << S::Damaged << QByteArray()
                                               << "it is 17 bytes, more than the 16 it can hold";
        QTest::newRow("a large sparse file")
            << "sparse" << S::Damaged << QByteArray()
            << "it is 1073741824 bytes, more than the 16 it can hold";
        QTest::newRow("nothing") << "missing" << S::Missing << QByteArray() << "it is missing";
        QTest::newRow("a folder") << "folder" << S::Damaged << QByteArray()
                                  << "it is a folder, not a file";
#ifndef Q_OS_WIN
        QTest::newRow("under a file")
            << "under file" << S::Missing << QByteArray() << "it is missing";
        // With no writer, opening a FIFO for reading would wait for one for good.
        QTest::newRow("a FIFO") << "fifo" << S::Damaged << QByteArray()
                                << "it is a FIFO, not a file";
        QTest::newRow("a link to a file") << "link" << S::Damaged << QByteArray() << "it is a link";
        QTest::newRow("a device") << "device" << S::Damaged << QByteArray()
                                  << "it is a device, not a file";
        if (::geteuid() != 0)
            QTest::newRow("a file nobody may read") << "unreadable" << S::Unreadable << QByteArray()
                                                    << "it cannot be read: Permission denied";
#endif
    }
    void ownFile()
    {
        QFETCH(QString, kind);
        QFETCH(TOwnFile::TStatus, status);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("quillmoth-update.settings"));
        if (kind == u"file" || kind == u"empty" || kind == u"at bound") {
            QVERIFY(writeFile(path, bytes));
        } else if (kind == u"past bound") {
            QVERIFY(writeFile(path, QByteArray(Limit + 1, 'x')));
        } else if (kind == u"sparse") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(qint64(1) << 30));
        } else if (kind == u"folder") {
            QVERIFY(QDir(dir.path()).mkdir(QFileInfo(path).fileName()));
        }
#ifndef Q_OS_WIN
        else if (kind == u"under file") {
            QVERIFY(writeFile(path, "x"));
            path += QStringLiteral("/state.xml");
        } else if (kind == u"fifo") {
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        } else if (kind == u"link") {
            QVERIFY(writeFile(dir.filePath(QStringLiteral("elsewhere")), "x"));
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), path));
        } else if (kind == u"device") {
            path = QStringLiteral("/dev/zero");
        } else if (kind == u"unreadable") {
            QVERIFY(writeFile(path, "x"));
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0) == 0);
        }
#endif
        const TOwnFile read = readOwnFile(path, Limit);
        QCOMPARE(read.status, status);
        QCOMPARE(read.bytes, bytes);
        QCOMPARE(read.reason, reason);
    }
};

QTEST_MAIN(TestFileReading)
#include "tst_filereading.moc"
