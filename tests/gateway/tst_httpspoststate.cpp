// The states of one HTTPS post: every (state, event) pair and what it leads to, the events
// that must change nothing included.

#include "httpspoststate.h"

#include <QMetaEnum>
#include <QSet>
#include <QtTest>

using namespace nuv::httpspost;

Q_DECLARE_METATYPE(nuv::httpspost::State)
Q_DECLARE_METATYPE(nuv::httpspost::Event)
Q_DECLARE_METATYPE(nuv::httpspost::Actions)

namespace {

QString nameOf(State s)
{
    return QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(int(s)));
}

QString nameOf(Event e)
{
    return QString::fromLatin1(QMetaEnum::fromType<Event>().valueToKey(int(e)));
}

struct Row
{
    State state;
    Event event;
    State next;
    Actions actions;
};

const Actions none = NoAction;
const Actions answer = StopTimer | ReportAnswer;
const Actions inDoubt = StopTimer | ReportInDoubt;

// Written out pair by pair, not derived from the code under test.
const QList<Row> &table()
{
    static const QList<Row> rows = {
        // Before any post: only a post starts something.
        {State::Idle, Event::Post, State::Sending, none},
        {State::Idle, Event::PostRefused, State::Refusing, ScheduleRefusal},
        {State::Idle, Event::RefusalDue, State::Idle, none},
        {State::Idle, Event::BodyHandedOver, State::Idle, none},
        {State::Idle, Event::BodyWritten, State::Idle, none},
        {State::Idle, Event::Answer, State::Idle, none},
        {State::Idle, Event::NoAnswer, State::Idle, none},
        {State::Idle, Event::Failed, State::Idle, none},
        {State::Idle, Event::ReplyEndedInFailure, State::Idle, none},
        {State::Idle, Event::Timeout, State::Idle, StopTimer},
        {State::Idle, Event::ReusedConnection, State::Idle, none},

        // Refused: its error goes out once, after send_message returned; a later post wins.
        {State::Refusing, Event::Post, State::Sending, none},
        {State::Refusing, Event::PostRefused, State::Refusing, ScheduleRefusal},
        {State::Refusing, Event::RefusalDue, State::Done, StopTimer | ReportRefused},
        {State::Refusing, Event::BodyHandedOver, State::Refusing, none},
        {State::Refusing, Event::BodyWritten, State::Refusing, none},
        {State::Refusing, Event::Answer, State::Refusing, none},
        {State::Refusing, Event::NoAnswer, State::Refusing, none},
        {State::Refusing, Event::Failed, State::Refusing, none},
        {State::Refusing, Event::ReplyEndedInFailure, State::Refusing, none},
        {State::Refusing, Event::Timeout, State::Refusing, StopTimer},
        {State::Refusing, Event::ReusedConnection, State::Refusing, none},

        // Nothing whole reached the gateway: a failure or the deadline is "not delivered".
        {State::Sending, Event::Post, State::Sending, none},
        {State::Sending, Event::PostRefused, State::Refusing, ScheduleRefusal},
        {State::Sending, Event::RefusalDue, State::Sending, none},
        {State::Sending, Event::BodyHandedOver, State::HandedOver, none},
        {State::Sending, Event::BodyWritten, State::Written, none},
        {State::Sending, Event::Answer, State::Done, answer},
        {State::Sending, Event::NoAnswer, State::Done, inDoubt},
        {State::Sending, Event::Failed, State::Done, StopTimer | ReportNotDelivered},
        {State::Sending, Event::ReplyEndedInFailure, State::Sending, none},
        {State::Sending, Event::Timeout, State::Done, StopTimer | AbortReply | ReportDeadlineUnsent},
        // A used connection: the same request goes out again on a fresh one, body unread.
        {State::Sending, Event::ReusedConnection, State::Sending, PostAgain},

        // Qt has every byte, unconfirmed: a failure may follow a write, so it is in doubt.
        {State::HandedOver, Event::Post, State::Sending, none},
        {State::HandedOver, Event::PostRefused, State::Refusing, ScheduleRefusal},
        {State::HandedOver, Event::RefusalDue, State::HandedOver, none},
        {State::HandedOver, Event::BodyHandedOver, State::HandedOver, none},
        {State::HandedOver, Event::BodyWritten, State::Written, none},
        {State::HandedOver, Event::Answer, State::Done, answer},
        {State::HandedOver, Event::NoAnswer, State::Done, inDoubt},
        {State::HandedOver, Event::Failed, State::Done, StopTimer | ReportMaybeWritten},
        {State::HandedOver, Event::ReplyEndedInFailure, State::HandedOver, none},
        {State::HandedOver, Event::Timeout, State::Done, StopTimer | AbortReply | ReportTimeout},
        {State::HandedOver, Event::ReusedConnection, State::HandedOver, none},

        // Written whole: everything but a complete answer is in doubt.
        {State::Written, Event::Post, State::Sending, none},
        {State::Written, Event::PostRefused, State::Refusing, ScheduleRefusal},
        {State::Written, Event::RefusalDue, State::Written, none},
        {State::Written, Event::BodyHandedOver, State::Written, none},
        {State::Written, Event::BodyWritten, State::Written, none},
        {State::Written, Event::Answer, State::Done, answer},
        {State::Written, Event::NoAnswer, State::Done, inDoubt},
        {State::Written, Event::Failed, State::Done, StopTimer | ReportInDoubt},
        {State::Written, Event::ReplyEndedInFailure, State::Written, none},
        {State::Written, Event::Timeout, State::Done, StopTimer | AbortReply | ReportTimeout},
        {State::Written, Event::ReusedConnection, State::Written, none},

        // Reported: a late answer, a second end, bytes written after a failure, a timeout
        // after the answer change nothing. Only a new post starts again.
        {State::Done, Event::Post, State::Sending, none},
        {State::Done, Event::PostRefused, State::Refusing, ScheduleRefusal},
        {State::Done, Event::RefusalDue, State::Done, none},
        {State::Done, Event::BodyHandedOver, State::Done, none},
        {State::Done, Event::BodyWritten, State::Done, none},
        {State::Done, Event::Answer, State::Done, none},
        {State::Done, Event::NoAnswer, State::Done, none},
        {State::Done, Event::Failed, State::Done, none},
        {State::Done, Event::ReplyEndedInFailure, State::Done, none},
        {State::Done, Event::Timeout, State::Done, StopTimer},
        {State::Done, Event::ReusedConnection, State::Done, none},
    };
    return rows;
}

// The reports a step may make: at most one of them per step.
const Actions kReports = ReportRefused | ReportAnswer | ReportNotDelivered | ReportInDoubt | ReportMaybeWritten
    | ReportDeadlineUnsent | ReportTimeout;

} // namespace

class TstHttpsPostState : public QObject
{
    Q_OBJECT

private slots:
    void transition_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<Event>("event");
        QTest::addColumn<State>("next");
        QTest::addColumn<Actions>("actions");
        for (const Row &r : table())
            QTest::newRow(qPrintable(nameOf(r.state) + QStringLiteral(" + ") + nameOf(r.event)))
                << r.state << r.event << r.next << r.actions;
    }

    void transition()
    {
        QFETCH(State, state);
        QFETCH(Event, event);
        QFETCH(State, next);
        QFETCH(Actions, actions);
        const Step step = nuv::httpspost::transition(state, event);
        QCOMPARE(nameOf(step.next), nameOf(next));
        QCOMPARE(int(step.actions), int(actions));
        QVERIFY(qPopulationCount(uint(step.actions & kReports)) <= 1);
    }

    // The table above holds every pair of a state and an event exactly once, so a state or
    // an event added later cannot go untested.
    void tableListsEveryPair()
    {
        const QMetaEnum states = QMetaEnum::fromType<State>();
        const QMetaEnum events = QMetaEnum::fromType<Event>();
        QSet<QPair<int, int>> seen;
        for (const Row &r : table())
            QVERIFY2(!seen.contains({int(r.state), int(r.event)}), "a pair is listed twice");
        for (const Row &r : table())
            seen.insert({int(r.state), int(r.event)});
        for (int s = 0; s < states.keyCount(); ++s)
            for (int e = 0; e < events.keyCount(); ++e)
                QVERIFY2(seen.contains({states.value(s), events.value(e)}),
                         qPrintable(QStringLiteral("not listed: %1 + %2")
                                        .arg(QLatin1String(states.key(s)), QLatin1String(events.key(e)))));
    }

    // Whatever the order of events, one post gives at most one outcome, and a post that got
    // one is never told more: every sequence of up to five events from a fresh post.
    void atMostOneOutcomePerPost()
    {
        const QMetaEnum events = QMetaEnum::fromType<Event>();
        const int n = events.keyCount();
        QList<Event> others;
        for (int e = 0; e < n; ++e)
            if (Event(events.value(e)) != Event::Post && Event(events.value(e)) != Event::PostRefused)
                others.append(Event(events.value(e)));
        const int length = 5;
        int total = 1;
        for (int i = 0; i < length; ++i)
            total *= others.size();
        for (int start = 0; start < 2; ++start) {
            const Step first = nuv::httpspost::transition(State::Idle, start ? Event::PostRefused : Event::Post);
            for (int code = 0; code < total; ++code) {
                State state = first.next;
                int reports = 0;
                bool done = false;
                int rest = code;
                for (int i = 0; i < length; ++i) {
                    const Step step = nuv::httpspost::transition(state, others.at(rest % others.size()));
                    rest /= others.size();
                    const int made = bool(step.actions & kReports) ? 1 : 0;
                    QVERIFY(!(done && made));
                    reports += made;
                    done = done || made;
                    // A report always ends the post, and only a report does.
                    QCOMPARE(step.next == State::Done, done);
                    state = step.next;
                }
                QVERIFY(reports <= 1);
            }
        }
    }
};

QTEST_MAIN(TstHttpsPostState)
#include "tst_httpspoststate.moc"
