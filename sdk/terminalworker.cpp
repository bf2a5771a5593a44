#include "terminalworker.h"

#include "ZPinpadInterface.h"
#include "logging.h"
#include "nuvconstants.h"
#include "pinpadtypes.h"
#include "progressevent.h"
#include "terminaloutcomes.h"

#include <mutex>

namespace nuv {

namespace {

std::mutex g_makerMutex;
TerminalWorker::ServiceMaker g_serviceMaker;

// The pinpad may ask for further authorization exchanges; a device that never stops asking
// must not hold the terminal for ever.
constexpr int kMaxAuthorizationExchanges = 16;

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
    emit goingAway();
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
    if (!m_networkLink)
        m_settings.warnIfLinkDefaulted();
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
    // The service and its link live on this thread and signal on it: none of these crosses.
    connect(this, &TerminalWorker::Cancel, m_service.get(), &pinpad::ZPinpadInterface::Cancel,
            Qt::ConnectionType(Qt::UniqueConnection | Qt::DirectConnection));
    if (!m_networkLink)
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
    if (cancelTaken()) {
        endCancelled();
        return 0;
    }
    if (!m_networkLink) {
        // Starts the Bluetooth connection; the card step follows its Connected().
        report(progress::kPinpadConnecting);
        if (m_service->communicateTest() < 0)
            fail(TAMRIX_ERR_PINPAD_CONNECT_FAIL);
        else if (cancelTaken())
            endCancelled();
        else
            m_awaitingConnection = true;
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
    m_awaitingConnection = false;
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

    if (cancelTaken()) {
        endCancelled();
        return;
    }
    const int t = m_service->communicateTest();
    if (m_ended)
        return;
    if (cancelTaken()) {
        endCancelled();
        return;
    }
    if (m_networkLink && t != int(pinpad::TestResult::NoAnswer))
        reportConnected();
    const TerminalOutcome tested = applicationTestOutcome(t);
    if (tested.step != TerminalOutcome::Continue) {
        conclude(tested);
        return;
    }

    TransactionRecord answer;
    const int r = m_service->pinPadDeviceRequest(m_request, answer);
    qCDebug(lcTerminal, "pinPadDeviceRequest returned [%d]", r);
    if (m_ended)
        return;
    const TerminalOutcome outcome = cardStepOutcome(r, std::move(answer));
    int running = CardStepRunning;
    if (!m_cardStep.compare_exchange_strong(running, CardStepOver)) {
        // Cancelled during the card step, or just as the card came: the card data goes
        // nowhere, whatever the pinpad answered.
        endCancelled();
        return;
    }
    conclude(outcome);
}

bool TerminalWorker::requestCancel()
{
    int running = CardStepRunning;
    if (!m_cardStep.compare_exchange_strong(running, CardStepCancelled))
        return false;
    // From the cancelling thread (the host's, or an SDK thread inside a progress event) to
    // this worker's: queued. Every wait of the card step is a local event loop on that thread,
    // which delivers the call at once; the flag set above is what the card step reads as the
    // pinpad service returns. The caller keeps this worker alive during the call
    // (TerminalImpl's lock); should the worker go before the call runs, Qt drops it.
    QMetaObject::invokeMethod(this, [this] { onCancelRequested(); }, Qt::QueuedConnection);
    return true;
}

void TerminalWorker::onCancelRequested()
{
    if (m_ended)
        return;
    qCInfo(lcTerminal, "TerminalWorker: operator cancel, tid: %s", qPrintable(m_transactionId));
    // The link ends the wait in progress and every exchange after it, so the service call
    // returns now rather than at its time-out.
    emit Cancel();
    if (m_awaitingConnection)
        endCancelled(); // no service call runs: the worker only waited for the Bluetooth link
}

void TerminalWorker::endCancelled()
{
    if (m_ended)
        return;
    // A session that is still open (the pinpad answered before the cancel) is ended here;
    // one the service already ended has sent its offline message and is closed.
    if (m_service && m_service->isOpen())
        m_service->closeTerminal();
    fail(TAMRIX_ERR_PINPAD_CANCEL,
         TransactionRecord{{QString::fromLatin1(_Status_), QString::fromLatin1(_FAIL_)}});
}

void TerminalWorker::onFinalizeTransaction(TransactionRecord &transaction_data, QString &transaction_id)
{
    if (m_ended || !m_service)
        return;
    qCDebug(lcTerminal, "TerminalWorker::onFinalizeTransaction, tid: %s", qPrintable(m_transactionId));
    Q_UNUSED(transaction_id); // the terminal hands over only this worker's own transaction
    TransactionRecord &record = transaction_data;
    record = withApprovalCode(record);
    TransactionRecord answer;
    int r = 0;
    for (int exchange = 0; exchange < kMaxAuthorizationExchanges; ++exchange) {
        r = m_service->pinPadEMVResponse(record, answer);
        mergeRecord(record, answer);
        if (r != int(pinpad::CompletionResult::CallAgain) || m_ended)
            break;
    }
    if (m_ended)
        return;
    const TerminalOutcome outcome = finalizationOutcome(r, record);
    record = outcome.record;
    conclude(outcome, "TerminalWorker::onFinalizeTransaction");
}

void TerminalWorker::conclude(const TerminalOutcome &outcome, const char *step)
{
    // The card step's warnings are logged as they stand; the finalization's name the step
    // and the transaction.
    if (!outcome.warning.isEmpty() && !step)
        qCWarning(lcTerminal, "%s", qPrintable(outcome.warning));
    else if (!outcome.warning.isEmpty())
        qCWarning(lcTerminal, "%s, %s, tid: %s", step, qPrintable(outcome.warning), qPrintable(m_transactionId));
    switch (outcome.step) {
    case TerminalOutcome::Continue:
        return;
    case TerminalOutcome::CardData:
        emit cardData(m_transactionId, outcome.record);
        return;
    case TerminalOutcome::Finished:
        emitFinal(true, outcome.record);
        return;
    case TerminalOutcome::Error:
        emitFinal(false, outcome.record);
        return;
    }
}

void TerminalWorker::fail(int errorCode, TransactionRecord record)
{
    record.insert(QString::fromLatin1(_ErrorCode_), QString::number(errorCode));
    emitFinal(false, record);
}

void TerminalWorker::emitFinal(bool ok, const TransactionRecord &record)
{
    if (m_ended.exchange(true))
        return;
    int running = CardStepRunning;
    m_cardStep.compare_exchange_strong(running, CardStepOver); // a cancel finds nothing to end
    if (ok)
        emit finished(m_transactionId, record);
    else
        emit error(m_transactionId, record);
}

} // namespace nuv
