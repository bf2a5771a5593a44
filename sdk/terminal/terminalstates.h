#pragma once
// The terminal worker's life as one state machine: where the pinpad side of a transaction
// stands, what may happen to it there, and what the worker does about it. A pure function,
// so that every (state, event) pair can be read and checked without a worker or a pinpad.

#include <cstdint>
#include <initializer_list>

namespace nuv {

enum class TerminalState : std::uint8_t {
    Created,      // made; onProcess has not run
    LinkStarting, // Bluetooth: inside the first communicateTest, which starts the connection
    Connecting,   // Bluetooth: the connection is under way; Connected() starts the card step
    Testing,      // card step: the application test
    ReadingCard,  // card step: pinPadDeviceRequest
    CardRead,     // cardData emitted; waits for the gateway's answer (finalization)
    Completing,   // the authorization exchanges with the gateway's answer
    // A cancel taken in the state of the same name; the worker ends with 151 as soon as no
    // call to the pinpad is left to return.
    CancelledCreated,
    CancelledLinkStarting,
    CancelledConnecting,
    CancelledTesting,
    CancelledReadingCard,
    Ended, // the last signal (finished or error) is out; nothing follows
};
constexpr int kTerminalStateCount = int(TerminalState::Ended) + 1;

enum class TerminalEvent : std::uint8_t {
    Start,              // onProcess, the service made, Bluetooth link
    StartNetwork,       // onProcess, the service made, TLS link with host and port
    StartUnconfigured,  // onProcess, the service made, TLS link without host or port
    NoService,          // onProcess, no service could be made
    LinkStarted,        // the first communicateTest started the Bluetooth connection
    LinkNotStarted,     // the first communicateTest failed
    Connected,          // the service's Connected()
    LinkError,          // the service's Error(), at any time, also inside a call to it
    TestReady,          // the application test: the pinpad is ready
    TestRefused,        // the application test: the pinpad answered, not ready (busy, ...)
    TestUnanswered,     // the application test: no answer
    CardAnswered,       // pinPadDeviceRequest gave card data (or a device request's answer)
    CardRefused,        // pinPadDeviceRequest failed
    CancelRequested,    // requestCancel, on any thread
    CancelDelivered,    // the cancel's hand-over, now on the worker's thread
    Finalize,           // onFinalizeTransaction: the gateway's answer
    CompletionAgain,    // an exchange asks for another one (within the bound)
    CompletionAnswered, // the exchanges are over: the pinpad's last answer, or the bound reached
};
constexpr int kTerminalEventCount = int(TerminalEvent::CompletionAnswered) + 1;

// What the worker does on a transition. Carried out in the order of this list, whatever
// order a transition names them in: the order below is the one every transition needs.
enum class TerminalAction : std::uint8_t {
    SignalCancel,        // emit Cancel() to the service: its wait in progress ends
    ReportConnecting,    // "connecting" progress (and, over TLS, its status text)
    ReportConnected,     // "connected" progress and status text
    AnnounceNetworkLink, // ReportConnected, for a TLS link only: a Bluetooth one did at Connected()
    RefuseUnconfigured,  // the warning and status text of a TLS link without an address
    StartLink,           // the first communicateTest: LinkStarted or LinkNotStarted
    TestApplication,     // communicateTest: TestReady, TestRefused or TestUnanswered
    ReadCard,            // pinPadDeviceRequest: CardAnswered or CardRefused
    EmitCardData,        // cardData with the card step's answer
    StartCompletion,     // the gateway's answer, with its approval code, becomes the record
    Exchange,            // one pinPadEMVResponse: CompletionAgain or CompletionAnswered
    EmitOutcome,         // finished or error, as the last step's outcome says
    FailConnect,         // error with 150
    EndCancelled,        // close a session still open, then error with 151
    DeliverCancel,       // hand the cancel over to the worker's thread (CancelDelivered)
};
constexpr int kTerminalActionCount = int(TerminalAction::DeliverCancel) + 1;

// A set of actions; a plain value, so that a transition can be computed on any thread.
class TerminalActions
{
public:
    constexpr TerminalActions() = default;
    constexpr TerminalActions(std::initializer_list<TerminalAction> actions)
    {
        for (TerminalAction a : actions)
            m_bits |= bit(a);
    }
    constexpr bool has(TerminalAction a) const { return (m_bits & bit(a)) != 0; }
    constexpr bool isEmpty() const { return m_bits == 0; }
    constexpr bool operator==(const TerminalActions &other) const { return m_bits == other.m_bits; }
    constexpr bool operator!=(const TerminalActions &other) const { return m_bits != other.m_bits; }

private:
    static constexpr std::uint32_t bit(TerminalAction a) { return std::uint32_t(1) << int(a); }
    std::uint32_t m_bits = 0;
};

struct TerminalTransition
{
    TerminalState next;
    TerminalActions actions;
};

// The one place where the worker's state changes. An event a state does not take leaves the
// state as it is with no action.
TerminalTransition terminalTransition(TerminalState state, TerminalEvent event);

// Names for logs and test rows; never anything of the transaction's data.
const char *terminalStateName(TerminalState state);
const char *terminalEventName(TerminalEvent event);
const char *terminalActionName(TerminalAction action);

} // namespace nuv
