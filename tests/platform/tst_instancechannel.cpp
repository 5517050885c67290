// The single-instance channel on the system at hand: a second instance hands its parameters
// to the first and is told to end; a malformed message or a dead first instance changes
// nothing of that.
#include "InstanceGuard.h"

#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

class TestInstanceChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // A private folder of the test's own for the lock (and the socket).
        QVERIFY(FHome.isValid());
        QFile(FHome.path()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(FHome.path()));
        qputenv("LOCALAPPDATA", QFile::encodeName(FHome.path()));
    }

    void secondInstanceHandsOverItsParameters()
    {
        TInstanceGuard first(QStringLiteral("quill-launcher"));
        QVERIFY(first.claim({}));
        QSignalSpy handedOver(&first, &TInstanceGuard::otherInstance);
        // The later starts come from elsewhere while this instance's event loop runs, as
        // they do from other processes.
        bool secondClaimed = true;
        std::thread elsewhere([&] {
            // A malformed message is read as nothing.
            QLocalSocket stranger;
            stranger.connectToServer(
                TInstanceGuard::channel(QStringLiteral("quill-launcher"))->serverName);
            if (stranger.waitForConnected(2000)) {
                stranger.write("not a message of ours");
                stranger.waitForBytesWritten(1000);
                stranger.disconnectFromServer();
            }
            TInstanceGuard second(QStringLiteral("quill-launcher"));
            secondClaimed = second.claim({QStringLiteral("--one"), QStringLiteral("two words")});
        });
        QTRY_COMPARE(handedOver.size(), 1);
        elsewhere.join();
        QVERIFY(!secondClaimed);
        QCOMPARE(handedOver.at(0).at(1).toStringList(), (QStringList{"--one", "two words"}));
        // Another executable name has a channel of its own.
        TInstanceGuard other(QStringLiteral("other-launcher"));
        QVERIFY(other.claim({}));
    }

    // The lock of an instance that is gone does not keep the next one out.
    void aGoneInstanceLeavesNoGuard()
    {
        {
            TInstanceGuard first(QStringLiteral("gone-launcher"));
            QVERIFY(first.claim({}));
        }
        TInstanceGuard next(QStringLiteral("gone-launcher"));
        QVERIFY(next.claim({}));
    }

private:
    QTemporaryDir FHome;
};

QTEST_GUILESS_MAIN(TestInstanceChannel)
#include "tst_instancechannel.moc"
