#pragma once
#include "scenario.h"

#include <QByteArray>

// The simulated cards. Every value is an obvious test value (the 4111... test account,
// all-sequence PIN blocks and keys) and none of them is ever logged unless debug text is on.
namespace pinpadsim {
namespace cards {

constexpr char kPan[] = "4111111111111111";
constexpr char kMaskedPan[] = "411111******1111"; // what an encrypting device reports as the account number
constexpr char kExpiry[] = "3012";                // YYMM
constexpr char kPinBlock[] = "0123456789ABCDEF";  // 16 characters
constexpr char kKsn[] = "FFFF9876543210E00001";   // 20 characters
constexpr char kEncryptedBlock[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kKeyId[] = "TESTKEY00001";
constexpr char kFormFactor[] = "20700000"; // contactless form factor (variable 000606)
constexpr char kEchoHead[] = "00000042";   // the echo fields of the stripe authorization request
constexpr char kEchoTail[] = "0007";

// Track 2 of the simulated card with the given service code ("101" normal, "201" chip card).
QByteArray track2(const char *serviceCode);

// One EMV tag field: letter ("T", or "D" for four-digit tags), tag, ":", length in
// lower-case hexadecimal, ":", format letter, value. ASCII values are carried as they are
// (format "a"), binary ones as hexadecimal text (format "h").
QByteArray emvField(const QByteArray &tag, const QByteArray &value, bool ascii);

// The swipe / keyed authorization request ("50.") for a stripe-type card.
QByteArray stripeAuthRequest(Scenario::Card card);

// What a chip card reports of its cardholder verification and of the terminal's checks, as
// hexadecimal text: CVM results (9F34: method, condition, result), terminal verification
// results (95) and transaction status information (9B).
struct CardholderVerification
{
    QByteArray cvmResults;
    QByteArray tvr;
    QByteArray tsi;
};
CardholderVerification verificationOf(const Scenario &scenario);

// EMV messages. `amount` is the amount message's value in cents.
QByteArray emvCardStart(bool contactless); // 33.02
QList<QByteArray> emvAuthRequest(bool contactless, const QByteArray &amount, const QByteArray &cashBack, bool split,
                                 bool withPin,
                                 const CardholderVerification &verification); // 33.03
QByteArray emvSecondAuthRequest();                                            // 33.03 of a continued exchange
// The 33.03 and `more` messages after it, each announcing more to follow; tag 9F36 numbers
// them from 1 (hexadecimal), so the last one a reader took shows how many it read.
QList<QByteArray> emvEndlessAuthRequest(bool contactless, const QByteArray &amount, const QByteArray &cashBack,
                                        int more, const CardholderVerification &verification);
// 33.05 with tag 1003 and the card's last cryptogram. A contact card, still inserted, also
// gives the final TVR and TSI (`issuerAuthenticated`: the host sent issuer data, tag 91).
QByteArray emvFinal(char result, const CardholderVerification *contact = nullptr, bool issuerAuthenticated = false);
QByteArray emvEarlyEnd(const QString &code); // 33.05 with tag 1010
QByteArray quickChipFinal(bool approved);    // 33.01 with the status at offset 16

// Signature block i (0-based) of the simulated signature.
QByteArray signatureBlock(int index);

// The device's card configuration record (20 fields, 56 characters).
QByteArray defaultCardConfiguration();

} // namespace cards
} // namespace pinpadsim
