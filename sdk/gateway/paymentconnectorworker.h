#pragma once
#include "transactionrecord.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>

namespace nuv {

class ClientConnectionInterface;

// One gateway exchange: posts the request as JSON through one HTTPS client and turns the
// reply into a record. Runs on the gateway thread (PaymentConnectorImpl puts it there) and
// reports exactly one outcome, finished or error, tagged with the transaction id.
class PaymentConnectorWorker : public QObject
{
    Q_OBJECT
public:
    // `timeoutMs` > 0: the exchange's time-out in real milliseconds (the rest of a deadline
    // that began earlier), at most the gateway's; otherwise the gateway's.
    PaymentConnectorWorker(const QString &url, TransactionRecord &record, QString &transaction_id,
                           QObject *parent = nullptr, int timeoutMs = 0);
    // A ready exchange: opens its connection as it starts and posts once postRequest() hands
    // it a request; one that gets none within kGatewayReadyMs emits expired(), and one whose
    // connection the gateway closes while it waits emits closed() (looked at every
    // kReadyLookMs).
    explicit PaymentConnectorWorker(const QString &url);

    static constexpr int kReadyLookMs = 500;
    ~PaymentConnectorWorker() override;

    // Live workers in the process; lets tests see that every exchange is released.
    static int liveCount();

    // On the worker's thread: the request of a ready exchange, posted at once on the
    // connection it opened.
    void postRequest(const nuv::TransactionRecord &record, const QString &transaction_id, int timeoutMs);
    // On the worker's thread: a ready exchange that will post nothing ends, with no outcome.
    void endUnused();

signals:
    void finished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void error(QString transaction_id, const nuv::TransactionRecord &response_data);
    void expired();
    void closed();
    void unused();

public slots:
    int onProcess();
    void onClientConnected();
    void onClientConnectTimeout();
    void onClientError(const QString &error_message);
    void onClientInDoubt(const QString &error_message);
    void onMessageReceived(const QString &response);

private:
    // `reason`: why the request was not written (see ClientConnectionInterface::failureReason).
    void emitFailure(int code, const QString &reason = QString());
    void send();
    void stopWaiting();
    // A ready exchange looks whether the gateway has closed its connection meanwhile.
    void onLook();

    QString m_url;
    TransactionRecord m_request;
    QString m_transactionId;
    int m_timeoutMs = 0;
    ClientConnectionInterface *m_client = nullptr; // child of this worker, same thread
    bool m_done = false;                           // the outcome has been emitted
    bool m_waiting = false;                        // a ready exchange without its request yet
    QTimer *m_expiry = nullptr;                    // child: how long a ready exchange waits
    QTimer *m_look = nullptr;                      // child: when it looks at its connection again

    static std::atomic<int> s_live;
};

} // namespace nuv
