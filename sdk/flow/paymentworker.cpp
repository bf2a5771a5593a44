#include "paymentworker.h"

#include "logging.h"
#include "nuvsdk.h"
#include "paymentconnectorinterface.h"
#include "progressevent.h"
#include "requesttypes.h"
#include "resulttexts.h"
#include "settings.h"
#include "terminalinterface.h"
#include "tracenumbers.h"
#include "waits.h"

#include <QThread>

#include <utility>

namespace nuv {

using namespace paymentstates;

namespace {

QString valueOf(const TransactionRecord &record, const char *key)
{
    return record.value(QString::fromLatin1(key));
}

} // namespace

PaymentWorker::PaymentWorker(const CheckedRequest &request, const QString &transaction_id, TerminalInterface *terminal,
                             PaymentConnectorInterface *connector, QObject *parent)
    : QObject(parent), m_record(request.record()), m_transactionId(transaction_id), m_terminal(terminal),
      m_connector(connector), m_request(request)
{
    // A cancel may reach only a valid request that reads a card (or runs a device request)
    // on the pinpad.
    m_cancellable = m_request.readsCard();
    // The SDK reverses a money request by its trace number, so it owns one: a request
    // without one gets a fresh one, sent to the gateway and given back with the outcome.
    // Here, not in onProcess: a cancel from another thread finds the worker by this number
    // from now on.
    m_sourceTraceNum = valueOf(m_request.record(), _SourceTraceNum_);
    if (m_request.valid() && m_request.movesMoney() && m_sourceTraceNum.isEmpty())
        m_sourceTraceNum = tracenumbers::generate();
    m_cancelReach->worker = this;
    m_inbox->worker = this;
    m_state = m_cancellable ? State::Created : State::CreatedUncancellable;
    s_live.fetch_add(1);
}

namespace {

std::mutex g_destructionHooksMutex;
std::function<void()> g_destructionEntered, g_destructionReachClosed, g_posting;

} // namespace

void PaymentWorker::setDestructionHooksForTesting(std::function<void()> entered, std::function<void()> reachClosed,
                                                  std::function<void()> posting)
{
    std::lock_guard<std::mutex> lock(g_destructionHooksMutex);
    g_destructionEntered = std::move(entered);
    g_destructionReachClosed = std::move(reachClosed);
    g_posting = std::move(posting);
}

template <typename Sender, typename... SignalArgs, typename... SlotArgs>
void PaymentWorker::listen(Sender *sender, void (Sender::*signal)(SignalArgs...),
                           void (PaymentWorker::*slot)(SlotArgs...))
{
    // Qt keeps a connection's functor alive during a call, not its context object.
    const std::shared_ptr<Inbox> inbox = m_inbox;
    connect(
        sender, signal, this,
        [inbox, slot](SignalArgs... args) {
            std::function<void()> posting;
            {
                std::lock_guard<std::mutex> lock(g_destructionHooksMutex);
                posting = g_posting;
            }
            std::lock_guard<std::mutex> lock(inbox->mutex);
            PaymentWorker *worker = inbox->worker;
            if (!worker)
                return;
            if (posting)
                posting();
            // Should the worker go before the call runs, Qt drops the call with it.
            QMetaObject::invokeMethod(
                worker, [worker, slot, args...] { (worker->*slot)(args...); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

PaymentWorker::~PaymentWorker()
{
    std::function<void()> entered, reachClosed;
    {
        std::lock_guard<std::mutex> lock(g_destructionHooksMutex);
        entered = g_destructionEntered;
        reachClosed = g_destructionReachClosed;
    }
    if (entered)
        entered();
    {
        std::lock_guard<std::mutex> lock(m_inbox->mutex);
        m_inbox->worker = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_cancelReach->mutex);
        m_cancelReach->worker = nullptr;
    }
    // Calls of the shared terminal and connector posted to this worker are dropped with it.
    if (m_terminal)
        disconnect(m_terminal, nullptr, this, nullptr);
    if (m_connector)
        disconnect(m_connector, nullptr, this, nullptr);
    if (reachClosed)
        reachClosed();
    qCDebug(lcSdk, "~PaymentWorker, tid: %s", qPrintable(m_transactionId));
    s_live.fetch_sub(1);
}

bool PaymentWorker::isMine(const QString &transaction_id) const
{
    return transaction_id == m_transactionId && !isOver(state());
}

PaymentWorker::State PaymentWorker::state() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_state;
}

bool PaymentWorker::reversing() const
{
    const State now = state();
    return now == State::ReversingApproval || now == State::ReversingInDoubt;
}

Step PaymentWorker::handle(Event event, const Incoming &in)
{
    State from;
    Step step;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        from = m_state;
        step = transition(from, event);
        m_state = step.next;
        if (step.actions & TakeCancel)
            m_cancellingDue = true; // owed before any later step: report() and end() deliver it first
        // Under the lock: the card step cannot have moved on meanwhile. The terminal matches
        // the cancel to this transaction's id, so it never ends another one's card step.
        if (step.actions & CancelCardStep)
            m_terminal->cancel(m_transactionId);
    }
    if (step.actions == None && step.next == from)
        qCDebug(lcSdk, "PaymentWorker: %s ignored in %s, tid: %s", name(event), name(from),
                qPrintable(m_transactionId));
    else
        qCDebug(lcSdk, "PaymentWorker: %s: %s -> %s, tid: %s", name(event), name(from), name(step.next),
                qPrintable(m_transactionId));
    act(from, step, event, in);
    return step;
}

void PaymentWorker::act(State from, const Step &step, Event event, const Incoming &in)
{
    // In the order of the actions' values; an end, a reversal or a step that may end the
    // transaction before it returns comes last.
    const Actions actions = step.actions;
    const QString &id = m_transactionId;
    if (actions & TakeCancel) {
        qCInfo(lcProgress, "tid %s: cancelled by the operator", qPrintable(id));
        // From the cancelling thread to this worker's own: queued, so the "Cancelling" event
        // also comes when no later step does soon. The caller keeps this worker alive during
        // the call (the manager's lookup); should it go before the call runs, Qt drops the call.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_progressClosed)
                    deliverCancellingIfDue();
            },
            Qt::QueuedConnection);
    }
    if (actions & HoldPinpadEnd) {
        qCInfo(lcProgress, "tid %s: the pinpad ended while the gateway was asked; its outcome waits for the gateway's",
               qPrintable(id));
        m_heldPinpadEvent = event;
        m_heldPinpadEnd = in.data;
        m_holdsPinpad = false; // the terminal is free: a cancel without a trace number is not ours
    }
    // A decline after the gateway's outcome gives the pinpad the record as it was before it.
    const TransactionRecord beforeOutcome = (actions & Decline) ? m_record : TransactionRecord();
    const bool withoutTerminal = from == State::AskingGateway;
    if (actions & TakeAnswer)
        takeAnswer(in.data, withoutTerminal);
    if (actions & TakeFailure) {
        report(progress::event(progress::kGatewayFailed));
        // Without a terminal the failure is the outcome, shaped below.
        if (!withoutTerminal)
            mergeRecord(m_record, in.data);
        if (actions & Finalize)
            qCInfo(lcProgress, "tid %s: gateway failed with %s; ending on the pinpad", qPrintable(id),
                   qPrintable(in.data.value(QString::fromLatin1(_ErrorCode_))));
    }
    if (actions & TakeCard) {
        mergeRecord(m_record, in.data);
        logCardRead(id, in.data);
        if (!isDeviceRequest(m_record))
            report(progress::event(progress::kCardRead, in.data.value(QString::fromLatin1(_EntryModel_))));
    }
    if (actions & ReadCard)
        readCard();
    if ((actions & AnnounceSending) && m_connector)
        report(progress::event(progress::kSendingToGateway));
    if (actions & Post)
        postToGateway(m_record, id);
    if (actions & Finalize) {
        // A closed link cannot complete an approval: the terminal reports that (153) and the
        // error reverses it. A device request closes its session on purpose and keeps its result.
        report(progress::event(progress::kCompletingOnPinpad));
        m_terminal->finalize_transaction(m_record, m_transactionId);
    }
    if (actions & Decline)
        declineOnPinpad(beforeOutcome, id);
    if (actions & ReplayPinpadEnd)
        handle(m_heldPinpadEvent, {m_heldPinpadEnd});
    if (actions & RetryReversal)
        reversalAttemptFailed(id, in.why);
    // Without a terminal, an answer's outcome is the whole record; a failure is what failed.
    const TransactionRecord &outcome = withoutTerminal && (actions & TakeAnswer) ? m_record : in.data;
    if (actions & (Reverse | ReverseCancelled)) {
        m_pendingError =
            (actions & Reverse) ? errorResponse(outcome, step.next, true) : cancelledResponse(outcome, step.next, true);
        // Last step here: the reversal's answer ends the transaction, maybe before it returns.
        QString reversalId = id;
        GenerateAutoReversalRequest(m_record, reversalId);
    }
    if (actions & EndFinished) {
        TransactionRecord response;
        filter_response_keys(outcome, response);
        shape_result_texts(response);
        end(true, id, response);
    }
    if (actions & EndError)
        end(false, id, errorResponse(outcome, step.next, false));
    if (actions & EndCancelled)
        end(false, id, cancelledResponse(outcome, step.next, false));
    if (actions & EndAsIs)
        end(in.ok, id, in.data);
    if (actions & EndReversal)
        endReversal(id, event, in);
}

void PaymentWorker::onTerminalProgress(QString transaction_id, const TransactionRecord &event)
{
    if (!isMine(transaction_id))
        return;
    m_holdsPinpad = true; // the terminal took it, maybe before run_transaction returned
    // The gateway's connection opens while the card is read: once the pinpad's link is up,
    // so that the two TLS connections are not made at the same moment.
    if (m_connector && !m_preparedConnector
        && event.value(QStringLiteral("Step")) == QLatin1String(progress::kWaitingForCard)) {
        m_preparedConnector = true;
        m_connector->prepare_transaction();
    }
    report(event);
}

void PaymentWorker::logPinpadStatus(const QString &transaction_id, const QString &status)
{
    if (transaction_id == m_transactionId)
        qCInfo(lcProgress, "tid %s: pinpad: %s", qPrintable(transaction_id), qPrintable(status));
}

void PaymentWorker::onProcess()
{
    qCDebug(lcSdk, "PaymentWorker::run_transaction, tid: %s", qPrintable(m_transactionId));
    const CheckedRequest request = std::exchange(m_request, CheckedRequest());
    // The request as checked, with the trace number this transaction owns.
    const auto withOwnTrace = [this](TransactionRecord record) {
        if (!m_sourceTraceNum.isEmpty() && valueOf(record, _SourceTraceNum_).isEmpty())
            record.insert(QString::fromLatin1(_SourceTraceNum_), m_sourceTraceNum);
        return record;
    };
    m_record = withOwnTrace(request.record());
    if (TransactionJournal::isInquiry(m_record)) {
        Incoming answer;
        answer.ok = m_journal.inquire(m_record, answer.data);
        handle(Event::AnswerAtOnce, answer);
        return;
    }
    if (!request.valid()) {
        onTerminalError(m_transactionId, m_record);
        return;
    }
    // On disk before the card is read or anything is sent; what an earlier process left for
    // this merchant and terminal is settled first, and its trace numbers are known before
    // this request claims its own.
    if (TransactionRecord refusal; !m_journal.begin(m_record, request.movesMoney(), m_connector, refusal)) {
        handle(Event::AnswerAtOnce, {refusal});
        return;
    }
    if (request.movesMoney() && !claimTraceNumber())
        return;
    if (!request.readsCard()) {
        m_record = withOwnTrace(request.gatewayRecord());
        request.noteDroppedCardData(m_transactionId);
        if (!request.gatewayRecordValid()) {
            onTerminalError(m_transactionId, m_record);
            return;
        }
        // Follow-ups, tokens, batches and card data the application supplied: the gateway
        // alone answers them.
        qCInfo(lcProgress, "tid %s: no card to read; asking the gateway", qPrintable(m_transactionId));
        handle(Event::BeginWithoutCard);
        return;
    }
    if (!m_terminal) {
        TransactionRecord failure;
        failure.insert(QString::fromLatin1(_ErrorCode_), QString::number(TAMRIX_ERR_PINPAD_INVALID));
        handle(Event::TerminalError, {failure});
        return;
    }
    // From the terminal worker's thread (a busy refusal: from this thread, inside
    // run_transaction) to this worker's: queued, so every step of the transaction runs here.
    listen(m_terminal, &TerminalInterface::cardData, &PaymentWorker::onTerminalCardData);
    listen(m_terminal, &TerminalInterface::finished, &PaymentWorker::onTerminalFinished);
    listen(m_terminal, &TerminalInterface::error, &PaymentWorker::onTerminalError);
    listen(m_terminal, &TerminalInterface::progress, &PaymentWorker::onTerminalProgress);
    listen(m_terminal, &TerminalInterface::display_status, &PaymentWorker::logPinpadStatus);
    handle(Event::Begin); // a cancel taken before this ends the transaction here
}

void PaymentWorker::readCard()
{
    qCInfo(lcProgress, "tid %s: reading the card on the pinpad", qPrintable(m_transactionId));
    if (m_terminal->run_transaction(m_record, m_transactionId) != 0)
        return; // refused as busy: already ended
    m_holdsPinpad = true;
    // A cancel taken while the terminal was admitting us may have found no card step to end
    // yet; it does now (a second request is refused by the card step itself).
    handle(Event::CardStepStarted);
}

bool PaymentWorker::claimTraceNumber()
{
    const QString gmid = valueOf(m_record, _GMID_), gtid = valueOf(m_record, _GTID_);
    if (tracenumbers::claim(gmid, gtid, m_sourceTraceNum)) {
        m_claimedTrace = true;
        return true;
    }
    // Another request in flight, an approval or a transaction in doubt holds it: a
    // reversal by it could void the wrong one. Refused before anything is read or sent.
    qCWarning(lcSdk, "PaymentWorker: \"SourceTraceNum\" %s is in use for this GMID and GTID; refused, tid: %s",
              qPrintable(m_sourceTraceNum), qPrintable(m_transactionId));
    TransactionRecord failure;
    failure.insert(QString::fromLatin1(_ErrorCode_), QString::number(TAMRIX_ERR_DUPLICATE_TRACE_NUM));
    failure.insert(QString::fromLatin1(_ResponseText_),
                   QStringLiteral("Invalid request: \"SourceTraceNum\" is in use by an approval, a transaction in "
                                  "doubt or one in flight"));
    handle(Event::TerminalError, {failure});
    return false;
}

void PaymentWorker::releaseTraceNumber()
{
    if (!m_claimedTrace)
        return;
    m_claimedTrace = false;
    const QString gmid = valueOf(m_record, _GMID_), gtid = valueOf(m_record, _GTID_);
    // An approval, even one voided since, and a request that may have reached the gateway
    // keep their number: a later timeout reversal by it could find them.
    switch (money(state())) {
    case Money::Approved: tracenumbers::markKnown(gmid, gtid, m_sourceTraceNum, tracenumbers::State::Approved); break;
    case Money::InDoubt: tracenumbers::markKnown(gmid, gtid, m_sourceTraceNum, tracenumbers::State::InDoubt); break;
    case Money::Nothing: tracenumbers::forget(gmid, gtid, m_sourceTraceNum); break;
    }
}

void PaymentWorker::onTerminalCardData(QString transaction_id, const TransactionRecord &response_data)
{
    if (!isMine(transaction_id))
        return;
    qCDebug(lcSdk, "PaymentWorker::terminal_card_data, tid: %s", qPrintable(transaction_id));
    // A cancel taken up to the moment the listener has heard that the request goes keeps it
    // from the gateway (the pinpad is told a decline).
    handle(Event::CardRead, {response_data});
    handle(Event::CardReported);
    handle(Event::Sending);
}

void PaymentWorker::postToGateway(const TransactionRecord &record, const QString &transaction_id, int timeoutMs)
{
    if (!m_connector) {
        TransactionRecord failure;
        failure.insert(QString::fromLatin1(_ErrorCode_), QString::number(TAMRIX_ERR_PROXY_NETWORK));
        onPaymentConnectorError(transaction_id, failure);
        return;
    }
    // Once per worker: the reversal uses the connection its sale made.
    if (!m_listensToConnector) {
        m_listensToConnector = true;
        // From the gateway exchange's thread to this worker's: queued, so the gateway thread
        // runs none of the flow and none of the host's code.
        listen(m_connector, &PaymentConnectorInterface::finished, &PaymentWorker::onPaymentConnectorFinished);
        listen(m_connector, &PaymentConnectorInterface::error, &PaymentWorker::onPaymentConnectorError);
    }
    if (!reversing() && !m_journal.sent()) {
        // Not on disk: the request does not go (and the pinpad hears a decline).
        onPaymentConnectorError(transaction_id,
                                TransactionJournal::refusalFor(record, TAMRIX_ERR_JOURNAL_UNAVAILABLE,
                                                               Journal::configured()->folder()));
        return;
    }
    QString id = transaction_id;
    if (timeoutMs > 0)
        m_connector->run_transaction_within(record, id, timeoutMs);
    else
        m_connector->run_transaction(record, id);
}

void PaymentWorker::onPaymentConnectorFinished(QString transaction_id, const TransactionRecord &response_data)
{
    if (!isMine(transaction_id))
        return;
    qCDebug(lcSdk, "PaymentWorker::payment_connector_finished, tid: %s", qPrintable(transaction_id));
    const bool approved = response_data.value(QString::fromLatin1(_Status_)) == QLatin1String(_SUCCESS_);
    handle(approved ? Event::Approved : Event::Declined, {response_data});
}

void PaymentWorker::takeAnswer(const TransactionRecord &answer, bool withoutTerminal)
{
    mergeRecord(m_record, answer);
    const bool approved = answer.value(QString::fromLatin1(_Status_)) == QLatin1String(_SUCCESS_);
    if (approved)
        m_approval = answer;
    m_journal.answered(answer);
    qCInfo(lcProgress, "tid %s: gateway answered: Status \"%s\", code \"%s\"%s", qPrintable(m_transactionId),
           qPrintable(answer.value(QString::fromLatin1(_Status_))),
           qPrintable(
               answer.value(QString::fromLatin1(_ErrorCode_), answer.value(QString::fromLatin1(_ResponseCode_)))),
           withoutTerminal ? "" : "; completing on the pinpad");
    report(progress::event(progress::kGatewayAnswered, answer.value(QString::fromLatin1(_Status_))));
}

void PaymentWorker::onPaymentConnectorError(QString transaction_id, const TransactionRecord &response_data)
{
    if (!isMine(transaction_id))
        return;
    qCDebug(lcSdk, "PaymentWorker::payment_connector_error, tid: %s", qPrintable(transaction_id));
    const QString code = response_data.value(QString::fromLatin1(_ErrorCode_));
    // Written whole and not answered: the gateway may have acted on a request that moves money.
    const bool noAnswer = code == QString::number(TAMRIX_ERR_TIMEOUT_PROXY);
    // Why, should this be a reversal attempt's failure.
    const QString why = noAnswer                            ? QStringLiteral("no answer")
        : code == QString::number(TAMRIX_ERR_PROXY_NETWORK) ? QStringLiteral("gateway unreachable")
                                                            : QStringLiteral("result code ") + code;
    Event event = Event::NotDelivered;
    // A reversal attempt's failure is only that: the deployment's choice is not asked.
    if (noAnswer && movesMoney(m_record) && !reversing())
        event = Settings::load().reverseInDoubt ? Event::NoAnswer : Event::NoAnswerKept;
    handle(event, {response_data, why});
}

void PaymentWorker::onTerminalFinished(QString transaction_id, const TransactionRecord &response_data)
{
    if (!isMine(transaction_id))
        return;
    qCDebug(lcSdk, "PaymentWorker::terminal_finished, tid: %s", qPrintable(transaction_id));
    handle(Event::TerminalFinished, {response_data});
}

void PaymentWorker::onTerminalError(QString transaction_id, const TransactionRecord &response_data)
{
    if (!isMine(transaction_id))
        return;
    qCDebug(lcSdk, "PaymentWorker::terminal_error, tid: %s", qPrintable(transaction_id));
    handle(Event::TerminalError, {response_data});
}

TransactionRecord PaymentWorker::errorResponse(const TransactionRecord &data, State next, bool reversed)
{
    // When onProcess hands in our own record, copy it first: merging a record into itself
    // must see the entries as they were.
    const TransactionRecord failure = data;
    mergeRecord(m_record, failure);
    const QString statusKey = QString::fromLatin1(_Status_);
    if (m_record[statusKey] == QLatin1String(_SUCCESS_)) {
        // Not completed: no approval stands for the application (one the gateway gave is
        // withdrawn at the gateway too; one the request itself claimed was none).
        for (const char *key : {_ResponseCode_, _ResponseText_, _ErrorText_, _AuthCode_})
            m_record.remove(QString::fromLatin1(key));
        m_record.insert(statusKey, QString::fromLatin1(_FAIL_));
    }
    TransactionRecord response;
    filter_response_keys(m_record, response);
    shape_result_texts(response);
    if (!reversed)
        noteLeftInDoubt(response, next);
    // Nothing was authorized for the application: an error carries no approval.
    response.remove(QString::fromLatin1(_AuthCode_));
    response.remove(QString::fromLatin1(_AuthAmt_));
    return response;
}

void PaymentWorker::logCardRead(const QString &transaction_id, const TransactionRecord &cardData)
{
    QString what = cardData.value(QString::fromLatin1(_EntryModel_));
    const QString number = cardData.value(QString::fromLatin1(_CardNum_));
    if (!number.isEmpty())
        what += QLatin1Char(' ') + mask_account_number(number);
    qCInfo(lcProgress, "tid %s: card read (%s); asking the gateway", qPrintable(transaction_id),
           qPrintable(what.trimmed().isEmpty() ? QStringLiteral("device request") : what.trimmed()));
}

void PaymentWorker::GenerateAutoReversalRequest(TransactionRecord &record, QString &transaction_id)
{
    m_reversalHold = std::make_unique<lifetime::ReversalHold>();
    const bool byTrace = money(state()) != Money::Approved;
    const QString reference = approvalReference();
    const QString trace = record.value(QString::fromLatin1(_SourceTraceNum_));
    if (byTrace ? trace.isEmpty() : reference.isEmpty()) {
        handle(Event::ReversalGivenUp,
               {{},
                byTrace ? QStringLiteral("no SourceTraceNum to reverse by")
                        : QStringLiteral("no reference to reverse by")});
        return;
    }
    // The original account keys and trace number, the approval's reference when there was
    // an approval, no card data. Without an answer there is no reference: the trace number
    // names the transaction, as a terminal's does in a timeout reversal.
    m_reversal.clear();
    for (const char *key : {_GMID_, _GTID_, _GMPW_, _SourceTraceNum_}) {
        const QString k = QString::fromLatin1(key);
        if (record.contains(k))
            m_reversal.insert(k, record.value(k));
    }
    m_reversal.insert(QString::fromLatin1(_TransType_), QString::fromLatin1(_TransVoid_));
    if (!byTrace)
        m_reversal.insert(QString::fromLatin1(_GTRC_), reference);
    if (byTrace)
        qCInfo(lcProgress, "tid %s: no answer from the gateway; reversing trace %s at the gateway",
               qPrintable(transaction_id), qPrintable(trace));
    else
        qCInfo(lcProgress, "tid %s: the approval cannot be completed; reversing %s at the gateway",
               qPrintable(transaction_id), qPrintable(reference));
    m_journal.reversing(byTrace ? QString() : reference);
    reportReversing();
    m_reversalAttempts = 0;
    m_reversalClock.start();
    sendReversalAttempt(transaction_id);
}

void PaymentWorker::sendReversalAttempt(const QString &transaction_id)
{
    const qint64 left = waits::ms(waits::kGatewayReplyMs) - m_reversalClock.elapsed();
    if (left <= 0) {
        handle(Event::ReversalGivenUp, {{}, QStringLiteral("no answer")});
        return;
    }
    ++m_reversalAttempts;
    // The answer may end the transaction before this returns.
    postToGateway(m_reversal, transaction_id, int(left));
}

void PaymentWorker::reversalAttemptFailed(const QString &transaction_id, const QString &why)
{
    qCInfo(lcProgress, "tid %s: reversal attempt %d of %d failed (%s)", qPrintable(transaction_id), m_reversalAttempts,
           kReversalAttempts, qPrintable(why));
    // Each attempt is a Void of its own, written at most once; a second Void of a
    // transaction the first one reversed is answered 079, which counts as done.
    const qint64 left = waits::ms(waits::kGatewayReplyMs) - m_reversalClock.elapsed();
    if (m_reversalAttempts < kReversalAttempts && left >= waits::ms(kReversalAttemptMinimumMs)) {
        sendReversalAttempt(transaction_id);
        return;
    }
    handle(Event::ReversalGivenUp, {{}, why});
}

QString PaymentWorker::approvalReference() const
{
    const QString reference = m_approval.value(QString::fromLatin1(_NewGTRC_));
    return reference.isEmpty() ? m_approval.value(QString::fromLatin1(_GTRC_)) : reference;
}

void PaymentWorker::endReversal(const QString &transaction_id, Event event, const Incoming &answer)
{
    bool confirmed = false;
    QString why = answer.why;
    if (event != Event::ReversalGivenUp) {
        m_journal.reversalAnswered();
        // The first answer ends the reversal: a Void the gateway had already carried out
        // (its answer lost on an earlier attempt) is done too.
        const TransactionRecord &response_data = answer.data;
        const QString code = response_data.value(QString::fromLatin1(_ResponseCode_),
                                                 response_data.value(QString::fromLatin1(_ErrorCode_)));
        confirmed = response_data.value(QString::fromLatin1(_Status_)) == QLatin1String(_SUCCESS_)
            || code == QLatin1String(TAMRIX_PROCESSOR_ERR_ALREADY_REVERSED);
        why = QString(code + QLatin1Char(' ') + response_data.value(QString::fromLatin1(_ResponseText_))).trimmed();
        if (why.isEmpty())
            why = QStringLiteral("answer without a result");
    }
    const QString reference = money(state()) != Money::Approved
        ? QStringLiteral("trace ") + m_record.value(QString::fromLatin1(_SourceTraceNum_))
        : approvalReference();
    if (confirmed)
        qCInfo(lcProgress, "tid %s: reversal of %s confirmed", qPrintable(transaction_id), qPrintable(reference));
    else
        qCWarning(lcSdk,
                  "PaymentWorker: automatic reversal of \"%s\" failed (%s); the approval may still stand, tid: %s",
                  qPrintable(reference), qPrintable(why), qPrintable(transaction_id));
    m_journal.reversalEnded(confirmed, why);
    m_reversalHold.reset();
    TransactionRecord response = m_pendingError;
    response.insert(QString::fromLatin1(_ReversalStatus_), QString::fromLatin1(confirmed ? _SUCCESS_ : _FAIL_));
    if (!confirmed) {
        // Published like every other value: a card number of the record is masked in it.
        TransactionRecord source = m_record;
        source.insert(QString::fromLatin1(_ReversalText_), why);
        TransactionRecord published;
        filter_response_keys(source, published);
        response.insert(QString::fromLatin1(_ReversalText_), published.value(QString::fromLatin1(_ReversalText_)));
    }
    end(false, transaction_id, response);
}

void PaymentWorker::noteLeftInDoubt(TransactionRecord &response, State next) const
{
    if (money(next) != Money::InDoubt)
        return;
    // Nothing was voided: the gateway may have carried the request out, and the response
    // must not read as if nothing was charged.
    response.insert(QString::fromLatin1(_ReversalStatus_), QString::fromLatin1(kReversalNone));
    response.insert(QString::fromLatin1(_ReversalText_), QString::fromLatin1(kNotReversedText));
}

void PaymentWorker::reportReversing()
{
    report(progress::event(progress::kReversing));
}

void PaymentWorker::report(TransactionRecord event)
{
    // Delivered synchronously to the listener, on this worker's thread like end().
    if (m_progressClosed)
        return;
    deliverCancellingIfDue();
    event.insert(QString::fromLatin1(_SourceTraceNum_), m_record.value(QString::fromLatin1(_SourceTraceNum_)));
    emit progress(m_transactionId, event);
}

void PaymentWorker::end(bool ok, const QString &transaction_id, const TransactionRecord &response)
{
    m_holdsPinpad = false;
    if (m_progressClosed)
        return;
    deliverCancellingIfDue();
    m_progressClosed = true;
    releaseTraceNumber();
    // Our part is over: signals of later transactions on the shared collaborators no longer
    // concern us.
    if (m_terminal)
        disconnect(m_terminal, nullptr, this, nullptr);
    if (m_connector)
        disconnect(m_connector, nullptr, this, nullptr);
    if (m_preparedConnector && !m_listensToConnector)
        m_connector->release_prepared(); // the card step ended the transaction
    if (ok)
        m_journal.completed(); // approved, and the pinpad (if any) has completed

    TransactionRecord shaped = response;
    const QString reference = shaped[QString::fromLatin1(_NewGTRC_)];
    qCInfo(lcProgress, "tid %s: %s with ErrorCode %s, Status \"%s\"", qPrintable(transaction_id),
           ok ? "finished" : "ended in error", qPrintable(shaped.value(QString::fromLatin1(_ErrorCode_))),
           qPrintable(shaped.value(QString::fromLatin1(_Status_))));
    if (ok)
        emit finished(transaction_id, reference, shaped);
    else
        emit error(transaction_id, reference, shaped);
    m_journal.ended(); // the application has been told

    // The callback has run: the last thing done here.
    emit over();
}

bool PaymentWorker::cancel()
{
    return handle(Event::Cancel).actions & TakeCancel;
}

void PaymentWorker::deliverCancellingIfDue()
{
    if (!m_cancellingDue.exchange(false))
        return;
    TransactionRecord event = progress::event(progress::kCancelling);
    event.insert(QString::fromLatin1(_SourceTraceNum_), m_sourceTraceNum);
    emit progress(m_transactionId, event);
}

void PaymentWorker::declineOnPinpad(TransactionRecord record, const QString &transaction_id)
{
    qCInfo(lcProgress, "tid %s: cancelled; declining on the pinpad", qPrintable(transaction_id));
    record.insert(QString::fromLatin1(_Status_), QString::fromLatin1(_FAIL_));
    record.insert(QString::fromLatin1(_ErrorCode_), QString::number(TAMRIX_ERR_PINPAD_CANCEL));
    QString id = transaction_id;
    m_terminal->finalize_transaction(record, id);
}

TransactionRecord PaymentWorker::cancelledResponse(const TransactionRecord &data, State next, bool reversed)
{
    const TransactionRecord failure = data;
    mergeRecord(m_record, failure);
    // The operator's cancel is the outcome, whatever the pinpad or the processor said.
    for (const char *key : {_ResponseCode_, _ResponseText_, _ErrorText_, _AuthCode_})
        m_record.remove(QString::fromLatin1(key));
    m_record.insert(QString::fromLatin1(_ErrorCode_), QString::number(TAMRIX_ERR_PINPAD_CANCEL));
    m_record.insert(QString::fromLatin1(_Status_), QString::fromLatin1(_FAIL_));
    TransactionRecord response;
    filter_response_keys(m_record, response);
    shape_result_texts(response);
    response.remove(QString::fromLatin1(_AuthAmt_));
    // As for any other end: an approval is reversed by its reference, a request left in
    // doubt by its trace number; one not reversed says so.
    if (!reversed)
        noteLeftInDoubt(response, next);
    return response;
}

} // namespace nuv
