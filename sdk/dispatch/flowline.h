#pragma once
#include <QObject>

#include <functional>
#include <mutex>

namespace nuv {

class CountedThread;

// The one thread a manager's transactions run on: their payment workers, every step of
// theirs and their host calls. Made for the first transaction, shared by those in flight with
// it, and let go once the last has ended, also after the manager went (its transactions
// finish silently). So a burst of transactions adds no thread of its own.
class FlowLine
{
public:
    FlowLine() = default;
    FlowLine(const FlowLine &) = delete;
    FlowLine &operator=(const FlowLine &) = delete;

    // Any thread: moves `worker` (made on the calling thread, with no parent) onto the line's
    // thread, made and started if there is none, and runs `begin` there first. The worker is
    // deleted there as the thread ends, if it has not gone before; it must call release() as
    // it goes.
    void admit(QObject *worker, std::function<void()> begin);
    // On the line's thread, as an admitted worker goes: the last one lets the thread go.
    void release();

private:
    std::mutex m_mutex;
    CountedThread *m_thread = nullptr; // under m_mutex
    int m_users = 0;                   // under m_mutex: admitted workers not yet gone
};

} // namespace nuv
