#pragma once
#include "settings.h"
#include "terminalstates.h"
#include "transactionrecord.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace pinpad {
class ZPinpadInterface;
}

namespace nuv {

struct TerminalOutcome;

// Runs the pinpad side of one transaction on a thread of its own: opens the link, runs the
// card step when the pinpad is up, and later the finalization with the gateway's answer.
// It owns its pinpad service; the service, its session and its link are used on this
// worker's thread only. Exactly one of cardData-then-(finished|error), or error, is emitted.
// Where it stands is one TerminalState (terminalstates.h): each slot makes an event, the
// transition says the next state and the actions, and the worker carries them out.
class TerminalWorker : public QObject
{
    Q_OBJECT
public:
    TerminalWorker(TransactionRecord &record, QString &transaction_id, QObject *parent = nullptr);
    ~TerminalWorker() override;

    // Whether the pinpad service's link is open. Call it on the worker's own thread, which
    // the service and its link belong to (TerminalImpl::isOpen hands the question over).
    bool isOpen();
    // Any thread: asks the card step to end with 151 (the operator cancelled). True when
    // taken, that is while the card step runs: not once the card has been handed over as
    // cardData, nor after the worker's last signal.
    bool requestCancel();

    // Test seam: the service a worker drives, instead of createPinpadObject. An empty
    // function restores the factory.
    using ServiceMaker = std::function<pinpad::ZPinpadInterface *(int channelType)>;
    static void setServiceMakerForTesting(ServiceMaker maker);

signals:
    void cardData(QString transaction_id, const nuv::TransactionRecord &response_data);
    void finished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void error(QString transaction_id, const nuv::TransactionRecord &response_data);
    void display_status(const QString &transaction_id, const QString &status);
    void Cancel();
    // A step of the transaction for the application's progress listener (progressevent.h).
    void progress(QString transaction_id, const nuv::TransactionRecord &event);
    // First thing of the destructor, on the deleting thread, before any member goes.
    void goingAway();

public slots:
    int onProcess();
    void onFinalizeTransaction(nuv::TransactionRecord &transaction_data, QString &transaction_id);
    void onPinpadConnected();
    void onPinpadError();
    void onPinpadDisplayStatus(QString status);
    void onPinpadProgress(int point, QString text, int timeoutSeconds);

private:
    // What one chain of transitions hands from an action to the next: an action that calls
    // the pinpad leaves its outcome here for the action that emits it. Local to the chain,
    // so no card data stays in the worker once it has been emitted.
    struct Chain;

    void createService();
    // Every slot comes here: the event goes through terminalTransition, the actions are
    // carried out, and an action that calls the pinpad feeds its result back as the next
    // event. Returns the first transition's actions.
    TerminalActions dispatch(TerminalEvent event, const TransactionRecord *offered = nullptr);
    // The only writer of m_state; safe against the cancelling thread's transition.
    TerminalTransition advance(TerminalEvent event);
    // Returns the event the pinpad's answer makes, if the action called the pinpad.
    std::optional<TerminalEvent> carryOut(TerminalAction action, Chain &chain);
    void fail(int code, TransactionRecord record = TransactionRecord());
    // Emits what the outcome says; `step` names the step in its warning (none: the card step).
    void conclude(const TerminalOutcome &outcome, const char *step = nullptr);
    void report(const char *step, const QString &text = QString());
    void reportConnecting();
    void reportConnected();
    // The pinpad gets the offline message when its link is up, the session closes, and the
    // transaction ends with 151.
    void endCancelled();

    TransactionRecord m_request;
    QString m_transactionId;
    std::unique_ptr<pinpad::ZPinpadInterface> m_service;
    // The deployment's link settings, read once per transaction as the service is made.
    Settings m_settings;
    // A setting, not a state: the link the deployment chose. A network pinpad connects
    // synchronously and sends no Connected(); see onProcess.
    bool m_networkLink = false;
    // Changed only by advance(). Atomic because requestCancel runs on the cancelling thread:
    // a cancel is taken only while the card step runs, and the card step's outcome (the card
    // data above all) is passed on only if no cancel was taken; the compare-and-swap of the
    // one state decides between the two.
    std::atomic<TerminalState> m_state{TerminalState::Created};
};

} // namespace nuv
