#pragma once
// What a customer receipt of a chip or contactless card shows of the card: its application
// (AID and label), the cryptogram and its type, the TVR and TSI, and how the cardholder was
// verified. Taken from the card's own EMV data in the record, never from what identifies
// the card (5A, 57, 9F1F, 9F20).

#include "transactionrecord.h"

namespace nuv {

// Adds to `response` the receipt keys ("ReceiptAID", "ReceiptAppLabel", "ReceiptCryptogram",
// "ReceiptCryptogramType", "ReceiptTVR", "ReceiptTSI", "ReceiptVerification") that the card
// data of `source` supports, each from the value of its tag added last. Nothing when the
// card was not read as a chip (contact or contactless); a key whose tag did not come, or
// came malformed, is left out.
void add_receipt_keys(const TransactionRecord &source, TransactionRecord &response);

} // namespace nuv
