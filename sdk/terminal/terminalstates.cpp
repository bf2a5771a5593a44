/*
 * Holds the rules of a pinpad transaction as a pure function: a state and an event give the next
 * state and the actions to perform, in order. Nothing is performed or remembered here; the results
 * of the actions come back as further events, as ReadCard is followed by CardAnswered or
 * CardRefused. A transaction runs from Created through the link, the test, the card and the
 * completion to Ended. The five states up to ReadingCard each have a cancelled twin, which
 * remembers the cancel until the step in progress returns. An event that does not fit the state
 * changes nothing and asks for nothing.
 */
#include "terminalstates.h"

namespace nuv {

namespace {

using A = TerminalAction;
using E = TerminalEvent;
using S = TerminalState;

// Without actions it is a silent move, as from LinkStarting to Connecting.
TerminalTransition to(S next, TerminalActions actions = {})
{
    return {next, actions};
}

// Where a cancel taken in a live state leads; the state itself when it takes none.
S cancelledFrom(S state)
{
    // CardRead and Completing fall to the default: once the card data has been handed on, a cancel
    // is no longer taken. The cancelled twins do too, so a second cancel changes nothing.
    switch (state) {
    case S::Created: return S::CancelledCreated;
    case S::LinkStarting: return S::CancelledLinkStarting;
    case S::Connecting: return S::CancelledConnecting;
    case S::Testing: return S::CancelledTesting;
    case S::ReadingCard: return S::CancelledReadingCard;
    default: return state;
    }
}

// Must name each twin that cancelledFrom can return. One left out would reach the live switch
// below, which ignores it, and only a link failure could then end that transaction.
bool cancelled(S state)
{
    switch (state) {
    case S::CancelledCreated:
    case S::CancelledLinkStarting:
    case S::CancelledConnecting:
    case S::CancelledTesting:
    case S::CancelledReadingCard: return true;
    default: return false;
    }
}

} // namespace

TerminalTransition terminalTransition(S state, E event)
{
    const TerminalTransition ignore{state, {}};
    // Comes before the link check, so that a link failing after the end does not produce a second
    // final error.
    if (state == S::Ended)
        return ignore;

    // A failing link ends the transaction with 150 wherever it stands, even after a cancel
    // was taken: the link, not the operator, ended it.
    if (event == E::LinkError || event == E::LinkNotStarted)
        return to(S::Ended, {A::FailConnect});

    if (event == E::CancelRequested) {
        // An unchanged state means the cancel was not taken. Taking and delivering are two steps:
        // ReadingCard becomes CancelledReadingCard with DeliverCancel, CancelDelivered then asks
        // for SignalCancel in the same state, and the CardRefused that follows ends it with
        // EndCancelled.
        const S next = cancelledFrom(state);
        return next == state ? ignore : to(next, {A::DeliverCancel});
    }

    if (cancelled(state)) {
        switch (event) {
        // With no service the transaction ends as a connection failure, although a cancel had been
        // taken.
        case E::NoService: return state == S::CancelledCreated ? to(S::Ended, {A::FailConnect}) : ignore;
        case E::Start:
        case E::StartNetwork:
        // Cancelled before it began: the link is not started and no connecting step is reported.
        case E::StartUnconfigured: return state == S::CancelledCreated ? to(S::Ended, {A::EndCancelled}) : ignore;
        // Ends here instead of moving on to wait for the connection.
        case E::LinkStarted: return state == S::CancelledLinkStarting ? to(S::Ended, {A::EndCancelled}) : ignore;
        case E::Connected:
            // The link came up after all; it is said, and then the cancel is.
            return state == S::CancelledLinkStarting || state == S::CancelledConnecting
                ? to(S::Ended, {A::ReportConnected, A::EndCancelled})
                : ignore;
        // The cancel outranks the test's result: even a refusal, which has an outcome of its own,
        // ends as cancelled.
        case E::TestReady:
        case E::TestRefused:
        case E::TestUnanswered: return state == S::CancelledTesting ? to(S::Ended, {A::EndCancelled}) : ignore;
        case E::CardAnswered:
        case E::CardRefused:
            // Whatever the pinpad answered, card data above all, goes nowhere.
            return state == S::CancelledReadingCard ? to(S::Ended, {A::EndCancelled}) : ignore;
        case E::CancelDelivered:
            // Waiting for the link, no call to the pinpad runs that could return: end now.
            // Otherwise the call in progress ends at the service's Cancel() and returns.
            return state == S::CancelledConnecting ? to(S::Ended, {A::SignalCancel, A::EndCancelled})
                                                   : to(state, {A::SignalCancel});
        default: return ignore;
        }
    }

    switch (state) {
    case S::Created:
        switch (event) {
        // Connecting is reported ahead of the link's start, because Connected may arrive from
        // inside that start and has to be reported second.
        case E::Start: return to(S::LinkStarting, {A::ReportConnecting, A::StartLink});
        // A network pinpad skips both link states; its link is announced only once the test has
        // been answered.
        case E::StartNetwork: return to(S::Testing, {A::ReportConnecting, A::TestApplication});
        case E::StartUnconfigured: return to(S::Ended, {A::ReportConnecting, A::RefuseUnconfigured, A::FailConnect});
        case E::NoService: return to(S::Ended, {A::FailConnect});
        default: return ignore;
        }
    case S::LinkStarting:
        switch (event) {
        // Nothing to do but wait for Connected. If Connected came first, the state is already
        // Testing and this event is ignored there.
        case E::LinkStarted: return to(S::Connecting);
        // A link that reports the connection from inside the call that starts it.
        case E::Connected: return to(S::Testing, {A::ReportConnected, A::TestApplication});
        default: return ignore;
        }
    case S::Connecting:
        switch (event) {
        case E::Connected: return to(S::Testing, {A::ReportConnected, A::TestApplication});
        default: return ignore;
        }
    case S::Testing:
        switch (event) {
        // An answer, ready or refused, shows that the network pinpad was reached, so both announce
        // the link; TestUnanswered does not.
        case E::TestReady: return to(S::ReadingCard, {A::AnnounceNetworkLink, A::ReadCard});
        case E::TestRefused: return to(S::Ended, {A::AnnounceNetworkLink, A::EmitOutcome});
        case E::TestUnanswered: return to(S::Ended, {A::EmitOutcome});
        default: return ignore;
        }
    case S::ReadingCard:
        switch (event) {
        // The transaction now rests until the gateway's answer arrives as Finalize; a failing link
        // can still end it meanwhile.
        case E::CardAnswered: return to(S::CardRead, {A::EmitCardData});
        case E::CardRefused: return to(S::Ended, {A::EmitOutcome});
        default: return ignore;
        }
    case S::CardRead:
        switch (event) {
        // The only state that accepts Finalize: one that comes before the card has been read, or
        // after a cancel, is dropped.
        case E::Finalize: return to(S::Completing, {A::StartCompletion, A::Exchange});
        default: return ignore;
        }
    case S::Completing:
        // A second answer while the first is being completed is not given to the pinpad.
        switch (event) {
        // Stays in the same state for another round. Nothing here counts the rounds, so the limit
        // has to come from whoever raises this event.
        case E::CompletionAgain: return to(S::Completing, {A::Exchange});
        case E::CompletionAnswered: return to(S::Ended, {A::EmitOutcome});
        default: return ignore;
        }
    default: return ignore;
    }
}

const char *terminalStateName(TerminalState state)
{
    switch (state) {
    case S::Created: return "Created";
    case S::LinkStarting: return "LinkStarting";
    case S::Connecting: return "Connecting";
    case S::Testing: return "Testing";
    case S::ReadingCard: return "ReadingCard";
    case S::CardRead: return "CardRead";
    case S::Completing: return "Completing";
    case S::CancelledCreated: return "CancelledCreated";
    case S::CancelledLinkStarting: return "CancelledLinkStarting";
    case S::CancelledConnecting: return "CancelledConnecting";
    case S::CancelledTesting: return "CancelledTesting";
    case S::CancelledReadingCard: return "CancelledReadingCard";
    case S::Ended: return "Ended";
    }
    // Reached only by a value outside the enumeration. As the switch has no default, a compiler
    // that checks enum switches can point out a state added without a name.
    return "?";
}

const char *terminalEventName(TerminalEvent event)
{
    switch (event) {
    case E::Start: return "Start";
    case E::StartNetwork: return "StartNetwork";
    case E::StartUnconfigured: return "StartUnconfigured";
    case E::NoService: return "NoService";
    case E::LinkStarted: return "LinkStarted";
    case E::LinkNotStarted: return "LinkNotStarted";
    case E::Connected: return "Connected";
    case E::LinkError: return "LinkError";
    case E::TestReady: return "TestReady";
    case E::TestRefused: return "TestRefused";
    case E::TestUnanswered: return "TestUnanswered";
    case E::CardAnswered: return "CardAnswered";
    case E::CardRefused: return "CardRefused";
    case E::CancelRequested: return "CancelRequested";
    case E::CancelDelivered: return "CancelDelivered";
    case E::Finalize: return "Finalize";
    case E::CompletionAgain: return "CompletionAgain";
    case E::CompletionAnswered: return "CompletionAnswered";
    }
    return "?";
}

const char *terminalActionName(TerminalAction action)
{
    switch (action) {
    case A::SignalCancel: return "SignalCancel";
    case A::ReportConnecting: return "ReportConnecting";
    case A::ReportConnected: return "ReportConnected";
    case A::AnnounceNetworkLink: return "AnnounceNetworkLink";
    case A::RefuseUnconfigured: return "RefuseUnconfigured";
    case A::StartLink: return "StartLink";
    case A::TestApplication: return "TestApplication";
    case A::ReadCard: return "ReadCard";
    case A::EmitCardData: return "EmitCardData";
    case A::StartCompletion: return "StartCompletion";
    case A::Exchange: return "Exchange";
    case A::EmitOutcome: return "EmitOutcome";
    case A::FailConnect: return "FailConnect";
    case A::EndCancelled: return "EndCancelled";
    case A::DeliverCancel: return "DeliverCancel";
    }
    return "?";
}

} // namespace nuv
