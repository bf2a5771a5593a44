#pragma once
#include "checkedrequest.h"
#include "paymentstates.h"
#include "sdklifetime.h"
#include "transactionjournal.h"
#include "transactionrecord.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace nuv {

class TerminalInterface;
class PaymentConnectorInterface;

// Carries one transaction from request to outcome on the thread it is given (a manager's
// flow thread, which its other transactions share): goes on with the
// request as checked, has the terminal read the card, posts to the gateway, lets the terminal
// finalize, and reports exactly one finished or error. A request that needs no card
// reading goes to the gateway without the terminal. An approval that cannot be completed
// is voided at the gateway before the application hears of the failure.
//
// Where the transaction is, is one paymentstates::State, changed only by
// paymentstates::transition (paymentstates.h lists the states and events): each signal and
// step becomes an event, and the worker takes the actions the transition returns.
//
// Threads (docs/threads.md): everything of the transaction runs on the worker's thread:
// onProcess, and every signal of the terminal and the connector, queued from the thread that
// emits it (the terminal worker's, a gateway exchange's, this one's), so the steps never run
// at once and the record needs no lock. Only cancel() comes from another thread: it changes
// the state under m_stateMutex and asks the terminal to end its card step, nothing more.
class PaymentWorker : public QObject
{
    Q_OBJECT
public:
    // `request` comes checked: the worker goes on with the checks' result, it does not check
    // again.
    PaymentWorker(const CheckedRequest &request, const QString &transaction_id, TerminalInterface *terminal,
                  PaymentConnectorInterface *connector, QObject *parent = nullptr);
    // A request already decoded, checked here as a post's is (tests and tools).
    PaymentWorker(const TransactionRecord &request, const QString &transaction_id, TerminalInterface *terminal,
                  PaymentConnectorInterface *connector, QObject *parent = nullptr)
        : PaymentWorker(CheckedRequest(request), transaction_id, terminal, connector, parent)
    {}
    ~PaymentWorker() override;

    // Voids what the gateway may have approved: the approval by its reference, or a
    // request left in doubt by its "SourceTraceNum". Up to kReversalAttempts attempts, one
    // after another, all within one gateway time-out from the first; the first answer ends
    // it ("079", already reversed, counts as done). The transaction then ends with the error
    // response kept in m_pendingError plus "ReversalStatus" (and "ReversalText" on "fail").
    void GenerateAutoReversalRequest(TransactionRecord &record, QString &transaction_id);
    // Tells the application's progress listener that the transaction is being reversed.
    void reportReversing();

    // Any thread, also from inside this manager's progress events and callbacks: an
    // operator's cancel. Taken (true) while a card transaction uses the pinpad or waits for
    // the gateway's answer; it then ends with 151, nothing more goes to the gateway but the
    // reversal of an approval that came meanwhile, and the pinpad is told a decline. Not taken
    // once "CompletingOnPinpad" has been announced, after the end, for a request that fails
    // its checks or one the gateway alone answers. Never waits for the pinpad, the gateway
    // or the application.
    bool cancel();
    // Whether this card transaction holds the pinpad (what a cancel without a trace number
    // reaches).
    bool holdsPinpad() const { return m_holdsPinpad.load(); }
    // The request's "SourceTraceNum" as posted.
    const QString &sourceTraceNum() const { return m_sourceTraceNum; }

    // What the manager's lookup keeps of a worker: it reaches the worker while it lives (the
    // destructor clears it first, waiting for a cancel in progress), and is held only for a
    // cancel's decision, never while a step, an event or a callback runs.
    struct CancelReach
    {
        std::mutex mutex;
        PaymentWorker *worker = nullptr;
    };
    std::shared_ptr<CancelReach> cancelReach() const { return m_cancelReach; }

    static int liveCount() { return s_live.load(); }

    static constexpr int kReversalAttempts = 3;
    // "ReversalStatus" of a money request left in doubt that was not reversed
    // (gateway/reverseInDoubt=false), and its "ReversalText".
    static constexpr const char *kReversalNone = "none";
    static constexpr const char *kNotReversedText =
        "not reversed (gateway/reverseInDoubt is off): the transaction may stand";
    // A further attempt needs at least this much of the deadline left (nominal ms): less
    // could not bring an answer back over a fresh TLS connection.
    static constexpr int kReversalAttemptMinimumMs = 5000;

    // Test seam: `entered` runs as a worker's destructor begins, `reachClosed` once no signal
    // of the terminal or the connector can be posted to the worker any more, `posting` on the
    // emitting thread while such a post is under way. Empty functions: nothing runs.
    static void setDestructionHooksForTesting(std::function<void()> entered, std::function<void()> reachClosed,
                                              std::function<void()> posting = {});

signals:
    void finished(const QString &transaction_id, const QString &transaction_reference,
                  const nuv::TransactionRecord &response_data);
    void error(const QString &transaction_id, const QString &transaction_reference,
               const nuv::TransactionRecord &response_data);
    // A step for the application's progress listener, "SourceTraceNum" added; never after
    // finished or error.
    void progress(const QString &transaction_id, const nuv::TransactionRecord &event);
    // The transaction is over and the application has been told (its callback has returned):
    // the owner may delete the worker now.
    void over();

public slots:
    void onProcess();
    void onTerminalCardData(QString transaction_id, const nuv::TransactionRecord &response_data);
    void onTerminalFinished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void onTerminalError(QString transaction_id, const nuv::TransactionRecord &response_data);
    void onPaymentConnectorFinished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void onPaymentConnectorError(QString transaction_id, const nuv::TransactionRecord &response_data);

private:
    using State = paymentstates::State;
    using Event = paymentstates::Event;
    // What an event brings: the record of the signal, a reason, whether an answer is a result.
    struct Incoming
    {
        Incoming() = default;
        Incoming(TransactionRecord record, QString reason = QString()) : data(std::move(record)), why(std::move(reason))
        {}
        TransactionRecord data;
        QString why;
        bool ok = false;
    };

    // The terminal and the connector are shared by every transaction of a manager, and
    // their signals reach every connected worker: act only on our own, and only until the end.
    bool isMine(const QString &transaction_id) const;
    State state() const;
    bool reversing() const;
    // Moves the transaction on by `event` (paymentstates::transition, under m_stateMutex),
    // then takes the actions. On the worker's thread; cancel() also from another (its actions
    // touch nothing but the state and the terminal's cancel).
    paymentstates::Step handle(Event event, const Incoming &in);
    paymentstates::Step handle(Event event) { return handle(event, Incoming()); }
    void act(State from, const paymentstates::Step &step, Event event, const Incoming &in);
    // Connects `signal` of the shared terminal or connector to `slot`, run on this worker's
    // thread: the emitting thread posts it through m_inbox.
    template <typename Sender, typename... SignalArgs, typename... SlotArgs>
    void listen(Sender *sender, void (Sender::*signal)(SignalArgs...), void (PaymentWorker::*slot)(SlotArgs...));
    void onTerminalProgress(QString transaction_id, const nuv::TransactionRecord &event);
    void logPinpadStatus(const QString &transaction_id, const QString &status);
    void end(bool ok, const QString &transaction_id, const TransactionRecord &response);
    void logCardRead(const QString &transaction_id, const TransactionRecord &cardData);
    void readCard();
    void takeAnswer(const TransactionRecord &answer, bool withoutTerminal);
    // `timeoutMs` > 0: the exchange's own time-out (the rest of the reversal's deadline).
    void postToGateway(const TransactionRecord &record, const QString &transaction_id, int timeoutMs = 0);
    void sendReversalAttempt(const QString &transaction_id);
    // A reversal attempt failed without an answer: the next one, or the end.
    void reversalAttemptFailed(const QString &transaction_id, const QString &why);
    // The approval's reference: its "NewGTRC", else its "GTRC".
    QString approvalReference() const;
    // The reversal's end: `answer` is the gateway's answer to the Void, or none (`why` says).
    void endReversal(const QString &transaction_id, Event event, const Incoming &answer);
    void report(TransactionRecord event);
    // The error response of a failure `data` (the terminal's, or the gateway's without a
    // terminal); `reversed`: a Void follows, so nothing is noted as left in doubt.
    TransactionRecord errorResponse(const TransactionRecord &data, State next, bool reversed);
    // The same for a cancelled transaction: 151, whatever the pinpad or the processor said.
    TransactionRecord cancelledResponse(const TransactionRecord &data, State next, bool reversed);
    // A money request left in doubt and not reversed: the response says it may stand.
    void noteLeftInDoubt(TransactionRecord &response, State next) const;
    // Takes the request's trace number for this transaction, or ends it with 184 (false).
    bool claimTraceNumber();
    // At the end: what became of the trace number taken (kept while money may stand).
    void releaseTraceNumber();

    // A "Cancelling" event owed to the listener, delivered now.
    void deliverCancellingIfDue();
    // A cancelled transaction's pinpad side: the pinpad is given `record` as a decline, as
    // when the gateway gives no answer; its finalization ends the transaction.
    void declineOnPinpad(TransactionRecord record, const QString &transaction_id);

    TransactionRecord m_record;
    QString m_transactionId;
    TransactionJournal m_journal; // this transaction's entry of the journal, step by step
    TerminalInterface *m_terminal;
    PaymentConnectorInterface *m_connector;
    bool m_progressClosed = false; // the final signal has its turn: no event follows it
    // Used on the worker's own thread only.
    TransactionRecord m_approval; // the gateway's answer when it approved
    TransactionRecord m_reversal; // the Void each reversal attempt sends
    int m_reversalAttempts = 0;
    QElapsedTimer m_reversalClock; // from the first attempt: all of them share one time-out
    bool m_listensToConnector = false;
    bool m_preparedConnector = false; // asked the connector to open its connection for the card step
    CheckedRequest m_request;         // the request as checked, until onProcess
    // What the pinpad said as it ended while the gateway was asked, replayed once the
    // gateway's outcome is known.
    Event m_heldPinpadEvent = Event::TerminalError;
    TransactionRecord m_heldPinpadEnd;

    // What the terminal's and the connector's threads post this worker's events through. The
    // destructor clears it, waiting for a post under way: Qt 5 does not order a post with the
    // end of its target's thread (a post may wake the thread's event dispatcher as it is
    // deleted), and the worker goes as its thread ends.
    struct Inbox
    {
        std::mutex mutex;
        PaymentWorker *worker = nullptr;
    };
    std::shared_ptr<Inbox> m_inbox = std::make_shared<Inbox>();
    TransactionRecord m_pendingError; // the response the application gets after the Void
    // From the decision to reverse until the reversal's answer: the end of the process waits.
    std::unique_ptr<lifetime::ReversalHold> m_reversalHold;

    // A cancel comes from any thread while the steps run on theirs: every change of the state
    // is one transition under m_stateMutex, so a cancel's decision and each step's move past
    // a point of no return are ordered and exactly one of them wins. Never held while
    // anything is emitted.
    mutable std::mutex m_stateMutex;
    State m_state = State::Created; // under m_stateMutex
    bool m_cancellable = false;     // set at construction: a valid request that reads a card
    bool m_claimedTrace = false;    // this transaction holds its trace number
    std::atomic<bool> m_holdsPinpad{false};
    std::atomic<bool> m_cancellingDue{false};
    QString m_sourceTraceNum;
    std::shared_ptr<CancelReach> m_cancelReach = std::make_shared<CancelReach>();

    static inline std::atomic<int> s_live{0};
};

} // namespace nuv
