// The terminal worker's state machine, pair by pair: for every state and every event, the
// next state and the actions, written out here by hand, without a worker or a pinpad.
#include "terminalstates.h"

#include <QtTest>

#include <vector>

using nuv::TerminalAction;
using nuv::TerminalActions;
using nuv::TerminalEvent;
using nuv::TerminalState;

// These registrations let QtTest carry the three types through addColumn, newRow and QFETCH, which
// store values by metatype. The macro has to stand at global scope, so it comes before the unnamed
// namespace.
Q_DECLARE_METATYPE(TerminalState)
Q_DECLARE_METATYPE(TerminalEvent)
Q_DECLARE_METATYPE(TerminalActions)

namespace {

using A = TerminalAction;
using E = TerminalEvent;
using S = TerminalState;

// One expected transition. The first two fields are the key, the last two are what
// terminalTransition must answer for it.
struct Row
{
    S state;
    E event;
    S next;
    TerminalActions actions;
};

// Turns a set of actions into names in enumerator order, so a failed comparison prints words
// instead of bits. The order in which a row lists its actions therefore makes no difference. The
// loop relies on the enumerators running from 0 to kTerminalActionCount - 1.
QStringList names(const TerminalActions &actions)
{
    QStringList out;
    for (int a = 0; a < nuv::kTerminalActionCount; ++a)
        if (actions.has(TerminalAction(a)))
            out << QString::fromLatin1(nuv::terminalActionName(TerminalAction(a)));
    return out;
}

// Collects rows in the order they are written and never merges or rejects any. A pair written
// twice stays in twice, which is what lets everyPairIsInTheTable count it.
class Table
{
public:
    // Leaving out the actions means the state changes with nothing to carry out, as when
    // LinkStarting sees LinkStarted.
    void go(S state, E event, S next, TerminalActions actions = {}) { m_rows.push_back({state, event, next, actions}); }
    // Events the state must not act on: it stays, and nothing is done.
    void ignores(S state, std::initializer_list<E> events)
    {
        // An ignored event still gets a row of its own, because a pair without a row counts as
        // forgotten, not as ignored.
        for (E e : events)
            m_rows.push_back({state, e, state, {}});
    }
    // The link's failures end every live state with 150.
    void linkFailureEnds(S state)
    {
        // Adds two rows, so a state that uses this must not list LinkNotStarted or LinkError
        // again.
        go(state, E::LinkNotStarted, S::Ended, {A::FailConnect});
        go(state, E::LinkError, S::Ended, {A::FailConnect});
    }
    // The copy matters: callers loop over table().rows(), where the Table is a temporary. A
    // reference into it would dangle as soon as the loop began.
    std::vector<Row> rows() const { return m_rows; }

private:
    std::vector<Row> m_rows;
};

// Groups of events that most states treat alike. Together the four lists hold 12 of the 18 events;
// the three link events besides Start's group, LinkError and the two cancel events are named
// singly or come from linkFailureEnds.
const std::initializer_list<E> kStarts{E::Start, E::StartNetwork, E::StartUnconfigured, E::NoService};
const std::initializer_list<E> kTests{E::TestReady, E::TestRefused, E::TestUnanswered};
const std::initializer_list<E> kCards{E::CardAnswered, E::CardRefused};
const std::initializer_list<E> kCompletion{E::Finalize, E::CompletionAgain, E::CompletionAnswered};

// Builds the whole table afresh on each call, one block per state. Each block has to name each of
// the 18 events exactly once. For Created that is 4 starts, 2 link failures, 1 cancel and 3 + 3 +
// 2 + 3 ignored events.
Table table()
{
    Table t;

    t.go(S::Created, E::Start, S::LinkStarting, {A::ReportConnecting, A::StartLink});
    // A network start has no link to bring up, so it skips LinkStarting and Connecting and goes
    // straight to the application test.
    t.go(S::Created, E::StartNetwork, S::Testing, {A::ReportConnecting, A::TestApplication});
    // RefuseUnconfigured accompanies FailConnect but is not itself a last signal, so this row
    // still ends with exactly one.
    t.go(S::Created, E::StartUnconfigured, S::Ended, {A::ReportConnecting, A::RefuseUnconfigured, A::FailConnect});
    t.go(S::Created, E::NoService, S::Ended, {A::FailConnect});
    t.linkFailureEnds(S::Created);
    // A cancel takes two steps. CancelRequested moves to the state's cancelled twin and only hands
    // the cancel over; CancelDelivered later brings SignalCancel.
    t.go(S::Created, E::CancelRequested, S::CancelledCreated, {A::DeliverCancel});
    t.ignores(S::Created, {E::LinkStarted, E::Connected, E::CancelDelivered});
    t.ignores(S::Created, kTests);
    t.ignores(S::Created, kCards);
    t.ignores(S::Created, kCompletion);

    t.go(S::LinkStarting, E::LinkStarted, S::Connecting);
    // Connected can come before LinkStarted. The test then begins at once, and the late
    // LinkStarted is ignored in Testing.
    t.go(S::LinkStarting, E::Connected, S::Testing, {A::ReportConnected, A::TestApplication});
    t.linkFailureEnds(S::LinkStarting);
    t.go(S::LinkStarting, E::CancelRequested, S::CancelledLinkStarting, {A::DeliverCancel});
    t.ignores(S::LinkStarting, kStarts);
    t.ignores(S::LinkStarting, kTests);
    t.ignores(S::LinkStarting, kCards);
    t.ignores(S::LinkStarting, {E::CancelDelivered});
    t.ignores(S::LinkStarting, kCompletion);

    t.go(S::Connecting, E::Connected, S::Testing, {A::ReportConnected, A::TestApplication});
    t.linkFailureEnds(S::Connecting);
    t.go(S::Connecting, E::CancelRequested, S::CancelledConnecting, {A::DeliverCancel});
    t.ignores(S::Connecting, kStarts);
    t.ignores(S::Connecting, {E::LinkStarted, E::CancelDelivered});
    t.ignores(S::Connecting, kTests);
    t.ignores(S::Connecting, kCards);
    t.ignores(S::Connecting, kCompletion);

    // The network link is announced once the test has an answer, ready or refused. An unanswered
    // test ends without the announcement.
    t.go(S::Testing, E::TestReady, S::ReadingCard, {A::AnnounceNetworkLink, A::ReadCard});
    t.go(S::Testing, E::TestRefused, S::Ended, {A::AnnounceNetworkLink, A::EmitOutcome});
    t.go(S::Testing, E::TestUnanswered, S::Ended, {A::EmitOutcome});
    t.linkFailureEnds(S::Testing);
    t.go(S::Testing, E::CancelRequested, S::CancelledTesting, {A::DeliverCancel});
    t.ignores(S::Testing, kStarts);
    t.ignores(S::Testing, {E::LinkStarted, E::Connected, E::CancelDelivered});
    t.ignores(S::Testing, kCards);
    t.ignores(S::Testing, kCompletion);

    // No pinpad call follows here: the chain pauses in CardRead until Finalize arrives from
    // outside.
    t.go(S::ReadingCard, E::CardAnswered, S::CardRead, {A::EmitCardData});
    t.go(S::ReadingCard, E::CardRefused, S::Ended, {A::EmitOutcome});
    t.linkFailureEnds(S::ReadingCard);
    t.go(S::ReadingCard, E::CancelRequested, S::CancelledReadingCard, {A::DeliverCancel});
    t.ignores(S::ReadingCard, kStarts);
    t.ignores(S::ReadingCard, {E::LinkStarted, E::Connected, E::CancelDelivered});
    t.ignores(S::ReadingCard, kTests);
    t.ignores(S::ReadingCard, kCompletion);

    // The card is out: a cancel is not taken (the payment worker declines through the
    // finalization), and only the gateway's answer carries the transaction on.
    t.go(S::CardRead, E::Finalize, S::Completing, {A::StartCompletion, A::Exchange});
    t.linkFailureEnds(S::CardRead);
    t.ignores(S::CardRead, kStarts);
    t.ignores(S::CardRead, {E::LinkStarted, E::Connected, E::CancelRequested, E::CancelDelivered});
    t.ignores(S::CardRead, kTests);
    t.ignores(S::CardRead, kCards);
    // No exchange has begun in this state, so completion results mean nothing yet.
    t.ignores(S::CardRead, {E::CompletionAgain, E::CompletionAnswered});

    // Each CompletionAgain asks for one more exchange and stays. Finalize, then two
    // CompletionAgain, then CompletionAnswered makes three exchanges and one outcome.
    t.go(S::Completing, E::CompletionAgain, S::Completing, {A::Exchange});
    t.go(S::Completing, E::CompletionAnswered, S::Ended, {A::EmitOutcome});
    t.linkFailureEnds(S::Completing);
    t.ignores(S::Completing, kStarts);
    t.ignores(S::Completing, {E::LinkStarted, E::Connected, E::CancelRequested, E::CancelDelivered});
    t.ignores(S::Completing, kTests);
    t.ignores(S::Completing, kCards);
    t.ignores(S::Completing, {E::Finalize}); // a second answer during the first's exchanges

    // A cancel that came before the start wins: the start neither reports connecting nor touches
    // the link.
    t.go(S::CancelledCreated, E::Start, S::Ended, {A::EndCancelled});
    t.go(S::CancelledCreated, E::StartNetwork, S::Ended, {A::EndCancelled});
    t.go(S::CancelledCreated, E::StartUnconfigured, S::Ended, {A::EndCancelled});
    // A missing service is still reported as a failed connection, even after a cancel. The link
    // failures below behave the same way in each cancelled state.
    t.go(S::CancelledCreated, E::NoService, S::Ended, {A::FailConnect});
    t.linkFailureEnds(S::CancelledCreated);
    // Signalling the cancel does not end this state; the start that is still to come does.
    t.go(S::CancelledCreated, E::CancelDelivered, S::CancelledCreated, {A::SignalCancel});
    // A second cancel request is ignored, so DeliverCancel is not repeated.
    t.ignores(S::CancelledCreated, {E::LinkStarted, E::Connected, E::CancelRequested});
    t.ignores(S::CancelledCreated, kTests);
    t.ignores(S::CancelledCreated, kCards);
    t.ignores(S::CancelledCreated, kCompletion);

    t.go(S::CancelledLinkStarting, E::LinkStarted, S::Ended, {A::EndCancelled});
    // The connection is still reported before the cancelled end, unlike when LinkStarted comes
    // first.
    t.go(S::CancelledLinkStarting, E::Connected, S::Ended, {A::ReportConnected, A::EndCancelled});
    t.linkFailureEnds(S::CancelledLinkStarting);
    t.go(S::CancelledLinkStarting, E::CancelDelivered, S::CancelledLinkStarting, {A::SignalCancel});
    t.ignores(S::CancelledLinkStarting, kStarts);
    t.ignores(S::CancelledLinkStarting, {E::CancelRequested});
    t.ignores(S::CancelledLinkStarting, kTests);
    t.ignores(S::CancelledLinkStarting, kCards);
    t.ignores(S::CancelledLinkStarting, kCompletion);

    // Only waiting for the link: no call to the pinpad is left to return, the hand-over ends it.
    t.go(S::CancelledConnecting, E::Connected, S::Ended, {A::ReportConnected, A::EndCancelled});
    // Connected and CancelDelivered race here. Whichever comes first ends the worker, and the
    // other then meets Ended and is ignored.
    t.go(S::CancelledConnecting, E::CancelDelivered, S::Ended, {A::SignalCancel, A::EndCancelled});
    t.linkFailureEnds(S::CancelledConnecting);
    t.ignores(S::CancelledConnecting, kStarts);
    t.ignores(S::CancelledConnecting, {E::LinkStarted, E::CancelRequested});
    t.ignores(S::CancelledConnecting, kTests);
    t.ignores(S::CancelledConnecting, kCards);
    t.ignores(S::CancelledConnecting, kCompletion);

    // Ready, refused or unanswered, the test's result is dropped: no outcome is emitted and no
    // network link announced.
    for (E e : kTests)
        t.go(S::CancelledTesting, e, S::Ended, {A::EndCancelled});
    // The cancel is signalled while the test is still out, so the state waits for one of the
    // test's events to end it.
    t.go(S::CancelledTesting, E::CancelDelivered, S::CancelledTesting, {A::SignalCancel});
    t.linkFailureEnds(S::CancelledTesting);
    t.ignores(S::CancelledTesting, kStarts);
    t.ignores(S::CancelledTesting, {E::LinkStarted, E::Connected, E::CancelRequested});
    t.ignores(S::CancelledTesting, kCards);
    t.ignores(S::CancelledTesting, kCompletion);

    // The card data that comes back after a cancel goes nowhere.
    for (E e : kCards)
        t.go(S::CancelledReadingCard, e, S::Ended, {A::EndCancelled});
    t.go(S::CancelledReadingCard, E::CancelDelivered, S::CancelledReadingCard, {A::SignalCancel});
    t.linkFailureEnds(S::CancelledReadingCard);
    t.ignores(S::CancelledReadingCard, kStarts);
    t.ignores(S::CancelledReadingCard, {E::LinkStarted, E::Connected, E::CancelRequested});
    t.ignores(S::CancelledReadingCard, kTests);
    t.ignores(S::CancelledReadingCard, kCompletion);

    t.ignores(S::Ended, kStarts);
    // The link failures are listed as ignored here instead of going through linkFailureEnds: a
    // failure after the end must not emit a second last signal.
    t.ignores(S::Ended, {E::LinkStarted, E::LinkNotStarted, E::Connected, E::LinkError});
    t.ignores(S::Ended, kTests);
    t.ignores(S::Ended, kCards);
    t.ignores(S::Ended, {E::CancelRequested, E::CancelDelivered});
    t.ignores(S::Ended, kCompletion);
    return t;
}

// The actions that emit the worker's last signal (finished or error).
int lastSignalCount(const TerminalActions &actions)
{
    int n = 0;
    // RefuseUnconfigured is left out on purpose of the count, since it always comes with
    // FailConnect in the table.
    for (TerminalAction a : {A::EmitOutcome, A::FailConnect, A::EndCancelled})
        n += actions.has(a) ? 1 : 0;
    return n;
}

// Actions that call the pinpad and so feed the next event of the chain.
int pinpadCallCount(const TerminalActions &actions)
{
    int n = 0;
    // StartCompletion is not counted, so the row for Finalize, which has both it and Exchange,
    // makes one call.
    for (TerminalAction a : {A::StartLink, A::TestApplication, A::ReadCard, A::Exchange})
        n += actions.has(a) ? 1 : 0;
    return n;
}

} // namespace

// Checks terminalTransition in two ways: against the handwritten table, and against rules that do
// not use the table. A mistake copied into both the function and the table can still be caught by
// the rules. QtTest runs each _data slot to supply the rows of the slot it is named after.
class TestTerminalStates : public QObject
{
    Q_OBJECT
private slots:
    void transition_data();
    void transition();
    void everyPairIsInTheTable();
    void rulesOfEveryTransition_data();
    void rulesOfEveryTransition();
};

void TestTerminalStates::transition_data()
{
    // Column names and types must match the QFETCH lines in transition(), and the values below
    // must be streamed in this same order.
    QTest::addColumn<TerminalState>("state");
    QTest::addColumn<TerminalEvent>("event");
    QTest::addColumn<TerminalState>("next");
    QTest::addColumn<TerminalActions>("actions");
    for (const Row &r : table().rows()) {
        const QByteArray name = QByteArray(nuv::terminalStateName(r.state)) + " + " + nuv::terminalEventName(r.event);
        QTest::newRow(name.constData()) << r.state << r.event << r.next << r.actions;
    }
}

void TestTerminalStates::transition()
{
    QFETCH(TerminalState, state);
    QFETCH(TerminalEvent, event);
    QFETCH(TerminalState, next);
    QFETCH(TerminalActions, actions);
    const nuv::TerminalTransition t = nuv::terminalTransition(state, event);
    // States are compared by name so that a failure shows which state came back.
    QCOMPARE(QString::fromLatin1(nuv::terminalStateName(t.next)), QString::fromLatin1(nuv::terminalStateName(next)));
    QCOMPARE(names(t.actions), names(actions));
}

// A state or event added without its rows fails here, and so does a pair written twice.
void TestTerminalStates::everyPairIsInTheTable()
{
    // Keyed by state and event as integers, which gives QMap an ordering for the pair.
    QMap<QPair<int, int>, int> seen;
    for (const Row &r : table().rows())
        ++seen[qMakePair(int(r.state), int(r.event))];
    for (int s = 0; s < nuv::kTerminalStateCount; ++s) {
        for (int e = 0; e < nuv::kTerminalEventCount; ++e) {
            // A pair that was never seen yields 0, so one test against 1 catches both a missing
            // row and a doubled one. The first bad pair stops the test.
            const int times = seen.value(qMakePair(s, e));
            if (times != 1)
                QFAIL(qPrintable(
                    QStringLiteral("%1 + %2 is in the table %3 times")
                        .arg(nuv::terminalStateName(TerminalState(s)), nuv::terminalEventName(TerminalEvent(e)))
                        .arg(times)));
        }
    }
}

// One data row per state, so a broken rule stops only that state's loop and the other states are
// still checked.
void TestTerminalStates::rulesOfEveryTransition_data()
{
    QTest::addColumn<TerminalState>("state");
    for (int s = 0; s < nuv::kTerminalStateCount; ++s)
        QTest::newRow(nuv::terminalStateName(TerminalState(s))) << TerminalState(s);
}

// What holds for the function itself, whatever the table says: the worker's outcome is
// emitted once, a chain calls the pinpad at most once per step, and only a cancel crosses
// threads.
void TestTerminalStates::rulesOfEveryTransition()
{
    QFETCH(TerminalState, state);
    for (int e = 0; e < nuv::kTerminalEventCount; ++e) {
        const auto event = TerminalEvent(e);
        const nuv::TerminalTransition t = nuv::terminalTransition(state, event);
        const QByteArray pair = QByteArray(nuv::terminalStateName(state)) + " + " + nuv::terminalEventName(event);
        // Ended is handled apart because it stays in Ended with no actions, while the rule below
        // demands one last signal whenever the next state is Ended.
        if (state == S::Ended) {
            QVERIFY2(t.next == S::Ended && t.actions.isEmpty(), pair.constData());
            continue;
        }
        // Into Ended with exactly one last signal; never a last signal without ending.
        QVERIFY2(lastSignalCount(t.actions) == (t.next == S::Ended ? 1 : 0), pair.constData());
        QVERIFY2(pinpadCallCount(t.actions) <= 1, pair.constData());
        // The cancelling thread carries out only the hand-over.
        if (event == E::CancelRequested)
            QVERIFY2(t.actions.isEmpty() || t.actions == TerminalActions{A::DeliverCancel}, pair.constData());
        else
            QVERIFY2(!t.actions.has(A::DeliverCancel), pair.constData());
        // Card data is emitted only on the card step's own answer, and never after a cancel.
        if (t.actions.has(A::EmitCardData))
            QVERIFY2(state == S::ReadingCard && event == E::CardAnswered, pair.constData());
    }
}

// The test needs no display, so it runs on a QCoreApplication. The moc include below is required
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestTerminalStates)
#include "tst_terminal_states.moc"
