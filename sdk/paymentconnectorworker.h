#pragma once
#include "transactionrecord.h"

#include <QObject>
#include <QString>

#include <atomic>

namespace nuv {

class ClientConnectionInterface;

// One gateway exchange: posts the request as JSON through one HTTPS client and turns the
// reply into a record. Runs on a thread of its own (started by PaymentConnectorImpl) and
// reports exactly one outcome, finished or error, tagged with the transaction id.
class PaymentConnectorWorker : public QObject
{
    Q_OBJECT
public:
    // `timeoutMs` > 0: the exchange's time-out in real milliseconds (the rest of a deadline
    // that began earlier), at most the gateway's; otherwise the gateway's.
    PaymentConnectorWorker(const QString &url, TransactionRecord &record, QString &transaction_id,
                           QObject *parent = nullptr, int timeoutMs = 0);
    ~PaymentConnectorWorker() override;

    // Live workers in the process; lets tests see that every exchange is released.
    static int liveCount();

signals:
    void finished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void error(QString transaction_id, const nuv::TransactionRecord &response_data);

public slots:
    int onProcess();
    void onClientConnected();
    void onClientConnectTimeout();
    void onClientError(const QString &error_message);
    void onClientInDoubt(const QString &error_message);
    void onClientDisconnected();
    void onMessageReceived(const QString &response);

private:
    // `reason`: why the request was not written (see ClientConnectionInterface::failureReason).
    void emitFailure(int code, const QString &reason = QString());

    QString m_url;
    TransactionRecord m_request;
    QString m_transactionId;
    int m_timeoutMs = 0;
    ClientConnectionInterface *m_client = nullptr; // child of this worker, same thread
    bool m_done = false;                           // the outcome has been emitted

    static std::atomic<int> s_live;
};

} // namespace nuv
