#include "paymentconnectorimpl.h"

#include "gatewaythread.h"
#include "logging.h"
#include "paymentconnectorworker.h"
#include "sdklifetime.h"

#include <QEvent>
#include <QMutexLocker>

namespace nuv {

PaymentConnectorImpl::PaymentConnectorImpl(const QString &url, bool keepReady) : m_url(url), m_keepReady(keepReady) {}

PaymentConnectorImpl::~PaymentConnectorImpl() = default;

int PaymentConnectorImpl::run_transaction(TransactionRecord record, QString &transaction_id)
{
    return run_transaction_within(record, transaction_id, 0);
}

int PaymentConnectorImpl::run_transaction_within(TransactionRecord record, QString &transaction_id, int timeoutMs)
{
    qCDebug(lcGateway, "PaymentConnectorImpl::send_transaction, tid: %s", qPrintable(transaction_id));

    bool tookReady = false;
    {
        // Held while the request is handed over: the gateway thread, should the end of the
        // process stop it meanwhile, cannot let the ready exchange go before it is no longer
        // offered.
        QMutexLocker lock(&m_mutex);
        m_readyReplacements = 0;
        PaymentConnectorWorker *ready = nullptr;
        std::swap(ready, m_ready);
        if (ready) {
            // To the gateway thread, where the ready exchange lives: it can no longer expire or
            // be dropped, since it is no longer m_ready.
            const QString id = transaction_id;
            QMetaObject::invokeMethod(
                ready, [ready, record, id, timeoutMs] { ready->postRequest(record, id, timeoutMs); },
                Qt::QueuedConnection);
            tookReady = true;
        }
    }
    if (!tookReady)
        startExchange(new PaymentConnectorWorker(m_url, record, transaction_id, nullptr, timeoutMs));
    return 0;
}

void PaymentConnectorImpl::prepare_transaction()
{
    startReady(true);
}

void PaymentConnectorImpl::startReady(bool asked)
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
    // On the gateway thread; each ends the exchange unless a post took it first.
    connect(
        worker, &PaymentConnectorWorker::expired, this, [this, worker] { onReadyExpired(worker); },
        Qt::DirectConnection);
    connect(
        worker, &PaymentConnectorWorker::closed, this, [this, worker] { onReadyClosed(worker); }, Qt::DirectConnection);
    // Started before it is offered: a post hands it its request on the gateway thread.
    if (!startExchange(worker))
        return;
    QMutexLocker lock(&m_mutex);
    if (m_ready || m_deleteWhenIdle) {
        QMetaObject::invokeMethod(worker, &PaymentConnectorWorker::endUnused, Qt::QueuedConnection);
        return;
    }
    m_ready = worker;
    m_readyAsked = asked;
}

void PaymentConnectorImpl::release_prepared()
{
    QMutexLocker lock(&m_mutex);
    // One kept for any request stays: the hint was about a card's request only.
    if (m_readyAsked)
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

void PaymentConnectorImpl::onReadyClosed(PaymentConnectorWorker *worker)
{
    // Left as it is unless connections are kept: its request, should one come, finds Qt
    // opening a new connection for it.
    if (!m_keepReady)
        return;
    QMutexLocker lock(&m_mutex);
    if (m_ready != worker)
        return; // taken: its request is on the way to this thread, and Qt opens a new connection
    m_ready = nullptr;
    // Replaced, a few times between two requests at most: a gateway that closes every idle
    // connection at once is not dialled for ever.
    const bool replace = m_readyReplacements < kReadyReplacements;
    if (replace)
        ++m_readyReplacements;
    const bool asked = m_readyAsked;
    lock.unlock();
    worker->endUnused();
    if (replace)
        startReady(asked);
}

bool PaymentConnectorImpl::startExchange(PaymentConnectorWorker *worker)
{
    // The exchange lives on the gateway thread, beside every other one, and goes there after
    // its one outcome (or, ready and unused, at its end).
    // From the gateway thread: direct, so the connector's forwarding runs on that thread, not
    // in the core loop where the connector lives (the payment workers post what they receive
    // to their own thread).
    connect(worker, &PaymentConnectorWorker::finished, this, &PaymentConnectorImpl::onWorkerFinished,
            Qt::DirectConnection);
    connect(worker, &PaymentConnectorWorker::error, this, &PaymentConnectorImpl::onWorkerError, Qt::DirectConnection);
    connect(worker, &PaymentConnectorWorker::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
    connect(worker, &PaymentConnectorWorker::error, worker, &QObject::deleteLater, Qt::DirectConnection);
    connect(worker, &PaymentConnectorWorker::unused, worker, &QObject::deleteLater, Qt::DirectConnection);
    // On the gateway thread as the worker goes, after its outcome has been forwarded (or as
    // the end of the process takes the gateway thread and its exchanges down). A ready
    // exchange that goes is offered no more.
    connect(
        worker, &QObject::destroyed, this,
        [this, worker] {
            {
                QMutexLocker lock(&m_mutex);
                if (m_ready == worker)
                    m_ready = nullptr;
            }
            onExchangeEnded();
        },
        Qt::DirectConnection);

    {
        QMutexLocker lock(&m_mutex);
        ++m_running;
    }
    // To the gateway thread: the worker becomes one of its exchanges and starts.
    if (gateway::handOver(worker, [worker](gateway::Network *network) {
            worker->setParent(network);
            worker->onProcess();
        }))
        return true;
    // The end of the process has stopped the gateway thread: nothing goes out any more, and
    // no outcome reaches the host now. Its going counts it out again.
    qCDebug(lcGateway, "PaymentConnectorImpl: the gateway thread has stopped; the exchange is not started");
    delete worker;
    return false;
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
    keepReady();
}

void PaymentConnectorImpl::onWorkerError(QString transaction_id, const TransactionRecord &response_data)
{
    qCDebug(lcGateway, "PaymentConnectorImpl::worker_error, tid: %s", qPrintable(transaction_id));
    emit error(transaction_id, response_data);
    keepReady();
}

// After a request was used: the next one finds a connection of its own ready.
void PaymentConnectorImpl::keepReady()
{
    if (m_keepReady)
        startReady(false);
}

} // namespace nuv
