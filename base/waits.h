#pragma once
// Every protocol wait of the SDK, in one place. Code asks for a wait through ms(), which
// returns the value below unless a test has shortened all waits with setTestDivisor().
// Production never calls setTestDivisor (it is not exported from libnuvsdk.so).

namespace nuv {
namespace waits {

constexpr int kGatewayReplyMs = 60000;      // gateway answer after the post
constexpr int kGatewayReadyMs = 60000;      // a connection opened as a card is read waits for its post
constexpr int kPinpadResponseMs = 60000;    // pinpad request that expects a response message
constexpr int kPinpadAckMs = 5000;          // pinpad message that expects only an ACK
constexpr int kPinpadFollowUpMs = 10000;    // further message the pinpad sends on its own
constexpr int kPinpadSignatureMs = 20000;   // signature capture
constexpr int kPinpadTlsConnectMs = 10000;  // synchronous TLS connect to a network pinpad
constexpr int kPinpadTlsPollMs = 20;        // poll step while waiting on the TLS link
constexpr int kPinpadBondedLookupMs = 5000; // asking the platform's Bluetooth service for bonded devices
// One deadline per phase of a card transaction on the pinpad, whatever each message's own
// wait: the card step (link test, card, the cardholder's PIN or the chip's exchange, or a
// device request and its prompt) and the completion (the chip's answer, a signature).
constexpr int kPinpadCardPhaseMs = 130000;
constexpr int kPinpadCompletionPhaseMs = 60000;

// The wait to use for `nominalMs`: nominalMs / divisor, at least 1 ms.
int ms(int nominalMs);

// Test seam: divides every wait by `divisor` (1 restores the real waits).
void setTestDivisor(int divisor);

} // namespace waits
} // namespace nuv
