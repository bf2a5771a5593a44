#pragma once
#include "cancellookup.h"
#include "checkedrequest.h"
#include "flowline.h"
#include "hostturn.h"
#include "nuvcoreapp.h"
#include "nuvsdk.h"
#include "transactionqueue.h"
#include "transactionrecord.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace nuv {

class TerminalInterface;
class PaymentConnectorInterface;

// The object behind iNUVManager: numbers each posted transaction, admits it through its
// queue (a bounded number at once, the rest in order), runs a PaymentWorker for it on the
// manager's flow thread (FlowLine) and hands the outcome to the delegate.
class NUVManagerImpl : public QObject, public iNUVManager
{
    Q_OBJECT
public:
    NUVManagerImpl();
    ~NUVManagerImpl() override;

    void initWithDelegate(iNUVManagerNotify *delegate) override;
    void postTransactionToUrl(char *url, char *json) override;
    void enableRushMode(char *url, int reserved1, int reserved2) override;
    void disableRushMode() override;
    void postTransactionInRushMode(char *json) override;
    // Behind setNUVManagerProgressDelegate: waits for an event being delivered, so that the
    // previous listener is called no more once this returns.
    void setProgressListener(iNUVManagerProgressNotify *listener);
    // Behind cancelNUVTransaction: 1 when a transaction took the operator's cancel, else 0.
    int cancelTransaction(const char *sourceTraceNum);
    // Behind destroyNUVManager in a forked child: no callback follows, nothing is released.
    void forgetInForkedChild();

public slots:
    void onWorkerFinished(const QString &transaction_id, const QString &transaction_reference,
                          const nuv::TransactionRecord &response_data);
    void onWorkerError(const QString &transaction_id, const QString &transaction_reference,
                       const nuv::TransactionRecord &response_data);
    void onWorkerProgress(const QString &transaction_id, const nuv::TransactionRecord &event);

public:
    // Test seam: managers created afterwards make their terminal and connectors with these
    // instead of the factory functions; empty functions restore the factories.
    using TerminalMaker = std::function<TerminalInterface *()>;
    using ConnectorMaker = std::function<PaymentConnectorInterface *(const QString &url)>;
    static void setCollaboratorMakersForTesting(TerminalMaker terminal, ConnectorMaker connector);

private:
    // Workers report on their own threads; the gate's turn runs their host code one call at a
    // time with no SDK lock held, lets the destructor wait for a call in progress, and makes
    // every later one a no-op. Workers hold the gate, not the manager, which they reach
    // through it only while they have the turn.
    struct CallbackGate
    {
        HostTurn turn;
        NUVManagerImpl *manager = nullptr; // cleared once the turn is closed
    };
    // Runs `call` on the gate's manager in its turn, unless the manager or the process is ending.
    template <typename Call>
    static void inTurn(const std::shared_ptr<CallbackGate> &gate, Call &&call);

    // The terminal and the connector a transaction runs with, taken together under m_mutex.
    struct Collaborators
    {
        std::shared_ptr<TerminalInterface> terminal;
        std::shared_ptr<PaymentConnectorInterface> connector;
    };

    // Both take m_mutex: prepare makes what is missing for url, current reads what is there.
    Collaborators prepare(const QString &url);
    Collaborators current();
    // Starts the worker of an admitted transaction; it reports through `gate` and gives its
    // place in `queue` back as its thread ends. Needs nothing of the manager, which may be
    // gone by the time a waiting transaction's turn comes.
    static void run_transaction(const CheckedRequest &request, const QString &transaction_id, const Collaborators &with,
                                const std::shared_ptr<CallbackGate> &gate,
                                const std::shared_ptr<TransactionQueue> &queue,
                                const std::shared_ptr<CancelLookup> &cancels, const std::shared_ptr<FlowLine> &flow);
    // Admits the request with `with`: it runs now, waits its turn, or is refused because the
    // line is full. Its text is decoded and checked once, as its transaction starts: on the
    // posting thread when it runs now (a cancel may name it as soon as the post returns), on
    // the thread that gives it its turn when it waits. A post that is not carried out is
    // decoded where it is refused, for its identifiers only.
    void post(const char *json, const Collaborators &with);
    // The answer to a post the full line refused, on an SDK thread, at once.
    void refuse(const TransactionRecord &request, const QString &transaction_id);
    static TransactionRecord notCarriedOut(const TransactionRecord &request, int code);
    // A post the process has no descriptors for: answered with TAMRIX_ERR_OUT_OF_RESOURCES.
    static void answerOutOfResources(const TransactionRecord &request, const std::shared_ptr<CallbackGate> &gate);
    // A post in a child process made by fork(): answered with TAMRIX_ERR_FORKED_PROCESS.
    void answerInForkedChild(const char *json);
    // The callbacks of a forked child take their turns here, not at the gate, whose turn a
    // thread of the parent may have held as the process forked.
    static HostTurn &forkedChildTurn();
    void deliverInForkedChild(const TransactionRecord &response);
    void generate_transaction_id(QString &transaction_id);
    void deliver(QByteArray latin1, int kind, int code);

    std::atomic<int> m_transactionCounter{0};
    NUVCoreApp m_coreApp;
    // Hosts may post from any number of threads at once: m_mutex guards m_url, m_terminal and
    // m_connector, so that each is made once per manager or URL.
    std::mutex m_mutex;
    // Shared with the workers that use them: a connector replaced while a transaction still
    // posts through it, or a manager destroyed while transactions run, frees nothing in use.
    std::shared_ptr<TerminalInterface> m_terminal;
    std::shared_ptr<PaymentConnectorInterface> m_connector;
    // Read once by each callback as it begins; replaced without waiting for callbacks in flight.
    std::atomic<iNUVManagerNotify *> m_delegate{nullptr};
    iNUVManagerProgressNotify *m_progressListener = nullptr; // set and read in the gate's turn
    QString m_url;
    std::shared_ptr<CallbackGate> m_gate;
    int m_gateToken = 0; // the gate as the end of the process knows it
    // Shared with the transactions, whose threads give their places back as they end.
    std::shared_ptr<TransactionQueue> m_queue = std::make_shared<TransactionQueue>();
    TerminalMaker m_makeTerminal;
    ConnectorMaker m_makeConnector;
    // The transactions a cancel can reach, by "SourceTraceNum": those that run, not those
    // still waiting their turn. Shared with the waiting ones, which join it as they start.
    std::shared_ptr<CancelLookup> m_cancelLookup = std::make_shared<CancelLookup>();
    // The thread the manager's transactions run on, shared with them: they outlive the manager.
    std::shared_ptr<FlowLine> m_flow = std::make_shared<FlowLine>();
};

} // namespace nuv
