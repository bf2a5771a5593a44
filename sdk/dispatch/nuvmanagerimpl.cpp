#include "nuvmanagerimpl.h"

#include "countedthread.h"
#include "descriptorprobe.h"
#include "factories.h"
#include "logging.h"
#include "metatypes.h"
#include "paymentconnectorinterface.h"
#include "paymentworker.h"
#include "refusalreport.h"
#include "requestchecks.h"
#include "resulttexts.h"
#include "sdklifetime.h"
#include "terminalinterface.h"

#include <exception>
#include <thread>

namespace nuv {

namespace {

enum CallbackKind { DataReceived, HttpsError, IcmError };

std::mutex g_makersMutex;
NUVManagerImpl::TerminalMaker g_terminalMaker;
NUVManagerImpl::ConnectorMaker g_connectorMaker;

// Whether the posts that found no descriptor have been warned of since one last found some.
std::atomic<bool> g_outOfDescriptorsReported{false};

// The refusals of a full line are answered here: on a thread of the SDK, never the posting
// one, without waiting for a place. One thread for the process, made on first need; the end
// of the process stops it with the others.
QObject *answerContext()
{
    static std::mutex mutex;
    static QObject *context = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!context) {
        auto *thread = new SdkThread;
        thread->setObjectName(QStringLiteral("nuvsdk-answers"));
        context = new QObject;
        context->moveToThread(thread);
        thread->start();
    }
    return context;
}

// Host code may throw; the SDK carries on as if the call had returned. The exception's own
// text is not logged: the host may have put anything in it.
template <typename Call>
void callHost(const char *what, Call &&call)
{
    const lifetime::HostCall inHostCode;
    try {
        call();
    } catch (const std::exception &) {
        qCWarning(lcSdk, "The application's %s threw an exception; ignored, the transaction goes on", what);
    } catch (...) {
        qCWarning(lcSdk, "The application's %s threw; ignored, the transaction goes on", what);
    }
}

} // namespace

template <typename Call>
void NUVManagerImpl::inTurn(const std::shared_ptr<CallbackGate> &gate, Call &&call)
{
    const HostTurn::Held turn(gate->turn);
    if (turn && gate->manager && !lifetime::ending())
        call(gate->manager);
}

void NUVManagerImpl::setCollaboratorMakersForTesting(TerminalMaker terminal, ConnectorMaker connector)
{
    std::lock_guard<std::mutex> lock(g_makersMutex);
    g_terminalMaker = std::move(terminal);
    g_connectorMaker = std::move(connector);
}

NUVManagerImpl::NUVManagerImpl() : QObject(nullptr), m_gate(std::make_shared<CallbackGate>())
{
    m_gate->manager = this;
    registerMetaTypes();
    // Made now, while descriptors are there: it answers the posts that find none.
    if (QCoreApplication::instance())
        answerContext();
    // Closing at the end of the process is waiting for a callback in progress; every later
    // one sees the end and returns.
    m_gateToken = lifetime::addGate([gate = m_gate](int waitMs) { return gate->turn.close(waitMs); });
    std::lock_guard<std::mutex> lock(g_makersMutex);
    m_makeTerminal = g_terminalMaker ? g_terminalMaker : TerminalMaker(&createTerminalObject);
    m_makeConnector = g_connectorMaker ? g_connectorMaker : ConnectorMaker(&createPaymentConnectorObject);
}

NUVManagerImpl::~NUVManagerImpl()
{
    lifetime::removeGate(m_gateToken);
    // Posts still waiting their turn are dropped unsent; those running finish silently.
    m_queue->close();
    // Waits for a callback in progress on another thread (not for the one this runs inside);
    // none begins after this.
    m_gate->turn.close();
    m_gate->manager = nullptr;
    m_delegate = nullptr;
    m_progressListener = nullptr;
}

void NUVManagerImpl::forgetInForkedChild()
{
    const HostTurn::Held turn(forkedChildTurn());
    m_gate->manager = nullptr;
}

void NUVManagerImpl::initWithDelegate(iNUVManagerNotify *delegate)
{
    // Not the gate: a callback in progress may wait on this very thread.
    m_delegate.store(delegate);
}

void NUVManagerImpl::setProgressListener(iNUVManagerProgressNotify *listener)
{
    // In a turn of its own: an event in progress on another thread ends first. Closed, no
    // event runs any more.
    const HostTurn::Held turn(m_gate->turn);
    m_progressListener = listener;
}

NUVManagerImpl::Collaborators NUVManagerImpl::prepare(const QString &url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connector || m_url.compare(url, Qt::CaseInsensitive) != 0) {
        m_url = url;
        // The old connector goes once the last transaction using it has ended.
        PaymentConnectorInterface *connector = m_makeConnector(m_url);
        adoptIntoCoreLoop(connector);
        m_connector.reset(connector, &destroyPaymentConnectorObject);
        qCDebug(lcSdk, "NUVManagerImpl: new payment connector");
    }
    if (!m_terminal) {
        TerminalInterface *terminal = m_makeTerminal();
        adoptIntoCoreLoop(terminal);
        m_terminal.reset(terminal, &destroyTerminalObject);
    }
    return {m_terminal, m_connector};
}

NUVManagerImpl::Collaborators NUVManagerImpl::current()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_terminal, m_connector};
}

void NUVManagerImpl::postTransactionToUrl(char *url, char *json)
{
    if (lifetime::forkedChild())
        return answerInForkedChild(json);
    // The post runs with the connector of its own URL, whatever other threads post meanwhile.
    post(json, prepare(QString::fromUtf8(url)));
}

void NUVManagerImpl::enableRushMode(char *url, int, int)
{
    if (!lifetime::forkedChild())
        prepare(QString::fromUtf8(url));
}

void NUVManagerImpl::disableRushMode() {}

void NUVManagerImpl::postTransactionInRushMode(char *json)
{
    if (lifetime::forkedChild())
        return answerInForkedChild(json);
    const Collaborators with = current();
    if (!with.connector || !with.terminal)
        return;
    post(json, with);
}

void NUVManagerImpl::post(const char *json, const Collaborators &with)
{
    lifetime::noteHostThread();
    // Once the process has begun to end, nothing starts and nothing answers.
    const lifetime::StartGuard starting;
    if (!starting)
        return;
    // A waiting request counts as its text as posted, in UTF-8 bytes, as the request's own
    // limits count it.
    const qint64 bytes = json ? qint64(qstrlen(json)) : 0;
    // Copied before the post returns, as it promises; of a text too long to be read, only
    // enough to show that it is.
    const QByteArray text(json ? json : "", int(qMin<qint64>(bytes, kMaxRequestBytes + 1)));
    QString transactionId;
    generate_transaction_id(transactionId);
    // Without its core application (it could not start one for lack of descriptors) the SDK
    // has nothing to run a transaction on.
    if (!QCoreApplication::instance())
        return answerOutOfResources(decode_request(text), m_gate);
    const std::shared_ptr<CallbackGate> gate = m_gate;
    const std::shared_ptr<TransactionQueue> queue = m_queue;
    const std::shared_ptr<CancelLookup> cancels = m_cancelLookup;
    const std::shared_ptr<FlowLine> flow = m_flow;
    const TransactionQueue::Admission admission = m_queue->submit(
        [text, transactionId, with, gate, queue, cancels, flow] {
            // A waiting transaction's turn may come as the process ends; it starts no thread then.
            const lifetime::StartGuard starting;
            if (!starting)
                return;
            if (!descriptorsToSpare(kDescriptorsPerTransaction)) {
                answerOutOfResources(decode_request(text), gate);
                queue->finished();
                return;
            }
            g_outOfDescriptorsReported.store(false);
            // The one decoding and check of the request; the worker goes on with its result.
            run_transaction(CheckedRequest::fromText(text), transactionId, with, gate, queue, cancels, flow);
        },
        bytes);
    if (admission == TransactionQueue::Admission::Refused)
        refuse(decode_request(text), transactionId);
}

// The answer to a post that is not carried out: the request's identifiers and `code`.
TransactionRecord NUVManagerImpl::notCarriedOut(const TransactionRecord &request, int code)
{
    TransactionRecord response;
    for (const char *key : {_GMID_, _GTID_, _GMPW_, _SourceTraceNum_}) {
        const QString k = QString::fromLatin1(key);
        if (request.contains(k))
            response.insert(k, request.value(k));
    }
    response.insert(QString::fromLatin1(_ErrorCode_), QString::number(code));
    shape_result_texts(response);
    return response;
}

void NUVManagerImpl::answerOutOfResources(const TransactionRecord &request, const std::shared_ptr<CallbackGate> &gate)
{
    // Once for each run of posts that find no descriptor, not once per post.
    if (!g_outOfDescriptorsReported.exchange(true))
        qCWarning(lcSdk,
                  "NUVManagerImpl: the process is out of file descriptors; posts are answered with %d and "
                  "nothing is sent until some are free",
                  TAMRIX_ERR_OUT_OF_RESOURCES);
    const TransactionRecord response = notCarriedOut(request, TAMRIX_ERR_OUT_OF_RESOURCES);
    auto answer = [gate, response] {
        inTurn(gate, [&](NUVManagerImpl *manager) { manager->onWorkerError(QString(), QString(), response); });
    };
    // On the thread that answers refusals, made with the manager, so it needs no descriptor
    // now; without a core application there is none, and a thread without an event loop
    // (nor a descriptor of its own) answers. Never the posting thread.
    if (QCoreApplication::instance()) {
        registerRecordMetaType();
        QMetaObject::invokeMethod(answerContext(), answer, Qt::QueuedConnection);
        return;
    }
    std::thread(answer).detach();
}

void NUVManagerImpl::answerInForkedChild(const char *json)
{
    const TransactionRecord response = notCarriedOut(decode_request(json), TAMRIX_ERR_FORKED_PROCESS);
    // The child has none of the SDK's threads: a thread of its own answers, never the posting
    // one. A callback in progress as the process forked holds the gate for ever in the child,
    // where no thread is left to release it: the child's callbacks take turns of their own.
    std::thread([gate = m_gate, response] {
        const HostTurn::Held turn(forkedChildTurn());
        if (gate->manager)
            gate->manager->deliverInForkedChild(response);
    }).detach();
}

HostTurn &NUVManagerImpl::forkedChildTurn()
{
    // Only a forked child takes it, so no thread of the parent held it as the process forked.
    static HostTurn *turn = new HostTurn;
    return *turn;
}

void NUVManagerImpl::deliverInForkedChild(const TransactionRecord &response)
{
    QString json;
    TransactionResponseSerialize().save(response, json);
    const int code = result_code_number(response.value(QString::fromLatin1(_ErrorCode_)));
    if (iNUVManagerNotify *delegate = m_delegate.load())
        callHost("ICMErrorOccurredCallback", [&] {
            QByteArray buffer = json.toLatin1();
            delegate->ICMErrorOccurredCallback(code, buffer.data());
        });
}

void NUVManagerImpl::refuse(const TransactionRecord &request, const QString &transaction_id)
{
    const int waiting = m_queue->waiting();
    const TransactionRecord response = notCarriedOut(request, TAMRIX_ERR_QUEUE_FULL);
    registerRecordMetaType();
    // From the posting host thread to the answer thread: queued, so the host hears of it on
    // an SDK thread, through the gate like any outcome.
    QMetaObject::invokeMethod(
        answerContext(),
        [gate = m_gate, transaction_id, response, waiting] {
            refusals::noteRefused(transaction_id, waiting);
            inTurn(gate, [&](NUVManagerImpl *manager) { manager->onWorkerError(transaction_id, QString(), response); });
        },
        Qt::QueuedConnection);
}

void NUVManagerImpl::run_transaction(const CheckedRequest &request, const QString &transaction_id,
                                     const Collaborators &with, const std::shared_ptr<CallbackGate> &gate,
                                     const std::shared_ptr<TransactionQueue> &queue,
                                     const std::shared_ptr<CancelLookup> &cancels, const std::shared_ptr<FlowLine> &flow)
{
    qCDebug(lcSdk, "NUVManagerImpl::run_transaction, tid: %s", qPrintable(transaction_id));
    registerRecordMetaType();

    auto *worker = new PaymentWorker(request, transaction_id, with.terminal.get(), with.connector.get(), nullptr);
    cancels->add(worker->cancelReach());

    // Each step of the first transactions of the process arms the exit handler again: Qt
    // makes its state for an exchange, a link or a reply as it first needs it, and the SDK's
    // threads must be stopped before that state is destroyed at exit.
    // Outcomes go through the gate, which outlives the manager.
    // On the manager's flow thread, where every step of the transaction runs: direct, so the
    // callback runs there, in the gate's turn and with no SDK lock held.
    connect(
        worker, &PaymentWorker::finished, worker,
        [gate](const QString &id, const QString &reference, const TransactionRecord &response) {
            lifetime::armExitHandler(); // see run_transaction
            inTurn(gate, [&](NUVManagerImpl *manager) { manager->onWorkerFinished(id, reference, response); });
        },
        Qt::DirectConnection);
    connect(
        worker, &PaymentWorker::error, worker,
        [gate](const QString &id, const QString &reference, const TransactionRecord &response) {
            lifetime::armExitHandler(); // see run_transaction
            inTurn(gate, [&](NUVManagerImpl *manager) { manager->onWorkerError(id, reference, response); });
        },
        Qt::DirectConnection);
    // Progress events take the same turns, so none follows destroyNUVManager either; the step
    // waits while the listener runs.
    connect(
        worker, &PaymentWorker::progress, worker,
        [gate](const QString &id, const TransactionRecord &event) {
            lifetime::armExitHandler(); // see run_transaction
            inTurn(gate, [&](NUVManagerImpl *manager) { manager->onWorkerProgress(id, event); });
        },
        Qt::DirectConnection);
    // Once the callback has returned, the worker goes; as it goes, its place goes to the next
    // in line, whose transaction starts from here, and then it lets go of the flow thread.
    // The worker keeps the terminal and the connector it was made with alive until then.
    connect(worker, &PaymentWorker::over, worker, &QObject::deleteLater, Qt::DirectConnection);
    connect(worker, &QObject::destroyed, [queue, flow, terminal = with.terminal, connector = with.connector] {
        queue->finished();
        flow->release();
    });
    flow->admit(worker, [worker] { worker->onProcess(); });
}

int NUVManagerImpl::cancelTransaction(const char *sourceTraceNum)
{
    if (lifetime::forkedChild())
        return 0; // nothing runs in a child
    return m_cancelLookup->cancel(sourceTraceNum ? QString::fromUtf8(sourceTraceNum) : QString()) ? 1 : 0;
}

void NUVManagerImpl::generate_transaction_id(QString &transaction_id)
{
    transaction_id = QString::number(m_transactionCounter.fetch_add(1) + 1);
}

void NUVManagerImpl::onWorkerFinished(const QString &transaction_id, const QString &,
                                      const TransactionRecord &response_data)
{
    qCDebug(lcSdk, "NUVManagerImpl::worker_finished, tid: %s", qPrintable(transaction_id));
    QString json;
    TransactionResponseSerialize().save(response_data, json);
    deliver(json.toLatin1(), DataReceived, 0);
}

void NUVManagerImpl::onWorkerError(const QString &transaction_id, const QString &,
                                   const TransactionRecord &response_data)
{
    qCDebug(lcSdk, "NUVManagerImpl::worker_error, tid: %s", qPrintable(transaction_id));
    const int code = result_code_number(response_data.value(QString::fromLatin1(_ErrorCode_)));
    QString json;
    TransactionResponseSerialize().save(response_data, json);
    deliver(json.toLatin1(), code == TAMRIX_ERR_PROXY_NETWORK ? HttpsError : IcmError, code);
}

void NUVManagerImpl::onWorkerProgress(const QString &transaction_id, const TransactionRecord &event)
{
    // Called in the gate's turn (see run_transaction).
    iNUVManagerProgressNotify *listener = m_progressListener;
    if (!listener)
        return;
    qCDebug(lcSdk, "NUVManagerImpl::worker_progress %s, tid: %s", qPrintable(event.value(QStringLiteral("Step"))),
            qPrintable(transaction_id));
    QString json;
    TransactionResponseSerialize().save(event, json);
    QByteArray buffer = json.toLatin1();
    callHost("progress listener", [&] { listener->TransactionProgress(buffer.data()); });
}

void NUVManagerImpl::deliver(QByteArray buffer, int kind, int code)
{
    // Called in the gate's turn; the delegate is read once, so this callback runs to its end on
    // the delegate that was current as it began, even if initWithDelegate replaces it meanwhile.
    iNUVManagerNotify *delegate = m_delegate.load();
    if (!delegate)
        return;
    switch (kind) {
    case DataReceived:
        qCDebug(lcSdk, "NUVManagerImpl::worker_finished, notify HttpsDataReceivedCallback");
        callHost("HttpsDataReceivedCallback", [&] { delegate->HttpsDataReceivedCallback(buffer.data()); });
        break;
    case HttpsError:
        qCDebug(lcSdk, "NUVManagerImpl::worker_error, notify HttpsErrorOccurredCallback");
        callHost("HttpsErrorOccurredCallback", [&] { delegate->HttpsErrorOccurredCallback(code, buffer.data()); });
        break;
    default:
        qCDebug(lcSdk, "NUVManagerImpl::worker_error, notify ICMErrorOccurredCallback");
        callHost("ICMErrorOccurredCallback", [&] { delegate->ICMErrorOccurredCallback(code, buffer.data()); });
        break;
    }
}

} // namespace nuv

extern "C" NUVSDK_EXPORT nuv::iNUVManager *createNUVManager()
{
    nuv::lifetime::noteHostThread();
    return new nuv::NUVManagerImpl;
}

extern "C" NUVSDK_EXPORT void destroyNUVManager(nuv::iNUVManager *manager)
{
    // In a forked child, what the manager would stop and release belongs to threads the child
    // lacks: it is left as it is, answering nothing more.
    if (nuv::lifetime::forkedChild()) {
        if (auto *impl = dynamic_cast<nuv::NUVManagerImpl *>(manager))
            impl->forgetInForkedChild();
        return;
    }
    delete manager;
}

extern "C" NUVSDK_EXPORT void setNUVManagerProgressDelegate(nuv::iNUVManager *manager,
                                                            nuv::iNUVManagerProgressNotify *listener)
{
    if (auto *impl = dynamic_cast<nuv::NUVManagerImpl *>(manager))
        impl->setProgressListener(listener);
}

extern "C" NUVSDK_EXPORT int cancelNUVTransaction(nuv::iNUVManager *manager, const char *sourceTraceNum)
{
    auto *impl = dynamic_cast<nuv::NUVManagerImpl *>(manager);
    return impl ? impl->cancelTransaction(sourceTraceNum) : 0;
}
