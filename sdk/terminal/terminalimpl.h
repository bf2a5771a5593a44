#pragma once
#include "countedthread.h"
#include "terminalinterface.h"

#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace nuv {

class TerminalWorker;

// The single door to the pinpad: admits one transaction at a time, refuses any other with
// 149 at once, and runs the admitted one on a TerminalWorker of its own thread.
//
// Threads (docs/threads.md): run_transaction runs on the calling payment worker's thread;
// the forwarding slots on the terminal worker's thread; finalize_transaction and isOpen on
// the gateway exchange's thread, and finalize_transaction also on the terminal worker's (a
// cancel that declines on the pinpad right after the card read, declineOnPinpad); cancel on
// any thread. The busy flag is taken on one thread and released on another.
class TerminalImpl : public TerminalInterface
{
    Q_OBJECT
public:
    // Live objects of this class (tests).
    static int liveCount() { return LiveCount<TerminalImpl>::live(); }
    explicit TerminalImpl(QObject *parent = nullptr);
    ~TerminalImpl() override;

    int run_transaction(TransactionRecord &record, QString &transaction_id) override;
    int finalize_transaction(TransactionRecord &record, QString &transaction_id) override;
    bool isOpen() override;
    // See TerminalWorker::requestCancel for when a card step still takes a cancel.
    bool cancel(const QString &transaction_id) override;

    // Test seam: called by the destructor, with the busy lock held, just before it waits for
    // a last signal still being forwarded. An empty function removes it.
    static void setForwardingWaitHookForTesting(std::function<void()> hook);

public slots:
    void onWorkerCardData(QString transaction_id, const nuv::TransactionRecord &response_data);
    void onWorkerFinished(QString transaction_id, const nuv::TransactionRecord &response_data);
    void onWorkerError(QString transaction_id, const nuv::TransactionRecord &response_data);

private:
    LiveCount<TerminalImpl> m_liveCount;
    // Takes the terminal for a new transaction; false when another one holds it.
    bool admit();
    // Emits the worker's last signal, then frees the terminal.
    void forwardEnd(void (TerminalInterface::*signal)(QString, const TransactionRecord &),
                    const QString &transaction_id, const TransactionRecord &response_data);
    void release(const QString &transaction_id);

    // Busy from admission until the transaction's last signal has been forwarded. While that
    // signal is being forwarded (the application's callback runs inside it), an admission
    // from another thread waits for the release instead of being refused: the host that got
    // its answer and posts the next sale at once must find the terminal free.
    std::mutex m_busyMutex;
    // Notified under m_busyMutex as a last signal's forwarding ends: wakes an admission and
    // the destructor.
    std::condition_variable m_busyReleased;
    bool m_busy = false;
    bool m_finishing = false;
    Qt::HANDLE m_finishingThread = nullptr;
    // Forwarding slots still running on a worker thread; the destructor waits for them,
    // since the last transaction's end may be what releases this terminal.
    int m_forwarding = 0;
    // The live worker and its transaction; cleared, under the lock, before the worker ends.
    // Shared with the workers' last hand-over (goingAway), which may come after this
    // terminal has gone.
    struct Current
    {
        std::mutex mutex;
        TerminalWorker *worker = nullptr;
        QString id;
        // Drops the worker when it is deleted without having ended (see run_transaction).
        void forget(const TerminalWorker *gone);
    };
    const std::shared_ptr<Current> m_current = std::make_shared<Current>();
};

} // namespace nuv
