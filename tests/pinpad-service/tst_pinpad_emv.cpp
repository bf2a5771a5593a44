// The chip side through the service: EMV reading (contact, contactless, split messages, PIN
// data, early end, refunds, quick chip), the completions with the gateway's answer, and the
// EMV data taken from the card's tags.
#include "zmessage.h"
#include "servicerig.h"
#include "zcommunicationprotocolinterface.h"

#include "testcards.h"
#include "waits.h"

#include <QtTest>

using pinpadsim::Scenario;
namespace cards = pinpadsim::cards;

namespace {

// The key has to be a string literal, because the macro pastes it into QStringLiteral and into the
// failure text. On a mismatch that text names the key alone, while QCOMPARE would print both
// values. A missing key reads as an empty string, so it fails against any non-empty expectation.
#define VERIFY_KEY(record, key, expected)                                                                              \
    QVERIFY2((record).value(QStringLiteral(key)) == QString(expected), "result key " key " differs")

// Twenty hexadecimal digits make ten bytes, which is why the completion messages announce this
// value with the length 0a.
const QByteArray kIssuerData = "00112233445566770012";

// The amount 1000 comes back in several shapes: as 13.1000 and 04.0B1000 on the wire, and padded
// to the twelve digits 000000001000 in EMV9F02. Changing it here means changing those expectations
// too.
nuv::TransactionRecord sale(const QString &transType = QStringLiteral("Sale"))
{
    return {{"TransType", transType}, {"Medium", "CREDIT"}, {"MainAmt", "1000"}};
}

// The record the terminal hands back: request, card data and the gateway's answer.
nuv::TransactionRecord afterGateway(const nuv::TransactionRecord &request, const nuv::TransactionRecord &cardData,
                                    bool approved, const QString &responseCode)
{
    // Response code and issuer data are stored under the EMV prefix, which makes them tags of the
    // completion message: EMV8A leaves as characters (T8A:02:a00), EMV91 as hexadecimal
    // (T91:0a:h...).
    nuv::TransactionRecord record = request;
    nuv::mergeRecord(record, cardData);
    nuv::mergeRecord(record,
                     {{"Status", approved ? "success" : "fail"},
                      {"EMV8A", responseCode},
                      {"EMV91", QString::fromLatin1(kIssuerData)}});
    return record;
}

// The separator comes after the text, so field("") is a lone separator. Directly after a message
// header it closes the header, and between fields it stands for an empty one.
QByteArray field(const QByteArray &text)
{
    return text + rig::FS;
}

QByteArray form24(const QByteArray &prompt)
{
    return QByteArray("24.MSG.K3Z") + rig::FS + "TPROMPTLINE1," + prompt;
}

// Messages received after the n-th.
QList<QByteArray> after(const QList<QByteArray> &all, int n)
{
    return all.mid(n);
}

} // namespace

// Each private slot is run by Qt Test as a test of its own, with the matching _data slot supplying
// its rows. The tests that talk to a pinpad build their rig locally, so scenario, wire record and
// open session end with the test. readCard stays outside the slots section because it is a helper,
// not a test.
class PinpadEmvTest : public rig::ServiceTestCase
{
    Q_OBJECT
public:
    PinpadEmvTest() : ServiceTestCase(20) {}

private:
    // Reads the card of `scenario`; the request and card data go to `request` and `cardData`.
    bool readCard(rig::BluetoothRig &r, const QString &scenario, nuv::TransactionRecord &request,
                  nuv::TransactionRecord &cardData, int expected = 0)
    {
        // False stands for two things, a rig that did not start and a read with another result
        // than `expected`, so a failing caller doesn't show which it was. Passing -1 makes a
        // refused read the wanted outcome. The messages of the start and the read stay in the
        // rig's record until clearRecord.
        if (!r.start(rig::scenarioOf(scenario)))
            return false;
        return r.service().pinPadDeviceRequest(request, cardData) == expected;
    }

private slots:

    void contactCard_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("transType");
        QTest::addColumn<QString>("cashBack");
        QTest::addColumn<QByteArray>("amountMessage"); // both amount messages
        QTest::newRow("purchase") << "scenario = emv-contact"
                                  << "Sale"
                                  << "" << QByteArray("13.1000");
        QTest::newRow("refund") << "scenario = emv-contact"
                                << "Return"
                                << "" << QByteArray("13.1000");
        QTest::newRow("authorization request in two messages") << "scenario = emv-contact\nemvSplit = 1"
                                                               << "Sale"
                                                               << "" << QByteArray("13.1000");
        // The amount message carries the amount without the cash-back, and the cash-back.
        QTest::newRow("purchase with cash-back") << "scenario = emv-contact"
                                                 << "Sale"
                                                 << "500" << QByteArray("13.1000") + rig::GS + "500";
    }
    // Follows one whole card read message by message and then checks the record made from the
    // card's tags. The rows differ in transaction type, cash-back and the splitting of the card's
    // message, yet the sequence of message numbers is the same for all of them.
    void contactCard()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, transType);
        QFETCH(QString, cashBack);
        QFETCH(QByteArray, amountMessage);
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(transType), cardData;
        // The key is added just for the cash-back row, so the other requests don't hold it at all,
        // rather than holding it empty.
        if (!cashBack.isEmpty())
            request.insert("IncCashBackAmt", cashBack);
        QVERIFY(readCard(r, scenario, request, cardData));

        // Card start, then payment type and amount again for the card's authorization request.
        QCOMPARE(r.numbers(), (QList<QByteArray>{"61", "60", "01", "14", "04", "28", "13", "04", "13"}));
        // Positions follow the number list above: 3 is the payment type, 6 and 8 are the two
        // amount messages, 7 is the second 04.
        QCOMPARE(r.received().at(3), transType == QLatin1String("Sale") ? QByteArray("14.01") : QByteArray("14.03"));
        // In the cash-back row too this message carries 1000 alone; the 500 travels in the 13
        // message, behind its group separator.
        QCOMPARE(r.received().at(7), QByteArray("04.0B1000"));
        QCOMPARE(r.received().at(6), amountMessage);
        QCOMPARE(r.received().at(8), amountMessage);

        QCOMPARE(cardData.value("EntryModel"), QStringLiteral("ChipContact"));
        VERIFY_KEY(cardData, "AccountNum", cards::kPan);
        VERIFY_KEY(cardData, "Track2", QByteArray(cards::kPan) + "=3012201000000000");
        VERIFY_KEY(cardData, "EMV5A", cards::kPan);
        QCOMPARE(cardData.value("EMV9001"), QStringLiteral("43"));
        QCOMPARE(cardData.value("EMV9F02"), QStringLiteral("000000001000"));
        QCOMPARE(cardData.value("EMV9F26"), QStringLiteral("1122334455667788"));
        // Tag values are kept as hexadecimal text even when they hold characters: TEST VISA is
        // stored as 544553542056495341.
        QCOMPARE(cardData.value("EMV50"), QString::fromLatin1(QByteArray("TEST VISA").toHex()));
        QVERIFY(cardData.contains("EMV4F") && cardData.contains("EMV57") && cardData.contains("EMV9F37"));
        // The key must be present and empty, although Track2 carries 3012 after its separator.
        // Both halves of the check are needed, since value() returns an empty string for a missing
        // key as well.
        QVERIFY(cardData.contains("ExpDate") && cardData.value("ExpDate").isEmpty());
        QVERIFY(!cardData.contains("PinBlock"));
        // A successful read leaves the session open, because pinPadEMVResponse continues on it.
        // Failed reads and finished completions close it.
        QVERIFY(r.service().isOpen());
    }

    // Guards the limit that keeps a card which never stops announcing further messages from
    // holding the read for ever. The scenario has to supply more than 65 messages, otherwise the
    // end of the card's data and not the limit would stop the loop.
    void continuedMessagesAreCapped()
    {
        // A card whose every 33.03 announces more: the card read takes the first and 64
        // continued messages, then goes on with what it has.
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, "scenario = emv-contact\nemvMoreAlways = 70", request, cardData));
        // The simulated card numbers its messages in this tag, in hexadecimal: 0041 is 65, the
        // first message plus 64 continued ones.
        QCOMPARE(cardData.value("EMV9F36"), QStringLiteral("0041")); // message 65
        QCOMPARE(cardData.value("EntryModel"), QStringLiteral("ChipContact"));
        // Exactly 65 were taken off the line: the next one waiting there is the 66th.
        QByteArray next;
        // Reading straight from the link bypasses the service, so this fetches whatever the card
        // read left behind. A read that took one message too many would show up here as 0043
        // instead of 0042.
        QVERIFY(r.manage().link()->getMsg(next, 5000));
        QVERIFY(pinpad::ZMessage::emvMessageContinues(next));
        QMap<QString, QString> tags, lengths;
        // The parser's maps use the bare tag name, 9F36, while the transaction record puts EMV in
        // front of it.
        pinpad::ZMessage::parseEMVStruct(next, tags, lengths);
        QCOMPARE(tags.value("9F36"), QStringLiteral("0042"));
    }

    void contactlessCard()
    {
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, "scenario = emv-contactless", request, cardData));
        // The authorization request follows the card start on its own.
        QCOMPARE(r.numbers(), (QList<QByteArray>{"61", "60", "01", "14", "04", "28", "13"}));
        QCOMPARE(cardData.value("EntryModel"), QStringLiteral("ChipContactless"));
        QCOMPARE(cardData.value("EMV9001"), QStringLiteral("44"));
        VERIFY_KEY(cardData, "EMV9F6E", cards::kFormFactor);
        VERIFY_KEY(cardData, "AccountNum", cards::kPan);

        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadEMVResponse(afterGateway(request, cardData, true, "00"), result), 2);
        // The record was not cleared after the read, so the seven messages checked above are
        // skipped to reach those of the completion.
        QCOMPARE(r.numbers().mid(7), (QList<QByteArray>{"33", "34", "00"}));
    }

    // The counterpart of the contact card test, where no PinBlock may appear. PIN block and key
    // serial number come out of one tag, as the PIN rows of emvData show.
    void pinDataFromTheCard()
    {
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, "scenario = emv-contact\nemvPin = 1", request, cardData));
        VERIFY_KEY(cardData, "PinBlock", cards::kPinBlock);
        VERIFY_KEY(cardData, "KSN", cards::kKsn);
    }

    void earlyEnd_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("cancelled") << "CAN";
        QTest::newRow("user interface time-out") << "UITMO";
    }
    // A read that fails must still fill cardData, since the reason for the end is delivered there.
    void earlyEnd()
    {
        QFETCH(QString, code);
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, "scenario = emv-early-end-" + code, request, cardData, -1));
        // The pinpad's reason reaches the terminal, which turns it into a text.
        QCOMPARE(QByteArray::fromHex(cardData.value("EMV1010").toLatin1()), code.toLatin1());
        QCOMPARE(r.received().last(), QByteArray("00.0000"));
        QVERIFY(!r.service().isOpen());
    }

    void badEmvAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer"); // in place of the device's answer to the amount message
        QTest::newRow("tapped, authorization request never comes") << QByteArray("33.02.0000");
        QTest::newRow("cut EMV message") << QByteArray("33.0");
        QTest::newRow("end without tags") << QByteArray("33.05");
        // The literal is split after each separator because a hexadecimal escape takes every
        // hexadecimal digit that follows: written in one piece, \x1cD1010 would be read as a
        // single oversized escape.
        QTest::newRow("end with broken tags") << QByteArray("33.05.0000\x1c"
                                                            "D1010"
                                                            "\x1c"
                                                            "T:::"
                                                            "\x1c");
    }
    // Whatever form the broken answer takes, the read has to fail in the same way: -1, no account
    // number, the closing 00.0000 message and a closed service.
    void badEmvAnswers()
    {
        QFETCH(QByteArray, answer);
        rig::BluetoothRig r;
        // The pad is told not to answer message 13 by itself, so the answer registered below is
        // the one the service gets.
        QVERIFY(r.start(rig::scenarioOf("silentOn = 13")));
        r.answerOn("13.", answer);
        nuv::TransactionRecord request = sale(), cardData;
        QCOMPARE(r.service().pinPadDeviceRequest(request, cardData), -1);
        QVERIFY(!cardData.contains("AccountNum"));
        QCOMPARE(r.received().last(), QByteArray("00.0000"));
        QVERIFY(!r.service().isOpen());
    }

    // The return value combines two verdicts: 2 when gateway and card both approve, 3 when both
    // decline, 4 when they disagree or the card gives neither answer. EMV1003 holds the card's own
    // verdict, 41 for accepted and 44 for refused.
    void completion_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("approved");
        QTest::addColumn<QString>("responseCode");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("cardResult");
        QTest::newRow("approved by both") << "scenario = emv-contact" << true << "00" << 2 << "41";
        QTest::newRow("declined by both") << "scenario = emv-contact" << false << "05" << 3 << "44";
        QTest::newRow("gateway declined, card accepted") << "scenario = emv-approve" << false << "05" << 4 << "41";
        QTest::newRow("gateway approved, card refused") << "scenario = emv-decline" << true << "00" << 4 << "44";
        QTest::newRow("card answers neither") << "scenario = emv-other" << true << "00" << 4 << "42";
    }
    void completion()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, approved);
        QFETCH(QString, responseCode);
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, scenario, request, cardData));
        // Dropping the messages of the read lets the completion be checked from index 0.
        r.pad().clearRecord();

        nuv::TransactionRecord result;
        // QTEST compares with the named column of the current row, so `expected` and `cardResult`
        // are not fetched above.
        QTEST(r.service().pinPadEMVResponse(afterGateway(request, cardData, approved, responseCode), result),
              "expected");
        QTEST(result.value("EMV1003"), "cardResult");
        QVERIFY(result.contains("EMV9F27"));
        QVERIFY(!result.contains("TransactionContinue"));
        const QList<QByteArray> wire = r.received();
        // The size is checked first because at() needs a valid index; QCOMPARE leaves the test
        // when it fails.
        QCOMPARE(wire.size(), 3);
        // For code 05 the message reads 33.04.0000, separator, T8A:02:a05, separator, T91:0a:h
        // with the issuer data, separator. The length is in hexadecimal and counts characters
        // after an a and bytes after an h.
        QCOMPARE(wire.at(0),
                 "33.04.0000" + field("") + field("T8A:02:a" + responseCode.toLatin1())
                     + field("T91:0a:h" + kIssuerData));
        QCOMPARE(wire.at(1), QByteArray("34.R"));
        QCOMPARE(wire.at(2), QByteArray("00.0000"));
        QVERIFY(!r.service().isOpen());
    }

    // The order of the tags in the message is fixed and must not depend on how the record was
    // filled, so the entries are inserted in a different order from the expected one.
    void completionTagsInTableOrder()
    {
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, "scenario = emv-contact", request, cardData));
        r.pad().clearRecord();
        nuv::TransactionRecord record = afterGateway(request, cardData, true, "00");
        record.insert("EMV72", "CCDD");
        record.insert("EMV1004", "ABC");
        record.insert("EMV71", "AABB");
        record.insert("EMV100A", "0102030405060708090A");
        record.insert("1009", "FFFF"); // no EMV prefix: not a tag of the answer
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadEMVResponse(record, result), 2);
        // The whole message is compared, which also shows that tags read from the card, such as
        // EMV5A, are not sent back. Tags 1004 and 100A go out with the letter D, the others with
        // T. Ten bytes give the length 0a, the three characters ABC give 03.
        const QByteArray expected = "33.04.0000" + field("") + field("D1004:03:aABC")
            + field("D100A:0a:h0102030405060708090A") + field("T71:02:hAABB") + field("T72:02:hCCDD")
            + field("T8A:02:a00") + field("T91:0a:h" + kIssuerData);
        QCOMPARE(r.received().value(0), expected);
    }

    // A card may ask for a further round with the gateway instead of deciding. The service then
    // returns 5, hands over the card's new data and keeps the session open until a later call
    // gives the final result.
    void anotherAuthorizationExchange()
    {
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, "scenario = emv-continue", request, cardData));
        r.pad().clearRecord();

        nuv::TransactionRecord record = afterGateway(request, cardData, true, "00");
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadEMVResponse(record, result), 5);
        QVERIFY(!result.contains("TransactionContinue"));
        QCOMPARE(result.value("EMV9F26"), QStringLiteral("8877665544332211"));
        // Neither the end of the EMV transaction nor the offline message yet.
        QCOMPARE(r.numbers(), QList<QByteArray>{"33"});
        QVERIFY(r.service().isOpen());

        // The new card data goes into the record before the second call, as it would for a second
        // request to the gateway. The separate `second` record makes sure that the verdict checked
        // below comes from that call.
        nuv::mergeRecord(record, result);
        nuv::TransactionRecord second;
        QCOMPARE(r.service().pinPadEMVResponse(record, second), 2);
        QCOMPARE(second.value("EMV1003"), QStringLiteral("41"));
        // The record was last cleared before the first call, so the list covers both: one 33 from
        // the first, then 33, 34 and 00 from the second.
        QCOMPARE(r.numbers(), (QList<QByteArray>{"33", "33", "34", "00"}));
        QVERIFY(!r.service().isOpen());
    }

    void completionWithoutAnswer()
    {
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(), cardData;
        // The silence applies to the pad's answer to a 33 message sent by the service. The read
        // still succeeds, because there the card's 33 messages answer message 13.
        QVERIFY(readCard(r, "scenario = emv-contact\nsilentOn = 33", request, cardData));
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadEMVResponse(afterGateway(request, cardData, true, "00"), result), 4);
        // Both a missing answer and conflicting verdicts return 4; the empty result is what tells
        // them apart.
        QVERIFY(result.isEmpty());
        QVERIFY(!r.service().isOpen());
    }

    void quickChip_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("final status in the answer") << "scenario = quick-chip";
        QTest::newRow("final status after the card's end") << "scenario = quick-chip\nquickChipViaFinal = 1";
    }
    // In this mode the card is finished during the read, before the gateway has answered, so the
    // customer can remove it early. The later completion merely shows the gateway's decision and
    // closes the session. Both ways of getting the final status must give the same messages.
    void quickChip()
    {
        QFETCH(QString, scenario);
        rig::BluetoothRig r;
        // The mode is switched on before the read, since it changes what the read itself sends.
        r.service().setEMVConf(true);
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, scenario, request, cardData));
        // Seven messages of the card start come first, the same number as in the contact card test
        // up to its first 13.
        const QList<QByteArray> reading = after(r.received(), 7);
        // The 33.04 message goes out without response code and issuer data, as neither exists yet.
        // The transaction is ended with 34.S here; 34.R follows in the completion.
        const QList<QByteArray> expected{"33.01.0000" + field("") + field("") + field("U") + field(""),
                                         "04.0B1000",
                                         "13.1000",
                                         "33.04.0000" + field("") + field("D1004:0001:h00"),
                                         "34.S",
                                         form24("Please Remove Card")};
        QCOMPARE(reading.size(), expected.size());
        // The index serves as the failure text, so a mismatch tells which of the six messages
        // differs.
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(reading.at(i) == expected.at(i), qPrintable(QString::number(i)));
        QCOMPARE(cardData.value("EntryModel"), QStringLiteral("ChipContact"));
        VERIFY_KEY(cardData, "AccountNum", cards::kPan);

        r.pad().clearRecord();
        nuv::TransactionRecord result;
        // The value 1 means that no verdict of the card is involved. It is returned for a declined
        // payment as well, so the outcome shows in the prompt and not in the number.
        QCOMPARE(r.service().pinPadEMVResponse(afterGateway(request, cardData, true, "00"), result), 1);
        QVERIFY(result.isEmpty());
        QCOMPARE(r.received(), (QList<QByteArray>{form24("Transaction Approved"), "34.R", "00.0000"}));
        QVERIFY(!r.service().isOpen());
    }

    void quickChipDeclinedByTheGateway()
    {
        rig::BluetoothRig r;
        r.service().setEMVConf(true);
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, "scenario = quick-chip", request, cardData));
        r.pad().clearRecord();
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadEMVResponse(afterGateway(request, cardData, false, "05"), result), 1);
        QCOMPARE(r.received().value(0), form24("Transaction Declined"));
    }

    // When the card refuses in quick chip mode there is nothing to ask the gateway: the read
    // itself returns -1, shows the refusal and ends the session, so no completion call follows.
    void quickChipRefusedByTheCard()
    {
        rig::BluetoothRig r;
        r.service().setEMVConf(true);
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, "scenario = quick-chip\nquickChip = decline", request, cardData, -1));
        const QList<QByteArray> wire = r.received();
        // Makes sure the start index below can't become negative. Just the last four messages are
        // compared, and the closing 00.0000 is expected twice.
        QVERIFY(wire.size() >= 4);
        QCOMPARE(wire.mid(wire.size() - 4),
                 (QList<QByteArray>{form24("PinPad Declined"), "34.R", "00.0000", "00.0000"}));
        QVERIFY(!r.service().isOpen());
    }

    void stripeCompletion_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::newRow("approved") << true;
        QTest::newRow("declined") << false;
    }
    void stripeCompletion()
    {
        QFETCH(bool, approved);
        rig::BluetoothRig r;
        nuv::TransactionRecord request = sale(), cardData;
        QVERIFY(readCard(r, "scenario = clear-stripe", request, cardData));
        r.pad().clearRecord();
        // The record is put together by hand because a swiped card has no response code or issuer
        // data to return to a chip; Status alone carries the gateway's decision.
        nuv::TransactionRecord record = request;
        nuv::mergeRecord(record, cardData);
        record.insert("Status", approved ? "success" : "fail");
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadEMVResponse(record, result), 1);
        QVERIFY(result.isEmpty());
        QCOMPARE(r.pad().stripeOutcome(), approved ? 1 : 0);
        const QList<QByteArray> wire = r.received();
        // The outcome is coded in the last part, AA for approved and EX for declined. Only the
        // start and the end of the message are compared, so what lies between them is not covered
        // here.
        const QByteArray head =
            QByteArray("0") + cards::kEchoHead + '0' + cards::kEchoTail + (approved ? "AA100001" : "EX100001");
        QVERIFY(wire.value(0).startsWith(head));
        QVERIFY(wire.value(0).endsWith(approved ? QByteArray("Transaction Approved\x1c")
                                                : QByteArray("Transaction Declined\x1c")));
        // Only an approved swipe asks whether the device can take a signature.
        QCOMPARE(wire.contains("29.00000255"), approved);
        QCOMPARE(wire.last(), QByteArray("00.0000"));
        QVERIFY(!r.service().isOpen());
    }

    // Each row holds one raw message and the complete record expected from it. The leading T or D
    // of a field is dropped and EMV is put before the tag, so T57 becomes EMV57 and DFF21 becomes
    // EMVFF21.
    void emvData_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<nuv::TransactionRecord>("expected");
        const QByteArray head = "33.03.0000";
        // Account number and track are cut from tag 57: the digits before the D are the account
        // number, the D becomes an equals sign and the closing F is dropped.
        QTest::newRow("track 2 equivalent") << head + rig::FS + "T57:0e:h1234567890123456D2512101000F"
                                            << nuv::TransactionRecord{{"EMV57", "1234567890123456D2512101000F"},
                                                                      {"AccountNum", "1234567890123456"},
                                                                      {"Track2", "1234567890123456=2512101000"}};
        QTest::newRow("lower-case f kept")
            << head + rig::FS + "T57:04:h1234D25f"
            << nuv::TransactionRecord{{"EMV57", "1234D25f"}, {"AccountNum", "1234"}, {"Track2", "1234=25f"}};
        // Without a D the whole value serves as account number and as track.
        QTest::newRow("no separator") << head + rig::FS + "T57:03:h123456"
                                      << nuv::TransactionRecord{{"EMV57", "123456"},
                                                                {"AccountNum", "123456"},
                                                                {"Track2", "123456"}};
        // The tag holds hexadecimal of a text that is itself hexadecimal. Its 36 characters
        // (length 24) split into 16 for the PIN block and 20 for the key serial number.
        const QByteArray pin36 = QByteArray("0123456789ABCDEFFFFF9876543210E00001").toHex();
        QTest::newRow("PIN data") << head + rig::FS + "T99:24:h" + pin36
                                  << nuv::TransactionRecord{{"EMV99", QString::fromLatin1(pin36)},
                                                            {"PinBlock", "0123456789ABCDEF"},
                                                            {"KSN", "FFFF9876543210E00001"}};
        // With 35 characters the split would be wrong, so neither key is set and just the raw tag
        // is kept.
        const QByteArray pin35 = QByteArray("0123456789ABCDEFFFFF9876543210E0000").toHex();
        QTest::newRow("PIN data of the wrong length")
            << head + rig::FS + "T99:23:h" + pin35 << nuv::TransactionRecord{{"EMV99", QString::fromLatin1(pin35)}};
        // The decoded text has three parts divided by colons: the block, the target and the key
        // ID. Target 2 becomes Track2. An unknown target leaves out EncrptTrgt alone, while a
        // missing part leaves out all three keys.
        const QByteArray armor = QByteArray("BLOCK:2:KEY1").toHex();
        QTest::newRow("TransArmor") << head + rig::FS + "DFF21:0c:h" + armor
                                    << nuv::TransactionRecord{{"EMVFF21", QString::fromLatin1(armor)},
                                                              {"EncrptBlock", "BLOCK"},
                                                              {"EncrptTrgt", "Track2"},
                                                              {"KeyID", "KEY1"}};
        const QByteArray armor4 = QByteArray("BLOCK:4:KEY1").toHex();
        QTest::newRow("TransArmor, unknown target") << head + rig::FS + "DFF21:0c:h" + armor4
                                                    << nuv::TransactionRecord{{"EMVFF21", QString::fromLatin1(armor4)},
                                                                              {"EncrptBlock", "BLOCK"},
                                                                              {"KeyID", "KEY1"}};
        const QByteArray armor2 = QByteArray("BLOCK:2").toHex();
        QTest::newRow("TransArmor, two parts") << head + rig::FS + "DFF21:07:h" + armor2
                                               << nuv::TransactionRecord{{"EMVFF21", QString::fromLatin1(armor2)}};
        // Values marked a are converted to lower-case hexadecimal, values marked h are kept as
        // they came.
        QTest::newRow("ASCII tag") << head + rig::FS + "D1010:03:aCAN" << nuv::TransactionRecord{{"EMV1010", "43414e"}};
        // The status makes the whole message count for nothing, even though its tag is well
        // formed. The separator is built as a QByteArray because adding a character to a plain
        // literal would move the pointer instead of appending.
        QTest::newRow("status not 00") << "33.03.0100" + QByteArray(1, rig::FS) + "T57:03:h123456"
                                       << nuv::TransactionRecord{};
        QTest::newRow("cut message") << QByteArray("33.03.00") << nuv::TransactionRecord{};
        QTest::newRow("fields without values")
            << head + rig::FS + "T57" + rig::FS + "D" + rig::FS + "T:" + rig::FS << nuv::TransactionRecord{};
        QTest::newRow("not hexadecimal") << head + rig::FS + "T99:02:hZZ" + rig::FS + "DFF21:01:hQ"
                                         << nuv::TransactionRecord{{"EMV99", "ZZ"}, {"EMVFF21", "Q"}};
    }
    // Runs the decoding alone, without a rig or a connection.
    void emvData()
    {
        QFETCH(QByteArray, message);
        QFETCH(nuv::TransactionRecord, expected);
        pinpad::ZPINPADManage manage(pinpad::ChannelBluetooth);
        nuv::TransactionRecord request, result;
        // `result` is handed over here and filled by the later calls, which don't take it as an
        // argument, so it has to stay alive until getEMVData has returned.
        manage.checkDataToStart(request, result);
        // True doesn't mean that data was found: the cut message and the one with a bad status
        // return it too, and leave the record empty.
        QVERIFY(manage.processEMVStruct(message));
        manage.getEMVData();
        QCOMPARE(result, expected);
    }

    void emvSwitch_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("expected");
        QTest::newRow("done") << QByteArray("60.2") << true;
        QTest::newRow("refused") << QByteArray("60.5") << false;
        QTest::newRow("three characters") << QByteArray("60.") << false;
    }
    void emvSwitch()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, expected);
        rig::BluetoothRig r;
        QVERIFY(r.start(rig::scenarioOf("silentOn = 60"), false));
        r.answerOn("60.", answer);
        QCOMPARE(r.manage().enableEMV(), expected);
        // The result says whether the pad carried out the switch, not whether EMV is now on, so
        // the same answer gives the same value in both directions.
        QCOMPARE(r.manage().disEnableEMV(), expected);
        // Switching on and off differ in two values, 1 and 9 against 0 and 0. The literals are
        // split so that the digits don't become part of the escape before them.
        QCOMPARE(r.received(),
                 (QList<QByteArray>{"60.19\x1d"
                                    "1\x1d"
                                    "1\x1c"
                                    "8\x1d"
                                    "1\x1d"
                                    "9",
                                    "60.19\x1d"
                                    "1\x1d"
                                    "0\x1c"
                                    "8\x1d"
                                    "1\x1d"
                                    "0"}));
    }

    // The capture starts before the first rig and outlives all three, so it sees complete
    // transactions: one with PIN data, one contactless and one with a second authorization round.
    void noCardDataInTheLog()
    {
        testing::LogCapture logs;
        for (const char *scenario :
             {"scenario = emv-contact\nemvPin = 1", "scenario = emv-contactless", "scenario = emv-continue"}) {
            rig::BluetoothRig r;
            nuv::TransactionRecord request = sale(), cardData;
            QVERIFY(readCard(r, scenario, request, cardData));
            nuv::TransactionRecord record = afterGateway(request, cardData, true, "00"), result;
            int value = r.service().pinPadEMVResponse(record, result);
            // Only the continuing card returns 5. Its second round is run as well, so that the log
            // lines of that path are searched too.
            if (value == 5) {
                nuv::mergeRecord(record, result);
                result.clear();
                value = r.service().pinPadEMVResponse(record, result);
            }
            QCOMPARE(value, 2);
        }
        // Without this check an empty capture would pass the search below.
        QVERIFY(logs.contains(QStringLiteral("Exit pinPadEMVResponse")));
        const int line = rig::lineWithCardData(logs.lines());
        // The failure text gives the line's number and not its content, which would put the card
        // data into the test output.
        QVERIFY2(line == -1, qPrintable(QStringLiteral("log line %1 holds card data").arg(line)));
    }
};

// The tests need an event loop but no display, so a QCoreApplication is enough. The moc file is
// included below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(PinpadEmvTest)
#include "tst_pinpad_emv.moc"
