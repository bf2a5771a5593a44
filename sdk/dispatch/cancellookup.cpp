#include "cancellookup.h"

#include <algorithm>

namespace nuv {

void CancelLookup::add(const std::shared_ptr<PaymentWorker::CancelReach> &reach)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The entries of ended transactions go as new ones come, so the list stays as long as
    // the transactions in flight.
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [](const std::weak_ptr<PaymentWorker::CancelReach> &e) { return e.expired(); }),
                    m_entries.end());
    m_entries.push_back(reach);
}

bool CancelLookup::cancel(const QString &sourceTraceNum)
{
    std::vector<std::shared_ptr<PaymentWorker::CancelReach>> live;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &entry : m_entries)
            if (auto reach = entry.lock())
                live.push_back(std::move(reach));
    }
    for (const auto &reach : live) {
        // Held while the worker decides: its destructor waits for this, so it stays alive.
        std::lock_guard<std::mutex> lock(reach->mutex);
        PaymentWorker *worker = reach->worker;
        if (!worker)
            continue;
        const bool meant =
            sourceTraceNum.isEmpty() ? worker->holdsPinpad() : worker->sourceTraceNum() == sourceTraceNum;
        if (meant && worker->cancel())
            return true;
    }
    return false;
}

} // namespace nuv
