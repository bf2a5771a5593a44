#pragma once
#include "paymentconnectorinterface.h"

#include <QMutex>
#include <QString>

namespace nuv {

// The gateway connector for one URL: every run_transaction starts its own
// PaymentConnectorWorker on its own thread and forwards that worker's one outcome.
// Keeps no per-transaction state, so overlapping transactions do not interfere.
class PaymentConnectorImpl : public PaymentConnectorInterface
{
    Q_OBJECT
public:
    explicit PaymentConnectorImpl(const QString &url);
    ~PaymentConnectorImpl() override;

    int run_transaction(TransactionRecord record, QString &transaction_id) override;
    int run_transaction_within(TransactionRecord record, QString &transaction_id, int timeoutMs) override;

public slots:
    // Both run on the worker's thread (direct connections), as do the receivers of the
    // finished and error signals they emit.
    void onWorkerFinished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void onWorkerError(QString transaction_id, const nuv::TransactionRecord &response_data);

protected:
    // A deferred deletion that arrives while exchanges are running waits for the last of
    // them: their outcomes still reach the receivers, and no worker thread forwards into a
    // deleted connector.
    bool event(QEvent *event) override;

private:
    void onExchangeEnded();

    const QString m_url;
    QMutex m_mutex;              // guards the two members below; taken by worker threads
    int m_running = 0;           // exchanges whose thread has not finished
    bool m_deleteWhenIdle = false;
};

} // namespace nuv
