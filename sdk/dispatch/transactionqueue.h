#pragma once
#include <QtGlobal>

#include <deque>
#include <functional>
#include <mutex>

namespace nuv {

// One manager's admission of work. At most kMostRunning transactions run at once; each has at
// most one gateway exchange and one pinpad session at a time, so this also bounds the
// manager's threads and descriptors whatever the number of posts. Later posts wait their
// turn in the order they came, up to kMostWaiting of them and kMostWaitingBytes of requests
// (a request may be large); a post beyond either is refused at once and nothing of it is
// started.
//
// Threads: submit runs on the posting host thread, finished on the thread of the transaction
// that ended; either may start the next transaction, on its own thread, outside the lock.
class TransactionQueue
{
public:
    static constexpr int kMostRunning = 8;
    static constexpr int kMostWaiting = 10000;
    static constexpr qint64 kMostWaitingBytes = 64 * 1024 * 1024;

    using Start = std::function<void()>;
    enum class Admission { Started, Waiting, Refused };

    // Runs `start` now when a place is free, else keeps it in line, counting `bytes` for it
    // while it waits; Refused when the line is full or the queue is closed.
    Admission submit(Start start, qint64 bytes = 0);
    // A running transaction is over: its place goes to the first in line.
    void finished();
    // The manager goes: whatever still waits is dropped unstarted; nothing starts any more.
    void close();

    int running() const;
    int waiting() const;

    // Test seam: queues made afterwards use these limits; 0 restores the constants.
    static void setLimitsForTesting(int mostRunning, int mostWaiting, qint64 mostWaitingBytes = 0);

    TransactionQueue();

private:
    mutable std::mutex m_mutex;
    std::deque<std::pair<Start, qint64>> m_waiting;
    qint64 m_waitingBytes = 0;
    int m_running = 0;
    bool m_closed = false;
    const int m_mostRunning;
    const int m_mostWaiting;
    const qint64 m_mostWaitingBytes;
};

} // namespace nuv
