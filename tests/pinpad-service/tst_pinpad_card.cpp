// Card reading through the service, against the simulated pinpad on the Bluetooth link:
// the messages on the wire, the card data keys, the PIN procedure and bad device answers.
#include "servicerig.h"

#include "testcards.h"
#include "waits.h"

#include <QtTest>

using pinpadsim::Scenario;
namespace cards = pinpadsim::cards;

namespace {

// Card values are compared without printing them.
#define VERIFY_KEY(record, key, expected)                                                                              \
    QVERIFY2((record).value(QStringLiteral(key)) == QString(expected), "result key " key " differs")

// Builds the expected message 28 for the total: 11 characters of head, the label filled with dots
// to 94, a dollar sign and the amount. "TOTAL DUE" has 9 characters, so 85 dots follow it.
QByteArray totalLine(const QByteArray &amount)
{
    return "28.90000120" + QByteArray("TOTAL DUE").leftJustified(94, '.') + '$' + amount;
}

// The card configuration record the session writes back: fields 6, 7 and 9 off, each field
// right-aligned to its width and followed by a space.
QByteArray confirmPromptsOff()
{
    // The two arrays run in parallel, one width for one value. The widths add up to 36, and with
    // 20 separating spaces the record is 56 bytes long. It starts "1 0 1  2 100     0 ", where the
    // 2 is padded to two places and the first 0 after 100 to five.
    const int widths[20] = {1, 1, 1, 2, 3, 5, 1, 1, 1, 1, 6, 3, 1, 1, 1, 1, 1, 1, 3, 1};
    const char *values[20] = {"1", "0", "1", "2", "100", "0", "0", "0", "0", "0",
                              "0", "0", "0", "0", "0",   "0", "0", "0", "0", "0"};
    QByteArray out;
    // The space is added after the last field too; the record is compared byte for byte, so
    // dropping it would fail the wire checks.
    for (int i = 0; i < 20; ++i)
        out += QByteArray(values[i]).rightJustified(widths[i], ' ') + ' ';
    return out;
}

// Amounts are whole cents without a decimal point: "1000" appears on the pinpad as 10.00.
nuv::TransactionRecord sale(const QString &amount = QStringLiteral("1000"))
{
    return {{"TransType", "Sale"}, {"Medium", "Credit"}, {"MainAmt", amount}};
}

// Turns the simulator's track 2 into the string type of the records. In a service code a leading 2
// marks a card with a chip, which is why the fallback row uses 201 and the plain swipes 101.
QString track2(const char *serviceCode)
{
    return QString::fromLatin1(cards::track2(serviceCode));
}

} // namespace

// Drives whole card transactions through pinPadDeviceRequest and checks both ends: the result
// record the caller gets and the messages the simulated pinpad received. Most tests build a fresh
// BluetoothRig, start it with a scenario that fixes the card and the device's behaviour, and send
// one request. A successful read leaves the session open for the completion, while a failure ends
// it. Card values are compared through QVERIFY and not QCOMPARE where they could be printed, since
// a failing QCOMPARE writes both values to the output.
class PinpadCardTest : public rig::ServiceTestCase
{
    Q_OBJECT
public:
    // The divisor goes to the fixture for its shortened waits. Rows with a silent device have to
    // run into a time-out, so a smaller divisor makes them slower.
    PinpadCardTest() : ServiceTestCase(20) {}

private:
private slots:

    // Each row names a simulator scenario, the full set of result keys it must give, and the
    // messages that card causes beyond the common seven.
    void stripeCards_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<nuv::TransactionRecord>("expected");
        QTest::addColumn<QList<QByteArray>>("extra"); // messages after the amount message
        const QString pan = QLatin1String(cards::kPan);
        QTest::newRow("clear stripe") << "scenario = clear-stripe"
                                      << nuv::TransactionRecord{{"Track2", track2("101")},
                                                                {"AccountNum", pan},
                                                                {"ExpDate", "1230"},
                                                                {"EntryModel", "Swipe"}}
                                      << QList<QByteArray>();
        // An encrypted card yields no Track2 key: the block travels in EncrptBlock, EncrptTrgt
        // names what it holds, and the account number is the masked one. Two messages 29 follow
        // the amount message.
        QTest::newRow("encrypted stripe")
            << "scenario = encrypted-stripe"
            << nuv::TransactionRecord{{"KeyID", cards::kKeyId}, {"EncrptBlock", cards::kEncryptedBlock},
                                      {"EncrptTrgt", "Track2"}, {"AccountNum", cards::kMaskedPan},
                                      {"ExpDate", "1230"},      {"EntryModel", "Swipe"}}
            << QList<QByteArray>{"29.00000401", "29.00000403"};
        // Track 2 carries the expiry as year and month, the ExpDate key as month and year, so 3012
        // in the track becomes 1230.
        QTest::newRow("keyed") << "scenario = keyed"
                               << nuv::TransactionRecord{{"Track2", pan + "=3012"},
                                                         {"AccountNum", pan},
                                                         {"ExpDate", "1230"},
                                                         {"EntryModel", "Manual"}}
                               << QList<QByteArray>();
        // A contactless stripe costs one message 29 more than a swiped one, and its result has the
        // additional key EMV9F6E.
        QTest::newRow("contactless stripe") << "scenario = contactless-stripe"
                                            << nuv::TransactionRecord{{"Track2", track2("101")},
                                                                      {"AccountNum", pan},
                                                                      {"ExpDate", "1230"},
                                                                      {"EntryModel", "Proximity"},
                                                                      {"EMV9F6E", cards::kFormFactor}}
                                            << QList<QByteArray>{"29.00000606"};
        // The chip card is swiped here, so the track data looks like a normal swipe and EntryModel
        // alone tells the caller that it was a fallback.
        QTest::newRow("fallback swipe") << "scenario = fallback-swipe"
                                        << nuv::TransactionRecord{{"Track2", track2("201")},
                                                                  {"AccountNum", pan},
                                                                  {"ExpDate", "1230"},
                                                                  {"EntryModel", "EMVFallback2Swip"}}
                                        << QList<QByteArray>();
        // The PIN block and KSN arrive although the service sends no message 31: the extra list is
        // empty and the wire is compared in full.
        QTest::newRow("stripe with PIN") << "scenario = pin-debit"
                                         << nuv::TransactionRecord{{"Track2", track2("101")},
                                                                   {"AccountNum", pan},
                                                                   {"ExpDate", "1230"},
                                                                   {"EntryModel", "Swipe"},
                                                                   {"PinBlock", cards::kPinBlock},
                                                                   {"KSN", cards::kKsn}}
                                         << QList<QByteArray>();
    }
    void stripeCards()
    {
        QFETCH(QString, scenario);
        QFETCH(nuv::TransactionRecord, expected);
        QFETCH(QList<QByteArray>, extra);
        rig::BluetoothRig r;
        QVERIFY(r.start(rig::scenarioOf(scenario)));
        nuv::TransactionRecord request = sale();
        // The leftover key proves that the call clears the caller's result; if it survived, the
        // comparison of the key lists below would fail.
        nuv::TransactionRecord result{{"Stale", "x"}};
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), 0);
        // The caller's records are its own again once the call has returned.
        QVERIFY(!r.service().manage()->holdsCallerRecords());

        // Exactly the card keys of the card, plus the expiry every answer carries.
        QCOMPARE(result.keys(), expected.keys());
        // The failure text names the key and leaves out the value, which may be an account number
        // or track data.
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
            QVERIFY2(result.value(it.key()) == it.value(),
                     qPrintable(QStringLiteral("result key %1 differs").arg(it.key())));

        // The order is part of the check: read the card configuration, write it back changed, go
        // online, then transaction type, payment type, total line and amount. The write is
        // expected because the simulated device starts with a record that differs from the wanted
        // one.
        const QList<QByteArray> wire = r.received();
        QList<QByteArray> expectedWire{QByteArray("61.11") + rig::GS + '2',
                                       QByteArray("60.11") + rig::GS + '2' + rig::GS + confirmPromptsOff(),
                                       "01.00000000",
                                       "14.01",
                                       "04.0B1000",
                                       totalLine("10.00"),
                                       "13.1000"};
        expectedWire << extra;
        // The sizes are compared first because a failing QCOMPARE leaves the function, which keeps
        // the index into expectedWire in range below.
        QCOMPARE(wire.size(), expectedWire.size());
        // On a difference the output shows describe() of the frame, meaning its number and length,
        // and not the text itself.
        for (int i = 0; i < wire.size(); ++i)
            QVERIFY2(
                wire.at(i) == expectedWire.at(i),
                qPrintable(
                    QStringLiteral("message %1: got %2").arg(i).arg(QString::fromLatin1(rig::describe(wire.at(i))))));
        QVERIFY(r.service().isOpen()); // kept for the completion
    }

    // Runs two transactions on the same simulated device with a closed session between them. The
    // first one has to change the stored configuration, the second must find it right and skip the
    // write.
    void confirmPromptsWrittenOnce()
    {
        rig::BluetoothRig r;
        QVERIFY(r.start(Scenario()));
        nuv::TransactionRecord request = sale(), result;
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), 0);
        QCOMPARE(r.pad().cardConfiguration('2'), confirmPromptsOff());
        // The session must be closed before reconnect(), which prepares a device end for the next
        // connection attempt.
        r.service().closeTerminal();
        QVERIFY(r.reconnect());
        // Clearing after the reconnect leaves just the second transaction's messages in the record
        // for the comparison below.
        r.pad().clearRecord();
        // The device keeps the record: nothing to change, nothing written.
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), 0);
        // Compared with a first transaction the 60 is missing: the record is still read with 61,
        // but not written.
        QCOMPARE(r.numbers(), (QList<QByteArray>{"61", "01", "14", "04", "28", "13"}));
    }

    // Rows give the amounts in cents and what they become in three messages: the total shown by
    // 28, the amount in 13 and the amount after the payment type in 04.
    void amountOnThePinpad_data()
    {
        QTest::addColumn<nuv::TransactionRecord>("request");
        QTest::addColumn<QByteArray>("shown");
        QTest::addColumn<QByteArray>("amountMessage");
        QTest::addColumn<QByteArray>("paymentType");
        QTest::newRow("12.34") << nuv::TransactionRecord{{"MainAmt", "1234"}} << QByteArray("12.34")
                               << QByteArray("13.1234") << QByteArray("04.0B1234");
        // The cash-back is part of the total shown, 1000 + 500 = 15.00, but travels as a second
        // field in message 13 and is left out of message 04. The literal is split after \x1d
        // because a hex escape takes in all hex digits that follow, and 500 would become part of
        // it.
        QTest::newRow("cash-back") << nuv::TransactionRecord{{"MainAmt", "1000"}, {"IncCashBackAmt", "500"}}
                                   << QByteArray("15.00")
                                   << QByteArray("13.1000\x1d"
                                                 "500")
                                   << QByteArray("04.0B1000");
        // Tip and tax, unlike cash-back, are added into one amount that all three messages carry:
        // 1000 + 200 + 80 = 1280.
        QTest::newRow("tip and tax") << nuv::TransactionRecord{{"MainAmt", "1000"},
                                                               {"TipAmt", "200"},
                                                               {"IncTaxAmt", "80"}}
                                     << QByteArray("12.80") << QByteArray("13.1280") << QByteArray("04.0B1280");
        // Below one dollar no zero is shown before the point.
        QTest::newRow("50 cents") << nuv::TransactionRecord{{"MainAmt", "50"}} << QByteArray(".50")
                                  << QByteArray("13.50") << QByteArray("04.0B50");
        QTest::newRow("5 cents") << nuv::TransactionRecord{{"MainAmt", "5"}} << QByteArray(".5") << QByteArray("13.5")
                                 << QByteArray("04.0B5");
        QTest::newRow("no amount") << nuv::TransactionRecord{{"MainAmt", ""}, {"TipAmt", "300"}} << QByteArray(".0")
                                   << QByteArray("13.0") << QByteArray("04.0B0");
        // The letter in message 04 follows the medium: A for debit, B for credit.
        QTest::newRow("debit") << nuv::TransactionRecord{{"MainAmt", "100"}, {"Medium", "DEBIT"}} << QByteArray("1.00")
                               << QByteArray("13.100") << QByteArray("04.0A100");
    }
    void amountOnThePinpad()
    {
        QFETCH(nuv::TransactionRecord, request);
        QFETCH(QByteArray, shown);
        // Rows that are not about the medium leave it out and run as credit; the debit row keeps
        // its own.
        if (!request.contains("Medium"))
            request.insert("Medium", "CREDIT");
        rig::BluetoothRig r;
        QVERIFY(r.start(Scenario()));
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), 0);
        const QList<QByteArray> wire = r.received();
        // Guards the fixed positions used below. With the default scenario the order is 61, 60,
        // 01, 14, 04, 28, 13, so index 4 is the payment type, 5 the total and 6 the amount.
        QVERIFY(wire.size() >= 7);
        QCOMPARE(wire.at(5), totalLine(shown));
        // States the length without the helper: 12.34 gives 106 + 5 = 111 characters.
        QCOMPARE(wire.at(5).size(), 11 + 94 + 1 + shown.size());
        QTEST(wire.at(6), "amountMessage");
        QTEST(wire.at(4), "paymentType");
    }

    void refundTransactionType()
    {
        rig::BluetoothRig r;
        QVERIFY(r.start(Scenario()));
        // The mixed case shows that the transaction type is matched without regard to case.
        nuv::TransactionRecord request{{"TransType", "rEtUrN"}, {"Medium", "CREDIT"}, {"MainAmt", "100"}}, result;
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), 0);
        // Index 3 is the transaction type message, 03 for a return where a sale sends 01. value()
        // gives an empty text if fewer messages came, so a short record fails the comparison
        // instead of stopping the program.
        QCOMPARE(r.received().value(3), QByteArray("14.03"));
    }

    // The status is the digit the simulated pinpad puts in its PIN answer. Zero alone is a
    // success; the rest fail with -1 and a text for the caller, and 5, 7 and 8 share the text
    // "Error".
    void pinOnly_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("responseText");
        QTest::newRow("PIN entered") << 0 << 0 << QString();
        QTest::newRow("cancelled") << 1 << -1 << "Cancelled";
        QTest::newRow("invalid length") << 2 << -1 << "Invalid Length";
        QTest::newRow("invalid index") << 3 << -1 << "Invalid Index";
        QTest::newRow("PIN key") << 4 << -1 << "PIN key pressed";
        QTest::newRow("status 5") << 5 << -1 << "Error";
        QTest::newRow("invalid prompt") << 6 << -1 << "Invalid prompt";
        QTest::newRow("error") << 7 << -1 << "Error";
        QTest::newRow("status 8") << 8 << -1 << "Error";
        QTest::newRow("declined") << 9 << -1 << "Request declined";
    }
    void pinOnly()
    {
        QFETCH(int, status);
        QFETCH(int, expected);
        QFETCH(QString, responseText);
        rig::BluetoothRig r;
        QVERIFY(r.start(rig::scenarioOf(QStringLiteral("pinStatus = %1").arg(status))));
        // GetPinBlock together with an account number asks for a PIN without reading a card; the
        // number has to come from the caller because message 31 carries it.
        nuv::TransactionRecord request{{"GetPinBlock", "1"},
                                       {"AccountNum", cards::kPan},
                                       {"Medium", "DEBIT"},
                                       {"MainAmt", "1000"}};
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), expected);
        const QList<QByteArray> wire = r.received();
        // No transaction type, payment type, total or amount message.
        QVERIFY(!r.numbers().contains("14") && !r.numbers().contains("04") && !r.numbers().contains("13"));
        // Checked with contains, as the position of the PIN request does not matter here, and
        // through QVERIFY so that the account number is not printed.
        QVERIFY(wire.contains(QByteArray("31.D*1") + rig::FS + cards::kPan));
        if (expected == 0) {
            // No card keys appear, since no card was read; ExpDate is there because every answer
            // carries it.
            QCOMPARE(result.keys(), (QStringList{"ExpDate", "KSN", "PinBlock"}));
            VERIFY_KEY(result, "PinBlock", cards::kPinBlock);
            VERIFY_KEY(result, "KSN", cards::kKsn);
            QVERIFY(r.service().isOpen());
        } else {
            QCOMPARE(result.value("ResponseText"), responseText);
            QVERIFY(!result.contains("PinBlock"));
            // After a failed PIN entry the device is taken offline as the last message before the
            // session closes.
            QCOMPARE(wire.last(), QByteArray("00.0000"));
            QVERIFY(!r.service().isOpen());
        }
    }

    // Whatever the device gets wrong, the transaction fails with -1, the device is taken
    // offline when it still listens, and the session is closed.
    void badDeviceAnswers_data()
    {
        // A row breaks the dialogue in one of two ways. With an empty prefix the scenario alone
        // causes the fault; otherwise the scenario silences the device's own answer to a message
        // and the test sends the row's answer in its place.
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("prefix"); // the test answers this message itself
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("offlineSent");
        QTest::newRow("no card") << "scenario = no-card" << QByteArray() << QByteArray() << true;
        QTest::newRow("online refused") << "silentOn = 01" << QByteArray("01.") << QByteArray("01.99999999") << true;
        QTest::newRow("no online answer") << "silentOn = 01" << QByteArray() << QByteArray() << true;
        QTest::newRow("payment type refused") << "silentOn = 04" << QByteArray("04.") << QByteArray("04.9") << true;
        QTest::newRow("EOT for the payment type") << "eotOn = 04" << QByteArray() << QByteArray() << true;
        // The answer is one the session knows, but it belongs to message 04 while 13 is waiting
        // for its own.
        QTest::newRow("answer out of order") << "silentOn = 13" << QByteArray("13.") << QByteArray("04.00") << true;
        QTest::newRow("unknown answer") << "silentOn = 13" << QByteArray("13.") << QByteArray("77.HELLO") << true;
        QTest::newRow("malformed 50") << "silentOn = 13" << QByteArray("13.") << QByteArray("50.junk") << true;
        QTest::newRow("cut 50") << "silentOn = 13" << QByteArray("13.") << QByteArray("50.00000042000@D41111") << true;
        QTest::newRow("empty 50") << "silentOn = 13" << QByteArray("13.") << QByteArray("50.") << true;
        QTest::newRow("PAN request unanswered")
            << "scenario = encrypted-stripe\nsilentOn = 29" << QByteArray() << QByteArray() << true;
        // The answer stops right after the message number, so there is no status digit to read.
        QTest::newRow("cut PIN answer") << "pinStatus = 0\nsilentOn = 31" << QByteArray("31.") << QByteArray("31.")
                                        << true;
        // Here no offline message can be expected, because the device end is already gone when the
        // service gives up.
        QTest::newRow("line closed mid-way") << "disconnectAfter = 5" << QByteArray() << QByteArray() << false;
    }
    void badDeviceAnswers()
    {
        QFETCH(QString, scenario);
        QFETCH(QByteArray, prefix);
        QFETCH(QByteArray, answer);
        QFETCH(bool, offlineSent);
        rig::BluetoothRig r;
        QVERIFY(r.start(rig::scenarioOf(scenario)));
        // Must be set up before the request is sent; the silenced device would otherwise leave the
        // message without an answer and the row would test a time-out instead.
        if (!prefix.isEmpty())
            r.answerOn(prefix, answer);
        nuv::TransactionRecord request = sale();
        // Without this key the service would not ask for the PIN itself, and the row's answer to
        // message 31 would never be used.
        if (scenario.contains("pinStatus"))
            request.insert("GetPinBlock", "1");
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), -1);
        // A transaction that fails after the card was read must not hand out the track data.
        QVERIFY(!result.contains("Track2"));
        if (offlineSent)
            QCOMPARE(r.received().last(), QByteArray("00.0000"));
        QVERIFY(!r.service().isOpen());
        nuv::TransactionRecord completion;
        // A failed transaction leaves nothing to complete: with the session closed, the completion
        // is refused with -4.
        QCOMPARE(r.service().pinPadEMVResponse({{"Status", "success"}}, completion), -4);
    }

    // Line faults the links mend on their own do not change the outcome.
    void lineFaults_data()
    {
        // Each scenario disturbs the line in one way, while the card and the request stay those of
        // a plain swiped sale.
        QTest::addColumn<QString>("scenario");
        QTest::newRow("NAKs") << "nakFirst = 3";
        QTest::newRow("bad check byte") << "badLrcAt = 2";
        QTest::newRow("split frames") << "splitFrames = 1";
        QTest::newRow("card status notices") << "notices = 1";
        QTest::newRow("noise") << "garbageAt = 3";
    }
    void lineFaults()
    {
        QFETCH(QString, scenario);
        rig::BluetoothRig r;
        QVERIFY(r.start(rig::scenarioOf(scenario)));
        nuv::TransactionRecord request = sale(), result;
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), 0);
        VERIFY_KEY(result, "AccountNum", cards::kPan);
        // The outcome equals that of an undisturbed swipe, so a repeated or split frame was
        // neither lost nor taken twice.
        QCOMPARE(result.value("EntryModel"), QStringLiteral("Swipe"));
    }

    void noCardDataInTheLog()
    {
        // Created before the first rig so that the lines of connecting and of the device test are
        // captured as well.
        testing::LogCapture logs;
        for (const char *name : {"clear-stripe", "encrypted-stripe", "keyed", "pin-debit", "contactless-stripe"}) {
            rig::BluetoothRig r;
            QVERIFY(r.start(rig::scenarioOf(QStringLiteral("scenario = ") + QLatin1String(name))));
            nuv::TransactionRecord request = sale(), result;
            QCOMPARE(r.service().pinPadDeviceRequest(request, result), 0);
            // The completion gets what a caller would pass: the request, the card result merged
            // into it and the host's status. That way the log lines of the completion, which
            // handles card data too, are searched as well.
            nuv::TransactionRecord record = request;
            nuv::mergeRecord(record, result);
            record.insert("Status", "success");
            nuv::TransactionRecord completion;
            // A completed transaction returns 1 here, not 0 as the card request does.
            QCOMPARE(r.service().pinPadEMVResponse(record, completion), 1);
        }
        // Without this check and the next one the test would pass on an empty log, for example
        // when the capture is not connected.
        QVERIFY(logs.lines().size() > 50);
        QVERIFY(logs.contains(QStringLiteral("Enter pinPadDeviceRequest")));
        const int line = rig::lineWithCardData(logs.lines());
        QVERIFY2(line == -1, qPrintable(QStringLiteral("log line %1 holds card data").arg(line)));
    }
};

// The main function without a GUI still creates the application object that sockets and timers
// rely on.
QTEST_GUILESS_MAIN(PinpadCardTest)
#include "tst_pinpad_card.moc"
