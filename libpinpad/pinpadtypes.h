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

} // namespace pinpad
