#include "WindowLoader.h"

#ifdef QUILLMOTH_EMBEDDED_WINDOW
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

// The window library's bytes, carried inside the executable (window-library.S), so that the
// launcher stays one file that copies, installs and replaces itself as a whole.
extern "C" const char quillmoth_window_library[];
extern "C" const char quillmoth_window_library_end[];

TWindowMain loadWindow(QString& error)
{
    const int fd = ::memfd_create("quillmoth-window", MFD_CLOEXEC);
    if (fd < 0) {
        error = QStringLiteral("memfd_create: ") + QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    const char* data = quillmoth_window_library;
    size_t left = size_t(quillmoth_window_library_end - quillmoth_window_library);
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = QStringLiteral("write: ") + QString::fromLocal8Bit(std::strerror(errno));
            ::close(fd);
            return nullptr;
        }
        data += written;
        left -= size_t(written);
    }
    // The library stays loaded until the process ends; its descriptor is not needed after.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    void* library = ::dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (!library) {
        error = QString::fromLocal8Bit(::dlerror());
        return nullptr;
    }
    const auto entry = reinterpret_cast<TWindowMain>(::dlsym(library, "quillmothWindowMain"));
    if (!entry)
        error = QString::fromLocal8Bit(::dlerror());
    return entry;
}

#else

// The window is linked into the executable (Windows, where everything links statically and
// costs nothing until it is used).
TWindowMain loadWindow(QString&)
{
    return &quillmothWindowMain;
}

#endif
