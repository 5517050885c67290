#include "ProcessStarter.h"

#include "Errors.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

bool isExecutableFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {
    };
    return ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(native.constData(), X_OK) == 0;
}

[[noreturn]] void systemError(int code)
{
    throw Exception(QStringLiteral("System error %1: %2")
                        .arg(code)
                        .arg(QString::fromLocal8Bit(std::strerror(code))));
}

// The program is started by a short-lived intermediate process, so that it is never the
// launcher's child (nothing to reap, nothing left a zombie) and is adopted by init when the
// intermediate ends. The intermediate shares the launcher's memory and runs on a stack of
// its own while the calling thread waits (vfork semantics), so neither process copies the
// launcher's page tables (two forks of the whole launcher took about a tenth of a start
// with nothing to update). It only calls posix_spawn, whose result it leaves in `error`,
// and _exit. (Not instrumented by AddressSanitizer, which cannot follow a stack it did not
// make and would warn at the _exit.)
struct TSpawn {
    const char* file;
    char* const* argv;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error;
};

__attribute__((no_sanitize_address)) int intermediate(void* argument)
{
    auto* spawn = static_cast<TSpawn*>(argument);
    pid_t pid = 0;
    spawn->error =
        ::posix_spawn(&pid, spawn->file, &spawn->actions, &spawn->attributes, spawn->argv, environ);
    ::_exit(0);
}

int spawnOrphan(TSpawn& spawn)
{
    constexpr std::size_t StackSize = 256 * 1024;
    void* stack = ::mmap(nullptr, StackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return errno;
    // No handler of ours may run on the intermediate's stack: every signal stays blocked
    // there; the program itself starts with none blocked.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    spawn.error = EAGAIN;
    const pid_t child = ::clone(intermediate, static_cast<char*>(stack) + StackSize,
                                CLONE_VM | CLONE_VFORK | SIGCHLD, &spawn);
    const int cloneError = child < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::munmap(stack, StackSize);
    return child < 0 ? cloneError : spawn.error;
}

} // namespace

QString TPosixProcessStarter::resolveProgram(const QString& program,
                                             const QString& applicationDirectory)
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

    const QByteArray file = QFile::encodeName(resolved);
    const QByteArray dir = QFile::encodeName(workingDirectory);
    std::vector<QByteArray> storage;
    storage.reserve(std::size_t(arguments.size()) + 1);
    storage.push_back(QFile::encodeName(program));
    for (const QString& a : arguments)
        storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    TSpawn spawn{file.constData(), argv.data(), {}, {}, 0};
    if (const int e = ::posix_spawn_file_actions_init(&spawn.actions))
        systemError(e);
    if (const int e = ::posix_spawnattr_init(&spawn.attributes)) {
        ::posix_spawn_file_actions_destroy(&spawn.actions);
        systemError(e);
    }
    sigset_t none;
    sigemptyset(&none);
    int e = ::posix_spawn_file_actions_addchdir_np(&spawn.actions, dir.constData());
    if (e == 0)
        e = ::posix_spawnattr_setsigmask(&spawn.attributes, &none);
    if (e == 0)
        e = ::posix_spawnattr_setflags(&spawn.attributes,
                                       POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    if (e == 0)
        e = spawnOrphan(spawn);
    ::posix_spawnattr_destroy(&spawn.attributes);
    ::posix_spawn_file_actions_destroy(&spawn.actions);
    if (e != 0)
        systemError(e);
}
