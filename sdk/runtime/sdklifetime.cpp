#include "sdklifetime.h"

#include "logging.h"
#include "waits.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadStorage>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>
#include <vector>

extern "C" int __cxa_atexit(void (*function)(void *), void *argument, void *dso);
extern "C" void *__dso_handle;

namespace nuv::lifetime {

namespace {

using Clock = std::chrono::steady_clock;

// How long the end waits for host threads that are starting a
// transaction, and for the SDK's threads to stop once asked: each of these is a few
// instructions or one turn of an event loop, unless the host's own callback blocks.
constexpr int kStartersWaitMs = 2000;
// Of the hold for the host's code (kCallbackHoldMs), what is left for the SDK's threads once
// the end has given up on host code that does not return: those blocked behind it never stop.
constexpr int kThreadsAfterHostCodeMs = 1000;
constexpr int kThreadsWaitMs = 10000;
constexpr int kRelookMs = kEndRelookMs;
// Exit handlers are kept by the C library in a list that grows with each registration.
constexpr int kMostArms = 64;

// Never destroyed: threads of the SDK, and host code that runs after the exit handlers (a
// static whose destructor destroys a manager), may still reach it while the process ends.
struct State
{
    std::atomic<bool> ending{false};
    std::atomic<bool> endStarted{false};
    std::atomic<int> starters{0};
    std::atomic<int> arms{0};

    std::mutex mutex;
    std::condition_variable changed;
    struct ThreadEntry
    {
        int pins = 0;      // waits of the end that use the thread object
        bool last = false; // stopped only once every other SDK thread has finished
        bool ready = true; // for a `last` one: its first step has been taken
        int hostCalls = 0; // the host's code running on it
    };
    bool hostCallsAbandoned = false; // the end waited for them as long as it may
    Clock::time_point hostCallsDeadline;
    std::map<QThread *, ThreadEntry> threads; // live SDK threads
    unsigned long threadsMade = 0;            // ever: a look that saw a new one is not the last
    unsigned long changes = 0;                // ever: what a look at the threads depends on
    EndLooks looks;                           // the end's own, for tests
    int reversals = 0;
    std::map<int, std::function<bool(int)>> gates;
    int nextGate = 1;
    std::function<void()> stopCoreLoop;
};

State &state()
{
    static State *s = new State;
    return *s;
}

// Set in the child as fork() returns there; the exit status it is ending with, as the first
// exit handler the child registered gets it.
std::atomic<bool> g_forked{false};
std::atomic<int> g_childExitStatus{0};

void noteChildExitStatus(int status, void *)
{
    g_childExitStatus.store(status);
}

void inForkedChild()
{
    g_forked.store(true);
    // The end has nothing to stop in the child.
    state().endStarted.store(true);
    state().ending.store(true);
    // Runs first of the exit handlers: the child's exit status, for atExit.
    on_exit(&noteChildExitStatus, nullptr);
}

void atExit(void *)
{
    if (g_forked.load()) {
        // In a child of a process where the SDK ran: the handlers registered before this
        // one include Qt's, whose D-Bus connection waits for a thread that is not here.
        std::fflush(nullptr);
        ::_exit(g_childExitStatus.load());
    }
    end();
}

// The SDK's logging categories are statics made on first use; each is made before the exit
// handler is registered, so that it outlives the end.
template <typename Use>
void forEachSdkCategory(Use use)
{
    for (const QLoggingCategory *category : {&lcSdk(), &lcGateway(), &lcTerminal(), &lcPinpadService(), &lcPinpadLink(),
                                             &lcPinpadCodec(), &lcBinding(), &lcProgress()})
        use(const_cast<QLoggingCategory *>(category));
}

// From here on the host hears nothing of the SDK: the threads that are being stopped would
// report what stopping them does to their exchanges.
void silenceSdkCategories()
{
    forEachSdkCategory([](QLoggingCategory *category) {
        for (QtMsgType type : {QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg})
            category->setEnabled(type, false);
    });
}

bool before(Clock::time_point deadline)
{
    return Clock::now() < deadline;
}

// Woken by the last starter to leave once the end has begun (StartGuard).
void waitForStarters()
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait_for(lock, std::chrono::milliseconds(kStartersWaitMs), [&] {
        ++s.looks.starters;
        return s.starters.load() == 0;
    });
}

// Something a look at the SDK's threads depends on has changed: the end's wait between two
// looks ends.
void noteChangeLocked(State &s)
{
    ++s.changes;
    ++s.looks.changes;
}

void noteChange()
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        noteChangeLocked(s);
    }
    s.changed.notify_all();
}

// One wait for every manager's callback in progress, together: a host callback that never
// returns holds the end kCallbackHoldMs, however many managers there are, and its thread is
// not waited for after that.
void closeGates()
{
    std::vector<std::function<bool(int)>> closers;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        for (const auto &entry : state().gates)
            closers.push_back(entry.second);
    }
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kCallbackHoldMs);
    const Clock::time_point deadline = end - std::chrono::milliseconds(kThreadsAfterHostCodeMs);
    bool closed = true;
    for (const auto &close : closers) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        closed = close(int(qMax<qint64>(0, left))) && closed;
    }
    if (!closed) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().hostCallsAbandoned = true;
        state().hostCallsDeadline = end;
    }
}

void waitForReversals()
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.changed.wait_for(lock, std::chrono::milliseconds(longestReversalHoldMs()), [&] { return s.reversals == 0; }))
        return;
    // The one line of the end: the application must know that an approval may still stand.
    qCWarning(lcSdk,
              "The process ends while %d automatic reversal(s) are still unanswered; the approval may still stand",
              s.reversals);
}

// The SDK thread this code runs on, if any: the end may be reached from inside a callback.
thread_local QThread *t_sdkThread = nullptr;

// Finished for good: QThread::isFinished() is true already while the thread still deletes
// its objects on the way out, and wait() is true for one not started yet.
bool gone(QThread *thread)
{
    return thread->isFinished() && thread->wait(0);
}

// Asks a running thread to stop and gives it a moment; false while it has not finished.
bool stopOne(QThread *thread)
{
    // Ends every event loop of the thread, nested ones included, and tells the pinpad link's
    // polling waits to give up; the thread's objects go as it finishes.
    thread->requestInterruption();
    thread->quit();
    return thread->wait(20);
}

// Until a look at every SDK thread finds none left running: a thread that is being stopped
// may just have started another (a transaction's next step). The pinpad's and the gateway's
// threads call into a transaction's worker, so the workers' own threads, whose objects go as
// they finish, are stopped only once no other is left, and only once they run their loop
// (a worker starts its first step before that).
void stopThreads()
{
    State &s = state();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kThreadsWaitMs);
    for (;;) {
        std::vector<std::pair<QThread *, State::ThreadEntry>> pinned;
        unsigned long madeBefore = 0;
        unsigned long changesBefore = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            madeBefore = s.threadsMade;
            changesBefore = s.changes;
            ++s.looks.threads;
            for (auto &entry : s.threads) {
                if (entry.first == t_sdkThread)
                    continue;
                ++entry.second.pins;
                pinned.emplace_back(entry.first, entry.second);
            }
        }
        int others = 0;
        int workers = 0;
        // A thread left inside the host's code once the end has waited for it as long as it may
        // is not waited for, nor long for those that wait on what it holds.
        bool giveUp = false;
        Clock::time_point until = deadline;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            giveUp = s.hostCallsAbandoned;
            if (giveUp)
                until = std::min(deadline, s.hostCallsDeadline);
        }
        for (const auto &[thread, entry] : pinned) {
            if (entry.last || gone(thread) || (giveUp && entry.hostCalls > 0))
                continue;
            // Not running yet: made, about to be started, seen again in the next look.
            if (!thread->isRunning() || !stopOne(thread))
                ++others;
        }
        // The host's code that does not return runs under a transaction's worker (its callback,
        // its listener): a worker stopped then would block its thread, and the core loop that
        // deletes that thread, on what the host's code holds. They are left as they are.
        for (const auto &[thread, entry] : pinned) {
            if (!entry.last || gone(thread) || giveUp)
                continue;
            if (others > 0 || !entry.ready || !thread->isRunning() || !stopOne(thread))
                ++workers;
        }
        bool madeMeanwhile = false;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            for (const auto &entry : pinned)
                --s.threads[entry.first].pins;
            // A thread being stopped may have started another after this look began.
            madeMeanwhile = s.threadsMade != madeBefore;
        }
        s.changed.notify_all();
        if ((others + workers == 0 && !madeMeanwhile) || !before(until))
            return;
        // Until one of the threads is made, starts or ends, a worker becomes ready or host code
        // returns, whichever comes first: at once if that happened during this look.
        std::unique_lock<std::mutex> lock(s.mutex);
        s.changed.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(kRelookMs)),
                             [&] { return s.changes != changesBefore; });
    }
}

} // namespace

int longestReversalHoldMs()
{
    return waits::ms(waits::kGatewayReplyMs) + waits::ms(waits::kPinpadAckMs);
}

bool ending()
{
    return state().ending.load();
}

bool forkedChild()
{
    return g_forked.load();
}

namespace {
std::atomic<bool> g_hostApplication{false};

// Post routines run last added, first run: added again, the end's comes before every routine
// Qt has added by now (its network layer's among them); the end runs once and returns at
// once after that. It is never taken out, not even to be added again: the application may be
// going on another thread at that moment, and would go without it.
void putPostRoutineFirst()
{
    qAddPostRoutine(&end);
}

// Qt's network layer, first used on a thread other than the application's (the warm-up's),
// adds its own post routine (and makes the list of pre-routines) later, from the
// application's event loop, through a deferred deletion posted to it. One posted after it
// arms the end again once that has happened, so the end still comes first.
void armAgainFromApplicationThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    auto *marker = new QObject;
    QObject::connect(marker, &QObject::destroyed, [] { armExitHandler(); });
    marker->moveToThread(app->thread());
    marker->deleteLater();
}
} // namespace

void endWithHostApplication()
{
    g_hostApplication.store(true);
    putPostRoutineFirst();
    armAgainFromApplicationThread();
}

namespace {
// Held while the end handler is registered and while the end begins: no registration comes
// after the end has begun. One that did, made by an SDK thread as the library is unloaded,
// would outlive the library and be called at exit in code that is gone.
std::mutex &armMutex()
{
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}
} // namespace

void armExitHandler()
{
    static std::once_flag atFork;
    std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, &inForkedChild); });
    // Before the lock: in a forked child the end has begun, and the lock may have been held by
    // a thread of the parent as it forked.
    if (state().endStarted.load())
        return;
    std::lock_guard<std::mutex> lock(armMutex());
    if (state().endStarted.load())
        return;
    if (state().arms.fetch_add(1) >= kMostArms)
        return;
    if (g_hostApplication.load() && QCoreApplication::instance())
        putPostRoutineFirst();
    forEachSdkCategory([](QLoggingCategory *) {});
    // Registered for this library, not the process: dlclose runs it too, before the library
    // goes. (std::atexit would do the same, but a sanitizer's interceptor of it registers for
    // the process.)
    __cxa_atexit(&atExit, nullptr, &__dso_handle);
}

namespace {

// The main thread's thread-local objects are destroyed first thing in exit(), before any exit
// handler: before every static of the process, whenever it was made. (Another thread's go
// as that thread ends, which is no end of the process.)
struct MainThreadSentinel
{
    ~MainThreadSentinel() { end(); }
};

} // namespace

void noteHostThread()
{
    if (::gettid() != ::getpid())
        return;
    thread_local MainThreadSentinel sentinel;
    (void)sentinel;
}

void end()
{
    State &s = state();
    if (s.endStarted.load())
        return;
    {
        std::lock_guard<std::mutex> lock(armMutex());
        if (s.endStarted.exchange(true))
            return;
    }
    s.ending.store(true);
    waitForStarters();
    closeGates();
    waitForReversals();
    silenceSdkCategories();
    stopThreads();
    std::function<void()> stopCoreLoop;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        stopCoreLoop = std::move(s.stopCoreLoop);
    }
    if (stopCoreLoop)
        stopCoreLoop();
}

void threadMade(QThread *thread)
{
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().threads.emplace(thread, State::ThreadEntry());
        ++state().threadsMade;
        noteChangeLocked(state());
    }
    state().changed.notify_all();
}

void threadGone(QThread *thread)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // The end may be waiting on this thread through its object: let it finish first.
    s.changed.wait(lock, [&] {
        const auto it = s.threads.find(thread);
        return it == s.threads.end() || it->second.pins == 0;
    });
    s.threads.erase(thread);
}

void stopLast(QThread *thread)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    const auto it = state().threads.find(thread);
    if (it != state().threads.end()) {
        it->second.last = true;
        it->second.ready = false;
    }
}

void readyToStop(QThread *thread)
{
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        const auto it = state().threads.find(thread);
        if (it != state().threads.end())
            it->second.ready = true;
        noteChangeLocked(state());
    }
    state().changed.notify_all();
}

namespace {

// OpenSSL keeps a state per thread (its random generators, its error queue) and lets it go
// as the thread's last destructors run, after QThread has told its waiters the thread
// finished. The end of the process, told so, may meanwhile run OpenSSL's exit clean-up,
// after which that state is never freed. It goes here instead, with the thread's storage,
// which Qt ends before it tells the waiters.
struct OpenSslThreadEnd
{
    ~OpenSslThreadEnd() { OPENSSL_thread_stop(); }
};
QThreadStorage<OpenSslThreadEnd *> g_openSslThreadEnd;

} // namespace

void markCurrentThread(QThread *thread)
{
    t_sdkThread = thread;
    if (!g_openSslThreadEnd.hasLocalData())
        g_openSslThreadEnd.setLocalData(new OpenSslThreadEnd);
    noteChange(); // running now
}

void leavingRun()
{
    noteChange();
}

void setCoreLoopStopper(std::function<void()> stop)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().stopCoreLoop = std::move(stop);
}

HostCall::HostCall()
{
    if (!t_sdkThread)
        return;
    std::lock_guard<std::mutex> lock(state().mutex);
    const auto it = state().threads.find(t_sdkThread);
    if (it != state().threads.end())
        ++it->second.hostCalls;
}

HostCall::~HostCall()
{
    if (!t_sdkThread)
        return;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        const auto it = state().threads.find(t_sdkThread);
        if (it != state().threads.end())
            --it->second.hostCalls;
        noteChangeLocked(state());
    }
    state().changed.notify_all();
}

ReversalHold::ReversalHold()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().reversals;
}

ReversalHold::~ReversalHold()
{
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        --state().reversals;
    }
    state().changed.notify_all();
}

namespace {
// A starter leaves: the last to leave once the end has begun wakes the end's wait for them.
// The end sets `ending` before it looks at the count, and the count falls before `ending`
// is read here, so one of the two sees the other; the mutex orders the wake-up after the
// end's look.
void leaveStarters()
{
    State &s = state();
    if (s.starters.fetch_sub(1) == 1 && s.ending.load()) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
        }
        s.changed.notify_all();
    }
}
} // namespace

StartGuard::StartGuard()
{
    State &s = state();
    s.starters.fetch_add(1);
    if (s.ending.load()) {
        leaveStarters();
        return;
    }
    m_entered = true;
}

StartGuard::~StartGuard()
{
    if (m_entered)
        leaveStarters();
}

EndLooks endLooksForTesting()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().looks;
}

int addGate(std::function<bool(int)> close)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    const int token = state().nextGate++;
    state().gates.emplace(token, std::move(close));
    return token;
}

void removeGate(int token)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().gates.erase(token);
}

} // namespace nuv::lifetime
