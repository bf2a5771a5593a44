#pragma once
// The texts of the SDK's result codes and the shaping of every response handed to the
// application.

#include "transactionrecord.h"

namespace nuv {

// The text of an SDK result code, or a null string for a code without one. The texts of
// 159 and 190 end with the support contact from the settings.
QString result_code_text(int code);

// Copies the published keys of `source` (the value added last) into `response`: the
// batch keys only for a batch close, and the receipt keys of a chip card (receiptkeys.h).
void filter_response_keys(const TransactionRecord &source, TransactionRecord &response);

// Fills "ErrorCode", "ErrorText", "ResponseCode", "ResponseText" and "Status" from the
// result code, unless the response already carries an "ErrorText".
void shape_result_texts(TransactionRecord &response);

// A result code as a number: only a whole decimal number (digits, an optional leading "-")
// counts; anything else, " 101" and "+101" included, is 0.
int result_code_number(const QString &code);

// A card number as the application may see it: first six and last four digits, the rest
// "*"; a number that already holds "*" is kept.
QString mask_account_number(const QString &number);

} // namespace nuv
