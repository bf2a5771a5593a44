#pragma once
// The request types the SDK knows and what each one is, in one table that the request
// checks, the payment flow, the terminal and the pinpad service all read.

#include "transactionrecord.h"

#include <QString>

namespace nuv {

struct RequestType
{
    const char *name; // "TransType" as published (a constant of the constants table)
    bool device;      // a device request the pinpad service carries out; no gateway
    bool followUp;    // refers to an earlier transaction by its "GTRC"
    bool movesMoney;  // the gateway may move money by it
    bool needsCard;   // reads a card, unless the request carries card data or a token
};

// Every request type: the payment types first, then the device requests.
const RequestType *requestTypesBegin();
const RequestType *requestTypesEnd();

// The payment type whose upper-case name is `upperType`, or nullptr.
const RequestType *findPaymentType(const QString &upperType);
// The device request named exactly `type`, or nullptr.
const RequestType *findDeviceRequestType(const QString &type);

// The request asks the pinpad for a device request (its "PinPadSignalMessageRequest" says so),
// whatever its "TransType".
bool isDeviceRequest(const TransactionRecord &record);

// Whether the gateway may move money by this request: a sale, an authorization, a force, an
// incremental authorization or a refund, with a card read, keyed or by token. A follow-up on
// an earlier reference (void, tip, amount change, finalize), a batch, a token operation, an
// inquiry or a device request moves none of its own.
bool movesMoney(const TransactionRecord &record);

} // namespace nuv
