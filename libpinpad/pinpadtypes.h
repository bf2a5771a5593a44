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

} // namespace pinpad
