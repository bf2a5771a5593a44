#pragma once
// The progress events a transaction reports to the application's progress listener: the
// step names (the list nuvsdk.h documents) and the event record. An event holds "Step",
// optional "Text" and "TimeoutSeconds"; the payment worker adds "SourceTraceNum".
#include "transactionrecord.h"

#include <QString>

namespace nuv {
namespace progress {

constexpr char kPinpadConnecting[] = "PinpadConnecting";
constexpr char kPinpadConnected[] = "PinpadConnected";
constexpr char kWaitingForCard[] = "WaitingForCard";
constexpr char kWaitingForPin[] = "WaitingForPin";
constexpr char kCardRead[] = "CardRead";
constexpr char kDeviceRequest[] = "DeviceRequest";
constexpr char kWaitingForCustomer[] = "WaitingForCustomer";
constexpr char kSendingToGateway[] = "SendingToGateway";
constexpr char kGatewayAnswered[] = "GatewayAnswered";
constexpr char kGatewayFailed[] = "GatewayFailed";
constexpr char kCompletingOnPinpad[] = "CompletingOnPinpad";
constexpr char kReversing[] = "Reversing";
constexpr char kCancelling[] = "Cancelling";

// An event of `step`; an empty text and a timeout of 0 or less leave their keys out.
TransactionRecord event(const char *step, const QString &text = QString(), int timeoutSeconds = 0);

} // namespace progress
} // namespace nuv
