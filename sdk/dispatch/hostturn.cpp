/*
 * Host calls are served by ticket: enter() draws a number and sleeps until m_serving reaches it,
 * leave() advances m_serving and wakes the sleepers, and close() turns the sleepers away, then
 * waits out a running call.
 */
#include "hostturn.h"

namespace nuv {

bool HostTurn::enter()
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Tested before the nesting case, so once closed even the holder's nested call is refused.
    if (m_closed)
        return false;
    if (m_depth > 0 && m_holder == self) {
        ++m_depth;
        return true;
    }
    const std::uint64_t ticket = m_nextTicket++;
    m_changed.wait(lock, [&] { return m_closed || (m_depth == 0 && m_serving == ticket); });
    if (m_closed) {
        // Once closed no call runs, so the tickets left behind are never served.
        return false;
    }
    m_holder = self;
    m_depth = 1;
    return true;
}

void HostTurn::leave()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_depth > 0)
            return;
        m_holder = std::thread::id();
        ++m_serving;
    }
    // Wakes all: with tickets 1 and 2 waiting, notify_one could wake 2 while 1 is served, and 1
    // would sleep on.
    m_changed.notify_all();
}

bool HostTurn::close(int waitMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closed = true;
    m_changed.notify_all();
    const auto idle = [this] { return idleForOthers(); };
    if (waitMs < 0) {
        m_changed.wait(lock, idle);
        return true;
    }
    // False on timeout, yet the turn stays closed.
    return m_changed.wait_for(lock, std::chrono::milliseconds(waitMs), idle);
}

bool HostTurn::heldHere() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_depth > 0 && m_holder == std::this_thread::get_id();
}

std::uint64_t HostTurn::askedForTesting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextTicket;
}

} // namespace nuv
