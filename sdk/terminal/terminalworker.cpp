#include "terminalworker.h"

#include "zpinpadinterface.h"
#include "logging.h"
#include "nuvconstants.h"
#include "pinpadtypes.h"
#include "progressevent.h"
#include "terminaloutcomes.h"

#include <mutex>
#include <utility>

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
{}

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

struct TerminalWorker::Chain
{
    const TransactionRecord *offered = nullptr; // the gateway's answer, on Finalize
    TerminalOutcome outcome;
    const char *step = nullptr; // names the step in the outcome's warning; none: the card step
    TransactionRecord completion;
    int exchanges = 0;
};

int TerminalWorker::onProcess()
{
    qCDebug(lcTerminal, "TerminalWorker::process, tid: %s", qPrintable(m_transactionId));
    createService();
    if (!m_service) {
        qCWarning(lcTerminal, "TerminalWorker::process, no pinpad service, tid: %s", qPrintable(m_transactionId));
        dispatch(TerminalEvent::NoService);
        return 0;
    }
    // A Bluetooth link starts connecting and the card step follows its Connected(); a network
    // pinpad connects synchronously inside the card step's application test.
    if (!m_networkLink)
        dispatch(TerminalEvent::Start);
    else if (m_settings.pinpadHost.isEmpty() || m_settings.pinpadPort == 0)
        dispatch(TerminalEvent::StartUnconfigured);
    else
        dispatch(TerminalEvent::StartNetwork);
    return 0;
}

void TerminalWorker::onPinpadConnected()
{
    dispatch(TerminalEvent::Connected);
}

void TerminalWorker::onPinpadError()
{
    dispatch(TerminalEvent::LinkError);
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

void TerminalWorker::onFinalizeTransaction(TransactionRecord &transaction_data, QString &transaction_id)
{
    qCDebug(lcTerminal, "TerminalWorker::onFinalizeTransaction, tid: %s", qPrintable(m_transactionId));
    Q_UNUSED(transaction_id); // the terminal hands over only this worker's own transaction
    dispatch(TerminalEvent::Finalize, &transaction_data);
}

bool TerminalWorker::requestCancel()
{
    // On the cancelling thread, whose only action is the hand-over to this worker's thread.
    return dispatch(TerminalEvent::CancelRequested).has(TerminalAction::DeliverCancel);
}

TerminalTransition TerminalWorker::advance(TerminalEvent event)
{
    TerminalState current = m_state.load();
    for (;;) {
        const TerminalTransition t = terminalTransition(current, event);
        // Also for an event the state ignores: the state it was ignored in must still be the
        // state, or the cancelling thread moved it and the event is read again there.
        if (m_state.compare_exchange_weak(current, t.next)) {
            if (t.next != current)
                qCDebug(lcTerminal, "TerminalWorker: %s -> %s on %s, tid: %s", terminalStateName(current),
                        terminalStateName(t.next), terminalEventName(event), qPrintable(m_transactionId));
            return t;
        }
    }
}

TerminalActions TerminalWorker::dispatch(TerminalEvent event, const TransactionRecord *offered)
{
    // An action that calls the pinpad runs local event loops, in which other events (the
    // link's Error(), the cancel's hand-over) come through here on their own chains; the
    // state tells this chain, as the call returns, what is left of it.
    Chain chain;
    chain.offered = offered;
    const TerminalActions first = advance(event).actions;
    TerminalActions actions = first;
    for (;;) {
        std::optional<TerminalEvent> next;
        for (int a = 0; a < kTerminalActionCount; ++a) {
            if (!actions.has(TerminalAction(a)))
                continue;
            if (std::optional<TerminalEvent> result = carryOut(TerminalAction(a), chain))
                next = result;
        }
        if (!next)
            return first;
        actions = advance(*next).actions;
    }
}

std::optional<TerminalEvent> TerminalWorker::carryOut(TerminalAction action, Chain &chain)
{
    switch (action) {
    case TerminalAction::SignalCancel:
        qCInfo(lcTerminal, "TerminalWorker: operator cancel, tid: %s", qPrintable(m_transactionId));
        // The link ends the wait in progress and every exchange after it, so the service call
        // returns now rather than at its time-out.
        emit Cancel();
        return std::nullopt;
    case TerminalAction::ReportConnecting: reportConnecting(); return std::nullopt;
    case TerminalAction::ReportConnected: reportConnected(); return std::nullopt;
    case TerminalAction::AnnounceNetworkLink:
        if (m_networkLink)
            reportConnected();
        return std::nullopt;
    case TerminalAction::RefuseUnconfigured:
        qCWarning(lcTerminal, "pinpad/link is tls but pinpad/host or pinpad/port is not set");
        emit display_status(m_transactionId, QStringLiteral("No TLS terminal configured"));
        return std::nullopt;
    case TerminalAction::StartLink:
        return m_service->communicateTest() < 0 ? TerminalEvent::LinkNotStarted : TerminalEvent::LinkStarted;
    case TerminalAction::TestApplication: {
        qCDebug(lcTerminal, "TerminalWorker: card step, tid: %s", qPrintable(m_transactionId));
        const int t = m_service->communicateTest();
        chain.outcome = applicationTestOutcome(t);
        chain.step = nullptr;
        if (chain.outcome.step == TerminalOutcome::Continue)
            return TerminalEvent::TestReady;
        return t == int(pinpad::TestResult::NoAnswer) ? TerminalEvent::TestUnanswered : TerminalEvent::TestRefused;
    }
    case TerminalAction::ReadCard: {
        TransactionRecord answer;
        const int r = m_service->pinPadDeviceRequest(m_request, answer);
        qCDebug(lcTerminal, "pinPadDeviceRequest returned [%d]", r);
        chain.outcome = cardStepOutcome(r, std::move(answer));
        chain.step = nullptr;
        return chain.outcome.step == TerminalOutcome::CardData ? TerminalEvent::CardAnswered
                                                               : TerminalEvent::CardRefused;
    }
    case TerminalAction::EmitCardData:
    case TerminalAction::EmitOutcome: {
        // Taken out of the chain: card data does not outlive its signal here.
        const TerminalOutcome outcome = std::exchange(chain.outcome, TerminalOutcome());
        conclude(outcome, chain.step);
        return std::nullopt;
    }
    case TerminalAction::StartCompletion:
        chain.completion = withApprovalCode(chain.offered ? *chain.offered : TransactionRecord());
        chain.exchanges = 0;
        return std::nullopt;
    case TerminalAction::Exchange: {
        TransactionRecord answer;
        const int r = m_service->pinPadEMVResponse(chain.completion, answer);
        mergeRecord(chain.completion, answer);
        if (r == int(pinpad::CompletionResult::CallAgain) && ++chain.exchanges < kMaxAuthorizationExchanges)
            return TerminalEvent::CompletionAgain;
        chain.outcome = finalizationOutcome(r, std::exchange(chain.completion, TransactionRecord()));
        chain.step = "TerminalWorker::onFinalizeTransaction";
        return TerminalEvent::CompletionAnswered;
    }
    case TerminalAction::FailConnect: fail(TAMRIX_ERR_PINPAD_CONNECT_FAIL); return std::nullopt;
    case TerminalAction::EndCancelled: endCancelled(); return std::nullopt;
    case TerminalAction::DeliverCancel:
        // From the cancelling thread (the host's, or an SDK thread inside a progress event) to
        // this worker's: queued. Every wait of the card step is a local event loop on that
        // thread, which delivers the call at once; the state set by the cancel's transition is
        // what the card step reads as the pinpad service returns. The caller keeps this worker
        // alive during the call (TerminalImpl's lock); should the worker go before the call
        // runs, Qt drops it.
        QMetaObject::invokeMethod(
            this, [this] { dispatch(TerminalEvent::CancelDelivered); }, Qt::QueuedConnection);
        return std::nullopt;
    }
    return std::nullopt;
}

void TerminalWorker::report(const char *step, const QString &text)
{
    emit progress(m_transactionId, progress::event(step, text));
}

void TerminalWorker::reportConnecting()
{
    if (!m_networkLink) {
        report(progress::kPinpadConnecting);
        return;
    }
    const QString address = m_settings.pinpadHost + QLatin1Char(':') + QString::number(m_settings.pinpadPort);
    const QString connecting = QStringLiteral("Connecting to the TLS terminal ") + address;
    report(progress::kPinpadConnecting, connecting);
    emit display_status(m_transactionId, connecting);
}

void TerminalWorker::reportConnected()
{
    report(progress::kPinpadConnected);
    emit display_status(m_transactionId, QStringLiteral("display message: pinpad connected"));
}

void TerminalWorker::endCancelled()
{
    // A session that is still open (the pinpad answered before the cancel) is ended here;
    // one the service already ended has sent its offline message and is closed. The state
    // has ended already: a link that fails while the session closes does not change the
    // outcome of a cancel that was taken.
    if (m_service && m_service->isOpen())
        m_service->closeTerminal();
    fail(TAMRIX_ERR_PINPAD_CANCEL, TransactionRecord{{QString::fromLatin1(_Status_), QString::fromLatin1(_FAIL_)}});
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
    case TerminalOutcome::Continue: return;
    case TerminalOutcome::CardData: emit cardData(m_transactionId, outcome.record); return;
    case TerminalOutcome::Finished: emit finished(m_transactionId, outcome.record); return;
    case TerminalOutcome::Error: emit error(m_transactionId, outcome.record); return;
    }
}

void TerminalWorker::fail(int errorCode, TransactionRecord record)
{
    record.insert(QString::fromLatin1(_ErrorCode_), QString::number(errorCode));
    emit error(m_transactionId, record);
}

} // namespace nuv
