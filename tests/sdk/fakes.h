#pragma once
// Test doubles of the terminal and the gateway connector, scripted per test. Both emit
// from whatever thread calls them, as the real ones emit from their worker threads.

#include "nuvsdk.h"
#include "paymentconnectorinterface.h"
#include "terminalinterface.h"

#include <QMutex>
#include <atomic>
#include <functional>
#include <QStringList>

class FakeTerminal : public nuv::TerminalInterface
{
    Q_OBJECT
public:
    // ErrorThenCardData: a late card read for the same transaction after its error.
    enum class OnRun { CardData, Error, Hold, ErrorThenCardData };
    OnRun onRun = OnRun::CardData;
    nuv::TransactionRecord cardRecord{{"Track2", "4111111111111111=3012"}, {"EntryModel", "Swipe"}};
    QString runErrorCode = "150";
    // What finalize answers: finished with the record it was given (and these extra keys),
    // or error with this code when set.
    nuv::TransactionRecord finalizeExtra;
    QString finalizeErrorCode;
    bool open = true;
    // Runs inside finalize_transaction, after its outcome was emitted.
    std::function<void()> afterFinalize;
    // Reports that it waits for the card before its outcome, as a pinpad does.
    bool reportsCardWait = false;

    QStringList runIds, finalizeIds, cancelIds;
    nuv::TransactionRecord lastFinalizeRecord;
    QString holder;

    int run_transaction(nuv::TransactionRecord &, QString &transaction_id) override
    {
        {
            QMutexLocker lock(&m_mutex);
            runIds << transaction_id;
            if (!holder.isEmpty()) {
                lock.unlock();
                emit error(transaction_id, {{"ErrorCode", "149"}});
                return -1;
            }
            holder = transaction_id;
        }
        if (reportsCardWait)
            emit progress(transaction_id, {{"Step", "WaitingForCard"}});
        switch (onRun) {
        case OnRun::CardData: emit cardData(transaction_id, cardRecord); break;
        case OnRun::Error:
            release();
            emit error(transaction_id, {{"ErrorCode", runErrorCode}});
            break;
        case OnRun::Hold: break;
        case OnRun::ErrorThenCardData:
            release();
            emit error(transaction_id, {{"ErrorCode", runErrorCode}});
            emit cardData(transaction_id, cardRecord);
            break;
        }
        return 0;
    }

    int finalize_transaction(nuv::TransactionRecord &record, QString &transaction_id) override
    {
        {
            QMutexLocker lock(&m_mutex);
            finalizeIds << transaction_id;
            lastFinalizeRecord = record;
        }
        release();
        if (!finalizeErrorCode.isEmpty()) {
            emit error(transaction_id, {{"ErrorCode", finalizeErrorCode}});
        } else {
            nuv::TransactionRecord result = record;
            for (auto it = finalizeExtra.constBegin(); it != finalizeExtra.constEnd(); ++it)
                result.insert(it.key(), it.value());
            emit finished(transaction_id, result);
        }
        if (afterFinalize)
            afterFinalize();
        return 0;
    }

    // The real terminal answers this from its worker's thread, waiting up to a pinpad
    // acknowledgement's time-out: the flow must not ask it on the way.
    std::atomic<int> isOpenCalls{0};
    bool isOpen() override
    {
        isOpenCalls.fetch_add(1);
        return open;
    }

    // Takes a cancel of the transaction that holds the terminal. With endsCardStepOnCancel its
    // card step then ends with 151 from the terminal's own thread, as a pinpad's does.
    bool endsCardStepOnCancel = false;
    bool cancel(const QString &transaction_id) override
    {
        {
            QMutexLocker lock(&m_mutex);
            cancelIds << transaction_id;
            if (holder != transaction_id)
                return false;
        }
        if (endsCardStepOnCancel) {
            QMetaObject::invokeMethod(
                this,
                [this, transaction_id] {
                    release();
                    emit error(transaction_id, {{"ErrorCode", "151"}});
                },
                Qt::QueuedConnection);
        }
        return true;
    }
    QStringList cancels()
    {
        QMutexLocker lock(&m_mutex);
        return cancelIds;
    }

    int runCount()
    {
        QMutexLocker lock(&m_mutex);
        return runIds.size();
    }

    // Lets a held transaction go on to its card data.
    void deliverHeldCard()
    {
        QString id;
        {
            QMutexLocker lock(&m_mutex);
            id = holder;
        }
        emit cardData(id, cardRecord);
    }

    void release()
    {
        QMutexLocker lock(&m_mutex);
        holder.clear();
    }

private:
    QMutex m_mutex;
};

class FakeConnector : public nuv::PaymentConnectorInterface
{
    Q_OBJECT
signals:
    // Emitted inside each run_transaction, on the caller's thread.
    void postSeen();

public:
    nuv::TransactionRecord answer{{"Status", "success"},
                                  {"ResponseCode", "000"},
                                  {"ResponseText", "APPROVED"},
                                  {"AuthCode", "A1"},
                                  {"NewGTRC", "G1"}};
    QString errorCode; // when set, the post fails with it
    bool hold = false; // when set, the answer waits for releaseHeld()
    // Answers of the posts after the first, in order: a record, or an error code alone.
    // Once used up, later posts get `answer` / `errorCode` again.
    QList<QPair<nuv::TransactionRecord, QString>> later;
    QStringList ids;
    QList<nuv::TransactionRecord> posted;
    nuv::TransactionRecord lastPosted;

    FakeConnector() { s_live.fetch_add(1); }
    ~FakeConnector() override { s_live.fetch_sub(1); }
    static int liveCount() { return s_live.load(); }

    // "prepare", "release" and "post", in the order the connector was asked.
    QStringList steps;

    void prepare_transaction() override
    {
        QMutexLocker lock(&m_mutex);
        steps << QStringLiteral("prepare");
    }
    void release_prepared() override
    {
        QMutexLocker lock(&m_mutex);
        steps << QStringLiteral("release");
    }

    int run_transaction(nuv::TransactionRecord record, QString &transaction_id) override
    {
        {
            QMutexLocker lock(&m_mutex);
            steps << QStringLiteral("post");
            ids << transaction_id;
            if (timeouts.size() < ids.size())
                timeouts << 0;
            posted << record;
            lastPosted = record;
        }
        emit postSeen();
        {
            QMutexLocker lock(&m_mutex);
            if (hold)
                return 0;
        }
        answerFor(transaction_id);
        return 0;
    }

    // Answers whose emission has returned to the connector.
    std::atomic<int> answersHandedOver{0};

    // The time-out each post was given: 0 for the gateway's own.
    QList<int> timeouts;

    int run_transaction_within(nuv::TransactionRecord record, QString &transaction_id, int timeoutMs) override
    {
        {
            QMutexLocker lock(&m_mutex);
            timeouts << timeoutMs;
        }
        return run_transaction(record, transaction_id);
    }

    int postCount()
    {
        QMutexLocker lock(&m_mutex);
        return ids.size();
    }

    void releaseHeld()
    {
        QString id;
        {
            QMutexLocker lock(&m_mutex);
            id = ids.value(ids.size() - 1);
        }
        answerFor(id);
    }
    // The answer of the held post of this transaction.
    void releaseHeldOf(const QString &transaction_id) { answerFor(transaction_id); }

private:
    void answerFor(const QString &transaction_id)
    {
        nuv::TransactionRecord record = answer;
        QString code = errorCode;
        {
            QMutexLocker lock(&m_mutex);
            if (ids.size() > 1 && !later.isEmpty()) {
                record = later.first().first;
                code = later.takeFirst().second;
            }
        }
        if (!code.isEmpty())
            emit error(transaction_id, {{"ErrorCode", code}});
        else
            emit finished(transaction_id, record);
        answersHandedOver.fetch_add(1);
    }

    QMutex m_mutex;
    static inline std::atomic<int> s_live{0};
};
