#pragma once
#include "paymentconnectorinterface.h"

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

public slots:
    // Both run on the worker's thread (direct connections), as do the receivers of the
    // finished and error signals they emit.
    void onWorkerFinished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void onWorkerError(QString transaction_id, const nuv::TransactionRecord &response_data);

private:
    const QString m_url;
};

} // namespace nuv
