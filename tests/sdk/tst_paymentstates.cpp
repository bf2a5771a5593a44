// The transaction's transition function, pair by pair: every (state, event) is a row, with
// the state it leads to and the actions the worker takes. The table below lists what each
// state answers to; every event a state does not list must leave it as it is and do nothing
// (a cancel after the end, a second end of the terminal, a gateway answer after the reversal
// ended, a stray card read while the gateway is asked).
#include "paymentstates.h"

#include <QtTest>

#include <set>
#include <utility>

using namespace nuv::paymentstates;
using S = State;
using E = Event;

Q_DECLARE_METATYPE(nuv::paymentstates::State)
Q_DECLARE_METATYPE(nuv::paymentstates::Event)

namespace {

struct Expected
{
    State state;
    Event event;
    State next;
    Actions actions;
};

// What the flow must do. Written from the flow's rules, not from the code.
const Expected kTable[] = {
    // Not begun. Only a card request takes a cancel; the others are not reached by one.
    {S::Created, E::Begin, S::ReadingCard, ReadCard},
    {S::Created, E::BeginWithoutCard, S::AskingGateway, AnnounceSending | Post},
    {S::Created, E::AnswerAtOnce, S::Over, EndAsIs},
    {S::Created, E::TerminalError, S::Over, EndError},
    {S::Created, E::Cancel, S::CancelPending, TakeCancel},
    {S::CreatedUncancellable, E::Begin, S::ReadingCard, ReadCard},
    {S::CreatedUncancellable, E::BeginWithoutCard, S::AskingGateway, AnnounceSending | Post},
    {S::CreatedUncancellable, E::AnswerAtOnce, S::Over, EndAsIs},
    {S::CreatedUncancellable, E::TerminalError, S::Over, EndError},
    // Cancelled before the card step: nothing is read or sent; the journal's refusal or an
    // inquiry's answer still is the answer.
    {S::CancelPending, E::Begin, S::Over, EndCancelled},
    {S::CancelPending, E::BeginWithoutCard, S::Over, EndCancelled},
    {S::CancelPending, E::TerminalError, S::Over, EndCancelled},
    {S::CancelPending, E::AnswerAtOnce, S::Over, EndAsIs},
    // The card step.
    {S::ReadingCard, E::Cancel, S::CancellingCard, TakeCancel | CancelCardStep},
    {S::ReadingCard, E::CardRead, S::CardInHand, TakeCard},
    {S::ReadingCard, E::TerminalFinished, S::Over, EndFinished},
    {S::ReadingCard, E::TerminalError, S::Over, EndError},
    {S::CardInHand, E::Cancel, S::CancellingCard, TakeCancel | CancelCardStep},
    {S::CardInHand, E::CardReported, S::CardInHand, AnnounceSending},
    {S::CardInHand, E::Sending, S::AtGateway, Post},
    {S::CardInHand, E::TerminalFinished, S::Over, EndFinished},
    {S::CardInHand, E::TerminalError, S::Over, EndError},
    {S::CancellingCard, E::CardStepStarted, S::CancellingCard, CancelCardStep},
    {S::CancellingCard, E::CardRead, S::DecliningOnPinpad, TakeCard | Decline},
    {S::CancellingCard, E::CardReported, S::DecliningOnPinpad, Decline},
    {S::CancellingCard, E::Sending, S::DecliningOnPinpad, Decline},
    {S::CancellingCard, E::TerminalFinished, S::Over, EndCancelled},
    {S::CancellingCard, E::TerminalError, S::Over, EndCancelled},
    // No card: the gateway's outcome is the transaction's.
    {S::AskingGateway, E::Approved, S::OverApproved, TakeAnswer | EndFinished},
    {S::AskingGateway, E::Declined, S::Over, TakeAnswer | EndError},
    {S::AskingGateway, E::NoAnswer, S::ReversingInDoubt, TakeFailure | Reverse},
    {S::AskingGateway, E::NoAnswerKept, S::OverInDoubt, TakeFailure | EndError},
    {S::AskingGateway, E::NotDelivered, S::Over, TakeFailure | EndError},
    // The gateway is asked for a card transaction.
    {S::AtGateway, E::Cancel, S::AtGatewayCancelled, TakeCancel},
    {S::AtGateway, E::Approved, S::CompletingApproved, TakeAnswer | Finalize},
    {S::AtGateway, E::Declined, S::CompletingDeclined, TakeAnswer | Finalize},
    {S::AtGateway, E::NoAnswer, S::CompletingInDoubt, TakeFailure | Finalize},
    {S::AtGateway, E::NoAnswerKept, S::CompletingLeftInDoubt, TakeFailure | Finalize},
    {S::AtGateway, E::NotDelivered, S::CompletingDeclined, TakeFailure | Finalize},
    {S::AtGateway, E::TerminalFinished, S::AtGatewayPinpadGone, HoldPinpadEnd},
    {S::AtGateway, E::TerminalError, S::AtGatewayPinpadGone, HoldPinpadEnd},
    {S::AtGatewayCancelled, E::Approved, S::DecliningApproved, TakeAnswer | Decline},
    {S::AtGatewayCancelled, E::Declined, S::DecliningOnPinpad, TakeAnswer | Decline},
    {S::AtGatewayCancelled, E::NoAnswer, S::DecliningInDoubt, TakeFailure | Decline},
    {S::AtGatewayCancelled, E::NoAnswerKept, S::DecliningLeftInDoubt, TakeFailure | Decline},
    {S::AtGatewayCancelled, E::NotDelivered, S::DecliningOnPinpad, TakeFailure | Decline},
    {S::AtGatewayCancelled, E::TerminalFinished, S::AtGatewayCancelledPinpadGone, HoldPinpadEnd},
    {S::AtGatewayCancelled, E::TerminalError, S::AtGatewayCancelledPinpadGone, HoldPinpadEnd},
    // The pinpad ended while the gateway was asked: its end comes back once the gateway's
    // outcome is known, so that an approval meanwhile is reversed.
    {S::AtGatewayPinpadGone, E::Cancel, S::AtGatewayCancelledPinpadGone, TakeCancel},
    {S::AtGatewayPinpadGone, E::Approved, S::CompletingApproved, TakeAnswer | ReplayPinpadEnd},
    {S::AtGatewayPinpadGone, E::Declined, S::CompletingDeclined, TakeAnswer | ReplayPinpadEnd},
    {S::AtGatewayPinpadGone, E::NoAnswer, S::CompletingInDoubt, TakeFailure | ReplayPinpadEnd},
    {S::AtGatewayPinpadGone, E::NoAnswerKept, S::CompletingLeftInDoubt, TakeFailure | ReplayPinpadEnd},
    {S::AtGatewayPinpadGone, E::NotDelivered, S::CompletingDeclined, TakeFailure | ReplayPinpadEnd},
    {S::AtGatewayCancelledPinpadGone, E::Approved, S::DecliningApproved, TakeAnswer | ReplayPinpadEnd},
    {S::AtGatewayCancelledPinpadGone, E::Declined, S::DecliningOnPinpad, TakeAnswer | ReplayPinpadEnd},
    {S::AtGatewayCancelledPinpadGone, E::NoAnswer, S::DecliningInDoubt, TakeFailure | ReplayPinpadEnd},
    {S::AtGatewayCancelledPinpadGone, E::NoAnswerKept, S::DecliningLeftInDoubt, TakeFailure | ReplayPinpadEnd},
    {S::AtGatewayCancelledPinpadGone, E::NotDelivered, S::DecliningOnPinpad, TakeFailure | ReplayPinpadEnd},
    // The pinpad completes: an approval it cannot complete, and a request in doubt, are voided.
    {S::CompletingApproved, E::TerminalFinished, S::OverApproved, EndFinished},
    {S::CompletingApproved, E::TerminalError, S::ReversingApproval, Reverse},
    {S::CompletingDeclined, E::TerminalFinished, S::Over, EndFinished},
    {S::CompletingDeclined, E::TerminalError, S::Over, EndError},
    {S::CompletingInDoubt, E::TerminalFinished, S::OverInDoubt, EndFinished},
    {S::CompletingInDoubt, E::TerminalError, S::ReversingInDoubt, Reverse},
    {S::CompletingLeftInDoubt, E::TerminalFinished, S::OverInDoubt, EndFinished},
    {S::CompletingLeftInDoubt, E::TerminalError, S::OverInDoubt, EndError},
    // Cancelled: the pinpad's end, whatever it is, ends with the cancel, after a Void of what
    // may stand.
    {S::DecliningOnPinpad, E::TerminalFinished, S::Over, EndCancelled},
    {S::DecliningOnPinpad, E::TerminalError, S::Over, EndCancelled},
    {S::DecliningApproved, E::TerminalFinished, S::ReversingApproval, ReverseCancelled},
    {S::DecliningApproved, E::TerminalError, S::ReversingApproval, ReverseCancelled},
    {S::DecliningInDoubt, E::TerminalFinished, S::ReversingInDoubt, ReverseCancelled},
    {S::DecliningInDoubt, E::TerminalError, S::ReversingInDoubt, ReverseCancelled},
    {S::DecliningLeftInDoubt, E::TerminalFinished, S::OverInDoubt, EndCancelled},
    {S::DecliningLeftInDoubt, E::TerminalError, S::OverInDoubt, EndCancelled},
    // The Void: its first answer ends it, whatever it says; a failure tries again.
    {S::ReversingApproval, E::Approved, S::OverApproved, EndReversal},
    {S::ReversingApproval, E::Declined, S::OverApproved, EndReversal},
    {S::ReversingApproval, E::ReversalGivenUp, S::OverApproved, EndReversal},
    {S::ReversingApproval, E::NoAnswer, S::ReversingApproval, RetryReversal},
    {S::ReversingApproval, E::NoAnswerKept, S::ReversingApproval, RetryReversal},
    {S::ReversingApproval, E::NotDelivered, S::ReversingApproval, RetryReversal},
    {S::ReversingInDoubt, E::Approved, S::OverInDoubt, EndReversal},
    {S::ReversingInDoubt, E::Declined, S::OverInDoubt, EndReversal},
    {S::ReversingInDoubt, E::ReversalGivenUp, S::OverInDoubt, EndReversal},
    {S::ReversingInDoubt, E::NoAnswer, S::ReversingInDoubt, RetryReversal},
    {S::ReversingInDoubt, E::NoAnswerKept, S::ReversingInDoubt, RetryReversal},
    {S::ReversingInDoubt, E::NotDelivered, S::ReversingInDoubt, RetryReversal},
    // Ignored, written out where a fault would cost money or a second callback (every other
    // pair not listed is ignored as well).
    {S::Over, E::Cancel, S::Over, None}, // a cancel after the final callback
    {S::OverApproved, E::Cancel, S::OverApproved, None},
    {S::OverApproved, E::TerminalFinished, S::OverApproved, None}, // a second end of the terminal
    {S::Over, E::TerminalError, S::Over, None},
    {S::OverApproved, E::Approved, S::OverApproved, None}, // an answer after the reversal ended
    {S::OverInDoubt, E::NoAnswer, S::OverInDoubt, None},
    {S::ReversingApproval, E::TerminalError, S::ReversingApproval, None}, // the pinpad once the Void is out
    {S::ReversingApproval, E::Cancel, S::ReversingApproval, None},
    {S::CompletingApproved, E::Cancel, S::CompletingApproved, None},   // "CompletingOnPinpad" was announced
    {S::CompletingApproved, E::Approved, S::CompletingApproved, None}, // a second answer
    {S::AtGateway, E::CardRead, S::AtGateway, None},                   // a second card read: one request only
    {S::AtGateway, E::Sending, S::AtGateway, None},
    {S::AskingGateway, E::Cancel, S::AskingGateway, None}, // the gateway alone answers
    {S::CreatedUncancellable, E::Cancel, S::CreatedUncancellable, None},
    {S::CancellingCard, E::Cancel, S::CancellingCard, None}, // a second cancel is not taken
    {S::DecliningApproved, E::Approved, S::DecliningApproved, None},
};

const char *const kActionNames[] = {
    "TakeCancel",  "CancelCardStep",  "HoldPinpadEnd",   "TakeAnswer", "TakeFailure",
    "TakeCard",    "ReadCard",        "AnnounceSending", "Post",       "Finalize",
    "Decline",     "ReplayPinpadEnd", "RetryReversal",   "Reverse",    "ReverseCancelled",
    "EndFinished", "EndError",        "EndCancelled",    "EndAsIs",    "EndReversal",
};

QString text(Actions actions)
{
    QStringList names;
    for (unsigned bit = 0; bit < sizeof(kActionNames) / sizeof(*kActionNames); ++bit) {
        if (actions & (1u << bit))
            names << QString::fromLatin1(kActionNames[bit]);
    }
    const Actions known = (1u << (sizeof(kActionNames) / sizeof(*kActionNames))) - 1;
    if (actions & ~known)
        names << QStringLiteral("unknown 0x%1").arg(actions & ~known, 0, 16);
    return names.isEmpty() ? QStringLiteral("nothing") : names.join(QLatin1Char('|'));
}

unsigned endsIn(Actions actions)
{
    unsigned ends = 0;
    for (Actions end : {EndFinished, EndError, EndCancelled, EndAsIs, EndReversal, Reverse, ReverseCancelled})
        ends += (actions & end) ? 1 : 0;
    return ends;
}

} // namespace

class TestPaymentStates : public QObject
{
    Q_OBJECT
private slots:
    void everyPair_data();
    void everyPair();
    void moneyAndJournalOfEachState_data();
    void moneyAndJournalOfEachState();
    void roads_data();
    void roads();
};

void TestPaymentStates::everyPair_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<Event>("event");
    QTest::addColumn<State>("next");
    QTest::addColumn<unsigned>("actions");
    std::set<std::pair<int, int>> listed;
    for (const Expected &row : kTable) {
        QVERIFY2(listed.insert({int(row.state), int(row.event)}).second, "a pair is listed twice");
    }
    for (int s = 0; s < kStateCount; ++s) {
        for (int e = 0; e < kEventCount; ++e) {
            const auto state = State(s);
            const auto event = Event(e);
            Expected expected{state, event, state, None}; // not listed: ignored
            for (const Expected &row : kTable) {
                if (row.state == state && row.event == event)
                    expected = row;
            }
            QTest::addRow("%s + %s", name(state), name(event)) << state << event << expected.next << expected.actions;
        }
    }
}

void TestPaymentStates::everyPair()
{
    QFETCH(State, state);
    QFETCH(Event, event);
    QFETCH(State, next);
    QFETCH(unsigned, actions);
    const Step step = transition(state, event);
    QCOMPARE(QString::fromLatin1(name(step.next)), QString::fromLatin1(name(next)));
    QCOMPARE(text(step.actions), text(actions));
    // Whatever the pair: at most one end or reversal, and an end leads to a state that ends.
    QVERIFY(endsIn(step.actions) <= 1);
    if (step.actions & (EndFinished | EndError | EndCancelled | EndAsIs | EndReversal))
        QVERIFY(isOver(step.next));
    // Nothing leaves the end.
    if (isOver(state))
        QCOMPARE(int(step.next), int(state));
}

void TestPaymentStates::moneyAndJournalOfEachState_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("money");   // Money
    QTest::addColumn<int>("journal"); // JournalEntry::State, -1: no entry needs to stand
    QTest::addColumn<bool>("over");
    using J = nuv::JournalEntry::State;
    const int none = -1;
    const struct
    {
        State state;
        Money money;
        int journal;
    } rows[] = {
        {S::Created, Money::Nothing, int(J::Started)},
        {S::CreatedUncancellable, Money::Nothing, int(J::Started)},
        {S::CancelPending, Money::Nothing, int(J::Started)},
        {S::ReadingCard, Money::Nothing, int(J::Started)},
        {S::CardInHand, Money::Nothing, int(J::Started)},
        {S::CancellingCard, Money::Nothing, int(J::Started)},
        {S::AskingGateway, Money::InDoubt, int(J::Sent)},
        {S::AtGateway, Money::InDoubt, int(J::Sent)},
        {S::AtGatewayCancelled, Money::InDoubt, int(J::Sent)},
        {S::AtGatewayPinpadGone, Money::InDoubt, int(J::Sent)},
        {S::AtGatewayCancelledPinpadGone, Money::InDoubt, int(J::Sent)},
        {S::CompletingApproved, Money::Approved, int(J::Approved)},
        {S::CompletingDeclined, Money::Nothing, none},
        {S::CompletingInDoubt, Money::InDoubt, int(J::Sent)},
        {S::CompletingLeftInDoubt, Money::InDoubt, int(J::Sent)},
        {S::DecliningOnPinpad, Money::Nothing, none},
        {S::DecliningApproved, Money::Approved, int(J::Approved)},
        {S::DecliningInDoubt, Money::InDoubt, int(J::Sent)},
        {S::DecliningLeftInDoubt, Money::InDoubt, int(J::Sent)},
        {S::ReversingApproval, Money::Approved, int(J::Reversing)},
        {S::ReversingInDoubt, Money::InDoubt, int(J::Reversing)},
        {S::Over, Money::Nothing, none},
        {S::OverApproved, Money::Approved, none},
        {S::OverInDoubt, Money::InDoubt, none},
    };
    std::set<int> listed;
    for (const auto &row : rows)
        QVERIFY2(listed.insert(int(row.state)).second, name(row.state));
    QVERIFY2(int(listed.size()) == kStateCount, "a state is missing from the table");
    for (const auto &row : rows) {
        const bool over = row.state == S::Over || row.state == S::OverApproved || row.state == S::OverInDoubt;
        QTest::addRow("%s", name(row.state)) << row.state << int(row.money) << row.journal << over;
    }
}

void TestPaymentStates::moneyAndJournalOfEachState()
{
    QFETCH(State, state);
    QFETCH(int, money);
    QFETCH(int, journal);
    QFETCH(bool, over);
    QCOMPARE(int(nuv::paymentstates::money(state)), money);
    const auto recorded = journalState(state);
    QCOMPARE(recorded ? int(*recorded) : -1, journal);
    QCOMPARE(isOver(state), over);
}

void TestPaymentStates::roads_data()
{
    // Whole transactions as the worker feeds them, with where each ends and what the
    // application hears: one end, and only one, whatever else arrives afterwards.
    QTest::addColumn<QList<Event>>("events");
    QTest::addColumn<State>("end");
    QTest::addColumn<unsigned>("finalAction");
    const QList<Event> card{E::Begin, E::CardStepStarted, E::CardRead, E::CardReported, E::Sending};
    QTest::newRow("approved and completed")
        << (card + QList<Event>{E::Approved, E::TerminalFinished, E::TerminalFinished, E::Cancel}) << S::OverApproved
        << unsigned(EndFinished);
    QTest::newRow("approval the pinpad declines is reversed")
        << (card + QList<Event>{E::Approved, E::TerminalError, E::Cancel, E::Approved, E::Approved}) << S::OverApproved
        << unsigned(EndReversal);
    QTest::newRow("cancel while the gateway approves")
        << (card + QList<Event>{E::Cancel, E::Approved, E::TerminalError, E::NoAnswer, E::NotDelivered, E::Declined})
        << S::OverApproved << unsigned(EndReversal);
    QTest::newRow("cancel as the card comes")
        << QList<Event>{E::Begin,        E::CardStepStarted, E::CardRead,      E::Cancel,
                        E::CardReported, E::Sending,         E::TerminalError, E::Approved}
        << S::Over << unsigned(EndCancelled);
    QTest::newRow("cancel before the card step")
        << QList<Event>{E::Cancel, E::Begin, E::Cancel, E::CardRead, E::TerminalFinished} << S::Over
        << unsigned(EndCancelled);
    QTest::newRow("link lost while the gateway approves")
        << (card + QList<Event>{E::TerminalError, E::Approved, E::TerminalError, E::Declined}) << S::OverApproved
        << unsigned(EndReversal);
    QTest::newRow("no answer, not reversed")
        << (card + QList<Event>{E::NoAnswerKept, E::TerminalError, E::ReversalGivenUp}) << S::OverInDoubt
        << unsigned(EndError);
    QTest::newRow("no card, no answer, reversal given up")
        << QList<Event>{E::BeginWithoutCard, E::NoAnswer, E::NotDelivered, E::NoAnswer, E::ReversalGivenUp, E::Approved}
        << S::OverInDoubt << unsigned(EndReversal);
}

void TestPaymentStates::roads()
{
    QFETCH(QList<Event>, events);
    QFETCH(State, end);
    QFETCH(unsigned, finalAction);
    State state = S::Created;
    Actions ends = 0;
    int endCount = 0;
    for (Event event : events) {
        const Step step = transition(state, event);
        const Actions ending = step.actions & (EndFinished | EndError | EndCancelled | EndAsIs | EndReversal);
        if (ending) {
            ends = ending;
            ++endCount;
        }
        state = step.next;
    }
    QCOMPARE(QString::fromLatin1(name(state)), QString::fromLatin1(name(end)));
    QCOMPARE(endCount, 1);
    QCOMPARE(text(ends), text(finalAction));
}

QTEST_APPLESS_MAIN(TestPaymentStates)
#include "tst_paymentstates.moc"
