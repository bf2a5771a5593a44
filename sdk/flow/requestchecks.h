#pragma once
// Checks a request before any device or network work. A failing check writes its result
// code into "ErrorCode" and returns false.

#include "transactionrecord.h"

namespace nuv {

// The largest request accepted; far above any real one (the largest, an image upload, holds
// about 300,000 characters of file data).
constexpr int kMaxRequestBytes = 1024 * 1024;     // the whole text, in UTF-8 bytes
constexpr int kMaxRequestKeys = 1000;             // keys in the object
constexpr int kMaxRequestKeyChars = 256;          // characters of each key
constexpr int kMaxRequestValueChars = 512 * 1024; // characters of each value

// The record of a posted request (UTF-8 text). What the text held that its record cannot
// show (too much text, bytes that are not UTF-8, a value that is not a JSON string) goes
// with it, so that check_request refuses it; the record of any other request is what the
// JSON says.
TransactionRecord decode_request(const char *json);
// The same from the text's bytes (a copy of a post's text).
TransactionRecord decode_request(const QByteArray &text);

void normalize_request_keys(TransactionRecord &record);
bool check_request(TransactionRecord &record);
// The request as text: size, keys, and values that are text (no NUL, nothing that is not
// Unicode). Fails with 182 or 183, "ResponseText" naming the key (never the value).
bool check_request_text(TransactionRecord &record);
bool check_request_fields(TransactionRecord &record);
// "TransType" names a published transaction type (in any letter case), or, in a device
// request, one of the device requests (exactly).
bool is_known_transaction_type(const TransactionRecord &record);
bool check_amounts(TransactionRecord &record);
bool is_valid_amount(const QString &text);
bool check_card_data(TransactionRecord &record);
bool check_card_number_and_expiry(TransactionRecord &record);
bool is_valid_card_number(const QString &text);
bool is_valid_expiry_date(const QString &text);
bool is_valid_track2(const QString &text);
bool is_valid_zip(const QString &text);
bool needs_card_data(TransactionRecord &record);
bool is_reference_transaction(const QString &upperType, const QString &gtrc);
bool check_no_card_request(TransactionRecord &record);
// A transaction that refers to an earlier one (void, tip, modify, adjust, finalize, batch, a
// refund by reference) sends no card data: removes the card keys the request carries and
// logs their names (only) as a warning. Returns the keys removed.
QStringList drop_reference_card_data(TransactionRecord &record, const QString &transaction_id);
// The same without the warning; log_dropped_card_data gives it.
QStringList drop_reference_card_data(TransactionRecord &record);
void log_dropped_card_data(const TransactionRecord &record, const QStringList &dropped, const QString &transaction_id);
void derive_entry_mode(TransactionRecord &record);
bool is_follow_up_type(const QString &upperType);

// Test seam for the expiry check: the month and two-digit year taken as "today".
// Month 0 (the default) means the device's current date.
void setExpiryReferenceDateForTesting(int year, int month);

} // namespace nuv
