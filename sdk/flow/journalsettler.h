#pragma once
#include "journal.h"
#include "transactionrecord.h"

namespace nuv {

class PaymentConnectorInterface;

// Settles what the journal holds for a merchant and terminal and no running transaction owns:
// a request left in doubt or an approval left uncompleted by a process that went, a reversal
// that had begun, one that failed. Each is voided at the gateway, by its "NewGTRC" when
// there is one, else by its "SourceTraceNum", with the reversal's rule: up to
// PaymentWorker::kReversalAttempts attempts within one gateway time-out, the first answer
// ends it, "079" counts as done. An answered one waits in the journal until the application
// has been told (the "JournalInquiry" answer): state "reversed", or "reversal-refused" when
// the gateway answered with a refusal (an unknown trace number: the request never reached
// it). One that brought no answer stays, state "reversal-failed", and is tried again the
// next time, until the gateway answers.
//
// `request` is the one that is about to go out: its "GMPW" is the Void's, so no password is
// ever kept on disk. Blocks the calling thread (a payment worker's, before its request goes
// anywhere) until every entry is settled or has failed; one caller at a time per merchant
// and terminal, so a second request waits for the first one's settling.
void settleJournal(Journal &journal, const TransactionRecord &request, PaymentConnectorInterface *connector);

} // namespace nuv
