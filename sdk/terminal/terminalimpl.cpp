#include "terminalimpl.h"

#include "countedthread.h"
#include "logging.h"
#include "nuvsdk.h"
#include "terminalworker.h"
#include "waits.h"

#include <chrono>
#include <functional>
#include <future>

namespace nuv {

namespace {

std::mutex g_forwardingWaitHookMutex;
std::function<void()> g_forwardingWaitHook;

} // namespace

void TerminalImpl::setForwardingWaitHookForTesting(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(g_forwardingWaitHookMutex);
    g_forwardingWaitHook = std::move(hook);
}

TerminalImpl::TerminalImpl(QObject *) : TerminalInterface() {}

TerminalImpl::~TerminalImpl()
{
    // A forwarding slot may still be returning on a worker thread after its signal released
    // the last reference to this terminal; it needs only a few more instructions, and wakes
    // this wait as it leaves. The bound is the one an admission waits for a last signal; past
    // it the terminal goes with a warning (the slot is then held by code it calls, for long).
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hookLock(g_forwardingWaitHookMutex);
        hook = g_forwardingWaitHook;
    }
    std::unique_lock<std::mutex> lock(m_busyMutex);
    if (m_forwarding == 0)
        return;
    if (hook)
        hook(); // with m_busyMutex held: the slot cannot leave before this wait has begun
    if (!m_busyReleased.wait_for(lock, std::chrono::milliseconds(waits::ms(waits::kPinpadResponseMs)),
                                 [this] { return m_forwarding == 0; }))
        qCWarning(lcTerminal, "TerminalImpl: a last signal is still being forwarded as the terminal goes");
}

int TerminalImpl::run_transaction(TransactionRecord &record, QString &transaction_id)
{
    qCDebug(lcTerminal, "TerminalImpl::run_transaction, tid: %s", qPrintable(transaction_id));
    if (!admit()) {
        emit error(transaction_id,
                   TransactionRecord{{QString::fromLatin1(_ErrorCode_), QString::number(TAMRIX_ERR_PINPAD_BUSY)}});
        return -1;
    }

    auto *worker = new TerminalWorker(record, transaction_id, nullptr);
    auto *thread = new CountedThread;
    worker->moveToThread(thread);
    adoptIntoCoreLoop(thread);
    {
        std::lock_guard<std::mutex> lock(m_current->mutex);
        m_current->worker = worker;
        m_current->id = transaction_id;
    }

    // From the worker's thread: direct, so the terminal's signals are emitted on the worker's
    // thread (the payment workers post what they receive to their own thread); the terminal,
    // which lives in the core loop, only forwards.
    connect(worker, &TerminalWorker::cardData, this, &TerminalImpl::onWorkerCardData, Qt::DirectConnection);
    connect(worker, &TerminalWorker::finished, this, &TerminalImpl::onWorkerFinished, Qt::DirectConnection);
    connect(worker, &TerminalWorker::error, this, &TerminalImpl::onWorkerError, Qt::DirectConnection);
    connect(worker, &TerminalWorker::display_status, this, &TerminalInterface::display_status, Qt::DirectConnection);
    connect(worker, &TerminalWorker::progress, this, &TerminalInterface::progress, Qt::DirectConnection);
    // A worker whose thread is stopped as the process ends goes without its final signal:
    // forget it on the deleting thread, under the lock the hand-overs to it take, so that a
    // gateway answer or a cancel arriving then does not reach a worker being deleted. A call
    // queued to it before this runs goes with it. Every worker goes this way, also after its
    // last signal, when that signal may have let this terminal go on its own thread: the
    // hand-over holds the shared record of the current worker, not the terminal.
    connect(
        worker, &TerminalWorker::goingAway, worker, [current = m_current, worker] { current->forget(worker); },
        Qt::DirectConnection);
    // On the worker's thread: it starts the worker and, after the final signal, quits its own
    // loop; the thread object's deletion is posted to the core loop, which owns it.
    connect(thread, &QThread::started, worker, &TerminalWorker::onProcess, Qt::DirectConnection);
    connect(worker, &TerminalWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &TerminalWorker::error, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
    thread->start(QThread::InheritPriority);
    return 0;
}

int TerminalImpl::finalize_transaction(TransactionRecord &record, QString &transaction_id)
{
    qCDebug(lcTerminal, "TerminalImpl::finalize_transaction, tid: %s", qPrintable(transaction_id));
    {
        std::lock_guard<std::mutex> lock(m_current->mutex);
        if (m_current->worker && m_current->id == transaction_id) {
            // From the caller's thread (a gateway exchange's, or the terminal worker's own) to
            // the terminal worker's: queued, because the worker's thread alone drives the
            // pinpad link. Should the worker end before the
            // call runs, Qt drops the call with the worker.
            TerminalWorker *worker = m_current->worker;
            QMetaObject::invokeMethod(
                worker,
                [worker, data = record, id = transaction_id]() mutable { worker->onFinalizeTransaction(data, id); },
                Qt::QueuedConnection);
            return 0;
        }
    }
    // No live worker for this transaction: its pinpad side is gone.
    qCWarning(lcTerminal, "TerminalImpl::finalize_transaction, no pinpad session for tid: %s",
              qPrintable(transaction_id));
    emit error(transaction_id,
               TransactionRecord{{QString::fromLatin1(_ErrorCode_), QString::number(TAMRIX_ERR_PINPAD_INVALID)}});
    return -1;
}

bool TerminalImpl::cancel(const QString &transaction_id)
{
    // Under this lock the worker cannot go: it is cleared under the same lock before its last
    // signal, and deleted only after that.
    std::lock_guard<std::mutex> lock(m_current->mutex);
    if (!m_current->worker || m_current->id != transaction_id)
        return false;
    return m_current->worker->requestCancel();
}

bool TerminalImpl::isOpen()
{
    // Hand-over to the worker's thread, which owns the service and its link. The answer is
    // awaited without m_current's lock, which the worker takes as it ends. A worker that goes before
    // it answers drops the call, and with it the promise: the link counts as closed.
    std::future<bool> answer;
    {
        std::lock_guard<std::mutex> lock(m_current->mutex);
        if (!m_current->worker)
            return false;
        TerminalWorker *worker = m_current->worker;
        if (QThread::currentThread() == worker->thread())
            return worker->isOpen();
        auto promise = std::make_shared<std::promise<bool>>();
        answer = promise->get_future();
        QMetaObject::invokeMethod(
            worker, [worker, promise = std::move(promise)] { promise->set_value(worker->isOpen()); },
            Qt::QueuedConnection);
    }
    if (answer.wait_for(std::chrono::milliseconds(waits::ms(waits::kPinpadAckMs))) != std::future_status::ready)
        return false;
    try {
        return answer.get();
    } catch (const std::future_error &) {
        return false;
    }
}

void TerminalImpl::onWorkerCardData(QString transaction_id, const TransactionRecord &response_data)
{
    qCDebug(lcTerminal, "TerminalImpl::onWorkerCardData, tid: %s", qPrintable(transaction_id));
    emit cardData(transaction_id, response_data);
}

void TerminalImpl::onWorkerFinished(QString transaction_id, const TransactionRecord &response_data)
{
    qCDebug(lcTerminal, "TerminalImpl::onWorkerFinished, tid: %s", qPrintable(transaction_id));
    forwardEnd(&TerminalInterface::finished, transaction_id, response_data);
}

void TerminalImpl::onWorkerError(QString transaction_id, const TransactionRecord &response_data)
{
    qCDebug(lcTerminal, "TerminalImpl::onWorkerError, tid: %s", qPrintable(transaction_id));
    forwardEnd(&TerminalInterface::error, transaction_id, response_data);
}

bool TerminalImpl::admit()
{
    std::unique_lock<std::mutex> lock(m_busyMutex);
    if (m_busy && m_finishing && m_finishingThread != QThread::currentThreadId()) {
        // The holder is past its last step; wait (bounded) for its last signal to return.
        m_busyReleased.wait_for(lock, std::chrono::milliseconds(waits::ms(waits::kPinpadResponseMs)),
                                [this] { return !m_busy || !m_finishing; });
    }
    if (m_busy)
        return false;
    m_busy = true;
    return true;
}

void TerminalImpl::forwardEnd(void (TerminalInterface::*signal)(QString, const TransactionRecord &),
                              const QString &transaction_id, const TransactionRecord &response_data)
{
    {
        std::lock_guard<std::mutex> lock(m_busyMutex);
        ++m_forwarding;
        m_finishing = true;
        m_finishingThread = QThread::currentThreadId();
    }
    release(transaction_id);
    (this->*signal)(transaction_id, response_data);
    // Freed only now, so that a receiver starting a transaction from its handler, on this
    // thread, is refused.
    // The destructor may run as soon as the lock is free, and takes the condition with it: it
    // is notified under the lock, and nothing of this terminal is touched after.
    std::lock_guard<std::mutex> lock(m_busyMutex);
    m_busy = false;
    m_finishing = false;
    m_finishingThread = nullptr;
    --m_forwarding;
    m_busyReleased.notify_all();
}

void TerminalImpl::release(const QString &transaction_id)
{
    std::lock_guard<std::mutex> lock(m_current->mutex);
    if (m_current->id == transaction_id) {
        m_current->worker = nullptr;
        m_current->id.clear();
    }
}

void TerminalImpl::Current::forget(const TerminalWorker *gone)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (worker == gone) {
        worker = nullptr;
        id.clear();
    }
}

} // namespace nuv
