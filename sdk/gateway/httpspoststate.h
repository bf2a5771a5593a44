#pragma once
#include <QObject>

// The life of one HTTPS post as one state, moved only by transition(): which outcome a
// failure, a deadline or an answer means depends on how far the request got, and on
// nothing else.
namespace nuv::httpspost {
Q_NAMESPACE

enum class State {
    Idle,       // no post yet
    Refusing,   // the post was refused before anything was sent; its error is still to go out
    Sending,    // posted; Qt has not taken the whole body yet: nothing usable reached the gateway
    HandedOver, // Qt has taken every byte of the body, but has not said they all went out
    Written,    // every byte of the body went to the socket: the gateway may have it
    Done,       // the outcome has been reported; nothing of this post is reported again
};
Q_ENUM_NS(State)

enum class Event {
    Post,                // a request was posted (a new post replaces the one before)
    PostRefused,         // a request was refused without a byte sent (the URL is not https)
    RefusalDue,          // the refusal's turn to be reported, after send_message returned
    BodyHandedOver,      // Qt has read the last byte of the body
    BodyWritten,         // Qt says the whole body went to the socket
    Answer,              // the reply ended without a failure and its body can be one answer
    NoAnswer,            // the reply ended without a failure, but its body cannot be an answer
    Failed,              // the reply reported a network or HTTP failure
    ReplyEndedInFailure, // the reply ended after its failure (which came first, as Failed)
    Timeout,             // the post's deadline passed
    ReusedConnection,    // Qt put the request on a connection that carried one before; no
                         // byte of the body has been given to it
};
Q_ENUM_NS(Event)

// What the client does on a step, in this order: stop the deadline, abort the reply, then
// at most one report.
enum Action : unsigned {
    NoAction = 0,
    StopTimer = 1u << 0,
    AbortReply = 1u << 1,
    ScheduleRefusal = 1u << 2,      // queue RefusalDue for after send_message returns
    ReportRefused = 1u << 3,        // error "ProtocolUnknownError"
    ReportAnswer = 1u << 4,         // finished with the body
    ReportNotDelivered = 1u << 5,   // error with the failure's name: the request was not written
    ReportInDoubt = 1u << 6,        // in_doubt with the failure's name: the request was written
    ReportMaybeWritten = 1u << 7,   // in_doubt: handed over whole, not known written
    ReportDeadlineUnsent = 1u << 8, // error "DeadlineBeforeWritten"
    ReportTimeout = 1u << 9,        // connect_timeout: the deadline after the request was written
    PostAgain = 1u << 10,           // drop the reply and post the same request on a fresh connection
};
Q_DECLARE_FLAGS(Actions, Action)

struct Step
{
    State next;
    Actions actions;
};

// The one transition function. An event that does not apply to the state leaves it as it
// is, with no action (timeouts aside, which always stop the timer).
Step transition(State state, Event event);

// Whether a reply's signals still count in `state`: a post is on its way, not yet reported.
bool awaitsOutcome(State state);

} // namespace nuv::httpspost

Q_DECLARE_OPERATORS_FOR_FLAGS(nuv::httpspost::Actions)
