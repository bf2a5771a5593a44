// Preloaded into an exit host (LD_PRELOAD): writes down, in the file named by
// NUV_EXIT_ORDER_LOG, the order in which the process registers its exit handlers. Exit
// handlers run last registered, first run, so a static of Qt's or of the library that is
// registered after the library's own end handler is destroyed before the library's threads
// stop, under threads that may still use it: that crashes now and then, at random. Written
// down here, the order shows it at every run.
//
// One line per registration that matters:
//   "end"                 the library registered its end (a function of libnuvsdk with no
//                         argument: every static's destructor gets its object)
//   "late LIB (CALLERS)"  a handler of LIB (not the host's own executable) registered after
//                         the library's last end so far, with the frames that made it
// and the same for the post routines of a host's own QCoreApplication (run last added, first
// run, as that application goes), "post end" and "post late LIB (CALLERS)", and
//   "post removed"        the library took its end out of those post routines
// Each line is one write() on a file opened for appending, whatever thread registers.
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using CxaAtExit = int (*)(void (*)(void *), void *, void *);

const char *baseName(const char *path)
{
    const char *slash = path ? std::strrchr(path, '/') : nullptr;
    return slash ? slash + 1 : (path ? path : "?");
}

// The link map of the object a function lies in, compared with the executable's.
bool inHostExecutable(void *function)
{
    Dl_info info{};
    link_map *object = nullptr;
    if (dladdr1(function, &info, reinterpret_cast<void **>(&object), RTLD_DL_LINKMAP) == 0 || !object)
        return false;
    link_map *executable = nullptr;
    void *self = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
    if (!self || dlinfo(self, RTLD_DI_LINKMAP, &executable) != 0)
        return false;
    return object == executable;
}

void writeLine(const char *line)
{
    const char *path = std::getenv("NUV_EXIT_ORDER_LOG");
    if (!path)
        return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, line, std::strlen(line));
    (void)written;
    ::close(fd);
}

// The frames above the registration, as "library+offset", the registration's own first.
void describeCallers(char *out, size_t size)
{
    void *frames[8];
    const int count = backtrace(frames, 8);
    size_t used = 0;
    out[0] = '\0';
    for (int i = 1; i < count && used + 1 < size; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) == 0)
            continue;
        const int n = std::snprintf(out + used, size - used, "%s%s+%#lx", used ? " " : "", baseName(info.dli_fname),
                                    static_cast<unsigned long>(static_cast<char *>(frames[i])
                                                               - static_cast<char *>(info.dli_fbase)));
        if (n < 0)
            break;
        used += size_t(n);
    }
}

std::atomic<bool> g_endSeen{false};
std::atomic<bool> g_postEndSeen{false};

// One registration of kind ("" or "post "): the library's end, or one after it.
void note(const char *kind, void *function, bool libraryEnd, std::atomic<bool> &endSeen)
{
    Dl_info info{};
    if (dladdr(function, &info) == 0 || !info.dli_fname)
        return;
    const char *library = baseName(info.dli_fname);
    char line[700];
    if (std::strncmp(library, "libnuvsdk.so", 12) == 0 && libraryEnd) {
        endSeen.store(true);
        std::snprintf(line, sizeof line, "%send\n", kind);
        writeLine(line);
    } else if (endSeen.load() && !inHostExecutable(function)) {
        char callers[512];
        describeCallers(callers, sizeof callers);
        std::snprintf(line, sizeof line, "%slate %s (%s)\n", kind, library, callers);
        writeLine(line);
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) int __cxa_atexit(void (*function)(void *), void *argument, void *dso)
{
    static CxaAtExit real = reinterpret_cast<CxaAtExit>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    note("", reinterpret_cast<void *>(function), argument == nullptr, g_endSeen);
    return real ? real(function, argument, dso) : 0;
}

// QtCore's qRemovePostRoutine(QtCleanUpFunction): the library's end taken out of the post
// routines, even to be added again at once, leaves a moment in which the application can go
// without it ("post removed").
__attribute__((visibility("default"))) void qRemovePostRoutine(void (*function)())
{
    using Remove = void (*)(void (*)());
    static Remove real = reinterpret_cast<Remove>(dlsym(RTLD_NEXT, "_Z18qRemovePostRoutinePFvvE"));
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(function), &info) != 0 && info.dli_fname
        && std::strncmp(baseName(info.dli_fname), "libnuvsdk.so", 12) == 0)
        writeLine("post removed\n");
    if (real)
        real(function);
}

// QtCore's qAddPostRoutine(QtCleanUpFunction), by its C++ name.
__attribute__((visibility("default"))) void qAddPostRoutine(void (*function)())
{
    using Add = void (*)(void (*)());
    static Add real = reinterpret_cast<Add>(dlsym(RTLD_NEXT, "_Z15qAddPostRoutinePFvvE"));
    note("post ", reinterpret_cast<void *>(function), true, g_postEndSeen);
    if (real)
        real(function);
}
