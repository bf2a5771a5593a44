// The simulated pinpad at the frame level: a test plays the host with raw frames built from
// the line protocol and checks every answer, handshake and injected fault.
#include "linehost.h"

#include "scenario.h"
#include "simulatedpinpad.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QtTest>

using namespace linehost;
using pinpadsim::Scenario;
using pinpadsim::SimulatedPinpad;

namespace {

// One exchange as runScript() plays it: `send` travels as a frame, the device must ACK it, and the
// frames in `expect` must follow in that order. An empty list means that the ACK is the whole
// reaction.
struct Step
{
    QByteArray send;
    QList<QByteArray> expect; // exact texts; a trailing '*' matches a prefix
};
using Script = QList<Step>;

// Sixteen digits, so the masked form that the encrypted stripe row expects is the first six, six
// stars and the last four: 411111******1111.
const QByteArray kPan = "4111111111111111";
// 16 hex digits of PIN block and 20 of KSN, 36 characters in all. The EMV tests compare this text
// with tag 99 after decoding it from hex, so the tag itself carries 72 digits.
const QByteArray kPinAndKsn = "0123456789ABCDEF"
                              "FFFF9876543210E00001";
// stripeEnd() returns the same three values, 00000042, 0 and 0007, in the result message, so a
// change here has to be made there too.
const QByteArray kEchoFields = "0000004200007"; // "50." head after the message number: first(8), 1, second(4)

// Joins two parts with a single separator. A message that must also end in FS gets that last one
// from the caller, as in emvCompletion().
QByteArray fs(const QByteArray &a, const QByteArray &b)
{
    return a + FS + b;
}

// leftJustified() fills the nine characters of "TOTAL DUE" with 85 dots to a width of 94, so the
// amount starts at the same column whatever its length.
QByteArray totalLine(const QByteArray &amount)
{
    return "28.90000120" + QByteArray("TOTAL DUE").leftJustified(94, '.') + '$' + amount;
}

// Online, transaction type, payment type, total and amount of 10.00, up to the card.
Script cardStart(const QList<QByteArray> &cardAnswer)
{
    // The rows differ in the last step: `cardAnswer` lists the frames that the card request must
    // bring. With an empty list the request is acknowledged and nothing else may come, which is
    // the "no card presented" row.
    return {{"01.00000000", {"01.00000000"}},
            {"14.01", {}},
            {"04.0B1000", {"04.00"}},
            {totalLine("10.00"), {}},
            {"13.1000", cardAnswer}};
}

Script stripeEnd()
{
    // The adjacent literals are one string before the + is applied, so the FS lands after the
    // approval text. Neither this result nor the offline message that follows takes an answer
    // beyond the ACK.
    return {{"0"
             "00000042"
             "0"
             "0007"
             "AA100001"
             "250101"
             "Transaction Approved"
                 + QByteArray(1, FS),
             {}},
            {"00.0000", {}}};
}

Script emvCompletion(const QList<QByteArray> &finalAnswer)
{
    // Tag 8A carries the gateway's response code, here 00, written as tag, length and value. The
    // caller supplies the expected reaction to it, and then the card removal request and the
    // offline message close the sale.
    return {{fs("33.04.0000", "T8A:02:a00") + FS, finalAnswer}, {"34.R", {"34.0"}}, {"00.0000", {}}};
}

bool matches(const QByteArray &actual, const QByteArray &pattern)
{
    // The star is special at the very end and nowhere else. "22.*" accepts every text that starts
    // with "22.", while "29.20000401411111******1111" ends in a digit and is compared as it
    // stands.
    if (pattern.endsWith('*'))
        return actual.startsWith(pattern.chopped(1));
    return actual == pattern;
}

// The test's printed output never shows a frame's content: it holds test card data.
#define EXPECT_TEXT(actual, pattern)                                                                                   \
    QVERIFY2(matches((actual), (pattern)),                                                                             \
             QByteArray("got " + describe(actual) + ", expected " + describe(pattern)).constData())

} // namespace

// Needed to keep a Script in a test table, since addColumn and QFETCH store it as a QVariant. The
// macro specializes a Qt template and therefore has to stand at global scope, outside the unnamed
// namespace above.
Q_DECLARE_METATYPE(Script)

// A chip sale of 10.00 with 5.00 cash-back up to the card's last word, as the host plays
// it; `texts` gets every message the device sent. False when the device broke the line
// protocol on the way.
bool emvSale(const Scenario &sc, const QByteArray &completion, QList<QByteArray> *texts)
{
    // Each call builds its own line and device, so no state of the simulator passes from one sale
    // to the next.
    LocalLine line;
    if (!line.ok())
        return false;
    SimulatedPinpad device(sc);
    device.attach(line.device());
    Reader host(line.host());
    // Sends one message, wants its ACK and then collects `answers` frames with a correct check
    // byte. The acknowledgement after each frame matters, because the device holds back its next
    // frame until it has come.
    auto exchange = [&](const QByteArray &send, int answers) {
        host.send(send);
        if (host.next().kind != Unit::Ack)
            return false;
        for (int i = 0; i < answers; ++i) {
            const Unit u = host.next();
            if (u.kind != Unit::Frame || !u.lrcOk())
                return false;
            *texts << u.text();
            host.ack();
        }
        return true;
    };
    // The callers find messages by position. A contact card gives six texts: 01, 09, 33.02, 04,
    // 33.03 and 33.05. A contactless card gives four: 01, 33.02, 33.03 and 33.05. In both, the
    // authorization request is the last but one.
    if (!exchange("01.00000000", 1) || !exchange(QByteArray("13.1000") + GS + "500", 2))
        return false;
    // A contact card needs a second round before its authorization request: the host states the
    // full 15.00 (10.00 plus 5.00) and repeats the card request. A contactless card has already
    // sent its request in the first round.
    if (sc.card != Scenario::Card::EmvContactless
        && (!exchange("04.0B1500", 1) || !exchange(QByteArray("13.1000") + GS + "500", 1)))
        return false;
    return exchange(completion, 1);
}

// Qt Test runs the private slots, and a slot with a matching _data slot runs once per row of that
// table. Each test makes its own line, device and host, so the order of tests and rows does not
// matter.
class SimulatedPinpadTest : public QObject
{
    Q_OBJECT

private:
    // Sends each step's frame, expects the ACK and then exactly the listed frames (each one
    // acknowledged). A final probe message proves that nothing else was pending.
    void runScript(Reader &host, const Script &script)
    {
        // Counted from 1 and used in the failure messages, so that a failing row names the step at
        // fault.
        int n = 0;
        for (const Step &step : script) {
            ++n;
            host.send(step.send);
            const Unit ack = host.next();
            // A failed check returns from runScript() alone and not from the test that called it,
            // which is why conversation() asks for the failure state afterwards.
            QVERIFY2(ack.kind == Unit::Ack,
                     qPrintable(
                         QStringLiteral("step %1 (%2): no ACK").arg(n).arg(QString::fromLatin1(describe(step.send)))));
            for (const QByteArray &want : step.expect) {
                const Unit u = host.next();
                QVERIFY2(u.kind == Unit::Frame,
                         qPrintable(QStringLiteral("step %1: expected a frame, got unit kind %2").arg(n).arg(u.kind)));
                QVERIFY2(u.lrcOk(), qPrintable(QStringLiteral("step %1: wrong LRC").arg(n)));
                EXPECT_TEXT(u.text(), want);
                // Without this the device would keep the next expected frame back and the
                // following read would fail.
                host.ack();
            }
        }
        // Units arrive in the order they were sent. A frame the script did not list would be read
        // here in place of the ACK, and the check below would fail.
        host.send("10.");
        const Unit probe = host.next();
        QVERIFY2(probe.kind == Unit::Ack, "something was sent that the script did not expect");
    }

private slots:
    void offlineEndsAHeldWait_data()
    {
        // `answered` tells whether the device replies to the question before the host goes
        // offline. Once it has replied there is no wait left, so those rows expect an empty
        // `ended`.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("question");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QByteArray>("ended"); // the wait the offline message ended; empty: none
        QTest::newRow("card never comes") << "scenario=no-card" << QByteArray("13.1000") << false << QByteArray("13");
        QTest::newRow("PIN never entered")
            << "scenario=wait-pin" << QByteArray("31.04111111111111111") << false << QByteArray("31");
        QTest::newRow("number question unanswered")
            << "scenario=wait-customer" << QByteArray("21.001") << false << QByteArray("21");
        // The escape \x1c stops before the T because T is no hex digit, so this literal needs no
        // split. `ended` is the bare message number, 24, without its dot.
        QTest::newRow("selection question unanswered")
            << "scenario=wait-customer" << QByteArray("24.SEL.K3Z\x1cTPROMPTLINE1,Pick") << false << QByteArray("24");
        // A message the device was told to ignore is still acknowledged, and it counts as a held
        // wait just like an unanswered question.
        QTest::newRow("silent message") << "silentOn=04" << QByteArray("04.00CREDIT") << false << QByteArray("04");
        QTest::newRow("answered card") << "scenario=clear-stripe" << QByteArray("13.1000") << true << QByteArray();
        QTest::newRow("answered question") << "scenario=prompt-number" << QByteArray("21.001") << true << QByteArray();
        // The same waiting scenario as the rows above, but a MSG form expects no reply from the
        // customer, so going offline ends no wait.
        QTest::newRow("display form (takes no answer)")
            << "scenario=wait-customer" << QByteArray("24.MSG.K3Z\x1cTPROMPTLINE1,Hi") << false << QByteArray();
    }

    // The journal of a wait the host ends with its offline message (an operator's cancel).
    void offlineEndsAHeldWait()
    {
        QFETCH(QString, scenario);
        QFETCH(QByteArray, question);
        QFETCH(bool, answered);
        QFETCH(QByteArray, ended);
        LocalLine line;
        QVERIFY(line.ok());
        SimulatedPinpad device(linehost::scenarioOf(scenario));
        // The spy is connected before the line is attached, so that it sees every signal of the
        // conversation.
        QSignalSpy endedSpy(&device, &SimulatedPinpad::waitEndedByOffline);
        device.attach(line.device());
        Reader host(line.host());

        host.send(question);
        QCOMPARE(host.next().kind, Unit::Ack);
        // In the answered rows the reply has to be read and acknowledged first, or it would be
        // taken for the ACK of the offline message below.
        if (answered) {
            const Unit answer = host.next();
            QCOMPARE(answer.kind, Unit::Frame);
            host.ack();
        } else {
            // The question was acknowledged above, so 300 ms of silence show that the answer
            // itself is being withheld and that the line is not dead.
            QCOMPARE(host.next(300).kind, Unit::None); // held back
        }
        host.send("00.0000");
        QCOMPARE(host.next().kind, Unit::Ack);
        // An empty `ended` becomes an empty list, not a list with one empty entry. The signal
        // count is then checked against the same list, so signal and stored list must agree.
        const QList<QByteArray> expected = ended.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{ended};
        QCOMPARE(device.waitsEndedByOffline(), expected);
        QCOMPARE(endedSpy.count(), expected.size());
        // A second offline message ends nothing more.
        host.send("00.0000");
        // The list must stay as it was: the first offline message used the wait up, and the device
        // must not report it twice.
        QCOMPARE(host.next().kind, Unit::Ack);
        QCOMPARE(device.waitsEndedByOffline(), expected);
    }

    // Qt Test calls this once before the first test. The rule turns off the info level of that
    // category and leaves its warnings visible.
    void initTestCase()
    {
        // The simulator's traffic lines are not needed here.
        QLoggingCategory::setFilterRules(QStringLiteral("pinpad.simulator.info=false"));
    }

    void conversation_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<Script>("script");

        // The common start of the stripe answers. The letter put after the '@' differs with the
        // way the card was read: D for a swipe, T for a keyed number, d for a contactless stripe.
        const QByteArray head = "50." + kEchoFields + '@';
        QTest::newRow("application id") << QString() << Script{{"22.", {"22.*"}}};
        QTest::newRow("application id, busy") << "scenario=busy" << Script{{"22.", {"PinPad busy"}}};
        QTest::newRow("application id, no serial")
            << "scenario=no-serial" << Script{{"22.", {"Device Serial Number not defined"}}};
        // A hex escape takes in all hex digits that follow it, so "\x1D1" would be read as one
        // oversized character. The literals are cut after such an escape for that reason, and the
        // pieces must not be joined.
        QTest::newRow("EMV on and off") << QString()
                                        << Script{{"60.19\x1D"
                                                   "1\x1D"
                                                   "1\x1C"
                                                   "8\x1D"
                                                   "1\x1D"
                                                   "9",
                                                   {"60.2"}},
                                                  {"60.19\x1D"
                                                   "1\x1D"
                                                   "0\x1C"
                                                   "8\x1D"
                                                   "1\x1D"
                                                   "0",
                                                   {"60.2"}}};
        // The digit after the dot is the status of the write: 2 for success in the row above, and
        // here the 5 that the scenario asks for.
        QTest::newRow("configuration write refused") << "configWriteStatus=5"
                                                     << Script{{"60.19\x1D"
                                                                "1\x1D"
                                                                "1",
                                                                {"60.5"}}};

        // After the '=' come the expiry 3012 and the service code 101, followed by filler. The
        // expected text ends in FS because no PIN data follows.
        QTest::newRow("clear stripe") << "scenario=clear-stripe"
                                      << cardStart({head + "D" + kPan + "=301210100000000000" + FS}) + stripeEnd();
        // The account is unreadable in the encrypted track, so the host asks for variables. In the
        // answer the digit after "29." turns from 0 to 2, the number 0000401 is repeated and the
        // value follows: the masked account, then 3012 for variable 0000403.
        QTest::newRow("encrypted stripe") << "scenario=encrypted-stripe"
                                          << cardStart({head + "D00112233445566778899AABBCCDDEEFF:2:TESTKEY00001" + FS})
                + Script{{"29.00000401", {"29.20000401411111******1111"}}, {"29.00000403", {"29.200004033012"}}}
                + stripeEnd();
        // A number typed by hand has no track behind it, so just the expiry follows the '='.
        QTest::newRow("keyed") << "scenario=keyed" << cardStart({head + "T" + kPan + "=3012" + FS}) + stripeEnd();
        QTest::newRow("contactless stripe") << "scenario=contactless-stripe"
                                            << cardStart({head + "d" + kPan + "=301210100000000000" + FS})
                + Script{{"29.00000606", {"29.2000060620700000"}}} + stripeEnd();
        // Differs from the clear stripe row in the service code, 201 instead of 101. Its leading 2
        // marks a card that has a chip.
        QTest::newRow("chip card swiped")
            << "scenario=fallback-swipe" << cardStart({head + "D" + kPan + "=301220100000000000" + FS}) + stripeEnd();
        // The PIN part comes after the separator that ends the track: "1@" and then PIN block and
        // KSN, with no closing FS.
        QTest::newRow("stripe with PIN") << "scenario=pin-debit"
                                         << cardStart(
                                                {head + "D" + kPan + "=301210100000000000" + FS + "1@" + kPinAndKsn})
                + stripeEnd();
        for (int status = 0; status <= 9; ++status) {
            // Status 0 is the one that brings data, "31.0" and the 36 characters of PIN block and
            // KSN. The other nine are the bare status, such as "31.4".
            const QByteArray answer =
                status == 0 ? QByteArray("31.0" + kPinAndKsn) : QByteArray("31." + QByteArray::number(status));
            QTest::addRow("PIN only, status %d", status)
                << QStringLiteral("scenario=pin-only-%1").arg(status)
                << Script{{"01.00000000", {"01.00000000"}}, {fs("31.D*1", kPan), {answer}}, {"00.0000", {}}};
        }
        // The card request stays open while runScript() sends its closing probe, so the row also
        // shows that the device still acknowledges messages during a held wait.
        QTest::newRow("no card presented") << "scenario=no-card" << cardStart({});

        // The contact card's first card request brings the 09 notice and 33.02. The host then
        // sends the total and the card request again, and that second request brings the 33.03.
        const Script contactStart =
            cardStart({"09.020201I", "33.02.0000*"}) + Script{{"04.0B1000", {"04.00"}}, {"13.1000", {"33.03.0000*"}}};
        QTest::newRow("EMV contact") << "scenario=emv-contact" << contactStart + emvCompletion({"33.05.0000*"});
        // The first 33.04 brings another 33.03 instead of the card's last word. emvCompletion()
        // then sends the same 33.04 once more, and this time the 33.05 ends the sale.
        QTest::newRow("EMV contact, second authorization") << "scenario=emv-continue"
                                                           << contactStart
                + Script{{fs("33.04.0000", "T8A:02:a00") + FS, {"33.03.0000*"}}} + emvCompletion({"33.05.0000*"});
        // Two 33.03 messages answer a single request. The first has 0001 in its header and the
        // second 0000, and the host acknowledges both before it replies.
        QTest::newRow("EMV contact, authorization request in two parts") << "scenario=emv-contact;emvSplit=1"
                                                                         << cardStart({"09.020201I", "33.02.0000*"})
                + Script{{"04.0B1000", {"04.00"}}, {"13.1000", {"33.03.0001*", "33.03.0000*"}}}
                + emvCompletion({"33.05.0000*"});
        // A tap leaves no pause for a second round, so one card request brings 33.02 and 33.03
        // together.
        QTest::newRow("EMV contactless") << "scenario=emv-contactless"
                                         << cardStart({"33.02.0000*", "33.03.0000*"}) + emvCompletion({"33.05.0000*"});
        // The last word replaces the start message altogether. In the field D1010:03:aCAN, 1010 is
        // the tag, 03 the length of the value and CAN the code, written as text.
        QTest::newRow("EMV early end") << "scenario=emv-early-end-CAN"
                                       << cardStart({fs("33.05.0000", "D1010:03:aCAN") + FS});

        // Differs from contactStart in the 33.01 exchange between the two rounds, which the device
        // answers with a bare 33.01.0000.
        const Script quickStart = cardStart({"09.020201I", "33.02.0000*"})
            + Script{{"33.01.0000\x1C\x1CU\x1C\x1C", {"33.01.0000"}},
                     {"04.0B1000", {"04.00"}},
                     {"13.1000", {"33.03.0000*"}}};
        // The host replies without a gateway code: tag 1004 takes the place of 8A, with one byte
        // of value written as two hex digits.
        const QByteArray quickAnswer = fs("33.04.0000", "D1004:0001:h00") + FS;
        const Script quickEnd{{"34.S", {"34.0"}}, {fs("24.MSG.K3Z", "TPROMPTLINE1,Please Remove Card"), {}}};
        QTest::newRow("quick chip approved")
            << "scenario=quick-chip" << quickStart + Script{{quickAnswer, {fs("33.01.0000", "STAT:A*")}}} + quickEnd;
        QTest::newRow("quick chip declined")
            << "scenario=quick-chip;quickChip=decline"
            << quickStart + Script{{quickAnswer, {fs("33.01.0000", "STAT:D*")}}} + quickEnd;
        // The setting puts the 33.05 in front of the 33.01 status message. The status still has to
        // come, so the step lists two frames in a fixed order.
        QTest::newRow("quick chip, final message first")
            << "scenario=quick-chip;quickChipViaFinal=1"
            << quickStart + Script{{quickAnswer, {"33.05.0000*", fs("33.01.0000", "STAT:A*")}}} + quickEnd;

        // Variable 712 gives the number of blocks: "29.200007123" is status 2, variable 0000712
        // and the value 3. The blocks follow as variables 700 to 702, and 703, one past the end,
        // is refused with status 5.
        QTest::newRow("signature") << "scenario=signature"
                                   << Script{{"29.00000255", {"29.20000255SIMPINPAD-SIG"}},
                                             {fs("20.165", "SIGN.K3Z"), {"20.0"}},
                                             {"29.00000712", {"29.200007123"}},
                                             {"29.00000700", {"29.20000700SIMSIG00*"}},
                                             {"29.00000701", {"29.20000701SIMSIG01*"}},
                                             {"29.00000702", {"29.20000702SIMSIG02*"}},
                                             {"29.00000703", {"29.50000703"}}};
        // With ten blocks the count has two digits and the last block is variable 709, so 710 is
        // the first one refused. No 20. message is sent here, so the blocks are available without
        // a signing step.
        QTest::newRow("signature, ten blocks") << "scenario=signature;signatureBlocks=10"
                                               << Script{{"29.00000712", {"29.2000071210"}},
                                                         {"29.00000709", {"29.20000709SIMSIG09*"}},
                                                         {"29.00000710", {"29.50000710"}}};
        // The signature request is acknowledged but gets no 20.0. The closing probe shows that
        // nothing else was sent.
        QTest::newRow("signature never confirmed") << "answerSignature=0" << Script{{fs("20.165", "SIGN.K3Z"), {}}};
        QTest::newRow("unknown variable") << QString() << Script{{"29.00000999", {"29.50000999"}}};

        const QByteArray number = "21.00040222\x1C"
                                  "2\x1CINPUT.K3Z";
        const QByteArray selection = fs("24.AMTV.K3Z", "TPROMPTLINE1,Paper receipt?");
        // The answer is the status 0 followed directly by the digits entered, so 4321 comes back
        // as "21.04321". The selection below works the same way, with "24.02" for the value 2.
        QTest::newRow("number entered") << "scenario=prompt-number;numberValue=4321" << Script{{number, {"21.04321"}}};
        QTest::newRow("selection made") << "scenario=prompt-selection;formValue=2" << Script{{selection, {"24.02"}}};
        // The two prompts report a cancel differently: the number question with status 1, the
        // selection with status 0 and an ESC where the value would be.
        QTest::newRow("prompts cancelled")
            << "scenario=prompt-cancel" << Script{{number, {"21.1"}}, {selection, {QByteArray("24.0") + ESC}}};
        // One setting drives both prompts. The character is returned as it is, without a value
        // after it, and it may be a letter: E gives "21.E" and "24.E".
        for (const char status : {'1', '2', '4', '5', '6', '8', '9', 'E'}) {
            QTest::addRow("prompt status %c", status)
                << QStringLiteral("scenario=prompt-status-%1").arg(QLatin1Char(status))
                << Script{{number, {QByteArray("21.") + status}}, {selection, {QByteArray("24.") + status}}};
        }
        QTest::newRow("message shown, nothing to answer")
            << QString() << Script{{fs("24.MSG.K3Z", "TPROMPTLINE1,Hello"), {}}};
    }

    void conversation()
    {
        QFETCH(QString, scenario);
        QFETCH(Script, script);
        LocalLine line;
        QVERIFY(line.ok());
        SimulatedPinpad device(linehost::scenarioOf(scenario));
        device.attach(line.device());
        Reader host(line.host());
        runScript(host, script);
        // runScript() checks in a function of its own, so a failure there does not leave this
        // test. Without this line the count below would add a second, misleading failure.
        if (QTest::currentTestFailed())
            return;
        // The record holds every message in both directions, in order.
        int received = 0;
        // Only the host's messages are counted. A clear stripe row has five steps from cardStart()
        // and two from stripeEnd(), and the probe in runScript() makes eight.
        for (const auto &m : device.record())
            received += m.direction == pinpadsim::RecordedMessage::Received;
        QCOMPARE(received, script.size() + 1);
    }

    // The EMV messages carry well-formed tag fields whose values say what the scenario says.
    void emvTags_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("gatewayCode"); // value of 8A in the 33.04
        QTest::addColumn<QByteArray>("result");      // tag 1003 of the 33.05

        QTest::newRow("gateway approves") << "scenario=emv-contact" << QByteArray("00") << QByteArray("A");
        QTest::newRow("gateway declines") << "scenario=emv-contact" << QByteArray("05") << QByteArray("D");
        // The gateway code and the result disagree on purpose in this row and the next: a forced
        // card decision must win over what the 33.04 says.
        QTest::newRow("card approves whatever") << "scenario=emv-approve" << QByteArray("05") << QByteArray("A");
        QTest::newRow("card declines whatever") << "scenario=emv-decline" << QByteArray("00") << QByteArray("D");
        QTest::newRow("card says something else") << "scenario=emv-other" << QByteArray("00") << QByteArray("B");
        QTest::newRow("contactless, gateway approves")
            << "scenario=emv-contactless" << QByteArray("00") << QByteArray("A");
        QTest::newRow("with PIN data") << "scenario=emv-contact;emvPin=1" << QByteArray("00") << QByteArray("A");
    }

    void emvTags()
    {
        QFETCH(QString, scenario);
        QFETCH(QByteArray, gatewayCode);
        QFETCH(QByteArray, result);
        const Scenario sc = linehost::scenarioOf(scenario);
        const bool contactless = sc.card == Scenario::Card::EmvContactless;
        QList<QByteArray> texts;
        // The gateway code is two characters of text, which is why the length in the field is
        // fixed at 02.
        QVERIFY(emvSale(sc, fs("33.04.0000", "T8A:02:a" + gatewayCode) + FS, &texts));

        // The 09 notice that a contact card sends first moves the start message from position 1 to
        // position 2.
        const QByteArray start = contactless ? texts.at(1) : texts.at(2);
        const QByteArray request = texts.at(texts.size() - 2);
        const QByteArray final = texts.last();
        QVERIFY(start.startsWith("33.02.00"));
        QVERIFY(request.startsWith("33.03.00"));
        QVERIFY(final.startsWith("33.05.00"));
        if (!contactless)
            QCOMPARE(texts.at(1), QByteArray("09.020201I"));

        const EmvFields startTags = emvFields(start), requestTags = emvFields(request), finalTags = emvFields(final);
        QVERIFY(startTags.consistent && requestTags.consistent && finalTags.consistent);
        // The account is compared through QVERIFY2 because QCOMPARE would print both values on a
        // failure, and the output must not show card data.
        QVERIFY2(requestTags.values.value("5A") == kPan, "the authorization request carries the test account");
        // In this tag the separator is the hex digit D where the stripe has '=', so that the whole
        // value can be read as hex digits.
        QVERIFY2(requestTags.values.value("57").startsWith(kPan + 'D'), "track 2 equivalent of the test card");
        // Amounts are twelve digits in cents: 10.00 and the 5.00 of cash-back, just as emvSale()
        // sent them in the card request.
        QCOMPARE(requestTags.values.value("9F02"), QByteArray("000000001000"));
        QCOMPARE(requestTags.values.value("9F03"), QByteArray("000000000500"));
        QCOMPARE(requestTags.values.value("9001"), QByteArray(contactless ? "D" : "C"));
        // Checked in both directions: the tag must be there when the scenario asks for PIN data
        // and must be absent otherwise.
        QCOMPARE(requestTags.values.contains("99"), sc.emvPin);
        // The tag holds the hex form of the text, so it has to be decoded before it can be
        // compared with the constant.
        if (sc.emvPin)
            QVERIFY2(QByteArray::fromHex(requestTags.values.value("99")) == kPinAndKsn,
                     "PIN data is PIN block and KSN");
        QCOMPARE(finalTags.values.value("1003"), result);
    }

    // What each chip card says of its cardholder verification, read bit by bit: the CVM
    // results (9F34: method in the low six bits of byte 1, result in byte 3), the TVR (95)
    // and the TSI (9B) of the authorization request, then the final TSI and TVR of a card
    // still inserted; and the application's label and preferred name.
    void emvVerification_data()
    {
        // Where a column lists several methods, any one of them will do. The flags are given apart
        // from the method because they are read from different tags and have to agree with it.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QList<int>>("methods");  // CVM codes the card may report
        QTest::addColumn<int>("result");          // 0 unknown, 1 failed, 2 successful
        QTest::addColumn<bool>("cvmPerformed");   // TSI byte 1, bit 7
        QTest::addColumn<bool>("cvmFailed");      // TVR byte 3, bit 8
        QTest::addColumn<bool>("onlinePin");      // TVR byte 3, bit 3
        QTest::addColumn<bool>("withIssuerData"); // the 33.04 carries tag 91

        QTest::newRow("signature (contact card's usual)")
            << "scenario=emv-contact" << QList<int>{0x1E} << 0 << true << false << false << true;
        // The one row without issuer data. It shows that the final TSI stays equal to the
        // requested one when the host sent no tag 91.
        QTest::newRow("signature by name")
            << "scenario=emv-signature" << QList<int>{0x1E} << 0 << true << false << false << false;
        QTest::newRow("PIN checked by the card")
            << "scenario=emv-pin" << QList<int>{0x01, 0x04} << 2 << true << false << false << true;
        QTest::newRow("PIN for the issuer")
            << "scenario=emv-contact;emvPin=1" << QList<int>{0x02} << 0 << true << false << true << true;
        QTest::newRow("PIN and signature") << "scenario=emv-contact;cvm=pin-signature" << QList<int>{0x03, 0x05} << 0
                                           << true << false << false << true;
        // "No CVM required" counts as a successful result, yet no verification took place, so the
        // result is 2 while the TSI flag is off.
        QTest::newRow("no CVM") << "scenario=emv-no-cvm" << QList<int>{0x1F} << 2 << false << false << false << true;
        QTest::newRow("verification failed")
            << "scenario=emv-contact;cvm=failed" << QList<int>{0x01, 0x04} << 1 << true << true << false << true;
        QTest::newRow("contactless: none performed")
            << "scenario=emv-contactless" << QList<int>{0x3F} << 0 << false << false << false << true;
        QTest::newRow("contactless with PIN for the issuer")
            << "scenario=emv-contactless;emvPin=1" << QList<int>{0x02} << 0 << true << false << true << true;
    }

    void emvVerification()
    {
        QFETCH(QString, scenario);
        QFETCH(QList<int>, methods);
        QFETCH(int, result);
        QFETCH(bool, cvmPerformed);
        QFETCH(bool, cvmFailed);
        QFETCH(bool, onlinePin);
        QFETCH(bool, withIssuerData);
        const Scenario sc = linehost::scenarioOf(scenario);
        const bool contactless = sc.card == Scenario::Card::EmvContactless;
        // Built up in steps: the gateway code, then the optional issuer data, then the closing FS
        // added in the call to emvSale(). In T91:0A:h the length 0A is hex for ten bytes, which
        // matches the twenty digits after the h.
        QByteArray completion = fs("33.04.0000", "T8A:02:a00");
        if (withIssuerData)
            completion = fs(completion, "T91:0A:h00112233445566770012");
        QList<QByteArray> texts;
        QVERIFY(emvSale(sc, completion + FS, &texts));
        const EmvFields start = emvFields(contactless ? texts.at(1) : texts.at(2));
        const EmvFields request = emvFields(texts.at(texts.size() - 2));
        const EmvFields final = emvFields(texts.last());
        QVERIFY(start.consistent && request.consistent && final.consistent);

        // The application: an AID of 5 to 16 bytes, a label, and a contact card's preferred name.
        const QByteArray aid = QByteArray::fromHex(start.values.value("4F"));
        QVERIFY(aid.size() >= 5 && aid.size() <= 16);
        QVERIFY(!start.values.value("50").isEmpty());
        QCOMPARE(start.values.contains("9F12"), !contactless);
        // A tapped card has no 9F12, so its value is empty and the inner loop passes over it. Its
        // absence is tested above.
        for (const QByteArray &label : {start.values.value("50"), start.values.value("9F12")})
            for (const char c : label)
                QVERIFY(c >= 0x20 && c <= 0x7E);

        const QByteArray cvm = QByteArray::fromHex(request.values.value("9F34"));
        QCOMPARE(cvm.size(), 3);
        // The mask drops the top two bits, which are not part of the method: a first byte of 0x5E
        // would give 0x1E, the signature.
        QVERIFY2(methods.contains(cvm.at(0) & 0x3F), qPrintable(QString::number(cvm.at(0) & 0x3F, 16)));
        QCOMPARE(int(cvm.at(2)), result);
        const QByteArray tvr = QByteArray::fromHex(request.values.value("95"));
        const QByteArray tsi = QByteArray::fromHex(request.values.value("9B"));
        QCOMPARE(tvr.size(), 5);
        QCOMPARE(tsi.size(), 2);
        // Bits are numbered from 8 down to 1 and bytes from 1, while at() counts from 0. Bit 7 is
        // therefore 0x40, bit 8 is 0x80, bit 3 is 0x04, and byte 3 is at(2).
        QCOMPARE(bool(tsi.at(0) & 0x40), cvmPerformed);
        QCOMPARE(bool(tvr.at(2) & 0x80), cvmFailed);
        QCOMPARE(bool(tvr.at(2) & 0x04), onlinePin);
        QCOMPARE(request.values.contains("99"), onlinePin); // PIN data travels exactly with an online PIN
        // The authorization request carries an ARQC; the card's last word a TC (approved).
        QCOMPARE(request.values.value("9F27"), QByteArray("80"));
        // Holds for all rows because this test sends the gateway code 00 and none of its scenarios
        // forces a decline.
        QCOMPARE(final.values.value("9F27"), QByteArray("40"));

        // A contact card gives its final TVR and TSI; the TSI adds "issuer authentication
        // performed" once the host gave issuer data. A tapped card has gone by then.
        QCOMPARE(final.values.contains("95"), !contactless);
        QCOMPARE(final.values.contains("9B"), !contactless);
        if (!contactless) {
            QCOMPARE(final.values.value("95"), request.values.value("95"));
            const QByteArray finalTsi = QByteArray::fromHex(final.values.value("9B"));
            // Issuer data adds the bit 0x10 and changes nothing else: 0xE8 would become 0xF8. Both
            // sides widen a char to int in the same way, so a set top bit does not upset the
            // comparison.
            QCOMPARE(int(finalTsi.at(0)), int(tsi.at(0)) | (withIssuerData ? 0x10 : 0));
        }
    }

    void earlyEndCodes_data()
    {
        QTest::addColumn<QString>("code");
        // Each code serves as row name, as the end of the scenario name and as the expected tag
        // value. The lengths vary from three to five characters, so the length field of the
        // message is tested as well.
        for (const char *code : {"ARRT", "ARSF", "CABLK", "CAN", "CDIV", "CDIVN", "CEXP", "CNSUP", "CRPRE", "CRSF",
                                 "FATAL", "T2CF", "TPSF", "UITMO"})
            QTest::newRow(code) << QString::fromLatin1(code);
    }

    void earlyEndCodes()
    {
        QFETCH(QString, code);
        LocalLine line;
        QVERIFY(line.ok());
        SimulatedPinpad device(linehost::scenarioOf(QStringLiteral("scenario=emv-early-end-") + code));
        device.attach(line.device());
        Reader host(line.host());
        // No 01 message goes first: the device takes a card request straight away, and the 33.05
        // is the first frame it sends.
        host.send("13.1000");
        QCOMPARE(host.next().kind, Unit::Ack);
        const Unit u = host.next();
        QVERIFY(u.lrcOk());
        QVERIFY(u.text().startsWith("33.05.00"));
        const EmvFields tags = emvFields(u.text());
        QVERIFY(tags.consistent);
        QCOMPARE(tags.values.value("1010"), code.toLatin1());
    }

    // Handshake rules the device keeps whatever the scenario.
    void lineHandshake()
    {
        LocalLine line;
        QVERIFY(line.ok());
        SimulatedPinpad device;
        device.attach(line.device());
        Reader host(line.host());

        // The worked example of the protocol: "01.00000000" travels with the LRC 0x2C.
        host.send("01.00000000");
        QCOMPARE(host.next().kind, Unit::Ack);
        Unit online = host.next();
        // The check byte is the XOR of everything after the leading 02 up to and including the 03.
        // The eight zeros cancel out, which leaves 30 ^ 31 ^ 2E ^ 03 = 2C.
        QCOMPARE(online.bytes, QByteArray::fromHex("0230312E3030303030303030032C"));

        // A NAK makes the device write the same frame again, unchanged.
        host.nak();
        // Whole frames are compared, check byte included, so a repetition that was built anew with
        // other content would fail.
        const Unit again = host.next();
        QCOMPARE(again.bytes, online.bytes);
        host.ack();

        // A frame with a wrong check byte is refused with NAK and not answered.
        QByteArray bad = frameOf("22.");
        // Flipping one bit of the last byte spoils the check byte and leaves the text intact, so
        // the NAK can have no other cause.
        bad[bad.size() - 1] = char(bad.back() ^ 0x01);
        host.sendRaw(bad);
        QCOMPARE(host.next().kind, Unit::Nak);
        // The repetition is answered.
        host.send("22.");
        QCOMPARE(host.next().kind, Unit::Ack);
        QVERIFY(host.next().text().startsWith("22."));
        host.ack();

        // A frame in two writes, after bytes that start no unit.
        const QByteArray f = frameOf("04.0B100");
        // Three bytes that open no frame. The device has to skip them and still find the frame
        // behind them, and they reappear below as droppedBytes.
        host.sendRaw("xx\xFF");
        host.sendRaw(f.left(4));
        // Runs the event loop between the writes, so that the device can see the first four bytes
        // alone and has to keep them until the rest arrives.
        QTest::qWait(20);
        host.sendRaw(f.mid(4));
        QCOMPARE(host.next().kind, Unit::Ack);
        QCOMPARE(host.next().text(), QByteArray("04.00"));
        host.ack();

        // Until the host acknowledges a frame, the next one is held back.
        host.send("01.00000000");
        QCOMPARE(host.next().kind, Unit::Ack);
        QCOMPARE(host.next().text(), QByteArray("01.00000000"));
        host.send("22.");
        QCOMPARE(host.next().kind, Unit::Ack);
        // The second request got its ACK at once, but its answer has to wait: the host has not yet
        // acknowledged the 01 frame. The silence shows this, and the ack() after it releases the
        // answer.
        QCOMPARE(host.next(100).kind, Unit::None);
        host.ack();
        QVERIFY(host.next().text().startsWith("22."));
        host.ack();

        // Totals of the steps above: one spoiled frame, one NAK from the host with the one resend
        // it caused, and three stray bytes.
        const auto counters = device.counters();
        QCOMPARE(counters.badFrames, 1);
        QCOMPARE(counters.naksReceived, 1);
        QCOMPARE(counters.resends, 1);
        QCOMPARE(counters.droppedBytes, 3);
        // Holds the accepted messages only. The spoiled 22. is missing, so 22. appears once for
        // its repetition and once for the held-back request.
        QCOMPARE(device.receivedTexts(), (QList<QByteArray>{"01.00000000", "22.", "04.0B100", "01.00000000", "22."}));
    }

    void faults_data()
    {
        // faults() derives what to expect from the parsed scenario, so a row with a new kind of
        // fault also needs a branch there.
        QTest::addColumn<QString>("scenario");
        QTest::newRow("NAK first two") << "nakFirst=2";
        QTest::newRow("bad LRC once") << "badLrcAt=1";
        QTest::newRow("garbage before a frame") << "garbageAt=1";
        QTest::newRow("split frames") << "splitFrames=1";
        QTest::newRow("notices interleaved") << "notices=1";
        QTest::newRow("EOT for 22") << "eotOn=22";
        QTest::newRow("EOT for a notice") << "eotOn=14";
        QTest::newRow("silent on 22") << "silentOn=22";
        QTest::newRow("disconnect after the second message") << "disconnectAfter=2";
    }

    // Each fault seen from the host: the application id request, then a transaction type notice.
    void faults()
    {
        QFETCH(QString, scenario);
        const Scenario sc = linehost::scenarioOf(scenario);
        LocalLine line;
        QVERIFY(line.ok());

        // A tap on the device side shows how the bytes were written.
        class Tap : public QIODevice
        {
        public:
            explicit Tap(QIODevice *inner) : m_inner(inner)
            {
                // Unbuffered, so that every write of the device reaches writeData() as it was
                // made. A buffer could merge the pieces that this class is there to count.
                open(QIODevice::ReadWrite | QIODevice::Unbuffered);
                // Forwards the arrival of data. Without it the device would not learn that the
                // wrapped socket has something to read.
                connect(inner, &QIODevice::readyRead, this, &QIODevice::readyRead);
            }
            // QIODevice takes itself for random access by default, and a socket has no position to
            // seek to.
            bool isSequential() const override { return true; }
            // The waiting bytes sit in the wrapped device, so its count has to be added to that of
            // the base class.
            qint64 bytesAvailable() const override { return m_inner->bytesAvailable() + QIODevice::bytesAvailable(); }
            QList<QByteArray> writes;

        protected:
            qint64 readData(char *data, qint64 max) override { return m_inner->read(data, max); }
            qint64 writeData(const char *data, qint64 size) override
            {
                // Noted before it is passed on, one entry per write, so that the test can tell one
                // write from two.
                writes << QByteArray(data, int(size));
                return m_inner->write(data, size);
            }

        private:
            // Not owned. The tap is declared after the line and before the device, so it is
            // destroyed before the socket it uses and after the simulator that uses it.
            QIODevice *m_inner;
        } tap(line.device());

        SimulatedPinpad device(sc);
        QSignalSpy closed(&device, &SimulatedPinpad::lineClosed);
        // Only the split case needs the tap; the others see the socket itself (a disconnect
        // must reach the socket, not a wrapper).
        if (sc.splitFrames)
            device.attach(&tap);
        else
            device.attach(line.device());
        Reader host(line.host());

        // Answer to "22." (the first frame the device sends).
        host.send("22.");
        // With nakFirst=2 the request is refused twice and sent three times. The third copy is the
        // one that gets the ACK further down.
        for (int i = 0; i < sc.nakFirst; ++i) {
            QCOMPARE(host.next().kind, Unit::Nak);
            host.send("22."); // the host repeats the refused frame
        }
        // For a message that has an answer the EOT takes the answer's place, after a normal ACK.
        // For the notice below it takes the place of the ACK itself.
        if (sc.eotOn == "22") {
            QCOMPARE(host.next().kind, Unit::Ack);
            QCOMPARE(host.next().kind, Unit::Eot);
        } else {
            QCOMPARE(host.next().kind, Unit::Ack);
            // The stray bytes come before the device's first frame, so they are read between the
            // ACK and the answer.
            if (sc.garbageAt == 1)
                QCOMPARE(host.next().kind, Unit::Other);
            // The extra 09 message comes ahead of the answer and needs its own acknowledgement, or
            // the answer would be held back.
            if (sc.notices) {
                const Unit notice = host.next();
                QVERIFY(notice.lrcOk());
                QVERIFY(notice.text().startsWith("09."));
                host.ack();
            }
            // When the device is silent on 22 the ACK was its whole reaction, and the next unit on
            // the line belongs to the next message.
            if (sc.silentOn != "22") {
                Unit answer = host.next();
                QCOMPARE(answer.kind, Unit::Frame);
                // The fault spoils the first transmission alone: after the host's NAK the same
                // answer must arrive with a correct check byte.
                if (sc.badLrcAt == 1) {
                    QVERIFY(!answer.lrcOk());
                    host.nak();
                    answer = host.next();
                }
                QVERIFY(answer.lrcOk());
                QVERIFY(answer.text().startsWith("22."));
                host.ack();
            }
        }
        if (sc.splitFrames) {
            // The ACK, then the answer frame in two writes.
            QCOMPARE(tap.writes.size(), 3);
            // Joined again, the two pieces must be the complete frame: the split changes how the
            // bytes are written and not what they are.
            QCOMPARE(tap.writes.at(1) + tap.writes.at(2), frameOf(device.sentTexts().value(0)));
        }

        // A notice that takes only the acknowledgement.
        host.send("14.01");
        if (sc.eotOn == "14")
            QCOMPARE(host.next().kind, Unit::Eot);
        else
            QCOMPARE(host.next().kind, Unit::Ack);

        // The notice is the second message after "22.", and it still gets its ACK before the line
        // closes. Closing takes time to reach both ends, so both states are polled.
        if (sc.disconnectAfter == 2) {
            QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
            QTRY_COMPARE_WITH_TIMEOUT(line.host()->state(), QLocalSocket::UnconnectedState, 5000);
            QVERIFY(device.sentTexts().size() == 1); // nothing answered after the last message
            return;
        }
        // The line still works normally.
        host.send("01.00000000");
        QCOMPARE(host.next().kind, Unit::Ack);
        const Unit online = host.next();
        // With notices on, the first frame after the ACK is the extra 09 message and the real
        // answer would follow it. The test ends here without reading that answer.
        QCOMPARE(online.text(), sc.notices ? QByteArray("09.010000") : QByteArray("01.00000000"));
        QCOMPARE(closed.count(), 0);
    }

    void configuration()
    {
        LocalLine line;
        QVERIFY(line.ok());
        SimulatedPinpad device;
        device.attach(line.device());
        Reader host(line.host());
        // Returns marker texts instead of failing, because the QtTest macros contain a plain
        // return and cannot stand in a lambda that yields a value. The comparison at the call then
        // fails and shows the marker.
        auto ask = [&](const QByteArray &text) {
            host.send(text);
            if (host.next().kind != Unit::Ack)
                return QByteArray("no ACK");
            const Unit u = host.next();
            host.ack();
            return u.lrcOk() ? u.text() : QByteArray("bad frame");
        };

        // The card configuration record: 20 fields in their column widths, 56 characters.
        const QByteArray read = ask(QByteArray("61.11") + GS + "2");
        // The answer to a read of group 11 repeats the group and the index behind the status 2, so
        // the record starts after this prefix.
        const QByteArray prefix = QByteArray("61.211") + GS + "2" + GS;
        QVERIFY(read.startsWith(prefix));
        const QByteArray record = read.mid(prefix.size());
        // The twenty widths add up to 36, and every field is followed by one blank, the last one
        // too: 36 + 20 = 56.
        QCOMPARE(record.size(), 56);
        const int widths[20] = {1, 1, 1, 2, 3, 5, 1, 1, 1, 1, 6, 3, 1, 1, 1, 1, 1, 1, 3, 1};
        QList<QByteArray> fields;
        int at = 0;
        for (int w : widths) {
            QCOMPARE(record.at(at + w), ' ');
            fields << record.mid(at, w).trimmed();
            // Steps over the field and its blank. The sixth field, for example, starts at 13,
            // after widths of 1, 1, 1, 2 and 3 and five blanks.
            at += w + 1;
        }
        // Fields 6, 7 and 9 (from 1) are on, so that a host has something to switch off.
        QVERIFY(fields.at(5).toInt() > 0 && fields.at(6).toInt() > 0 && fields.at(8).toInt() > 0);

        // The record written back is what the next read returns.
        QByteArray changed = record;
        // Offset 21 is the one-character eighth field: the seven before it take 14 characters and
        // seven blanks. One digit replaces another, so the layout keeps its 56 characters.
        changed[21] = '0';
        QCOMPARE(ask(QByteArray("60.11") + GS + "2" + GS + changed), QByteArray("60.2"));
        QCOMPARE(ask(QByteArray("61.11") + GS + "2"), prefix + changed);
        QCOMPARE(device.cardConfiguration('2'), changed);
        QCOMPARE(device.cardConfiguration('1'), record); // the other medium is untouched

        // Ordinary items: group GS index GS value, several per message.
        QCOMPARE(ask(QByteArray("60.19") + GS + "1" + GS + "1" + FS + "8" + GS + "1" + GS + "9"), QByteArray("60.2"));
        QCOMPARE(device.configuration().value(QStringLiteral("19.1")), QByteArray("1"));
        QCOMPARE(device.configuration().value(QStringLiteral("8.1")), QByteArray("9"));
        // An ordinary item comes back without group and index: "61.29" is the status 2 and the
        // value 9 written above.
        QCOMPARE(ask(QByteArray("61.8") + GS + "1" + FS), QByteArray("61.29"));

        Scenario refusing;
        refusing.configReadStatus = QLatin1Char('3');
        // The scenario is changed on a device that is already attached, and the same read that has
        // just succeeded now returns the refusal status.
        device.setScenario(refusing);
        QCOMPARE(ask(QByteArray("61.8") + GS + "1" + FS), QByteArray("61.3"));
    }

    void fileTransfer_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("packets");
        // The host cuts the escaped data in blocks of 3076 bytes.
        QTest::newRow("one byte") << 1 << 1;
        QTest::newRow("one full block") << 3076 << 1;
        QTest::newRow("two blocks") << 3077 << 2;
        QTest::newRow("three blocks") << 7000 << 3;
    }

    void fileTransfer()
    {
        QFETCH(int, size);
        QFETCH(int, packets);
        // Printable bytes fill the blocks exactly; every byte value is in the three-block case.
        QByteArray original;
        // The three-block case runs through all 256 byte values, so it includes those that need
        // escaping. The letters of the other cases do not grow, which keeps their sizes of 3076
        // and 3077 exact.
        for (int i = 0; i < size; ++i)
            original.append(packets == 3 ? char(i % 256) : char('A' + i % 26));
        QByteArray escaped;
        for (char c : original) {
            const uchar b = uchar(c);
            // A control byte becomes 0xFF and the byte plus 0x20, so 0x1C turns into FF 3C, and
            // 0xFF is doubled. The two cannot be confused, since a shifted control byte is at most
            // 0x3F.
            if (b < 0x20)
                escaped.append(char(0xFF)).append(char(b + 0x20));
            else if (b == 0xFF)
                escaped.append(char(0xFF)).append(char(0xFF));
            else
                escaped.append(c);
        }
        QList<QByteArray> blocks;
        // The limit applies after escaping. The 7000 bytes contain 923 that are doubled, so 7923
        // are cut into 3076, 3076 and 1771, which is still three blocks.
        for (int at = 0; at < escaped.size(); at += 3076)
            blocks << escaped.mid(at, 3076);
        if (packets < 3)
            QCOMPARE(blocks.size(), packets);

        LocalLine line;
        QVERIFY(line.ok());
        SimulatedPinpad device;
        QSignalSpy received(&device, &SimulatedPinpad::fileReceived);
        device.attach(line.device());
        Reader host(line.host());
        for (int i = 0; i < blocks.size(); ++i) {
            const bool single = blocks.size() == 1;
            // 0 is a file in one block. Otherwise 1 is the first block, 3 the last and 2 any block
            // between, so three blocks go out as 1, 2, 3.
            const char type = single ? '0' : i == 0 ? '1' : i == blocks.size() - 1 ? '3' : '2';
            QByteArray text =
                QByteArray("62.") + type + '8' + QByteArray::number(i + 1).rightJustified(2, '0') + "0000" + "11";
            // The file name travels in the opening block alone, closed by an FS that separates it
            // from the data.
            if (type == '0' || type == '1')
                text += "AD7.JPG" + QByteArray(1, FS);
            host.send(text + blocks.at(i));
            QCOMPARE(host.next().kind, Unit::Ack);
            if (type == '1' || type == '2')
                continue; // only acknowledged
            // The device answers once per file, after its closing block. For the blocks before
            // that, the ACK is the whole reaction.
            const Unit answer = host.next();
            QVERIFY(answer.lrcOk());
            QCOMPARE(answer.text(), QByteArray("62.00"));
            host.ack();
        }
        // Counted once per file and not per block. The content is compared unescaped, and through
        // QVERIFY so that a failure does not print the file.
        QCOMPARE(received.count(), 1);
        QVERIFY(device.receivedFiles().value(QStringLiteral("AD7.JPG")) == original);
    }

    void fileTransferRefused()
    {
        LocalLine line;
        QVERIFY(line.ok());
        SimulatedPinpad device;
        device.attach(line.device());
        Reader host(line.host());
        // A last block whose sequence number does not follow the first.
        host.send(QByteArray("62.18010000"
                             "11"
                             "ADS.DAT")
                  + FS + "abc");
        QCOMPARE(host.next().kind, Unit::Ack);
        // The first block had the number 01 and this one has 03, so block 02 is absent and the
        // file cannot be put together.
        host.send("62.38030000"
                  "11"
                  "def");
        QCOMPARE(host.next().kind, Unit::Ack);
        QCOMPARE(host.next().text(), QByteArray("62.90"));
        host.ack();
        // The first block was accepted with an ACK, yet nothing of the refused file may be kept.
        QVERIFY(device.receivedFiles().isEmpty());

        // A device that rejects the file with a status of its own.
        Scenario sc;
        // The block sent next is complete and correctly numbered, so the refusal comes from this
        // setting alone: its character appears after the dot in "62.10".
        sc.fileStatus = QLatin1Char('1');
        device.setScenario(sc);
        host.send(QByteArray("62.08010000"
                             "11"
                             "ADS.DAT")
                  + FS + "abc");
        QCOMPARE(host.next().kind, Unit::Ack);
        QCOMPARE(host.next().text(), QByteArray("62.10"));
    }

    void stripeOutcome_data()
    {
        // The results differ in their first letter, A or E, and in the closing text. The expected
        // outcome is 1 for approved and 0 for declined.
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<int>("outcome");
        QTest::newRow("approved") << QByteArray("AA100001250101Transaction Approved") << 1;
        QTest::newRow("declined") << QByteArray("EX100001250101Transaction Declined") << 0;
    }

    void stripeOutcome()
    {
        QFETCH(QByteArray, result);
        QFETCH(int, outcome);
        LocalLine line;
        QVERIFY(line.ok());
        SimulatedPinpad device;
        device.attach(line.device());
        Reader host(line.host());
        // -1 stands for no result yet and has to be distinct from 0, which means declined.
        QCOMPARE(device.stripeOutcome(), -1);
        host.send("13.1000");
        QCOMPARE(host.next().kind, Unit::Ack);
        QVERIFY(host.next().text().startsWith("50."));
        host.ack();
        // The result uses the layout of stripeEnd(), with the values that the 50. answer carried.
        host.send("0"
                  "00000042"
                  "0"
                  "0007"
                  + result + FS);
        QCOMPARE(host.next().kind, Unit::Ack);
        QTRY_COMPARE_WITH_TIMEOUT(device.stripeOutcome(), outcome, 5000);
    }

    // Registration and status answers come on the device's own, once the line is quiet.
    void jsonAnswer_data()
    {
        // An empty `errorCode` covers an answer without that entry, because toString() of a
        // missing JSON value is empty as well.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("errorCode");
        QTest::newRow("registered") << "scenario=register-success;jsonDelayMs=50"
                                    << "success"
                                    << "100";
        QTest::newRow("registration refused") << "scenario=register-fail;jsonDelayMs=50"
                                              << "fail"
                                              << "158";
        QTest::newRow("status ready") << "scenario=status-ready;jsonDelayMs=50"
                                      << "success" << QString();
        QTest::newRow("status busy") << "scenario=status-busy;jsonDelayMs=50"
                                     << "fail"
                                     << "149";
    }

    void jsonAnswer()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, status);
        QFETCH(QString, errorCode);
        LocalLine line;
        QVERIFY(line.ok());
        SimulatedPinpad device(linehost::scenarioOf(scenario));
        device.attach(line.device());
        Reader host(line.host());
        // The host has sent nothing at this point: the first unit on the line must be the device's
        // own message.
        const Unit u = host.next();
        QVERIFY(u.lrcOk());
        host.ack();
        const QJsonObject answer = QJsonDocument::fromJson(u.text()).object();
        QCOMPARE(answer.value(QStringLiteral("Status")).toString(), status);
        QCOMPARE(answer.value(QStringLiteral("ErrorCode")).toString(), errorCode);
        // Sent once only.
        host.send("10.");
        QCOMPARE(host.next().kind, Unit::Ack);
        // The wait of 300 ms is well above the 50 ms delay in these scenarios, so a second copy
        // would show up in it.
        QCOMPARE(host.next(300).kind, Unit::None);
    }

    void scenarioText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // empty: accepted

        // Covers a comment line, a named scenario, a setting with blanks around the equals sign
        // and one without them.
        QTest::newRow("names and settings") << "# a desk run\nscenario = emv-contact\nemvResult = decline\nnakFirst=1\n"
                                            << QString();
        QTest::newRow("unknown name") << "scenario = magic-card"
                                      << "line 1: unknown scenario: magic-card";
        QTest::newRow("unknown setting") << "\ncolour = red"
                                         << "line 2: unknown setting: colour";
        QTest::newRow("bad number") << "nakFirst = -1"
                                    << "line 1: bad value for nakFirst: -1";
        QTest::newRow("bad message number") << "eotOn = 2x"
                                            << "line 1: bad value for eotOn: 2x";
        QTest::newRow("bad status character") << "formStatus = 12"
                                              << "line 1: bad value for formStatus: 12";
        QTest::newRow("no equals sign") << "emv-contact"
                                        << "line 1: expected key = value";
        QTest::newRow("unknown verification") << "cvm = fingerprint"
                                              << "line 1: bad value for cvm: fingerprint";
    }

    void scenarioText()
    {
        QFETCH(QString, text);
        QFETCH(QString, error);
        Scenario sc;
        QString got;
        // The return value and the error text are checked together: accepted text must leave the
        // message empty, and refused text must give the exact wording with its line number.
        QCOMPARE(sc.applyText(text, &got), error.isEmpty());
        QCOMPARE(got, error);
        if (error.isEmpty()) {
            // The name on the first line picks the card, and the settings after it have to take
            // effect on top of that choice.
            QCOMPARE(sc.card, Scenario::Card::EmvContact);
            QCOMPARE(sc.emvResult, Scenario::EmvResult::Decline);
            QCOMPARE(sc.nakFirst, 1);
        }
    }
};

// Supplies main(), which runs the class above. The .moc file has to be included afterwards because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(SimulatedPinpadTest)
#include "tst_simulatedpinpad.moc"
