#pragma once
#include "journal.h"
#include "transactionrecord.h"

#include <memory>

namespace nuv {

class PaymentConnectorInterface;

// One transaction's part in the journal. A request that can move money gets an entry,
// written before anything of it is read or sent, and kept in step with the transaction: on
// disk before the request is written, when the answer is read, when the pinpad has completed,
// when a reversal begins and when it ends. The entry goes once the application's callback
// has returned, unless a reversal failed: then it stays to be tried again. A request that
// can move money, and a batch close, first settle what earlier processes left for the same
// merchant and terminal (settleJournal).
//
// Threads: the steps of a transaction follow one another, so no lock is needed here; the
// journal itself is shared and locks its own state.
class TransactionJournal
{
public:
    // Whether the (normalized) request asks what the journal holds ("JournalInquiry").
    static bool isInquiry(const TransactionRecord &request);
    // The answer to an inquiry: entries held for a later settling (not those of transactions
    // running in this process), and settled ones not yet reported (these are reported once:
    // they go when ended() runs after the callback). False: an error answer.
    bool inquire(const TransactionRecord &request, TransactionRecord &answer);

    // Before the request is read or sent; `movesMoney`: whether the gateway may move money
    // for it. False: refused, `refusal` is the answer (193, 194).
    bool begin(const TransactionRecord &request, bool movesMoney, PaymentConnectorInterface *connector,
               TransactionRecord &refusal);
    // Before the request is written to the gateway (not the reversal's). False: it must not go.
    bool sent();
    void answered(const TransactionRecord &answer);
    void completed();
    void reversing(const QString &reference);
    // The gateway answered a reversal attempt (whatever it said): the reversal is settled.
    void reversalAnswered() { m_reversalAnswered = true; }
    void reversalEnded(bool confirmed, const QString &why);
    // After the application's callback has returned.
    void ended();

    // The answer's text when the journal refuses: the code's text and the folder.
    static TransactionRecord refusalFor(const TransactionRecord &request, int code, const QString &folder);

private:
    // The configured journal, ready; false with `refusal` (193, 194) when it is not.
    bool openJournal(const TransactionRecord &request, TransactionRecord &refusal);
    void step(JournalEntry::State state);

    std::shared_ptr<Journal> m_journal;
    JournalEntry m_entry;
    bool m_active = false; // this transaction has an entry
    bool m_keep = false;   // it stays once the transaction is over
    bool m_reversalAnswered = false;
    QStringList m_reported; // an inquiry's settled entries, to go after the callback
};

} // namespace nuv
