#pragma once
// The SDK's part in the end of its host process. A host may return from main, call exit() on
// any of its threads or unload the library at any moment; the SDK then stops and joins its
// own threads before Qt's statics (and its own) are destroyed, after carrying every reversal
// that has begun to its end. Nothing of it reaches the host after that: no callback, no
// progress event, no log line of its own.

#include <functional>
#include <memory>

class QThread;

namespace nuv::lifetime {

// How long the end of the process may wait for reversals that have begun: the gateway's
// reply wait, counted from the start of the end, and a margin for the exchange to close.
int longestReversalHoldMs();

// True once the end has begun: no transaction starts any more and no callback, progress
// event or refusal reaches the host.
bool ending();

// Makes the end run at exit (before every static that exists by now is destroyed: exit
// handlers run last registered, first run) and at unload of the library. Called again
// where Qt may just have made statics of its own; idempotent in effect, bounded in count.
void armExitHandler();

// True in a child process made by fork() from a process where the SDK had begun: the child
// has none of the SDK's threads (nor Qt's). The SDK starts nothing there and its end waits
// for nothing; exit() in the child ends it once the exit handlers registered after the
// SDK's have run (Qt's D-Bus connection, made before, would wait for its thread for ever).
bool forkedChild();

// The host runs a QCoreApplication of its own: the end runs as that application goes (a
// post routine), before the routines of Qt's own that take apart what the SDK's threads use,
// and again first of them at each arming.
void endWithHostApplication();

// Called by the entry points on the host's threads: on the process's main thread, this
// makes the end run first thing when that thread returns from main or calls exit().
void noteHostThread();

// Runs the end now, once; later calls return at once. Normally reached through the exit
// handler, the unload of the library, or a Qt host's application going.
void end();

// Every thread the SDK makes (CountedThread) is known here from its construction to its
// destruction, so that the end can stop and join each.
void threadMade(QThread *thread);
void threadGone(QThread *thread);
// A transaction worker's thread: the pinpad's and the gateway's threads call into its
// worker, so it is stopped after every other SDK thread has finished.
void stopLast(QThread *thread);
// Called on such a thread once its first step has been taken and its loop is about to run.
void readyToStop(QThread *thread);
// Called by an SDK thread as it starts running: the end, reached from inside a callback on
// that thread, must not wait for the thread it runs on.
void markCurrentThread(QThread *thread);
// Called by an SDK thread as its run ends, before Qt finishes it (its objects go then): the
// end, waiting for it, looks again. (Nothing of the thread's own outlives its run: a
// thread-local object with a destructor would keep the library loaded past dlclose.)
void leavingRun();

// The thread of the SDK's own core application: it is stopped last, after every other.
void setCoreLoopStopper(std::function<void()> stop);

// Held by a transaction from the moment it decides to reverse an approval until the
// reversal's answer (or its failure) is known. The end waits for every hold, bounded by
// longestReversalHoldMs().
class ReversalHold
{
public:
    ReversalHold();
    ~ReversalHold();
    ReversalHold(const ReversalHold &) = delete;
    ReversalHold &operator=(const ReversalHold &) = delete;
};

// Held while a host thread starts a transaction: the end waits for it, so that no thread
// is started behind its back. False (and nothing is held) once the end has begun.
class StartGuard
{
public:
    StartGuard();
    ~StartGuard();
    StartGuard(const StartGuard &) = delete;
    StartGuard &operator=(const StartGuard &) = delete;
    explicit operator bool() const { return m_entered; }

private:
    bool m_entered = false;
};

// How long the end of the process waits, in all, for callbacks of the host's still running
// on SDK threads (nuvsdk.h names it).
constexpr int kCallbackHoldMs = 5000;

// Held by an SDK thread while it runs the host's code (a callback, a listener): once the end
// has waited kCallbackHoldMs for it, a thread still inside the host's code is no longer
// waited for.
class HostCall
{
public:
    HostCall();
    ~HostCall();
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;
};

// The longest single wait of the end between two looks at the SDK's threads: each change it
// waits for wakes it at once (a thread made, started or gone, a worker ready, host code
// left), so this only bounds a look that no change follows.
constexpr int kEndRelookMs = 100;

// For tests: how often the end looked at the host threads starting a transaction and at the
// SDK's threads, and how many changes of those threads could have woken it.
struct EndLooks
{
    unsigned long starters = 0;
    unsigned long threads = 0;
    unsigned long changes = 0;
};
EndLooks endLooksForTesting();

// A manager's callback gate, closed by the end: `close` waits (bounded) for a callback in
// progress and makes every later one a no-op. Returns a token for removeGate.
int addGate(std::function<bool(int waitMs)> close);
void removeGate(int token);

} // namespace nuv::lifetime
