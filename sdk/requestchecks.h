#pragma once
// Checks a request before any device or network work. A failing check writes its result
// code into "ErrorCode" and returns false.

#include "transactionrecord.h"

namespace nuv {

void normalize_request_keys(TransactionRecord &record);
bool check_request(TransactionRecord &record);
bool check_request_fields(TransactionRecord &record);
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
void derive_entry_mode(TransactionRecord &record);
bool is_follow_up_type(const QString &upperType);

// Test seam for the expiry check: the month and two-digit year taken as "today".
// Month 0 (the default) means the device's current date.
void setExpiryReferenceDateForTesting(int year, int month);

} // namespace nuv
