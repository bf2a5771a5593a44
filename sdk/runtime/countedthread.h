#pragma once
#include "sdklifetime.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>

namespace nuv {

// Counts the live objects of the class that holds one as a member, for the same reason as
// CountedThread: a leak shows up as a number in tests.
template <typename Counted>
class LiveCount
{
public:
    LiveCount() { s_live.fetch_add(1); }
    LiveCount(const LiveCount &) : LiveCount() {}
    ~LiveCount() { s_live.fetch_sub(1); }
    LiveCount &operator=(const LiveCount &) = default;
    static int live() { return s_live.load(); }

private:
    static inline std::atomic<int> s_live{0};
};

// Every thread the SDK makes is one of these: the end of the process stops and joins each
// (sdklifetime.h).
class SdkThread : public QThread
{
    Q_OBJECT
public:
    explicit SdkThread(QObject *parent = nullptr) : QThread(parent) { lifetime::threadMade(this); }
    // Known to the end until the thread has finished for good: its object is deleted once
    // finished() is emitted, while the thread still deletes its own objects (a network access
    // manager waits there for its HTTP thread), and the end must not return before that.
    // QThread's own destructor would wait for it just after.
    ~SdkThread() override
    {
        if (QThread::currentThread() != this)
            wait();
        lifetime::threadGone(this);
    }

protected:
    void run() override
    {
        lifetime::markCurrentThread(this);
        QThread::run();
        lifetime::leavingRun();
    }
};

// A per-transaction SdkThread that counts its live instances, so that a leak of such threads
// shows up in tests and diagnostics instead of as slow memory growth in the field.
class CountedThread : public SdkThread
{
    Q_OBJECT
public:
    explicit CountedThread(QObject *parent = nullptr) : SdkThread(parent) { s_live.fetch_add(1); }
    ~CountedThread() override { s_live.fetch_sub(1); }

    static int liveCount() { return s_live.load(); }

private:
    static inline std::atomic<int> s_live{0};
};

// Objects made on a host's or a short-lived thread get their deferred deletion from the core
// event loop: the host's thread (an Android application's, say) runs no Qt event loop.
inline void adoptIntoCoreLoop(QObject *object)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        object->moveToThread(app->thread());
}

} // namespace nuv
