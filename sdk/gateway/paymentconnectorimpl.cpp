#include "paymentconnectorimpl.h"

#include "countedthread.h"
#include "logging.h"
#include "paymentconnectorworker.h"
#include "sdklifetime.h"

#include <QEvent>
#include <QMutexLocker>

namespace nuv {

PaymentConnectorImpl::PaymentConnectorImpl(const QString &url) : m_url(url) {}

PaymentConnectorImpl::~PaymentConnectorImpl() = default;

int PaymentConnectorImpl::run_transaction(TransactionRecord record, QString &transaction_id)
{
    return run_transaction_within(record, transaction_id, 0);
}

int PaymentConnectorImpl::run_transaction_within(TransactionRecord record, QString &transaction_id, int timeoutMs)
{
    qCDebug(lcGateway, "PaymentConnectorImpl::send_transaction, tid: %s", qPrintable(transaction_id));

    {
        // Held while the request is handed over: the ready exchange's thread, should the end
        // of the process stop it meanwhile, cannot let it go before it is no longer offered.
        QMutexLocker lock(&m_mutex);
        PaymentConnectorWorker *ready = nullptr;
        std::swap(ready, m_ready);
        if (ready) {
            // To the ready exchange's thread, which runs its loop until this post's outcome: it
            // can no longer expire or be dropped, since it is no longer m_ready.
            const QString id = transaction_id;
            QMetaObject::invokeMethod(
                ready, [ready, record, id, timeoutMs] { ready->postRequest(record, id, timeoutMs); },
                Qt::QueuedConnection);
            return 0;
        }
    }
    startExchange(new PaymentConnectorWorker(m_url, record, transaction_id, nullptr, timeoutMs));
    return 0;
}

void PaymentConnectorImpl::prepare_transaction()
{
    // A hint only: as the process ends, no connection is opened for a request to come.
    if (lifetime::ending())
        return;
    {
        QMutexLocker lock(&m_mutex);
        if (m_ready || m_deleteWhenIdle)
            return;
    }
    auto *worker = new PaymentConnectorWorker(m_url);
    // On the worker's thread; ends the exchange unless a post took it first.
    connect(
        worker, &PaymentConnectorWorker::expired, this, [this, worker] { onReadyExpired(worker); },
        Qt::DirectConnection);
    // Its thread may end without it (the end of the process stops every SDK thread), and the
    // worker goes with it: no longer offered then.
    connect(
        worker, &QObject::destroyed, this,
        [this, worker] {
            QMutexLocker lock(&m_mutex);
            if (m_ready == worker)
                m_ready = nullptr;
        },
        Qt::DirectConnection);
    // Started before it is offered: a post hands it its request on its own thread.
    startExchange(worker);
    QMutexLocker lock(&m_mutex);
    if (m_ready || m_deleteWhenIdle) {
        QMetaObject::invokeMethod(worker, &PaymentConnectorWorker::endUnused, Qt::QueuedConnection);
        return;
    }
    m_ready = worker;
}

void PaymentConnectorImpl::release_prepared()
{
    QMutexLocker lock(&m_mutex);
    dropReadyLocked();
}

void PaymentConnectorImpl::dropReadyLocked()
{
    PaymentConnectorWorker *ready = nullptr;
    std::swap(ready, m_ready);
    if (ready)
        QMetaObject::invokeMethod(ready, &PaymentConnectorWorker::endUnused, Qt::QueuedConnection);
}

void PaymentConnectorImpl::onReadyExpired(PaymentConnectorWorker *worker)
{
    QMutexLocker lock(&m_mutex);
    if (m_ready != worker)
        return; // taken: its request is on the way to this thread
    m_ready = nullptr;
    lock.unlock();
    worker->endUnused();
}

void PaymentConnectorImpl::startExchange(PaymentConnectorWorker *worker)
{
    auto *thread = new CountedThread;
    // The thread object's deferred deletion must be carried out by a loop that outlives the
    // exchange. The caller's thread (a payment worker's) may quit before this exchange ends,
    // so the thread object belongs to the core event loop. The worker itself is deleted on its
    // own thread as that thread finishes.
    adoptIntoCoreLoop(thread);
    worker->moveToThread(thread);

    // From the exchange's thread: direct, so the connector's forwarding slots, and the
    // payment workers behind them, run on that thread, not in the core loop where the
    // connector lives.
    connect(worker, &PaymentConnectorWorker::finished, this, &PaymentConnectorImpl::onWorkerFinished,
            Qt::DirectConnection);
    connect(worker, &PaymentConnectorWorker::error, this, &PaymentConnectorImpl::onWorkerError, Qt::DirectConnection);
    // On the exchange's thread as it starts and ends; the thread object's deletion is posted
    // to the core loop.
    connect(thread, &QThread::started, worker, &PaymentConnectorWorker::onProcess, Qt::DirectConnection);
    connect(worker, &PaymentConnectorWorker::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &PaymentConnectorWorker::error, thread, &QThread::quit, Qt::DirectConnection);
    connect(worker, &PaymentConnectorWorker::unused, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);

    // Runs on the worker's thread after the outcome has been forwarded and the loop has ended.
    connect(thread, &QThread::finished, this, &PaymentConnectorImpl::onExchangeEnded, Qt::DirectConnection);
    // A ready exchange whose thread the end of the process stopped is offered no more: the
    // worker is deleted after these handlers, and a post must not reach it then.
    connect(
        thread, &QThread::finished, this,
        [this, worker] {
            QMutexLocker lock(&m_mutex);
            if (m_ready == worker)
                m_ready = nullptr;
        },
        Qt::DirectConnection);

    {
        QMutexLocker lock(&m_mutex);
        ++m_running;
    }
    thread->start(QThread::InheritPriority);
}

void PaymentConnectorImpl::onExchangeEnded()
{
    QMutexLocker lock(&m_mutex);
    --m_running;
    if (m_running == 0 && m_deleteWhenIdle) {
        m_deleteWhenIdle = false;
        deleteLater(); // carried out by the connector's own thread
    }
}

bool PaymentConnectorImpl::event(QEvent *event)
{
    if (event->type() == QEvent::DeferredDelete) {
        QMutexLocker lock(&m_mutex);
        dropReadyLocked(); // no request will take it now
        if (m_running > 0) {
            m_deleteWhenIdle = true;
            return true;
        }
    }
    return PaymentConnectorInterface::event(event);
}

void PaymentConnectorImpl::onWorkerFinished(QString transaction_id, const TransactionRecord &response_data)
{
    qCDebug(lcGateway, "PaymentConnectorImpl::worker_finished, tid: %s", qPrintable(transaction_id));
    emit finished(transaction_id, response_data);
}

void PaymentConnectorImpl::onWorkerError(QString transaction_id, const TransactionRecord &response_data)
{
    qCDebug(lcGateway, "PaymentConnectorImpl::worker_error, tid: %s", qPrintable(transaction_id));
    emit error(transaction_id, response_data);
}

} // namespace nuv
