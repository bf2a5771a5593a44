#pragma once
// The transactions of one manager that an operator's cancel can reach: by the request's
// "SourceTraceNum", or, without one, the card transaction that holds the pinpad.
#include "paymentworker.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace nuv {

class CancelLookup
{
public:
    // Called as a worker is made, before its thread starts; the entry goes with the worker.
    void add(const std::shared_ptr<PaymentWorker::CancelReach> &reach);
    // True when a transaction took the cancel (see PaymentWorker::cancel). Any thread; waits
    // for nothing but another cancel's decision.
    bool cancel(const QString &sourceTraceNum);

private:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<PaymentWorker::CancelReach>> m_entries; // under m_mutex
};

} // namespace nuv
