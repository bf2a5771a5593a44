#pragma once
#include "paymentconnectorinterface.h"

#include <QMutex>
#include <QString>

namespace nuv {

class PaymentConnectorWorker;

// The gateway connector for one URL: every run_transaction runs its own
// PaymentConnectorWorker on the process's one gateway thread (gatewaythread.h) and forwards
// that worker's one outcome; it takes the ready exchange that prepare_transaction started,
// when there is one, or starts a new one. Keeps no per-transaction state, so overlapping
// transactions do not interfere.
class PaymentConnectorImpl : public PaymentConnectorInterface
{
    Q_OBJECT
public:
    explicit PaymentConnectorImpl(const QString &url);
    ~PaymentConnectorImpl() override;

    int run_transaction(TransactionRecord record, QString &transaction_id) override;
    int run_transaction_within(TransactionRecord record, QString &transaction_id, int timeoutMs) override;
    // Starts a ready exchange (its own client and connection) that the next run_transaction
    // takes; at most one at a time.
    void prepare_transaction() override;
    void release_prepared() override;

public slots:
    // Both run on the gateway thread (direct connections), as do the receivers of the
    // finished and error signals they emit.
    void onWorkerFinished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void onWorkerError(QString transaction_id, const nuv::TransactionRecord &response_data);

protected:
    // A deferred deletion that arrives while exchanges are running waits for the last of
    // them: their outcomes still reach the receivers through this connector, and the gateway
    // thread never forwards into a deleted one.
    bool event(QEvent *event) override;

private:
    void onExchangeEnded();
    // Runs `worker` on the gateway thread, its outcomes forwarded; false (and the worker
    // deleted) once the end of the process has stopped that thread.
    bool startExchange(PaymentConnectorWorker *worker);
    // On the gateway thread: the ready worker waited long enough.
    void onReadyExpired(PaymentConnectorWorker *worker);
    // Under m_mutex: ends the ready exchange, if there is one, with no outcome.
    void dropReadyLocked();

    const QString m_url;
    QMutex m_mutex;    // guards the members below; taken by worker threads
    int m_running = 0; // exchanges whose worker has not gone
    bool m_deleteWhenIdle = false;
    // A ready exchange no request has taken yet; it stays alive until it is taken or ended
    // through here.
    PaymentConnectorWorker *m_ready = nullptr;
};

} // namespace nuv
