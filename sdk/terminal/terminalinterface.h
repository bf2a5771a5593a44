#pragma once
#include "transactionrecord.h"

#include <QObject>
#include <QString>

namespace nuv {

// The single door to the pinpad. run_transaction answers later with cardData or error,
// finalize_transaction with finished or error; every signal carries the transaction id
// it belongs to, and reaches every worker connected to the shared terminal.
class TerminalInterface : public QObject
{
    Q_OBJECT
public:
    TerminalInterface() : QObject(nullptr) {}
    ~TerminalInterface() override = default;

    // 0 started; -1 refused (busy), in which case error(149) has already been emitted.
    virtual int run_transaction(TransactionRecord &record, QString &transaction_id) = 0;
    virtual int finalize_transaction(TransactionRecord &record, QString &transaction_id) = 0;
    virtual bool isOpen() = 0;
    // Any thread: asks the card step of `transaction_id` to end with 151. True when taken: this
    // terminal holds the transaction and its card step still runs. Never waits for the pinpad.
    virtual bool cancel(const QString &transaction_id) = 0;

signals:
    void cardData(QString transaction_id, const nuv::TransactionRecord &response_data);
    void finished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void error(QString transaction_id, const nuv::TransactionRecord &response_data);
    void display_status(const QString &transaction_id, const QString &status);
    // A step of the transaction for the application's progress listener (progressevent.h).
    void progress(QString transaction_id, const nuv::TransactionRecord &event);
};

} // namespace nuv
