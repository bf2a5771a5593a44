#pragma once
#include "transactionrecord.h"

#include <QObject>
#include <QString>

namespace nuv {

// Posts one transaction to the gateway and answers later with finished (the gateway's
// answer as a record) or error ("ErrorCode" 160 unreachable, 118 no answer in time).
class PaymentConnectorInterface : public QObject
{
    Q_OBJECT
public:
    PaymentConnectorInterface() : QObject(nullptr) {}
    ~PaymentConnectorInterface() override = default;

    virtual int run_transaction(TransactionRecord record, QString &transaction_id) = 0;

signals:
    void finished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void error(QString transaction_id, const nuv::TransactionRecord &response_data);
};

} // namespace nuv
