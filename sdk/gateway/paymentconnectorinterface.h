#pragma once
#include "transactionrecord.h"

#include <QObject>
#include <QString>

namespace nuv {

// Posts one transaction to the gateway and answers later with finished (the gateway's
// answer as a record) or error ("ErrorCode" 160 not delivered, 118 in doubt: written whole,
// but no complete answer within the time-out).
class PaymentConnectorInterface : public QObject
{
    Q_OBJECT
public:
    PaymentConnectorInterface() : QObject(nullptr) {}
    ~PaymentConnectorInterface() override = default;

    virtual int run_transaction(TransactionRecord record, QString &transaction_id) = 0;
    // The same with a time-out of `timeoutMs` real milliseconds (the rest of a deadline that
    // began earlier); a connector without deadlines of its own runs it as run_transaction.
    virtual int run_transaction_within(TransactionRecord record, QString &transaction_id, int timeoutMs)
    {
        Q_UNUSED(timeoutMs);
        return run_transaction(record, transaction_id);
    }

    // A request is coming soon (a card is being read): the connector may open its
    // connection now, so that the request finds it ready. A hint; nothing is posted.
    virtual void prepare_transaction() {}
    // The hint of prepare_transaction() no longer holds (that request will not come).
    virtual void release_prepared() {}

signals:
    void finished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void error(QString transaction_id, const nuv::TransactionRecord &response_data);
};

} // namespace nuv
