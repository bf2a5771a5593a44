#pragma once
// Small enumerations the pinpad service, its session and its links share.

namespace pinpad {

// Kind of pinpad link.
enum CommunicationChannelType {
    ChannelEthernet = 0,  // TLS over TCP
    ChannelBluetooth = 3, // Bluetooth RFCOMM, the link the SDK uses
};

// Stored by the service and read by nothing; 0 is the only value in use.
enum ServiceType {
    ServiceDefault = 0,
};

// A fixed underlying type: a caller may pass any number, and the service answers 0 for
// the ones it does not know.
enum TerminalFunctionType : int {
    TerminalFunctionEnableEMV = 0,
    TerminalFunctionDisableEMV = 1,
};

// What the session reports while an operation runs, for the application's progress events
// (the terminal turns them into named steps). No card data travels with them.
enum ProgressPoint : int {
    ProgressWaitingForCard = 0,     // the amount is shown; the cardholder presents the card
    ProgressWaitingForPin = 1,      // the PIN was asked for
    ProgressDeviceRequest = 2,      // a device request starts; the text is its TransType
    ProgressWaitingForCustomer = 3, // a customer prompt waits for its answer
};

// The integer results of the service's card operations, by name. The facade still returns
// them as int (the numbers are part of its contract); these are the names to compare with.

// communicateTest() and the session's application test.
enum class TestResult : int {
    Ready = 1,             // the pinpad answered; EMV has been enabled too
    NoAnswer = 0,          // link not open yet, or no answer
    SerialNotDefined = -1, // "Device Serial Number not defined"
    Busy = -2,             // "PinPad busy"
    OtherAnswer = -3,
};

// pinPadDeviceRequest().
enum class CardStepResult : int {
    Done = 0,       // the answer holds the card data (or the device request's outcome)
    Failed = -1,    // the answer may hold the pinpad's status code ("EMV1010")
    Cancelled = -2, // reserved
    TimedOut = -3,  // reserved
    NotOpen = -4,   // the session could not be opened
};

// pinPadEMVResponse().
enum class CompletionResult : int {
    StripeOrQuickChip = 1, // the outcome is the gateway's "Status"
    ApprovedByBoth = 2,
    DeclinedByBoth = 3,
    Mixed = 4,     // gateway and card disagree
    CallAgain = 5, // the card asks for another authorization exchange
    NotOpen = -4,  // the session is not open, or its link went before the card answered
};

} // namespace pinpad
