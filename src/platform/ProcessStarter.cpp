#include "ProcessStarter.h"

#include "Errors.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

bool isExecutableFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st{};
    return ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(native.constData(), X_OK) == 0;
}

[[noreturn]] void systemError(int code)
{
    throw Exception(QStringLiteral("System error %1: %2").arg(code).arg(QString::fromLocal8Bit(std::strerror(code))));
}

} // namespace

QString TPosixProcessStarter::resolveProgram(const QString& program, const QString& applicationDirectory)
{
    if (program.contains(u'/'))
        return program;
    const QString local = applicationDirectory + program;
    if (isExecutableFile(local))
        return local;
    const QString path = QString::fromLocal8Bit(qgetenv("PATH"));
    for (const QString& dir : path.split(u':', Qt::SkipEmptyParts)) {
        const QString candidate = QDir(dir).filePath(program);
        if (isExecutableFile(candidate))
            return candidate;
    }
    return QString();
}

void TPosixProcessStarter::start(const QString& program, const QStringList& arguments,
                                 const QString& workingDirectory)
{
    if (program.isEmpty())
        throw Exception(QStringLiteral("Cannot execute empty command-line"));
    QString resolved = resolveProgram(program, workingDirectory);
    if (resolved.isEmpty())
        systemError(ENOENT);

    // Everything the child needs is prepared before fork: after it only async-signal-safe
    // calls are made.
    const QByteArray file = QFile::encodeName(resolved);
    const QByteArray dir = QFile::encodeName(workingDirectory);
    std::vector<QByteArray> storage;
    storage.reserve(std::size_t(arguments.size()) + 1);
    storage.push_back(QFile::encodeName(program));
    for (const QString& a : arguments)
        storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The grandchild reports a failed chdir or exec through this pipe; a successful exec
    // closes it (close-on-exec) without a word.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        systemError(errno);

    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        systemError(e);
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int code = 0;
        if (::chdir(dir.constData()) != 0) {
            code = errno;
        } else {
            ::execv(file.constData(), argv.data());
            code = errno;
        }
        [[maybe_unused]] ssize_t w = ::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == ssize_t(sizeof code))
        systemError(code);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        systemError(EAGAIN);
}
