#pragma once
// The states of one transaction as PaymentWorker carries it, and the one function that moves
// it from state to state. Pure: no I/O, no locks, no Qt objects; the worker holds the state
// under its lock, feeds each event through transition() and then takes the actions.
//
// The states follow what the journal records of money in flight (journal.h): nothing written
// to the gateway yet (Started), the request may have left (Sent), approved (Approved), a Void
// under way (Reversing), and the end. They are finer where the pinpad's side or an operator's
// cancel changes what comes next.

#include "journal.h"

#include <optional>

namespace nuv::paymentstates {

enum class State {
    Created,              // a card request, onProcess to come: a cancel is taken
    CreatedUncancellable, // a request no cancel reaches (no card to read, or failed checks)
    CancelPending,        // cancelled before the card step began
    ReadingCard,          // the terminal has the card step; nothing sent
    CardInHand,           // the terminal handed the card over; the request is still here
    CancellingCard,       // cancelled during the card step; the terminal was told
    AskingGateway,        // no card to read: the gateway's answer is the outcome
    AtGateway,            // the card was read, the request may have left; no answer yet
    AtGatewayCancelled,   // the same, cancelled meanwhile
    AtGatewayPinpadGone,  // the same, and the pinpad ended meanwhile (its end is held)
    AtGatewayCancelledPinpadGone,
    CompletingApproved,    // approved; the pinpad completes it
    CompletingDeclined,    // declined, or not delivered: nothing stands; the pinpad ends it
    CompletingInDoubt,     // no answer to a money request, to be reversed by its trace number
    CompletingLeftInDoubt, // the same where the deployment does not reverse what is in doubt
    DecliningOnPinpad,     // cancelled, nothing stands: the pinpad is told a decline
    DecliningApproved,     // cancelled after an approval: a decline on the pinpad, then a Void
    DecliningInDoubt,      // cancelled after no answer: a decline, then a Void by trace number
    DecliningLeftInDoubt,  // the same, not reversed
    ReversingApproval,     // the Void of an approval is out
    ReversingInDoubt,      // the Void by trace number is out
    Over,                  // ended; nothing stands at the gateway
    OverApproved,          // ended after an approval (completed, or reversed or not)
    OverInDoubt,           // ended after no answer (reversed or not)
};
constexpr int kStateCount = int(State::OverInDoubt) + 1;

enum class Event {
    Begin,            // onProcess: the terminal is asked to read the card
    BeginWithoutCard, // onProcess: the request goes to the gateway alone
    AnswerAtOnce,     // onProcess: answered as it stands (an inquiry, the journal's refusal)
    Cancel,           // the operator's cancel, from any thread
    CardStepStarted,  // run_transaction on the terminal returned: a card step runs
    CardRead,         // the terminal handed the card over
    CardReported,     // the listener has heard of the card
    Sending,          // the listener has heard that the request goes: past this, a cancel no
                      // longer keeps it from the gateway
    Approved,         // the gateway answered "Status" "success"
    Declined,         // the gateway answered anything else
    NoAnswer,         // a money request written whole, no answer: reversed by its trace number
    NoAnswerKept,     // the same where gateway/reverseInDoubt is off
    NotDelivered,     // the gateway step failed otherwise: nothing stands
    TerminalFinished, // the terminal finished
    TerminalError,    // the terminal reported an error; before the card step, the worker's
                      // own refusal (checks, trace number, no terminal)
    ReversalGivenUp,  // no reversal attempt is left (or none could be made)
};
constexpr int kEventCount = int(Event::ReversalGivenUp) + 1;

// What the worker does, in this order, after the state has changed.
enum Action : unsigned {
    None = 0,
    TakeCancel = 1u << 0,        // the cancel is taken; a "Cancelling" event is owed
    CancelCardStep = 1u << 1,    // the terminal ends the card step (under the worker's lock)
    HoldPinpadEnd = 1u << 2,     // keep the pinpad's end until the gateway's outcome is known
    TakeAnswer = 1u << 3,        // the gateway's answer joins the record (and the journal)
    TakeFailure = 1u << 4,       // the gateway step's failure joins the record
    TakeCard = 1u << 5,          // the card data joins the record
    ReadCard = 1u << 6,          // run_transaction on the terminal
    AnnounceSending = 1u << 7,   // the listener hears that the request goes
    Post = 1u << 8,              // the request goes to the gateway
    Finalize = 1u << 9,          // the pinpad completes with the gateway's outcome
    Decline = 1u << 10,          // the pinpad completes with a decline (151)
    ReplayPinpadEnd = 1u << 11,  // the held end of the pinpad, now as its event
    RetryReversal = 1u << 12,    // a reversal attempt failed: the next one, or give up
    Reverse = 1u << 13,          // the error kept, the Void goes out
    ReverseCancelled = 1u << 14, // the same with the cancel's 151 as the error
    EndFinished = 1u << 15,      // the final callback: finished
    EndError = 1u << 16,         // the final callback: error
    EndCancelled = 1u << 17,     // the final callback: error 151
    EndAsIs = 1u << 18,          // the final callback with the answer as it stands
    EndReversal = 1u << 19,      // the final callback: the kept error with "ReversalStatus"
};
using Actions = unsigned;

struct Step
{
    State next;
    Actions actions;
};

// The one transition function. An event a state does not expect leaves it as it is with no
// action: a cancel after the end, a second end, a gateway answer after the reversal ended.
Step transition(State state, Event event);

// What may stand at the gateway in a state: the trace number's fate at the end.
enum class Money { Nothing, InDoubt, Approved };
Money money(State state);

bool isOver(State state);

// The journal's state for a transaction in this state, while it runs; none where no entry
// needs to stand (nothing was approved nor may be) and at the end, where the entry's last
// state is the reversal's outcome or "Completed".
std::optional<JournalEntry::State> journalState(State state);

const char *name(State state);
const char *name(Event event);

} // namespace nuv::paymentstates
