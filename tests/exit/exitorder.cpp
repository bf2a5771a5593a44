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
#include <cstdint>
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

// The loaded object an address lies in. Looked up in the program headers rather than with
// dladdr, which waits for the dynamic loader's lock: dlclose holds that lock while it runs
// the library's end, and a thread of the library registering then would wait for ever.
struct Object
{
    const char *name = nullptr;
    uintptr_t base = 0;
    bool executable = false;
};

bool objectOf(const void *address, Object *found)
{
    struct Search
    {
        uintptr_t address;
        Object *found;
        bool first = true;
        bool hit = false;
    } search{reinterpret_cast<uintptr_t>(address), found};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) -> int {
            auto *search = static_cast<Search *>(data);
            const bool first = search->first;
            search->first = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && search->address >= start
                    && search->address < start + segment.p_memsz) {
                    search->found->name = info->dlpi_name;
                    search->found->base = info->dlpi_addr;
                    search->found->executable = first; // the program comes first
                    search->hit = true;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    return search.hit;
}

bool inLibrary(const void *function)
{
    Object object;
    return objectOf(function, &object) && std::strncmp(baseName(object.name), "libnuvsdk.so", 12) == 0;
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
        Object object;
        if (!objectOf(frames[i], &object))
            continue;
        const int n = std::snprintf(out + used, size - used, "%s%s+%#lx", used ? " " : "",
                                    object.executable ? "executable" : baseName(object.name),
                                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frames[i]) - object.base));
        if (n < 0)
            break;
        used += size_t(n);
    }
}

std::atomic<bool> g_endSeen{false};

// backtrace() loads its unwinder with dlopen on first use: done here, as the program starts,
// not first during an unload.
__attribute__((constructor)) void loadUnwinder()
{
    void *frame[1];
    backtrace(frame, 1);
}
std::atomic<bool> g_postEndSeen{false};

// One registration of kind ("" or "post "): the library's end, or one after it.
void note(const char *kind, void *function, bool libraryEnd, std::atomic<bool> &endSeen)
{
    Object object;
    if (!objectOf(function, &object))
        return;
    const char *library = object.executable ? "executable" : baseName(object.name);
    char line[700];
    if (std::strncmp(library, "libnuvsdk.so", 12) == 0 && libraryEnd) {
        endSeen.store(true);
        std::snprintf(line, sizeof line, "%send\n", kind);
        writeLine(line);
    } else if (endSeen.load() && !object.executable) {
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
    if (inLibrary(reinterpret_cast<void *>(function)))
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
