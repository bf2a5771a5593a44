/*
 * Reverses, one after another, the journal entries claimed for a merchant and terminal, and writes
 * each outcome back. A Void is built from the entry's references and the request's password,
 * posted through the connector and waited for on the calling thread, where the connector's signal
 * handlers hand over the outcome through a shared Exchange. An entry is written as Reversing
 * before its first Void goes out, then with its outcome, and only then is its claim released.
 */
#include "journalsettler.h"

#include "logging.h"
#include "nuvsdk.h"
#include "paymentconnectorinterface.h"
#include "paymentworker.h"
#include "sdklifetime.h"
#include "settings.h"
#include "waits.h"

#include <QElapsedTimer>

#include <condition_variable>

namespace nuv {

namespace {

// One Void written to the gateway and its outcome, waited for on this thread.
struct Exchange
{
    std::mutex mutex;
    std::condition_variable done;
    // Set by whichever comes first, an outcome or the end of the wait; nothing is stored after
    // that.
    bool over = false;
    bool answered = false; // a complete answer was read (finished), else error
    TransactionRecord answer;
};

bool post(PaymentConnectorInterface *connector, const TransactionRecord &request, const QString &id, int timeoutMs,
          TransactionRecord &answer)
{
    auto exchange = std::make_shared<Exchange>();
    // From the exchange's thread; the functors hold the exchange, not this frame.
    auto take = [exchange, id](bool answered) {
        return [exchange, id, answered](const QString &transaction_id, const TransactionRecord &response) {
            // The connector's signals also carry the outcomes of other transactions; the id sorts
            // them out.
            if (transaction_id != id)
                return;
            std::lock_guard<std::mutex> lock(exchange->mutex);
            if (exchange->over)
                return;
            exchange->over = true;
            exchange->answered = answered;
            exchange->answer = response;
            exchange->done.notify_all();
        };
    };
    // Connected before the run starts, so that no outcome is emitted with nobody listening.
    // Without a context object the functor runs directly on the emitting thread, so this thread
    // can block without an event loop.
    const QMetaObject::Connection finished =
        QObject::connect(connector, &PaymentConnectorInterface::finished, take(true));
    const QMetaObject::Connection error = QObject::connect(connector, &PaymentConnectorInterface::error, take(false));
    QString transactionId = id;
    connector->run_transaction_within(request, transactionId, timeoutMs);
    bool answered = false;
    {
        std::unique_lock<std::mutex> lock(exchange->mutex);
        // The exchange ends itself within timeoutMs; the margin covers closing it.
        exchange->done.wait_for(lock, std::chrono::milliseconds(timeoutMs + waits::ms(5000)),
                                [&] { return exchange->over; });
        exchange->over = true; // a late outcome is dropped
        answered = exchange->answered;
        answer = exchange->answer;
    }
    QObject::disconnect(finished);
    QObject::disconnect(error);
    return answered;
}

// Voids one entry; true when the gateway confirmed it, else `why` says what happened and
// `answered` whether the gateway answered at all.
bool reverse(const JournalEntry &entry, const QString &password, PaymentConnectorInterface *connector, QString &why,
             bool &answered)
{
    // Carries each reference the entry has, both when both are there. settleJournal claims no
    // entry that lacks both, so the Void always names something.
    TransactionRecord voidRequest;
    voidRequest.insert(QString::fromLatin1(_GMID_), entry.gmid);
    voidRequest.insert(QString::fromLatin1(_GTID_), entry.gtid);
    voidRequest.insert(QString::fromLatin1(_GMPW_), password);
    if (!entry.sourceTraceNum.isEmpty())
        voidRequest.insert(QString::fromLatin1(_SourceTraceNum_), entry.sourceTraceNum);
    voidRequest.insert(QString::fromLatin1(_TransType_), QString::fromLatin1(_TransVoid_));
    if (!entry.newGtrc.isEmpty())
        voidRequest.insert(QString::fromLatin1(_GTRC_), entry.newGtrc);

    const lifetime::ReversalHold hold;
    answered = false;
    QElapsedTimer clock;
    clock.start();
    for (int attempt = 1;; ++attempt) {
        // All attempts share one time budget and each gets what is left of it: were it 60 s and
        // the first attempt failed after 20 s, the second would have 40 s.
        const qint64 left = waits::ms(waits::kGatewayReplyMs) - clock.elapsed();
        if (left <= 0) {
            why = QStringLiteral("no answer");
            return false;
        }
        TransactionRecord answer;
        // The id differs per attempt (entry 7's second is "journal-7-2"), so a late signal of one
        // attempt is not taken for the next one's.
        if (post(connector, voidRequest, QStringLiteral("journal-%1-%2").arg(entry.id).arg(attempt), int(left),
                 answer)) {
            answered = true;
            // The error code stands in only when the answer has no response code key at all.
            const QString code =
                answer.value(QString::fromLatin1(_ResponseCode_), answer.value(QString::fromLatin1(_ErrorCode_)));
            why = QString(code + QLatin1Char(' ') + answer.value(QString::fromLatin1(_ResponseText_))).trimmed();
            if (why.isEmpty())
                why = QStringLiteral("answer without a result");
            // Already reversed counts as confirmed, since an earlier Void may have reached the
            // gateway although its answer was lost.
            return answer.value(QString::fromLatin1(_Status_)) == QLatin1String(_SUCCESS_)
                || code == QLatin1String(TAMRIX_PROCESSOR_ERR_ALREADY_REVERSED);
        }
        const QString code = answer.value(QString::fromLatin1(_ErrorCode_));
        why = code == QString::number(TAMRIX_ERR_TIMEOUT_PROXY) ? QStringLiteral("no answer")
            : code == QString::number(TAMRIX_ERR_PROXY_NETWORK) ? QStringLiteral("gateway unreachable")
                                                                : QStringLiteral("result code ") + code;
        // Each attempt is a Void of its own, written at most once.
        if (attempt >= PaymentWorker::kReversalAttempts || lifetime::ending()
            || waits::ms(waits::kGatewayReplyMs) - clock.elapsed()
                < waits::ms(PaymentWorker::kReversalAttemptMinimumMs))
            return false;
    }
}

// An approval, or a reversal begun or failed, needs reversing in any case; a request that was sent
// and has no known outcome, only when the setting asks for it.
bool needsReversal(const JournalEntry &entry, bool reverseInDoubt)
{
    switch (entry.state) {
    case JournalEntry::State::Sent: return reverseInDoubt;
    case JournalEntry::State::Approved:
    case JournalEntry::State::Reversing:
    case JournalEntry::State::ReversalFailed: return true;
    default: return false;
    }
}

} // namespace

void settleJournal(Journal &journal, const TransactionRecord &request, PaymentConnectorInterface *connector)
{
    const QString gmid = request.value(QString::fromLatin1(_GMID_));
    const QString gtid = request.value(QString::fromLatin1(_GTID_));
    const QString password = request.value(QString::fromLatin1(_GMPW_));
    if (!connector)
        return;
    const bool reverseInDoubt = Settings::load().reverseInDoubt;
    const auto settling = journal.settlingLock(gmid, gtid);
    const QList<JournalEntry> claimed = journal.claim(gmid, gtid, [reverseInDoubt](const JournalEntry &e) {
        return needsReversal(e, reverseInDoubt) && !(e.newGtrc.isEmpty() && e.sourceTraceNum.isEmpty());
    });
    for (JournalEntry entry : claimed) {
        // Checked for each entry, as the process may begin to end between two reversals; the
        // claims left are then given back without a Void or a write.
        if (lifetime::ending()) {
            journal.release(entry.id);
            continue;
        }
        const QString what = entry.newGtrc.isEmpty() ? QStringLiteral("trace ") + entry.sourceTraceNum : entry.newGtrc;
        qCInfo(lcProgress, "journal: reversing %s (%s), left %s", qPrintable(what), qPrintable(entry.transType),
               qPrintable(JournalEntry::stateName(entry.state)));
        entry.state = JournalEntry::State::Reversing;
        journal.write(entry); // should this fail, the entry on disk still asks for the reversal
        QString why;
        bool answered = false;
        const bool confirmed = reverse(entry, password, connector, why, answered);
        // A refusal settles the entry while a failure does not: needsReversal picks ReversalFailed
        // again at the next settling, but not ReversalRefused.
        entry.state = confirmed ? JournalEntry::State::Reversed
            : answered          ? JournalEntry::State::ReversalRefused
                                : JournalEntry::State::ReversalFailed;
        entry.reversalText = confirmed ? QString() : why;
        if (confirmed)
            qCInfo(lcProgress, "journal: reversal of %s confirmed", qPrintable(what));
        else if (answered)
            qCInfo(lcProgress, "journal: the gateway refused the reversal of %s (%s); settled as it answered",
                   qPrintable(what), qPrintable(why));
        else
            qCWarning(lcSdk,
                      "journal: reversal of \"%s\" failed (%s); it stays in the journal and is tried again "
                      "before the next request of the merchant and terminal",
                      qPrintable(what), qPrintable(why));
        // Written before the release, so that the next to claim entries finds the new state.
        journal.write(entry);
        journal.release(entry.id);
    }
}

} // namespace nuv
