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
//
// Kept ready (`keepReady`), it opens a fresh connection after each request's outcome, for
// the next one, which may read no card; at most one waits at a time, for
// kGatewayReadyMs, and one the gateway closes meanwhile is replaced (kReadyReplacements times
// between two requests at most). A ready connection carries one request only, as every
// other. A replaced one is never offered to a request: it leaves m_ready before it ends. One
// the gateway closed before its request reached Qt's HTTP thread is not written to: Qt opens
// a new connection for the request, whose body it has not read yet. One that closes while the
// request goes out fails that request after its body was handed over: in doubt, never sent
// again (the body cannot be read twice).
class PaymentConnectorImpl : public PaymentConnectorInterface
{
    Q_OBJECT
public:
    explicit PaymentConnectorImpl(const QString &url, bool keepReady = false);

    static constexpr int kReadyReplacements = 2;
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
    // On the gateway thread: the gateway closed the ready worker's connection.
    void onReadyClosed(PaymentConnectorWorker *worker);
    // Starts a ready exchange unless there is one; `asked` by prepare_transaction().
    void startReady(bool asked);
    void keepReady();
    // Under m_mutex: ends the ready exchange, if there is one, with no outcome.
    void dropReadyLocked();

    const QString m_url;
    const bool m_keepReady;
    QMutex m_mutex;    // guards the members below; taken by worker threads
    int m_running = 0; // exchanges whose worker has not gone
    bool m_deleteWhenIdle = false;
    // A ready exchange no request has taken yet; it stays alive until it is taken or ended
    // through here.
    PaymentConnectorWorker *m_ready = nullptr;
    bool m_readyAsked = false;   // m_ready was asked for by prepare_transaction()
    int m_readyReplacements = 0; // ready connections replaced since the last request
};

} // namespace nuv
