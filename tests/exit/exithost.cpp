// A host that ends while its transaction runs, as real applications do: it posts one request
// and, when the named progress step or the callback comes (or at once), returns from main,
// calls exit() on its main thread or on a thread of its own, or unloads the library. It runs
// no Qt of its own and configures no logging, so anything on its standard error came from the
// SDK, Qt or a sanitizer.
//
//   exithost URL REQUEST WHEN HOW DESTROY [SHAPE [POSTS]]
//     WHEN     a progress step ("SendingToGateway", ...), "callback" or "posted"
//     HOW      "return", "exit", "thread-exit", "quick-exit" or "unload" (the library is
//              opened with dlopen)
//     DESTROY  "none", "before" (destroyNUVManager before ending) or "in-listener" (from
//              inside the listener at WHEN, as a host that gives up on the transaction)
//     SHAPE    "main" (the main thread calls the SDK; the default) or "host-thread" (only a
//              thread of the host's own calls it, as a Qt worker or a JNI thread does; the
//              main thread only ends the process). Built with NUV_EXITHOST_QT, the host runs
//              its own QCoreApplication's exec() on main, and SHAPE is always "host-thread":
//              "return" quits that application's loop, the others end from the SDK's thread.
//              "late-static": as "main", and the host makes a static of its own just before
//              it ends, after everything the SDK made: nothing of the SDK may reach the host
//              once that static has been destroyed.
//              "stuck": as "main", and the listener at WHEN (or the callback) never returns.
//              "fork": as "main", and at WHEN the main thread forks; the child posts a
//              request of its own ("SourceTraceNum" "forked-child"), writes "child callback
//              CODE" once answered, and ends as HOW says ("return", "exit", or "exec": a
//              failed exec, then exit()); the parent waits for it and returns.
//     POSTS    how many times REQUEST is posted at once (1; a burst keeps 8 running and the
//              rest waiting their turn; 0: none, with WHEN "posted"); WHEN is the first of them
//              to reach it. The Qt host's loop is busy until its thread has made the manager
//              and posted; that thread, once done, takes a Qt lock that another of its threads
//              finds taken, and waits for a call it hands to the application's loop.
// Standard output: one line per progress step seen ("step NAME") and per callback
// ("callback CODE"), written as they come; never the texts themselves.
#include "nuvsdk.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(NUV_EXITHOST_DLOPEN)
#include <dlfcn.h>
#endif
#if defined(NUV_EXITHOST_QT)
#include <QCoreApplication>
#include <QMetaObject>
#include <QReadWriteLock>
#endif

namespace {

using Create = nuv::iNUVManager *(*)();
using Destroy = void (*)(nuv::iNUVManager *);
using SetListener = void (*)(nuv::iNUVManager *, nuv::iNUVManagerProgressNotify *);

Create g_create = nullptr;
Destroy g_destroy = nullptr;
SetListener g_setListener = nullptr;

std::string g_when;
bool g_stuck = false; // the host's code at WHEN never returns
std::string g_destroyMode;
nuv::iNUVManager *g_manager = nullptr; // a global, so that a leak check sees it reachable

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_triggered = false;

void trigger()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_triggered = true;
    }
    g_cv.notify_all();
}

// A host's static made last: destroyed first thing among the process's statics. Its
// destructor waits a moment for any event that still reaches the host, and names it.
std::atomic<bool> g_witnessGone{false};
std::atomic<int> g_eventsAfterWitness{0};

struct Witness
{
    ~Witness()
    {
        g_witnessGone = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (g_eventsAfterWitness > 0)
            std::fprintf(stderr, "%d event(s) reached the host after its last static was destroyed\n",
                         g_eventsAfterWitness.load());
    }
};

void hangForEver()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void noteEvent()
{
    if (g_witnessGone)
        ++g_eventsAfterWitness;
}

// In a forked child: the answer to its post, written without any lock (a thread of the
// parent may have held one as the process forked).
pid_t g_parent = 0;
std::atomic<int> g_childCode{-1000};

void sayInChild(const std::string &line)
{
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) < 0)
        std::_Exit(5);
}

void say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// The value of "Step" in an event (flat JSON of strings).
std::string stepOf(const char *json)
{
    const char *key = std::strstr(json, "\"Step\":\"");
    if (!key)
        return std::string();
    key += std::strlen("\"Step\":\"");
    const char *end = std::strchr(key, '"');
    return end ? std::string(key, end) : std::string();
}

class Host : public nuv::iNUVManagerNotify, public nuv::iNUVManagerProgressNotify
{
public:
    void HttpsDataReceivedCallback(char *) override { done(-1); }
    void HttpsErrorOccurredCallback(int code, char *) override { done(code); }
    void ICMErrorOccurredCallback(int code, char *) override { done(code); }

    void TransactionProgress(char *json) override
    {
        if (::getpid() != g_parent)
            return;
        noteEvent();
        const std::string step = stepOf(json);
        say("step " + step);
        if (step != g_when || alreadyTriggered())
            return;
        if (g_destroyMode == "in-listener") {
            g_destroy(g_manager);
            g_manager = nullptr;
        }
        trigger();
        if (g_stuck)
            hangForEver();
    }

private:
    void done(int code)
    {
        if (::getpid() != g_parent) {
            g_childCode = code;
            return;
        }
        noteEvent();
        say("callback " + std::to_string(code));
        if (g_when != "callback")
            return;
        trigger();
        if (g_stuck)
            hangForEver();
    }

    static bool alreadyTriggered()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_triggered;
    }
};

Host g_host;

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6 || argc > 8) {
        std::fprintf(stderr, "usage: exithost URL REQUEST WHEN HOW DESTROY [SHAPE [POSTS]]\n");
        return 64;
    }
    std::string url = argv[1];
    std::string request = argv[2];
    g_when = argv[3];
    const std::string how = argv[4];
    g_destroyMode = argv[5];

#if defined(NUV_EXITHOST_DLOPEN)
    void *library = dlopen(NUV_EXITHOST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 66;
    }
    g_create = reinterpret_cast<Create>(dlsym(library, "createNUVManager"));
    g_destroy = reinterpret_cast<Destroy>(dlsym(library, "destroyNUVManager"));
    g_setListener = reinterpret_cast<SetListener>(dlsym(library, "setNUVManagerProgressDelegate"));
    if (!g_create || !g_destroy || !g_setListener) {
        std::fprintf(stderr, "dlsym failed\n");
        return 66;
    }
#else
    if (how == "unload") {
        std::fprintf(stderr, "unload needs the dlopen build\n");
        return 64;
    }
    g_create = &createNUVManager;
    g_destroy = &destroyNUVManager;
    g_setListener = &setNUVManagerProgressDelegate;
#endif

    const int posts = argc > 7 ? std::atoi(argv[7]) : 1;
#if defined(NUV_EXITHOST_QT)
    const std::string shape = "host-thread";
    QCoreApplication app(argc, argv);
#else
    const std::string shape = argc > 6 ? argv[6] : "main";
#endif
    g_stuck = shape == "stuck";
    g_parent = ::getpid();

    // Until the process may end: the manager made, the requests posted, WHEN reached and the
    // manager destroyed when asked. On the main thread or the host's own thread.
    auto drive = [&]() -> int {
        g_manager = g_create();
        g_manager->initWithDelegate(&g_host);
        g_setListener(g_manager, &g_host);
        for (int i = 0; i < posts; ++i)
            g_manager->postTransactionToUrl(&url[0], &request[0]);
        if (g_when != "posted") {
            std::unique_lock<std::mutex> lock(g_mutex);
            if (!g_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_triggered; })) {
                std::fprintf(stdout, "never reached %s\n", g_when.c_str());
                std::fflush(stdout);
                return 3;
            }
        }
        if (g_destroyMode == "before" && g_manager) {
            g_destroy(g_manager);
            g_manager = nullptr;
        }
        return 0;
    };
    // The parent waits for its child at most this long, then names it hung.
    auto forkAChild = [&]() -> int {
        const pid_t child = ::fork();
        if (child < 0)
            return 4;
        if (child == 0) {
            std::string own = "{\"GMID\":\"m\",\"GTID\":\"t\",\"GMPW\":\"p\",\"TransType\":\"Void\","
                              "\"GTRC\":\"123\",\"SourceTraceNum\":\"forked-child\"}";
            g_manager->postTransactionToUrl(&url[0], &own[0]);
            for (int i = 0; i < 1000 && g_childCode == -1000; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sayInChild("child callback " + std::to_string(g_childCode.load()));
            if (how == "exec") {
                ::execl("/nonexistent/exithost-child", "exithost-child", static_cast<char *>(nullptr));
                std::exit(0); // the exec failed: the child's own way out
            }
            if (how == "exit")
                std::exit(0);
            return -1; // returns from main
        }
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child) {
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    std::fprintf(stderr, "the child ended with status %d\n", status);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::fprintf(stderr, "the child hung\n");
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return 0;
    };
    (void)forkAChild; // the Qt host does not fork
    auto end = [&]() {
        if (shape == "late-static") {
            static Witness witness;
            (void)witness;
        }
        if (how == "exit")
            std::exit(0);
        if (how == "quick-exit") {
            std::fflush(stdout);
            std::quick_exit(0);
        }
        if (how == "thread-exit") {
            std::thread ender([] { std::exit(0); });
            ender.join(); // never returns: the process ends on the other thread
        }
    };

#if defined(NUV_EXITHOST_QT)
    // The SDK's thread of the host ends the process itself, while main runs the loop; or
    // asks the loop to end, so that main returns with the application destroyed.
    // The application's loop is busy (held here) while its thread makes the manager and posts.
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool driven = false;
    QMetaObject::invokeMethod(
        &app,
        [&] {
            std::unique_lock<std::mutex> lock(holdMutex);
            holdChanged.wait(lock, [&] { return driven; });
        },
        Qt::QueuedConnection);
    std::thread driver([&] {
        const int status = drive();
        if (status != 0)
            std::_Exit(status);
        {
            std::lock_guard<std::mutex> lock(holdMutex);
            driven = true;
        }
        holdChanged.notify_all();
        // As a Qt application's worker does once it has done its part: its threads take Qt's
        // locks (one of them finding it taken), and it hands its result to the application's
        // loop and waits for it there.
        QReadWriteLock lock;
        lock.lockForWrite();
        std::thread reader([&lock] {
            if (lock.tryLockForRead(1))
                lock.unlock();
        });
        reader.join();
        lock.unlock();
        QMetaObject::invokeMethod(
            &app, [] {}, Qt::BlockingQueuedConnection);
        if (how == "return")
            QMetaObject::invokeMethod(
                &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        else
            end();
    });
    driver.detach();
    return app.exec();
#else
    if (shape == "host-thread") {
        // The host's thread stays, as a pool's thread would; only main ends the process. What
        // it waits on is never destroyed, as it waits still while the process ends.
        struct Park
        {
            std::mutex mutex;
            std::condition_variable cv;
            bool driven = false;
            int status = 0;
        };
        static Park *park = new Park;
        std::thread driver([&drive] {
            const int result = drive();
            std::unique_lock<std::mutex> lock(park->mutex);
            park->status = result;
            park->driven = true;
            park->cv.notify_all();
            park->cv.wait(lock, [] { return false; });
        });
        driver.detach();
        std::unique_lock<std::mutex> lock(park->mutex);
        park->cv.wait(lock, [] { return park->driven; });
        if (park->status != 0)
            return park->status;
        lock.unlock();
    } else if (const int status = drive()) {
        return status;
    }
    if (shape == "fork") {
        const int status = forkAChild();
        return status < 0 ? 0 : status;
    }
    end();
#if defined(NUV_EXITHOST_DLOPEN)
    if (how == "unload") {
        if (g_manager) {
            g_destroy(g_manager);
            g_manager = nullptr;
        }
        if (dlclose(library) != 0) {
            std::fprintf(stderr, "dlclose: %s\n", dlerror());
            return 66;
        }
    }
#endif
    return 0;
#endif
}
