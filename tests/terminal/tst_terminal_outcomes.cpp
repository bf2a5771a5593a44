// The terminal worker's decisions, row by row: what each result of the pinpad service makes
// of the transaction, without a worker, a thread or a pinpad.
#include "zpinpaderrorcode.h"
#include "terminaloutcomes.h"

#include <QtTest>

using nuv::TerminalOutcome;
using nuv::TransactionRecord;

// Runs three decision functions and one record helper from `terminaloutcomes.h` against tables of
// expected results. Each table's rows carry an integer result or a record, sometimes both; the
// paired test fetches them, makes one call and compares the step, the codes and the texts. Where a
// record goes in, the test also strips the keys the function may set and compares the rest, so a
// lost or altered key fails as well. The step enum has to be known to Qt's meta-type system before
// it can serve as a column type, hence the declaration ahead of the tables.
Q_DECLARE_METATYPE(TerminalOutcome::Step)

namespace {

// Stands for a missing key in the expected columns. It must differ from every real value, the
// empty string included, because some rows expect a key that is present but empty.
const QString kNoKey = QStringLiteral("(absent)");

QString valueOrAbsent(const TransactionRecord &record, const QString &key)
{
    return record.contains(key) ? record.value(key) : kNoKey;
}

// Only the presence of this key tells the device request rows of finalization from the card
// transaction rows with the same result.
const TransactionRecord kDeviceRequest{{"PinPadSignalMessageRequest", "PinPadSignalMessageRequest"}};

// Takes the base record by value, so the shared constants stay unchanged. On a key held by both,
// the entry from `more` wins.
TransactionRecord with(TransactionRecord record, const TransactionRecord &more)
{
    for (auto it = more.constBegin(); it != more.constEnd(); ++it)
        record.insert(it.key(), it.value());
    return record;
}

} // namespace

// QtTest runs each private slot as a test and calls the slot of the same name ending in `_data`
// first to fill its rows. Renaming one of a pair without the other breaks the link.
class TestTerminalOutcomes : public QObject
{
    Q_OBJECT
private slots:
    void applicationTest_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<TerminalOutcome::Step>("step");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("warning");
        const QString connect = "Connect PinPad fail,Please check cable/configuration and try again.";
        // Only 1 lets the transaction continue; the row with 7 shows that other positive results
        // are errors too.
        QTest::newRow("ready") << 1 << TerminalOutcome::Continue << kNoKey << "";
        QTest::newRow("no answer") << 0 << TerminalOutcome::Error << "150"
                                   << "communicateTest returned [0];" + connect;
        QTest::newRow("serial number not defined")
            << -1 << TerminalOutcome::Error << "150"
            << "communicateTest returned [-1];Device Serial Number not defined for your terminal.";
        // Busy is the one failure here with code 149; the others share 150 and differ in the
        // warning text. The result is always quoted in brackets before the semicolon.
        QTest::newRow("busy") << -2 << TerminalOutcome::Error << "149"
                              << "communicateTest returned [-2];PinPad busy, please wait for the current transaction "
                                 "to finish and try again.";
        QTest::newRow("other answer") << -3 << TerminalOutcome::Error << "150"
                                      << "communicateTest returned [-3];" + connect;
        QTest::newRow("undocumented") << 7 << TerminalOutcome::Error << "150"
                                      << "communicateTest returned [7];" + connect;
    }
    void applicationTest()
    {
        QFETCH(int, result);
        const TerminalOutcome outcome = nuv::applicationTestOutcome(result);
        QTEST(outcome.step, "step");
        QTEST(valueOrAbsent(outcome.record, "ErrorCode"), "code");
        QTEST(outcome.warning, "warning");
    }

    void cardStep_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("emv1010"); // empty: the answer has no status code
        QTest::addColumn<TerminalOutcome::Step>("step");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("responseText");
        // Looked up rather than spelled out, so a rewording of the message table does not break
        // these rows.
        const QString arrt = pinpad::ZPinPadErrorCode::getErrorByCode("ARRT");
        QTest::newRow("card read") << 0 << "" << TerminalOutcome::CardData << kNoKey << kNoKey;
        QTest::newRow("cancelled") << -2 << "" << TerminalOutcome::Error << "151" << kNoKey;
        QTest::newRow("timed out") << -3 << "" << TerminalOutcome::Error << "152" << kNoKey;
        QTest::newRow("link closed") << -4 << "" << TerminalOutcome::Error << "153" << kNoKey;
        QTest::newRow("failed") << -1 << "" << TerminalOutcome::Error << "154" << kNoKey;
        QTest::newRow("undocumented result") << 3 << "" << TerminalOutcome::Error << "154" << kNoKey;
        // The status code is hex for ASCII text: 41 52 52 54 reads ARRT, whose message is expected
        // as the response text.
        QTest::newRow("failed with status code") << -1 << "41525254" << TerminalOutcome::Error << "154" << arrt;
        // Characters that are not hex digits are skipped: dropping x, the hyphen and the space
        // leaves 41525254, the same code as above.
        QTest::newRow("status code with stray characters")
            << -1 << "4x15-252 54" << TerminalOutcome::Error << "154" << arrt;
        // An unknown code still sets ResponseText, but to an empty string, unlike the rows without
        // a status code, where the key is absent.
        QTest::newRow("unknown status code") << -1 << "5A5A5A5A" << TerminalOutcome::Error << "154"
                                             << "";
        // Only a failure is explained by the status code.
        QTest::newRow("cancelled with status code") << -2 << "41525254" << TerminalOutcome::Error << "151" << kNoKey;
    }
    void cardStep()
    {
        QFETCH(int, result);
        QFETCH(QString, emv1010);
        // If the lookup came back empty, the ARRT rows would expect the same as the unknown code
        // row and prove nothing.
        QVERIFY(!pinpad::ZPinPadErrorCode::getErrorByCode("ARRT").isEmpty());
        TransactionRecord answer{{"EntryModel", "Swipe"}, {"EMV9F27", "80"}};
        if (!emv1010.isEmpty())
            answer.insert("EMV1010", emv1010);
        const TerminalOutcome outcome = nuv::cardStepOutcome(result, answer);
        QTEST(outcome.step, "step");
        QTEST(valueOrAbsent(outcome.record, "ErrorCode"), "code");
        QTEST(valueOrAbsent(outcome.record, "ResponseText"), "responseText");
        // The record is the service's answer, with whatever it holds, plus the outcome keys.
        TransactionRecord rest = outcome.record;
        rest.remove("ErrorCode");
        rest.remove("ResponseText");
        QCOMPARE(rest, answer);
        QVERIFY(outcome.warning.isEmpty());
    }

    void approvalCode_data()
    {
        QTest::addColumn<TransactionRecord>("record");
        QTest::addColumn<QString>("emv8a");
        QTest::newRow("offline approval") << TransactionRecord{{"Status", "success"}, {"IsOffline", "y"}} << "00";
        QTest::newRow("offline approval with its own code")
            << TransactionRecord{{"Status", "success"}, {"IsOffline", "Y"}, {"EMV8A", "3030"}} << "3030";
        // An inquiry gets the code without an offline flag. Both values are matched regardless of
        // case, while Status has to be exactly "success".
        QTest::newRow("inquiry") << TransactionRecord{{"Status", "success"}, {"TransType", "Inquiry"}} << "00";
        QTest::newRow("inquiry in capitals")
            << TransactionRecord{{"Status", "success"}, {"TransType", "INQUIRY"}} << "00";
        QTest::newRow("online sale") << TransactionRecord{{"Status", "success"}, {"TransType", "Sale"}} << kNoKey;
        QTest::newRow("declined offline") << TransactionRecord{{"Status", "fail"}, {"IsOffline", "Y"}} << kNoKey;
        QTest::newRow("status compared exactly")
            << TransactionRecord{{"Status", "Success"}, {"IsOffline", "Y"}} << kNoKey;
        QTest::newRow("offline flag other than Y")
            << TransactionRecord{{"Status", "success"}, {"IsOffline", "N"}} << kNoKey;
    }
    void approvalCode()
    {
        QFETCH(TransactionRecord, record);
        const TransactionRecord supplied = nuv::withApprovalCode(record);
        QTEST(valueOrAbsent(supplied, "EMV8A"), "emv8a");
        TransactionRecord rest = supplied;
        // EMV8A is taken out only if the input lacked it; a code that was already there stays in
        // the comparison and must come back unchanged.
        if (!record.contains("EMV8A"))
            rest.remove("EMV8A");
        QCOMPARE(rest, record);
    }

    void finalization_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<TransactionRecord>("record"); // the record with the gateway's answer
        QTest::addColumn<TerminalOutcome::Step>("step");
        QTest::addColumn<QString>("code");
        const TransactionRecord approved{{"Status", "success"}, {"ResponseCode", "000"}};
        const TransactionRecord declinedWithCode{{"Status", "fail"}, {"ErrorCode", "051"}};
        const TransactionRecord declinedWithoutCode{{"Status", "fail"}};
        const auto F = TerminalOutcome::Finished;
        const auto E = TerminalOutcome::Error;

        QTest::newRow("1: approved") << 1 << approved << F << kNoKey;
        QTest::newRow("1: declined without a code") << 1 << declinedWithoutCode << E << "155";
        QTest::newRow("1: declined, processor code kept") << 1 << declinedWithCode << E << "051";
        // A response code alone is enough to keep 155 from being filled in, yet it is not copied
        // into ErrorCode.
        QTest::newRow("1: declined, response code only")
            << 1 << TransactionRecord{{"Status", "fail"}, {"ResponseCode", "05"}} << E << kNoKey;
        QTest::newRow("2: approved by both") << 2 << approved << F << kNoKey;
        QTest::newRow("3: declined by both, processor code kept") << 3 << declinedWithCode << E << "051";
        QTest::newRow("3: declined by both without a code") << 3 << declinedWithoutCode << E << "155";
        QTest::newRow("4: card refused an approval") << 4 << approved << E << "155";
        // On a refused approval the existing 000 gives way to 155, whereas a declined record keeps
        // its own code, as the next row shows with 051.
        QTest::newRow("4: approval refused, gateway code replaced")
            << 4 << with(approved, {{"ErrorCode", "000"}}) << E << "155";
        QTest::newRow("4: declined, processor code kept") << 4 << declinedWithCode << E << "051";
        QTest::newRow("5: exchanges ran out") << 5 << approved << E << "155";
        QTest::newRow("-4: card transaction, link closed") << -4 << approved << E << "153";
        // For a device request, -4 is no failure in itself: Status decides, so success finishes
        // where the card transaction above gets 153.
        QTest::newRow("-4: device request approved")
            << -4 << with(kDeviceRequest, {{"Status", "success"}}) << F << kNoKey;
        QTest::newRow("-4: device request failed, its code kept")
            << -4 << with(kDeviceRequest, {{"Status", "fail"}, {"ErrorCode", "175"}}) << E << "175";
        QTest::newRow("-4: device request failed without a code")
            << -4 << with(kDeviceRequest, {{"Status", "fail"}}) << E << "155";
        QTest::newRow("0: undefined") << 0 << approved << E << "155";
        QTest::newRow("7: undefined") << 7 << approved << E << "155";
        // These records have an ErrorCode but no Status. That code outranks the result: -4 yields
        // 118 instead of 153, and 2 does not finish the transaction.
        QTest::newRow("gateway unreachable, swipe") << 1 << TransactionRecord{{"ErrorCode", "160"}} << E << "160";
        QTest::newRow("gateway unreachable, chip") << 3 << TransactionRecord{{"ErrorCode", "160"}} << E << "160";
        QTest::newRow("gateway time-out, link closed") << -4 << TransactionRecord{{"ErrorCode", "118"}} << E << "118";
        QTest::newRow("gateway time-out, pinpad reports an approval")
            << 2 << TransactionRecord{{"ErrorCode", "118"}} << E << "118";
    }
    void finalization()
    {
        QFETCH(int, result);
        QFETCH(TransactionRecord, record);
        record.insert("EMV1003", "41"); // an answer of the pinpad, merged in
        const TerminalOutcome outcome = nuv::finalizationOutcome(result, record);
        QTEST(outcome.step, "step");
        QTEST(valueOrAbsent(outcome.record, "ErrorCode"), "code");
        TransactionRecord rest = outcome.record;
        TransactionRecord given = record;
        // ErrorCode leaves both sides, since the input may carry one that the outcome replaces.
        // Everything else, EMV1003 included, has to pass through untouched.
        rest.remove("ErrorCode");
        given.remove("ErrorCode");
        QCOMPARE(rest, given);
    }
};

// The guiless main needs no display. The class with Q_OBJECT is defined in this source file, so
// its moc output has to be included here.
QTEST_GUILESS_MAIN(TestTerminalOutcomes)
#include "tst_terminal_outcomes.moc"
