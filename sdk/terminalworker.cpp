#include "terminalworker.h"

#include "ZPinPadErrorCode.h"
#include "ZPinpadInterface.h"
#include "logging.h"
#include "nuvsdk.h"
#include "pinpadtypes.h"
#include "progressevent.h"

#include <mutex>

namespace nuv {

namespace {

std::mutex g_makerMutex;
TerminalWorker::ServiceMaker g_serviceMaker;

const QString kErrorCode = QStringLiteral("ErrorCode");

// The pinpad may ask for further authorization exchanges; a device that never stops asking
// must not hold the terminal for ever.
constexpr int kMaxAuthorizationExchanges = 16;

QString code(int value)
{
    return QString::number(value);
}

bool isGatewayFailure(const QString &errorCode)
{
    return errorCode == code(TAMRIX_ERR_PROXY_NETWORK) || errorCode == code(TAMRIX_ERR_TIMEOUT_PROXY);
}

} // namespace

void TerminalWorker::setServiceMakerForTesting(ServiceMaker maker)
{
    std::lock_guard<std::mutex> lock(g_makerMutex);
    g_serviceMaker = std::move(maker);
}

TerminalWorker::TerminalWorker(TransactionRecord &record, QString &transaction_id, QObject *parent)
    : QObject(parent), m_request(record), m_transactionId(transaction_id)
{
}

TerminalWorker::~TerminalWorker()
{
    // Deleting the service closes its session and link, on this worker's thread.
    m_service.reset();
}

bool TerminalWorker::isOpen()
{
    return m_service && m_service->isOpen();
}

void TerminalWorker::createService()
{
    // Made here, on the worker's own thread, so that the service, its session and its link
    // (and their sockets and timers) belong to the thread that drives them.
    m_settings = Settings::load();
    m_networkLink = m_settings.pinpadLink == QLatin1String("tls");
    const int channel = m_networkLink ? 0 : 3;
    ServiceMaker maker;
    {
        std::lock_guard<std::mutex> lock(g_makerMutex);
        maker = g_serviceMaker;
    }
    m_service.reset(maker ? maker(channel) : createPinpadObject(channel));
    if (!m_service)
        return;
    if (m_networkLink)
        m_service->setEthernetSettings(m_settings.pinpadHost, QString::number(m_settings.pinpadPort));
    else
        connect(m_service.get(), &pinpad::ZPinpadInterface::Connected, this, &TerminalWorker::onPinpadConnected,
                Qt::DirectConnection);
    connect(m_service.get(), &pinpad::ZPinpadInterface::Error, this, &TerminalWorker::onPinpadError,
            Qt::DirectConnection);
    connect(m_service.get(), &pinpad::ZPinpadInterface::DisplayStatus, this, &TerminalWorker::onPinpadDisplayStatus,
            Qt::DirectConnection);
    connect(m_service.get(), &pinpad::ZPinpadInterface::Progress, this, &TerminalWorker::onPinpadProgress,
            Qt::DirectConnection);
}

int TerminalWorker::onProcess()
{
    qCDebug(lcTerminal, "TerminalWorker::process, tid: %s", qPrintable(m_transactionId));
    createService();
    if (!m_service) {
        qCWarning(lcTerminal, "TerminalWorker::process, no pinpad service, tid: %s", qPrintable(m_transactionId));
        fail(TAMRIX_ERR_PINPAD_CONNECT_FAIL);
        return 0;
    }
    if (!m_networkLink) {
        // Starts the Bluetooth connection; the card step follows its Connected().
        report(progress::kPinpadConnecting);
        if (m_service->communicateTest() < 0)
            fail(TAMRIX_ERR_PINPAD_CONNECT_FAIL);
        return 0;
    }

    // A network pinpad connects synchronously inside the first test and signals nothing:
    // its answer is the one application test of this transaction.
    const QString address = m_settings.pinpadHost + QLatin1Char(':') + QString::number(m_settings.pinpadPort);
    const QString connecting = QStringLiteral("Connecting to the TLS terminal ") + address;
    report(progress::kPinpadConnecting, connecting);
    emit display_status(m_transactionId, connecting);
    if (m_settings.pinpadHost.isEmpty() || m_settings.pinpadPort == 0) {
        qCWarning(lcTerminal, "pinpad/link is tls but pinpad/host or pinpad/port is not set");
        emit display_status(m_transactionId, QStringLiteral("No TLS terminal configured"));
        fail(TAMRIX_ERR_PINPAD_CONNECT_FAIL);
        return 0;
    }
    ProcessTransaction();
    return 0;
}

void TerminalWorker::onPinpadConnected()
{
    if (m_cardStepStarted || m_ended)
        return; // a link that reconnects later does not start the card step again
    reportConnected();
    ProcessTransaction();
}

void TerminalWorker::onPinpadError()
{
    fail(TAMRIX_ERR_PINPAD_CONNECT_FAIL);
}

void TerminalWorker::onPinpadDisplayStatus(QString status)
{
    emit display_status(m_transactionId, status);
}

void TerminalWorker::onPinpadProgress(int point, QString text, int timeoutSeconds)
{
    const char *step = nullptr;
    switch (point) {
    case pinpad::ProgressWaitingForCard: step = progress::kWaitingForCard; break;
    case pinpad::ProgressWaitingForPin: step = progress::kWaitingForPin; break;
    case pinpad::ProgressDeviceRequest: step = progress::kDeviceRequest; break;
    case pinpad::ProgressWaitingForCustomer: step = progress::kWaitingForCustomer; break;
    default: return;
    }
    emit progress(m_transactionId, progress::event(step, text, timeoutSeconds));
}

void TerminalWorker::report(const char *step, const QString &text)
{
    emit progress(m_transactionId, progress::event(step, text));
}

void TerminalWorker::reportConnected()
{
    report(progress::kPinpadConnected);
    emit display_status(m_transactionId, QStringLiteral("display message: pinpad connected"));
}

void TerminalWorker::ProcessTransaction()
{
    m_cardStepStarted = true;
    qCDebug(lcTerminal, "TerminalWorker::ProcessTransaction, tid: %s", qPrintable(m_transactionId));
    TransactionRecord answer;
    connect(this, &TerminalWorker::Cancel, m_service.get(), &pinpad::ZPinpadInterface::Cancel,
            Qt::ConnectionType(Qt::UniqueConnection | Qt::DirectConnection));

    const int t = m_service->communicateTest();
    if (m_ended)
        return;
    if (m_networkLink && t != 0)
        reportConnected();
    switch (t) {
    case 1:
        break;
    case -1:
        qCWarning(lcTerminal, "communicateTest returned [%d];Device Serial Number not defined for your terminal.", t);
        fail(TAMRIX_ERR_PINPAD_CONNECT_FAIL);
        return;
    case -2:
        qCWarning(lcTerminal,
                  "communicateTest returned [%d];PinPad busy, please wait for the current transaction to finish and try again.",
                  t);
        fail(TAMRIX_ERR_PINPAD_BUSY);
        return;
    default:
        qCWarning(lcTerminal,
                  "communicateTest returned [%d];Connect PinPad fail,Please check cable/configuration and try again.", t);
        fail(TAMRIX_ERR_PINPAD_CONNECT_FAIL);
        return;
    }

    const int r = m_service->pinPadDeviceRequest(m_request, answer);
    qCDebug(lcTerminal, "pinPadDeviceRequest returned [%d]", r);
    if (m_ended)
        return;
    switch (r) {
    case 0:
        emit cardData(m_transactionId, answer);
        return;
    case -2:
        fail(TAMRIX_ERR_PINPAD_CANCEL, answer);
        return;
    case -3:
        fail(TAMRIX_ERR_PINPAD_TIMEOUT, answer);
        return;
    case -4:
        fail(TAMRIX_ERR_PINPAD_INVALID, answer);
        return;
    default:
        break;
    }
    const QString statusKey = QStringLiteral("EMV1010");
    if (answer.contains(statusKey)) {
        // The pinpad's status code travels as hexadecimal text of its characters.
        const QByteArray bytes = QByteArray::fromHex(answer.value(statusKey).toLatin1());
        answer.insert(QStringLiteral("ResponseText"), pinpad::ZPinPadErrorCode::getErrorByCode(QString::fromUtf8(bytes)));
    }
    fail(TAMRIX_ERR_PINPAD_FAIL, answer);
}

void TerminalWorker::onFinalizeTransaction(TransactionRecord &transaction_data, QString &transaction_id)
{
    if (m_ended || !m_service)
        return;
    qCDebug(lcTerminal, "TerminalWorker::onFinalizeTransaction, tid: %s", qPrintable(m_transactionId));
    Q_UNUSED(transaction_id); // the terminal hands over only this worker's own transaction
    TransactionRecord &record = transaction_data;
    TransactionRecord answer;
    const bool approved = record.value(QStringLiteral("Status")) == QLatin1String(_SUCCESS_);

    if (approved && !record.contains(QStringLiteral("EMV8A"))
        && (record.value(QStringLiteral("IsOffline")).toUpper() == QLatin1String("Y")
            || record.value(QStringLiteral("TransType")).toLower() == QLatin1String("inquiry")))
        record.insert(QStringLiteral("EMV8A"), QStringLiteral("00"));

    // A gateway that could not be reached or did not answer: the pinpad still ends the
    // transaction as declined, and the application learns what happened to the gateway.
    const QString gatewayFailure = isGatewayFailure(record.value(kErrorCode)) ? record.value(kErrorCode) : QString();

    int r = 0;
    for (int exchange = 0; exchange < kMaxAuthorizationExchanges; ++exchange) {
        r = m_service->pinPadEMVResponse(record, answer);
        mergeRecord(record, answer);
        if (r != 5 || m_ended)
            break;
    }
    if (m_ended)
        return;

    if (!gatewayFailure.isEmpty()) {
        record.insert(kErrorCode, gatewayFailure);
        emitFinal(false, record);
        return;
    }

    const bool deviceRequest =
        record.value(QStringLiteral("PinPadSignalMessageRequest")) == QLatin1String("PinPadSignalMessageRequest");
    // When the gateway declined, its own code is what the application needs; 155 stands for
    // a pinpad or card that did not complete an approval, or an outcome with no code at all.
    auto decline = [&] {
        const bool gatewayCode = !record.value(kErrorCode).isEmpty() || !record.value(QStringLiteral("ResponseCode")).isEmpty();
        if (record.value(QStringLiteral("Status")) == QLatin1String(_SUCCESS_) || !gatewayCode)
            record.insert(kErrorCode, code(TAMRIX_ERR_PINPAD_DECLINED));
        emitFinal(false, record);
    };
    auto byStatus = [&] {
        if (record.value(QStringLiteral("Status")) == QLatin1String(_SUCCESS_))
            emitFinal(true, record);
        else
            decline();
    };

    switch (r) {
    case 1:
        byStatus();
        return;
    case 2:
        emitFinal(true, record);
        return;
    case 3:
    case 4:
        decline();
        return;
    case -4:
        // Device requests close their session before the gateway is asked, by design.
        if (deviceRequest) {
            byStatus();
            return;
        }
        qCWarning(lcTerminal, "TerminalWorker::onFinalizeTransaction, pinpad link closed, tid: %s",
                  qPrintable(m_transactionId));
        record.insert(kErrorCode, code(TAMRIX_ERR_PINPAD_INVALID));
        emitFinal(false, record);
        return;
    default:
        qCWarning(lcTerminal, "TerminalWorker::onFinalizeTransaction, unexpected result %d, tid: %s", r,
                  qPrintable(m_transactionId));
        record.insert(kErrorCode, code(TAMRIX_ERR_PINPAD_DECLINED));
        emitFinal(false, record);
        return;
    }
}

void TerminalWorker::fail(int errorCode, TransactionRecord record)
{
    record.insert(kErrorCode, code(errorCode));
    emitFinal(false, record);
}

void TerminalWorker::emitFinal(bool ok, const TransactionRecord &record)
{
    if (m_ended.exchange(true))
        return;
    if (ok)
        emit finished(m_transactionId, record);
    else
        emit error(m_transactionId, record);
}

} // namespace nuv
