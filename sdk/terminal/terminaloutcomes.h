#pragma once
// The terminal worker's decisions, apart from its sequencing: what a result of the pinpad
// service means for the transaction. Pure functions of the result and the record, so that
// every row of the mapping can be checked on its own.

#include "transactionrecord.h"

#include <QString>

namespace nuv {

struct TerminalOutcome
{
    enum Step {
        Continue, // go on with the next call to the pinpad
        CardData, // emit cardData with the record
        Finished, // emit finished with the record
        Error,    // emit error with the record
    };
    Step step = Continue;
    // What the signal carries.
    TransactionRecord record;
    // A line for the worker's log, or empty; never card data.
    QString warning;
};

// Card step, after communicateTest(): Continue when the pinpad is ready, otherwise Error
// with "ErrorCode" 149 (busy) or 150 and the warning for the log.
TerminalOutcome applicationTestOutcome(int testResult);

// Card step, after pinPadDeviceRequest(): CardData with the answer, or Error with the
// answer plus "ErrorCode" (151 to 154) and, for a failure that carries the pinpad's status
// code ("EMV1010"), that code's text under "ResponseText".
TerminalOutcome cardStepOutcome(int deviceResult, TransactionRecord answer);

// Finalization, before the pinpad is given the gateway's answer: an approval of an offline
// transaction or of an inquiry that carries no approval code ("EMV8A") gets "00".
TransactionRecord withApprovalCode(TransactionRecord record);

// Finalization, after the last pinPadEMVResponse(): Finished or Error for the record with
// every answer merged in. A CallAgain result here means the exchanges ran out.
TerminalOutcome finalizationOutcome(int completionResult, TransactionRecord record);

} // namespace nuv
