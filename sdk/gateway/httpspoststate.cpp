#include "httpspoststate.h"

namespace nuv::httpspost {

bool awaitsOutcome(State state)
{
    return state == State::Sending || state == State::HandedOver || state == State::Written;
}

Step transition(State state, Event event)
{
    const Step stay{state, NoAction};
    switch (event) {
    case Event::Post:
        // A later post takes the place of an earlier one, whatever became of it.
        return {State::Sending, NoAction};
    case Event::PostRefused: return {State::Refusing, ScheduleRefusal};
    case Event::RefusalDue:
        if (state != State::Refusing)
            return stay; // a post after the refused one owns the outcome now
        return {State::Done, StopTimer | ReportRefused};
    case Event::BodyHandedOver: return state == State::Sending ? Step{State::HandedOver, NoAction} : stay;
    case Event::BodyWritten:
        return state == State::Sending || state == State::HandedOver ? Step{State::Written, NoAction} : stay;
    case Event::Answer: return awaitsOutcome(state) ? Step{State::Done, StopTimer | ReportAnswer} : stay;
    case Event::NoAnswer:
        // A reply that ended with no usable body: no more can come, and the request went out.
        return awaitsOutcome(state) ? Step{State::Done, StopTimer | ReportInDoubt} : stay;
    case Event::Failed:
        // Told apart by how far the request got, not by the failure's name.
        switch (state) {
        case State::Sending: return {State::Done, StopTimer | ReportNotDelivered};
        case State::HandedOver: return {State::Done, StopTimer | ReportMaybeWritten};
        case State::Written: return {State::Done, StopTimer | ReportInDoubt};
        default: return stay;
        }
    case Event::ReplyEndedInFailure: return stay;
    case Event::ReusedConnection:
        // Only the head can have gone out there: the gateway has no request it could act on.
        return state == State::Sending ? Step{State::Sending, PostAgain} : stay;
    case Event::Timeout:
        // Nothing the reply brings later is an answer any more; its connection goes now.
        switch (state) {
        case State::Sending:
            // A stalled handshake or upload left the gateway nothing it could act on.
            return {State::Done, StopTimer | AbortReply | ReportDeadlineUnsent};
        case State::HandedOver:
        case State::Written: return {State::Done, StopTimer | AbortReply | ReportTimeout};
        default: return {state, StopTimer};
        }
    }
    return stay;
}

} // namespace nuv::httpspost
