#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace nuv {

// The turn of one manager's host code (callbacks and progress listeners): one call at a
// time, in the order the calls asked, and no SDK lock held while a call runs. A call waits
// for its turn on a condition; the mutex guards only the turn's own fields and is never held
// across host code, so host code may call any entry point of the SDK. A thread that has the
// turn and asks again (a call made from inside host code) has it at once.
class HostTurn
{
public:
    // Holds the turn for a scope; false when the turn is closed (nothing may run).
    class Held
    {
    public:
        explicit Held(HostTurn &turn) : m_turn(turn), m_held(turn.enter()) {}
        ~Held()
        {
            if (m_held)
                m_turn.leave();
        }
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        explicit operator bool() const { return m_held; }

    private:
        HostTurn &m_turn;
        bool m_held;
    };

    // No call begins after this; waits up to `waitMs` (< 0: for ever) for the call in progress
    // on another thread. True when none runs there any more. The calling thread's own call,
    // should it close from inside one, is not waited for.
    bool close(int waitMs = -1);
    // Whether this thread has the turn (it runs host code of this manager).
    bool heldHere() const;
    // How many turns were asked for (not counting calls from inside a call).
    std::uint64_t askedForTesting() const;

private:
    bool enter();
    void leave();
    // Under m_mutex: no call of another thread runs.
    bool idleForOthers() const { return m_depth == 0 || m_holder == std::this_thread::get_id(); }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_nextTicket = 0; // the ticket the next call takes
    std::uint64_t m_serving = 0;    // the ticket whose call may run
    std::thread::id m_holder;       // the thread of the call that runs
    int m_depth = 0;                // its nesting (0: no call runs)
    bool m_closed = false;
};

} // namespace nuv
