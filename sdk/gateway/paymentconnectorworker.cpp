#include "paymentconnectorworker.h"

#include "clientconnectioninterface.h"
#include "factories.h"
#include "httpsclient.h"
#include "logging.h"
#include "nuvsdk.h"
#include "waits.h"

#include <QUrl>

namespace nuv {

std::atomic<int> PaymentConnectorWorker::s_live{0};

PaymentConnectorWorker::PaymentConnectorWorker(const QString &url, TransactionRecord &record, QString &transaction_id,
                                               QObject *parent, int timeoutMs)
    : QObject(parent), m_url(url), m_request(record), m_transactionId(transaction_id), m_timeoutMs(timeoutMs)
{
    s_live.fetch_add(1);
}

PaymentConnectorWorker::PaymentConnectorWorker(const QString &url) : QObject(nullptr), m_url(url), m_waiting(true)
{
    s_live.fetch_add(1);
}

// Runs on the gateway thread after the outcome (a deferred deletion), or as that thread
// finishes at the end of the process. The client is a child and goes with the worker right
// here, its replies with it.
PaymentConnectorWorker::~PaymentConnectorWorker()
{
    qCDebug(lcGateway, "~PaymentConnectorWorker, tid: %s", qPrintable(currentThreadIdText()));
    s_live.fetch_sub(1);
}

int PaymentConnectorWorker::liveCount()
{
    return s_live.load();
}

int PaymentConnectorWorker::onProcess()
{
    qCDebug(lcGateway, "PaymentConnectorWorker: start process, tid: %s", qPrintable(currentThreadIdText()));
    m_client = createHttpsClientConnection();
    m_client->setParent(this);
    connect(m_client, &ClientConnectionInterface::connected, this, &PaymentConnectorWorker::onClientConnected,
            Qt::DirectConnection);
    connect(m_client, &ClientConnectionInterface::connect_timeout, this,
            &PaymentConnectorWorker::onClientConnectTimeout, Qt::DirectConnection);
    connect(m_client, &ClientConnectionInterface::error, this, &PaymentConnectorWorker::onClientError,
            Qt::DirectConnection);
    connect(m_client, &ClientConnectionInterface::in_doubt, this, &PaymentConnectorWorker::onClientInDoubt,
            Qt::DirectConnection);
    connect(m_client, &ClientConnectionInterface::finished, this, &PaymentConnectorWorker::onMessageReceived,
            Qt::DirectConnection);
    m_client->connect(QUrl(m_url, QUrl::TolerantMode), waits::kGatewayReplyMs / 1000);
    return 0;
}

void PaymentConnectorWorker::onClientConnected()
{
    qCDebug(lcGateway, "PaymentConnectorWorker: client connected, tid: %s", qPrintable(m_transactionId));
    if (m_waiting) {
        m_client->preconnect();
        m_expiry = new QTimer(this);
        m_expiry->setSingleShot(true);
        connect(m_expiry, &QTimer::timeout, this, &PaymentConnectorWorker::expired, Qt::DirectConnection);
        m_expiry->start(waits::ms(waits::kGatewayReadyMs));
        m_look = new QTimer(this);
        connect(m_look, &QTimer::timeout, this, &PaymentConnectorWorker::onLook, Qt::DirectConnection);
        m_look->start(waits::ms(kReadyLookMs));
        return;
    }
    send();
}

void PaymentConnectorWorker::postRequest(const TransactionRecord &record, const QString &transaction_id, int timeoutMs)
{
    m_waiting = false;
    stopWaiting();
    m_request = record;
    m_transactionId = transaction_id;
    m_timeoutMs = timeoutMs;
    send();
}

void PaymentConnectorWorker::endUnused()
{
    stopWaiting();
    emit unused();
}

void PaymentConnectorWorker::stopWaiting()
{
    if (m_expiry)
        m_expiry->stop();
    if (m_look)
        m_look->stop();
}

void PaymentConnectorWorker::onLook()
{
    if (!m_waiting || !m_client->preconnectionClosed())
        return;
    qCDebug(lcGateway, "PaymentConnectorWorker: the gateway closed the ready connection");
    stopWaiting();
    emit closed();
}

void PaymentConnectorWorker::send()
{
    if (m_timeoutMs > 0)
        m_client->setReplyDeadlineMs(m_timeoutMs);
    // Serialised once, straight into the bytes of the body.
    m_client->send_message(TransactionRequestSerialize().saveUtf8(m_request));
}

void PaymentConnectorWorker::onClientConnectTimeout()
{
    if (m_done)
        return;
    qCDebug(lcGateway, "PaymentConnectorWorker: client connection timeout");
    emitFailure(TAMRIX_ERR_TIMEOUT_PROXY, m_client->failureReason());
}

void PaymentConnectorWorker::onClientError(const QString &error_message)
{
    if (m_done)
        return;
    qCDebug(lcGateway, "PaymentConnectorWorker: client connection error: %s", qPrintable(error_message));
    emitFailure(TAMRIX_ERR_PROXY_NETWORK, m_client->failureReason());
}

// The request was written whole but no usable answer came: the gateway may have acted on
// it, so this is a time-out for the transaction, never "unreachable".
void PaymentConnectorWorker::onClientInDoubt(const QString &error_message)
{
    if (m_done)
        return;
    qCDebug(lcGateway, "PaymentConnectorWorker: no answer to a written request: %s", qPrintable(error_message));
    emitFailure(TAMRIX_ERR_TIMEOUT_PROXY);
}

void PaymentConnectorWorker::onMessageReceived(const QString &response)
{
    if (m_done)
        return;
    // The reply may carry card data and tokens: only its length is logged.
    qCDebug(lcGateway, "PaymentConnectorWorker: message received: %d, tid %s", int(response.size()),
            qPrintable(m_transactionId));
    // An outcome is known only from one whole JSON object that names it: anything else (an
    // HTML page, a body cut short, an object without "Status") may follow a request the
    // gateway carried out, so it is in doubt.
    TransactionRecord answer;
    if (TransactionResponseSerialize().load(response, answer) != 0
        || answer.value(QString::fromLatin1(_Status_)).isEmpty()) {
        qCDebug(lcGateway, "PaymentConnectorWorker: the answer is not one JSON object with \"Status\", tid %s",
                qPrintable(m_transactionId));
        emitFailure(TAMRIX_ERR_TIMEOUT_PROXY);
        return;
    }
    m_done = true;
    emit finished(m_transactionId, answer);
}

void PaymentConnectorWorker::emitFailure(int code, const QString &reason)
{
    TransactionRecord failure;
    failure.insert(QString::fromLatin1(_ErrorCode_), QString::number(code));
    if (!reason.isEmpty())
        failure.insert(QString::fromLatin1(_NetworkErrorReason_), reason);
    m_done = true;
    emit error(m_transactionId, failure);
}

} // namespace nuv
