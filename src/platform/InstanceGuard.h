#pragma once

#include <QLockFile>
#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>

class QLocalServer;

// Lets one launcher per user and executable file name run. The first instance holds a lock
// and listens on a local socket, both in the user's private runtime directory; a later one
// forwards its parameters there and is told to end.
class TInstanceGuard : public QObject
{
    Q_OBJECT
public:
    // `identity` is the executable's file name without directory.
    TInstanceGuard(const QString& identity, QObject* parent = nullptr);
    ~TInstanceGuard() override;

    // Decides once: true when this process is the first instance (and now listens), false
    // when another one runs (the parameters were forwarded to it).
    bool claim(const QStringList& parameters);

    // The folder holding the lock (and on POSIX systems the socket): $XDG_RUNTIME_DIR when
    // it is ours and private, else a private folder of ours under the user's cache folder
    // ($XDG_CACHE_HOME, or ~/.cache); on Windows a folder of ours in %LOCALAPPDATA%.
    static QString channelDirectory();

    // The lock file and the local server's name for an identity; nothing when there is no
    // private place for them.
    struct TChannel {
        QString lockFile;
        QString serverName;
    };
    static std::optional<TChannel> channel(const QString& identity);

    // Wire format of a forwarded start, and its reading; a malformed or oversized message
    // reads as nothing.
    static QByteArray encodeMessage(const QStringList& parameters);
    static bool decodeMessage(const QByteArray& bytes, QStringList& parameters);
    static constexpr qsizetype MaxMessageSize = 64 * 1024;

    // How long a later start tries to reach the lock's holder before it takes the lock as
    // damaged: long enough for a first instance that has the lock but is not listening yet.
    void setAnswerWait(int msecs) { FAnswerWait = msecs; }

    // The lock file found and taken over because nobody answered for it; empty otherwise.
    QString takenOverLock() const { return FTakenOverLock; }

Q_SIGNALS:
    void otherInstance(int paramCount, const QStringList& parameters);

private:
    void acceptConnections();
    void listen(const QString& socketPath);

    QString FIdentity;
    std::unique_ptr<QLockFile> FLock;
    QLocalServer* FServer = nullptr;
    QString FTakenOverLock;
    int FAnswerWait = 3000;
};
