/*
 * Limits how many jobs run at once and keeps the surplus in a first-in, first-out line bounded by
 * count and by bytes. A job that gets a place is called by submit; when it is over, finished must
 * be called once for it, which either frees the place or hands it to the next job. One mutex
 * guards the line and its counters, and jobs are called after it is released.
 */
#include "transactionqueue.h"

#include <atomic>

namespace nuv {

namespace {
std::atomic<int> g_testMostRunning{0};
std::atomic<int> g_testMostWaiting{0};
std::atomic<qint64> g_testMostWaitingBytes{0};
} // namespace

void TransactionQueue::setLimitsForTesting(int mostRunning, int mostWaiting, qint64 mostWaitingBytes)
{
    g_testMostRunning.store(mostRunning);
    g_testMostWaiting.store(mostWaiting);
    g_testMostWaitingBytes.store(mostWaitingBytes);
}

TransactionQueue::TransactionQueue()
    : m_mostRunning(g_testMostRunning.load() > 0 ? g_testMostRunning.load() : kMostRunning),
      m_mostWaiting(g_testMostWaiting.load() > 0 ? g_testMostWaiting.load() : kMostWaiting),
      m_mostWaitingBytes(g_testMostWaitingBytes.load() > 0 ? g_testMostWaitingBytes.load() : kMostWaitingBytes)
{}

TransactionQueue::Admission TransactionQueue::submit(Start start, qint64 bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return Admission::Refused;
        // Behind anything already waiting, even when a place has just come free: in order.
        if (m_running >= m_mostRunning || !m_waiting.empty()) {
            // Either limit refuses: with 60 MiB waiting, a post of 5 MiB goes past the default 64
            // MiB although the count has room. A sum exactly at the limit is accepted.
            if (int(m_waiting.size()) >= m_mostWaiting || m_waitingBytes + bytes > m_mostWaitingBytes)
                return Admission::Refused;
            m_waiting.emplace_back(std::move(start), bytes);
            m_waitingBytes += bytes;
            return Admission::Waiting;
        }
        ++m_running;
    }
    start();
    return Admission::Started;
}

void TransactionQueue::finished()
{
    Start next;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed || m_waiting.empty()) {
            --m_running;
            return;
        }
        // The place passes straight to the first in line.
        next = std::move(m_waiting.front().first);
        // m_running is left alone on this path, as one job leaves and another takes its place: 8
        // running stay 8.
        m_waitingBytes -= m_waiting.front().second;
        m_waiting.pop_front();
    }
    next();
}

void TransactionQueue::close()
{
    std::deque<std::pair<Start, qint64>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        dropped.swap(m_waiting);
        m_waitingBytes = 0;
    }
    // Released outside the lock: a post holds its manager's terminal and connector.
}

int TransactionQueue::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

int TransactionQueue::waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_waiting.size());
}

} // namespace nuv
