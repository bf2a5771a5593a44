/*
 * Holds the rules of a payment as a state machine without memory of its own: transition takes a
 * state and an event and returns the next state with the actions the caller is to carry out. What
 * the gateway said, and whether a cancel was taken, is carried in the state itself, so that a
 * later pinpad end can lead to a reversal or to a plain end. An event that means nothing in a
 * state leaves it unchanged with no action, which absorbs late and repeated ones. The remaining
 * functions read a state for what it says about the money, the journal entry and its printed name.
 */
#include "paymentstates.h"

namespace nuv::paymentstates {

namespace {

constexpr Step stay(State state)
{
    return {state, None};
}

// The gateway's outcome while the card step has handed the card over: where the transaction
// goes, by how the pinpad stands (`completing`: it completes, else it is told a decline or it
// has already ended). A cancel taken meanwhile turns every completion into a decline.
Step gatewayOutcome(Event event, bool cancelled, Actions onPinpad)
{
    // The event decides what may need reversing and the cancel whether the pinpad completes or
    // declines: an approval gives CompletingApproved, or DecliningApproved after a cancel. A
    // decline and a request not delivered share their states, as neither leaves anything to
    // reverse.
    switch (event) {
    case Event::Approved:
        return {cancelled ? State::DecliningApproved : State::CompletingApproved, TakeAnswer | onPinpad};
    case Event::Declined:
        return {cancelled ? State::DecliningOnPinpad : State::CompletingDeclined, TakeAnswer | onPinpad};
    case Event::NoAnswer:
        return {cancelled ? State::DecliningInDoubt : State::CompletingInDoubt, TakeFailure | onPinpad};
    case Event::NoAnswerKept:
        return {cancelled ? State::DecliningLeftInDoubt : State::CompletingLeftInDoubt, TakeFailure | onPinpad};
    case Event::NotDelivered:
        return {cancelled ? State::DecliningOnPinpad : State::CompletingDeclined, TakeFailure | onPinpad};
    default: return {State::Over, None}; // not a gateway outcome; the callers do not ask
    }
}

// Has to list the same events as gatewayOutcome handles: one accepted here and unknown there would
// put the payment in Over with no action, so no end would be reported.
bool isGatewayOutcome(Event event)
{
    switch (event) {
    case Event::Approved:
    case Event::Declined:
    case Event::NoAnswer:
    case Event::NoAnswerKept:
    case Event::NotDelivered: return true;
    default: return false;
    }
}

bool isPinpadEnd(Event event)
{
    return event == Event::TerminalFinished || event == Event::TerminalError;
}

} // namespace

Step transition(State state, Event event)
{
    switch (state) {
    case State::Created:
    case State::CreatedUncancellable:
        switch (event) {
        case Event::Begin: return {State::ReadingCard, ReadCard};
        case Event::BeginWithoutCard: return {State::AskingGateway, AnnounceSending | Post};
        case Event::TerminalError: // refused before the terminal was asked
            return {State::Over, EndError};
        case Event::AnswerAtOnce: return {State::Over, EndAsIs};
        case Event::Cancel:
            // The two created states differ only here: CreatedUncancellable ignores the cancel.
            if (state == State::Created)
                return {State::CancelPending, TakeCancel};
            return stay(state);
        default: return stay(state);
        }

    // The cancel has been taken, but the payment ends only with the event that would have begun it
    // or refused it. An answer given at once keeps its own ending despite the cancel.
    case State::CancelPending:
        switch (event) {
        case Event::Begin:
        case Event::BeginWithoutCard:
        case Event::TerminalError: return {State::Over, EndCancelled}; // nothing was read or sent
        case Event::AnswerAtOnce: return {State::Over, EndAsIs};
        default: return stay(state);
        }

    // The card step runs in the order CardRead, CardReported, Sending: the first moves to
    // CardInHand, the second announces the sending, the third posts. A second CardRead, or either
    // of the others before a card was read, does nothing.
    case State::ReadingCard:
    case State::CardInHand: {
        const bool inHand = state == State::CardInHand;
        switch (event) {
        case Event::Cancel:
            // The terminal is told as during the card step: it has completed nothing yet.
            return {State::CancellingCard, TakeCancel | CancelCardStep};
        case Event::CardRead: return inHand ? stay(state) : Step{State::CardInHand, TakeCard};
        case Event::CardReported: return inHand ? Step{state, AnnounceSending} : stay(state);
        case Event::Sending: return inHand ? Step{State::AtGateway, Post} : stay(state);
        // Nothing has been posted in these two states, so the pinpad's end closes the payment
        // without a reversal.
        case Event::TerminalFinished: return {State::Over, EndFinished};
        case Event::TerminalError: return {State::Over, EndError};
        default: return stay(state);
        }
    }

    case State::CancellingCard:
        switch (event) {
        case Event::CardStepStarted:
            // The cancel came while the terminal was admitting the card step: it ends it now.
            return {state, CancelCardStep};
        // A card that arrives in spite of the cancel is still taken, but the pinpad is told a
        // decline. No path from here returns Post, so the request does not go out.
        case Event::CardRead: return {State::DecliningOnPinpad, TakeCard | Decline};
        case Event::CardReported:
        case Event::Sending: return {State::DecliningOnPinpad, Decline}; // the card came before the cancel
        case Event::TerminalFinished:
        case Event::TerminalError: return {State::Over, EndCancelled};
        default: return stay(state);
        }

    // No pinpad takes part, so an answer ends the payment with no completing step between. A
    // cancel is ignored here, unlike in the AtGateway states.
    case State::AskingGateway:
        switch (event) {
        case Event::Approved: return {State::OverApproved, TakeAnswer | EndFinished};
        case Event::Declined: return {State::Over, TakeAnswer | EndError};
        // The gateway may have carried out a request it did not answer, so NoAnswer starts a
        // reversal; NoAnswerKept ends the payment with the doubt standing.
        case Event::NoAnswer: return {State::ReversingInDoubt, TakeFailure | Reverse};
        case Event::NoAnswerKept: return {State::OverInDoubt, TakeFailure | EndError};
        case Event::NotDelivered: return {State::Over, TakeFailure | EndError};
        default: return stay(state);
        }

    case State::AtGateway:
    case State::AtGatewayCancelled:
    case State::AtGatewayPinpadGone:
    case State::AtGatewayCancelledPinpadGone: {
        // Four states hold two independent facts. For example Cancel, TerminalError, Approved from
        // AtGateway pass through AtGatewayCancelled and AtGatewayCancelledPinpadGone to
        // DecliningApproved, where the replayed pinpad end starts the reversal.
        const bool cancelled = state == State::AtGatewayCancelled || state == State::AtGatewayCancelledPinpadGone;
        const bool pinpadGone = state == State::AtGatewayPinpadGone || state == State::AtGatewayCancelledPinpadGone;
        // A pinpad that has already ended can be neither finalized nor told a decline, so its held
        // end is replayed, cancelled or not.
        if (isGatewayOutcome(event))
            return gatewayOutcome(event, cancelled, pinpadGone ? ReplayPinpadEnd : cancelled ? Decline : Finalize);
        if (event == Event::Cancel && !cancelled)
            return {pinpadGone ? State::AtGatewayCancelledPinpadGone : State::AtGatewayCancelled, TakeCancel};
        // The pinpad ended while the gateway was asked (its link failed): what it said is the
        // outcome once the gateway's is known, so that an approval meanwhile is reversed.
        if (isPinpadEnd(event) && !pinpadGone)
            return {cancelled ? State::AtGatewayCancelledPinpadGone : State::AtGatewayPinpadGone, HoldPinpadEnd};
        return stay(state);
    }

    case State::CompletingApproved:
        if (event == Event::TerminalFinished)
            return {State::OverApproved, EndFinished};
        if (event == Event::TerminalError)
            return {State::ReversingApproval, Reverse}; // the approval cannot be completed
        return stay(state);

    case State::CompletingDeclined:
        if (event == Event::TerminalFinished)
            return {State::Over, EndFinished};
        // Unlike an approval, a decline leaves nothing to reverse when the pinpad fails.
        if (event == Event::TerminalError)
            return {State::Over, EndError};
        return stay(state);

    case State::CompletingInDoubt:
        // A pinpad that finishes lets the payment end with its doubt standing; only a pinpad error
        // leads to a reversal.
        if (event == Event::TerminalFinished)
            return {State::OverInDoubt, EndFinished};
        if (event == Event::TerminalError)
            return {State::ReversingInDoubt, Reverse};
        return stay(state);

    case State::CompletingLeftInDoubt:
        // No reversal follows here even after a pinpad error; just the reported ending differs.
        if (isPinpadEnd(event))
            return {State::OverInDoubt, event == Event::TerminalFinished ? EndFinished : EndError};
        return stay(state);

    // In the four declining states both pinpad ends lead the same way. What the gateway said
    // earlier, kept in the state, decides whether a reversal comes before the cancelled ending.
    case State::DecliningOnPinpad: return isPinpadEnd(event) ? Step{State::Over, EndCancelled} : stay(state);
    case State::DecliningApproved:
        return isPinpadEnd(event) ? Step{State::ReversingApproval, ReverseCancelled} : stay(state);
    case State::DecliningInDoubt:
        return isPinpadEnd(event) ? Step{State::ReversingInDoubt, ReverseCancelled} : stay(state);
    case State::DecliningLeftInDoubt: return isPinpadEnd(event) ? Step{State::OverInDoubt, EndCancelled} : stay(state);

    case State::ReversingApproval:
    case State::ReversingInDoubt: {
        // The end state keeps what the reversal was for, not how it went: OverApproved follows a
        // completed approval as well as a reversed one, so the state alone does not tell whether
        // the approval still stands.
        const State over = state == State::ReversingApproval ? State::OverApproved : State::OverInDoubt;
        switch (event) {
        case Event::Approved:
        case Event::Declined: // the first answer ends the reversal, whatever it says
        case Event::ReversalGivenUp: return {over, EndReversal};
        // No attempts are counted here. Each one without an answer asks for another, until the
        // caller sends ReversalGivenUp.
        case Event::NoAnswer:
        case Event::NoAnswerKept:
        case Event::NotDelivered: return {state, RetryReversal};
        default: return stay(state);
        }
    }

    case State::Over:
    case State::OverApproved:
    case State::OverInDoubt: return stay(state);
    }
    // The outer switch has no default, so a compiler that warns of unhandled enum values points
    // out a state added without rules.
    return stay(state);
}

// The money is in doubt from the moment Post is returned, before any failure is known. The
// declined states fall under Nothing, as do those before the request goes out.
Money money(State state)
{
    switch (state) {
    case State::CompletingApproved:
    case State::DecliningApproved:
    case State::ReversingApproval:
    case State::OverApproved: return Money::Approved;
    case State::AskingGateway:
    case State::AtGateway:
    case State::AtGatewayCancelled:
    case State::AtGatewayPinpadGone:
    case State::AtGatewayCancelledPinpadGone:
        // Written and not answered yet: what stands is known only from the answer.
    case State::CompletingInDoubt:
    case State::CompletingLeftInDoubt:
    case State::DecliningInDoubt:
    case State::DecliningLeftInDoubt:
    case State::ReversingInDoubt:
    case State::OverInDoubt: return Money::InDoubt;
    default: return Money::Nothing;
    }
}

// These states ignore every event in transition, so a payment that is over stays over.
bool isOver(State state)
{
    return state == State::Over || state == State::OverApproved || state == State::OverInDoubt;
}

// The journal state that matches a payment still under way, which decides what settleJournal does
// if the process goes: an entry left as Approved is reversed, one left as Sent only when the
// setting asks for it. The declined states and the three ended ones give nullopt, which the caller
// has to handle.
std::optional<JournalEntry::State> journalState(State state)
{
    switch (state) {
    case State::Created:
    case State::CreatedUncancellable:
    case State::CancelPending:
    case State::ReadingCard:
    case State::CardInHand:
    case State::CancellingCard: return JournalEntry::State::Started;
    case State::AskingGateway:
    case State::AtGateway:
    case State::AtGatewayCancelled:
    case State::AtGatewayPinpadGone:
    case State::AtGatewayCancelledPinpadGone:
    case State::CompletingInDoubt:
    case State::CompletingLeftInDoubt:
    case State::DecliningInDoubt:
    case State::DecliningLeftInDoubt: return JournalEntry::State::Sent;
    case State::CompletingApproved:
    case State::DecliningApproved: return JournalEntry::State::Approved;
    case State::ReversingApproval:
    case State::ReversingInDoubt: return JournalEntry::State::Reversing;
    default: return std::nullopt;
    }
}

// Both overloads return string literals, which stay valid and are not to be freed; a value without
// a case gives "?".
const char *name(State state)
{
    switch (state) {
    case State::Created: return "Created";
    case State::CreatedUncancellable: return "CreatedUncancellable";
    case State::CancelPending: return "CancelPending";
    case State::ReadingCard: return "ReadingCard";
    case State::CardInHand: return "CardInHand";
    case State::CancellingCard: return "CancellingCard";
    case State::AskingGateway: return "AskingGateway";
    case State::AtGateway: return "AtGateway";
    case State::AtGatewayCancelled: return "AtGatewayCancelled";
    case State::AtGatewayPinpadGone: return "AtGatewayPinpadGone";
    case State::AtGatewayCancelledPinpadGone: return "AtGatewayCancelledPinpadGone";
    case State::CompletingApproved: return "CompletingApproved";
    case State::CompletingDeclined: return "CompletingDeclined";
    case State::CompletingInDoubt: return "CompletingInDoubt";
    case State::CompletingLeftInDoubt: return "CompletingLeftInDoubt";
    case State::DecliningOnPinpad: return "DecliningOnPinpad";
    case State::DecliningApproved: return "DecliningApproved";
    case State::DecliningInDoubt: return "DecliningInDoubt";
    case State::DecliningLeftInDoubt: return "DecliningLeftInDoubt";
    case State::ReversingApproval: return "ReversingApproval";
    case State::ReversingInDoubt: return "ReversingInDoubt";
    case State::Over: return "Over";
    case State::OverApproved: return "OverApproved";
    case State::OverInDoubt: return "OverInDoubt";
    }
    return "?";
}

const char *name(Event event)
{
    switch (event) {
    case Event::Begin: return "Begin";
    case Event::BeginWithoutCard: return "BeginWithoutCard";
    case Event::AnswerAtOnce: return "AnswerAtOnce";
    case Event::Cancel: return "Cancel";
    case Event::CardStepStarted: return "CardStepStarted";
    case Event::CardRead: return "CardRead";
    case Event::CardReported: return "CardReported";
    case Event::Sending: return "Sending";
    case Event::Approved: return "Approved";
    case Event::Declined: return "Declined";
    case Event::NoAnswer: return "NoAnswer";
    case Event::NoAnswerKept: return "NoAnswerKept";
    case Event::NotDelivered: return "NotDelivered";
    case Event::TerminalFinished: return "TerminalFinished";
    case Event::TerminalError: return "TerminalError";
    case Event::ReversalGivenUp: return "ReversalGivenUp";
    }
    return "?";
}

} // namespace nuv::paymentstates
