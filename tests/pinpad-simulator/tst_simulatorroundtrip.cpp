// Round trips between the SDK's own pinpad link and codec and the simulated pinpad: the
// messages the SDK builds, the device's answers, and the SDK's parsers on them. The two
// sides were written apart, so each checks the other.
#include "credentials.h"
#include "linehost.h"
#include "scenario.h"
#include "simulatedpinpad.h"
#include "tlspinpadserver.h"

#include "zmessage.h"
#include "zsslcomm.h"
#include "bluetoothchannel.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>

#include <memory>

using pinpad::ZMessage;
using pinpadsim::Scenario;
using pinpadsim::SimulatedPinpad;

namespace {

// Milliseconds. It bounds each wait that names no limit of its own, so a device that stays silent
// costs a test five seconds at most per step instead of hanging it.
constexpr int kWait = 5000;
const QString kPan = QStringLiteral("4111111111111111");

// Reports success but leaves the list as it came, so the link learns of no bonded device and has
// only the test socket to work with.
class NoBondedDevices : public pinpad::BondedDeviceSource
{
public:
    bool bondedDevices(QStringList &) override { return true; }
};

// The SDK's Bluetooth link on one end of a socket pair (through its test seam), the
// simulated pinpad on the other.
struct Rig
{
    // The declaration order matters. Members are destroyed in reverse, so the link goes first,
    // then the pad, and last the socket, of which the pad was given a bare pointer in open().
    // Moving deviceSocket below pad would destroy the socket while the pad still exists.
    std::unique_ptr<QLocalSocket> deviceSocket;
    std::unique_ptr<SimulatedPinpad> pad;
    std::unique_ptr<pinpad::BluetoothChannel> link;

    // Wires both ends and connects. False means that the socket pair could not be made or that the
    // link did not report Connected within kWait. The scenario is fixed here, so a test that needs
    // another one needs another Rig.
    bool open(const Scenario &sc)
    {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return false;
        // fds[0] becomes the SDK's end and fds[1] the device's. The pad is attached before the
        // link connects, so there is already someone listening when the link sends its first byte.
        auto *linkEnd = new QLocalSocket;
        linkEnd->setSocketDescriptor(fds[0]);
        deviceSocket = std::make_unique<QLocalSocket>();
        deviceSocket->setSocketDescriptor(fds[1]);
        pad = std::make_unique<SimulatedPinpad>(sc);
        pad->attach(deviceSocket.get());
        link = std::make_unique<pinpad::BluetoothChannel>();
        link->setBondedDeviceSource(std::make_unique<NoBondedDevices>());
        link->setTestDevice(linkEnd);
        // The spy has to exist before connectToPinPad(), because the signal may be emitted during
        // that call. For the same reason the count is looked at first: wait() notices only
        // emissions that come after it starts, and would time out on a signal that had already
        // arrived.
        QSignalSpy connected(link.get(), &pinpad::ZCommunicationProtocolInterface::Connected);
        link->connectToPinPad();
        return connected.count() > 0 || connected.wait(kWait);
    }

    // A request: the answer text, or a marker when none came.
    QByteArray request(const QByteArray &frame, int timeoutMs = kWait)
    {
        // The marker starts with '<', so it can never pass for a message, which starts with its
        // number. Callers can therefore test the prefix of the result without checking for failure
        // separately.
        QByteArray reply;
        if (!link->send(frame, reply, timeoutMs))
            return "<no answer>";
        return reply;
    }
    // Uses the overload of send() without a reply buffer, for messages the device acknowledges but
    // does not answer. Sending one of these through request() would wait for a text that does not
    // come.
    bool notice(const QByteArray &frame) { return link->send(frame, kWait); }
};

// Lays out the 20 card configuration fields in fixed columns, each followed by a space. The widths
// add up to 36, so with 20 separators the record is 56 bytes long whatever the fields hold.
QByteArray cardRecord(const QList<QByteArray> &fields)
{
    static const int widths[20] = {1, 1, 1, 2, 3, 5, 1, 1, 1, 1, 6, 3, 1, 1, 1, 1, 1, 1, 3, 1};
    QByteArray out;
    // An overlong field loses characters on its left, a short one is padded there, and a missing
    // one becomes blanks because value() returns an empty array past the end. Field 5 has width 5,
    // so "0" turns into four spaces, the zero and the separator.
    for (int i = 0; i < 20; ++i)
        out += fields.value(i).right(widths[i]).rightJustified(widths[i], ' ') + ' ';
    return out;
}

// Gives the form in which the SDK's tag maps hold text: hexOf("A") is "41" and hexOf("D") is "44".
// Letters among the digits come out in lower case, which matters when comparing with text from
// elsewhere.
QString hexOf(const char *ascii)
{
    return QString::fromLatin1(QByteArray(ascii).toHex());
}

} // namespace

// Each test that talks over the socket pair opens its own Rig, so no device state passes from one
// data row to the next. What the tests do share is the temporary directory and the environment
// variable that points to it.
class SimulatorRoundTripTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_appDir;

    // Card configuration, online, transaction type, payment type, total, amount: the card
    // procedure up to the card. Returns the amount message's answer.
    QByteArray cardStart(Rig &rig)
    {
        // The record is read, changed and written back, so the fields that are not touched keep
        // the values the device reported. The count of 20 is checked first because the loop below
        // indexes into the list.
        QList<QByteArray> fields;
        if (!ZMessage::parseReadCardConfig(rig.request(ZMessage::buildReadCardConfigMessage(QStringLiteral("CREDIT"))),
                                           fields)
            || fields.size() != 20)
            return "<card configuration unreadable>";
        for (int i : {5, 6, 8})
            fields[i] = "0";
        QByteArray record = cardRecord(fields);
        // The same bytes are kept in record for the comparison with the pad's copy, so a change in
        // padding on the way counts as a loss, not only a changed field.
        const QByteArray written = rig.request(ZMessage::buildWriteCardConfigMessage(QStringLiteral("CREDIT"), record));
        // The status is the character at offset 3, right after the message number and its dot; '2'
        // means written. The size is checked first because at() must not be called beyond the end.
        if (written.size() < 4 || written.at(3) != '2')
            return "<card configuration not written>";
        // The device keeps what was written.
        if (rig.pad->cardConfiguration('2') != record)
            return "<card configuration lost>";
        if (!ZMessage::parseOnlineResMsg(rig.request(ZMessage::buildOnlineMsg())))
            return "<not online>";
        // The order is part of the procedure: the device goes online before it is told the
        // transaction type, and the payment type and total come before the amount. The type and
        // the total are only acknowledged, whereas the payment type has an answer to parse.
        if (!rig.notice(ZMessage::build_EMV_14_Message(QStringLiteral("SALE"))))
            return "<no ACK for the transaction type>";
        if (!ZMessage::parsePaymenType(
                rig.request(ZMessage::build_EMV_04_Message(QStringLiteral("CREDIT"), QStringLiteral("1000")))))
            return "<payment type refused>";
        // The label is filled with dots to 94 characters, 9 of text and 85 dots, and the six
        // characters of "$10.00" bring the line to 100. The amount message below states the same
        // sum in cents, as "1000".
        const QString total =
            QStringLiteral("TOTAL DUE").leftJustified(94, QLatin1Char('.')) + QStringLiteral("$10.00");
        if (!rig.notice(ZMessage::build_28_Message(120, total, false)))
            return "<no ACK for the total>";
        // The answer is returned unparsed because its kind depends on the scenario: "50." for
        // stripe data, "33.02" when a chip transaction begins, "33.05" when it ends early. Earlier
        // failures return a marker in angle brackets, which fails the caller's prefix check.
        return rig.request(ZMessage::buildAmountMsg(QStringLiteral("1000"), QStringLiteral("0")));
    }

    // Completion with the gateway's answer: the card's final message's tag 1003.
    QString emvCompletion(Rig &rig, const QString &gatewayCode, bool expectContinue = false)
    {
        // The gateway's code travels in EMV8A, and the test expects the codec to fit the whole
        // record into a single frame. Failures are returned as marker texts, so the caller's
        // comparison shows which step went wrong.
        ZMessage codec;
        const QMap<QString, QString> record{{QStringLiteral("EMV8A"), gatewayCode},
                                            {QStringLiteral("EMV91"), QStringLiteral("00112233445566770012")}};
        const QList<QByteArray> frames = codec.buildEMVResponseMessage(record);
        if (frames.size() != 1)
            return QStringLiteral("<no 33.04>");
        const QByteArray reply = rig.request(frames.first());
        QMap<QString, QString> tags, lengths;
        ZMessage::parseEMVStruct(reply, tags, lengths);
        // When the card is expected to ask again, the function stops here, before messages 34 and
        // offline, so the transaction stays open. The caller then calls it a second time to
        // complete it.
        if (expectContinue)
            return reply.startsWith("33.03") ? QStringLiteral("continue") : QStringLiteral("<no second request>");
        if (!reply.startsWith("33.05"))
            return QStringLiteral("<no final message>");
        // Only the final message closes the card part; after it, message 34 must be answered and
        // the offline message acknowledged before the result counts. A wrong outcome and a failed
        // closing step thus give different texts.
        if (rig.request(ZMessage::build_34_Message(QStringLiteral("R"))) == "<no answer>")
            return QStringLiteral("<no answer to 34>");
        if (!rig.notice(ZMessage::buildOfflineMsg()))
            return QStringLiteral("<offline refused>");
        // The value is still hexadecimal text, so an approval reads "41" and not "A". A final
        // message without the tag yields an empty string, which matches none of the expected
        // results.
        return tags.value(QStringLiteral("1003"));
    }

private slots:
    // Qt Test runs this once before the other tests. The directory is checked before its path goes
    // into the environment, since a failed QVERIFY leaves the function at once. tlsLink later puts
    // its credentials below this same path.
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral(
            "pinpad.simulator.info=false\npinpad.link.debug=false\npinpad.link.info=false\npinpad.codec.debug=false"));
        QVERIFY(m_appDir.isValid());
        qputenv("NUVSDK_APP_DIR", m_appDir.path().toLocal8Bit());
    }

    // The entry column names the one card flag expected to be set. "Swipe" corresponds to none of
    // them, so for a plain swipe all three flags have to be false.
    void stripeCards_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("withPin");
        QTest::newRow("clear stripe") << "scenario=clear-stripe"
                                      << "Swipe" << false << false;
        QTest::newRow("encrypted stripe") << "scenario=encrypted-stripe"
                                          << "Swipe" << true << false;
        QTest::newRow("keyed") << "scenario=keyed"
                               << "Manual" << false << false;
        QTest::newRow("contactless stripe") << "scenario=contactless-stripe"
                                            << "Proximity" << false << false;
        QTest::newRow("chip card swiped") << "scenario=fallback-swipe"
                                          << "EMVFallback2Swip" << false << false;
        QTest::newRow("stripe with PIN") << "scenario=pin-debit"
                                         << "Swipe" << false << true;
    }

    void stripeCards()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, entry);
        QFETCH(bool, encrypted);
        QFETCH(bool, withPin);
        Rig rig;
        QVERIFY(rig.open(linehost::scenarioOf(scenario)));
        const QByteArray reply = cardStart(rig);
        QVERIFY2(reply.startsWith("50."), reply.left(3).constData());

        // The two strings beside the card data are fields the device wants back. They must be kept
        // unchanged until the host's decision is sent at the end of the test.
        ZMessage::ZCardData card;
        QString first, second;
        QCOMPARE(ZMessage::parseAuthReq(reply, card, first, second), 0);
        QCOMPARE(card.proximity, entry == QLatin1String("Proximity"));
        QCOMPARE(card.fallbackSwipe, entry == QLatin1String("EMVFallback2Swip"));
        QCOMPARE(card.manualEntry, entry == QLatin1String("Manual"));
        // With encryption the account and expiry date are not compared in the card data but
        // requested by separate messages. The account comes masked: the first six digits "411111"
        // and the last four "1111" must match, and the digits between them are not checked.
        if (encrypted) {
            QVERIFY(!card.keyId.isEmpty());
            QCOMPARE(card.encryptTarget, QStringLiteral("2"));
            QString pan, exp;
            QVERIFY(ZMessage::parsePANMsg(rig.request(ZMessage::buildPANMsg()), pan));
            QVERIFY2(pan.startsWith(kPan.left(6)) && pan.endsWith(kPan.right(4)), "masked test account");
            QVERIFY(ZMessage::parseExpDateMsg(rig.request(ZMessage::buildExpDateMsg()), exp));
            QCOMPARE(exp, QStringLiteral("3012"));
        } else {
            // A mismatch prints the fixed text; QCOMPARE would print both account numbers into the
            // test log.
            QVERIFY2(card.accountNum == kPan, "the test account");
            QCOMPARE(card.expDate, QStringLiteral("3012"));
        }
        // Both lengths are in characters. Without a PIN both fields have to be empty, so a stray
        // value left in a record without a PIN fails here as well.
        QCOMPARE(card.pinBlock.size(), withPin ? 16 : 0);
        QCOMPARE(card.ksn.size(), withPin ? 20 : 0);
        if (card.proximity) {
            QByteArray value;
            QVERIFY(ZMessage::parseVariableResponse_29_Message(
                rig.request(ZMessage::buildVariableRequest_29_Message(QStringLiteral("000606"))), value));
            QVERIFY(!value.isEmpty());
        }
        // The host's decision reaches the device through the echo fields it sent.
        QVERIFY(rig.notice(ZMessage::buildMSRAuthRspMessage(true, first, second)));
        // The notice returns once the message is acknowledged, which may be before the pad has
        // worked through it. The macro keeps the event loop running and polls until the outcome is
        // 1, the value for the approval sent above, or the time is up.
        QTRY_COMPARE_WITH_TIMEOUT(rig.pad->stripeOutcome(), 1, kWait);
        QVERIFY(rig.notice(ZMessage::buildOfflineMsg()));
    }

    // Covers each one-digit status from 0 to 9. The number is both the suffix of the scenario's
    // name and the value parsePinReq() has to return.
    void pinOnly_data()
    {
        QTest::addColumn<int>("status");
        for (int s = 0; s <= 9; ++s)
            QTest::addRow("status %d", s) << s;
    }

    // Only the online message precedes the PIN request; no card procedure is needed. Status 0 is
    // the sole one that brings data, and for 1 to 9 both outputs must stay empty.
    void pinOnly()
    {
        QFETCH(int, status);
        Rig rig;
        QVERIFY(rig.open(linehost::scenarioOf(QStringLiteral("scenario=pin-only-%1").arg(status))));
        QVERIFY(ZMessage::parseOnlineResMsg(rig.request(ZMessage::buildOnlineMsg())));
        QString ksn, pinBlock;
        QCOMPARE(ZMessage::parsePinReq(rig.request(ZMessage::buildPinReqMsg(kPan)), ksn, pinBlock), status);
        QCOMPARE(pinBlock.size(), status == 0 ? 16 : 0);
        QCOMPARE(ksn.size(), status == 0 ? 20 : 0);
    }

    // The gateway's code and the card's result are separate columns because the card has the last
    // word: in "card declines" the gateway approves with "00" and the final message still carries
    // "D".
    void emvCards_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("gatewayCode");
        QTest::addColumn<QString>("result"); // tag 1003 as the SDK stores it
        QTest::newRow("contact, approved") << "scenario=emv-contact"
                                           << "00" << hexOf("A");
        QTest::newRow("contact, declined by the gateway") << "scenario=emv-contact"
                                                          << "05" << hexOf("D");
        QTest::newRow("contact, card declines") << "scenario=emv-decline"
                                                << "00" << hexOf("D");
        QTest::newRow("contact, other outcome") << "scenario=emv-other"
                                                << "00" << hexOf("B");
        // Settings after the semicolon modify the named scenario, so this row runs the same
        // approved contact transaction with only the delivery of the request changed.
        QTest::newRow("contact, request in two parts") << "scenario=emv-contact;emvSplit=1"
                                                       << "00" << hexOf("A");
        QTest::newRow("contact with PIN") << "scenario=emv-contact;emvPin=1"
                                          << "00" << hexOf("A");
        QTest::newRow("contactless, approved") << "scenario=emv-contactless"
                                               << "00" << hexOf("A");
        QTest::newRow("second authorization") << "scenario=emv-continue"
                                              << "00" << hexOf("A");
    }

    void emvCards()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, gatewayCode);
        QFETCH(QString, result);
        const Scenario sc = linehost::scenarioOf(scenario);
        const bool contactless = sc.card == Scenario::Card::EmvContactless;
        Rig rig;
        QVERIFY(rig.open(sc));
        const QByteArray start = cardStart(rig);
        QVERIFY2(start.startsWith("33.02"), start.left(5).constData());
        // The card-inserted notice was taken by the link, which noted the chip.
        QCOMPARE(rig.link->getCardTypeAndState() == 0, !contactless);

        QByteArray request;
        // A contactless card needs nothing more after 33.02, and the device sends its request
        // unasked. With a contact card the payment type and the amount have to be sent again after
        // the insertion, and 33.03 is the answer to that second amount.
        if (contactless) {
            QVERIFY(rig.link->getMsg(request, kWait));
        } else {
            QVERIFY(ZMessage::parsePaymenType(
                rig.request(ZMessage::build_EMV_04_Message(QStringLiteral("CREDIT"), QStringLiteral("1000")))));
            request = rig.request(ZMessage::buildAmountMsg(QStringLiteral("1000"), QStringLiteral("0")));
        }
        QVERIFY(request.startsWith("33.03"));
        QMap<QString, QString> tags, lengths;
        ZMessage::parseEMVStruct(request, tags, lengths);
        if (sc.emvSplit) {
            // More to follow (offset 9): the rest comes on the device's own.
            QCOMPARE(request.at(9), '1');
            QByteArray rest;
            QVERIFY(rig.link->getMsg(rest, kWait));
            QCOMPARE(rest.at(9), '0');
            // The second part is parsed into the same maps as the first, so the checks below need
            // not know which of the two messages carried a tag.
            ZMessage::parseEMVStruct(rest, tags, lengths);
        }
        QVERIFY2(tags.value(QStringLiteral("5A")) == kPan, "the test account in tag 5A");
        // The amount is padded with zeros to twelve digits, so the "1000" that was sent returns as
        // "000000001000".
        QCOMPARE(tags.value(QStringLiteral("9F02")), QStringLiteral("000000001000"));
        // The hexadecimal text is "44" for contactless and "43" for contact. Both consist of
        // digits only, so the letter case of the text plays no part here, unlike in the result
        // compared at the end.
        QCOMPARE(tags.value(QStringLiteral("9001")), hexOf(contactless ? "D" : "C"));
        // 36 is a count of bytes after decoding; the tag's text is twice as long.
        if (sc.emvPin)
            QCOMPARE(QByteArray::fromHex(tags.value(QStringLiteral("99")).toLatin1()).size(), 36);

        // In this scenario the first completion leads to another 33.03 instead of the final
        // message. The same gateway code is then sent once more, and only that second round yields
        // a result.
        if (sc.emvContinue)
            QCOMPARE(emvCompletion(rig, gatewayCode, true), QStringLiteral("continue"));
        QCOMPARE(emvCompletion(rig, gatewayCode).toLower(), result.toLower());
    }

    // Each code serves three times: as the row's name, as the suffix of the scenario and as the
    // expected content of tag 1010. A new code needs only an entry in this list, provided the
    // simulator knows the scenario.
    void earlyEnd_data()
    {
        QTest::addColumn<QString>("code");
        for (const char *code : {"ARRT", "ARSF", "CABLK", "CAN", "CDIV", "CDIVN", "CEXP", "CNSUP", "CRPRE", "CRSF",
                                 "FATAL", "T2CF", "TPSF", "UITMO"})
            QTest::newRow(code) << QString::fromLatin1(code);
    }

    void earlyEnd()
    {
        QFETCH(QString, code);
        Rig rig;
        QVERIFY(rig.open(linehost::scenarioOf(QStringLiteral("scenario=emv-early-end-") + code)));
        const QByteArray reply = cardStart(rig);
        // The final message takes the place of 33.02 as the answer to the amount, so there is no
        // request and no completion to run. For "CAN" the tag holds the digits 43414e, which
        // decode back to the three letters.
        QVERIFY(reply.startsWith("33.05"));
        QMap<QString, QString> tags, lengths;
        ZMessage::parseEMVStruct(reply, tags, lengths);
        // Stored as the hexadecimal text of the code's bytes.
        QCOMPARE(QByteArray::fromHex(tags.value(QStringLiteral("1010")).toLatin1()), code.toLatin1());
    }

    // Silence is the expected result, so the wait is cut to 300 ms; with the default the test
    // would spend the full five seconds every time it passes.
    void noCard()
    {
        Rig rig;
        QVERIFY(rig.open(linehost::scenarioOf(QStringLiteral("scenario=no-card"))));
        QVERIFY(ZMessage::parseOnlineResMsg(rig.request(ZMessage::buildOnlineMsg())));
        QCOMPARE(rig.request(ZMessage::buildAmountMsg(QStringLiteral("1000"), QStringLiteral("0")), 300),
                 QByteArray("<no answer>"));
    }

    void quickChip_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("approved");
        QTest::newRow("approved") << "scenario=quick-chip" << true;
        QTest::newRow("declined") << "scenario=quick-chip;quickChip=decline" << false;
        QTest::newRow("final message first") << "scenario=quick-chip;quickChipViaFinal=1" << true;
    }

    void quickChip()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, approved);
        const Scenario sc = linehost::scenarioOf(scenario);
        Rig rig;
        QVERIFY(rig.open(sc));
        QVERIFY(cardStart(rig).startsWith("33.02"));
        // This exchange sets the quick chip flow apart from the ordinary one: it comes after the
        // card start and before the payment type and amount are repeated. The completion further
        // down then carries no answer from a gateway.
        QVERIFY(rig.request(ZMessage::build_EMV_33_01_Message()) != "<no answer>");
        QVERIFY(ZMessage::parsePaymenType(
            rig.request(ZMessage::build_EMV_04_Message(QStringLiteral("CREDIT"), QStringLiteral("1000")))));
        QVERIFY(rig.request(ZMessage::buildAmountMsg(QStringLiteral("1000"), QStringLiteral("0"))).startsWith("33.03"));
        QByteArray final = rig.request(ZMessage::build_EMV_33_04_QuickchipMessage());
        // The result may come directly or behind a final message. In the second case the 33.05 is
        // the answer to the request and 33.01 follows on the device's own, so it is fetched with
        // getMsg(). A 33.05 in a scenario that does not ask for it fails the test.
        if (final.startsWith("33.05")) {
            QVERIFY(sc.quickChipViaFinal);
            QVERIFY(rig.link->getMsg(final, kWait));
        }
        // The decision is the single character at offset 16, hence the demand for more than 16
        // bytes before reading it. 'A' is an approval and anything else counts as not approved.
        QVERIFY(final.startsWith("33.01") && final.size() > 16);
        QCOMPARE(final.at(16) == 'A', approved);
        QVERIFY(rig.request(ZMessage::build_34_Message(QStringLiteral("S"))).contains("34."));
        QVERIFY(rig.notice(ZMessage::build_24_Message(QStringLiteral("24.MSG.K3Z"),
                                                      QStringLiteral("TPROMPTLINE1,Please Remove Card"), 0)));
    }

    void applicationId_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("ready") << QString() << QByteArray("22.");
        QTest::newRow("busy") << "scenario=busy" << QByteArray("PinPad busy");
        QTest::newRow("no serial") << "scenario=no-serial" << QByteArray("Device Serial Number not defined");
    }

    void applicationId()
    {
        QFETCH(QString, scenario);
        QFETCH(QByteArray, answer);
        Rig rig;
        QVERIFY(rig.open(linehost::scenarioOf(scenario)));
        // The answer is searched for the text instead of compared as a whole, since the busy and
        // missing-serial rows expect an error text where the ready row expects message 22.
        QVERIFY(rig.request(ZMessage::buildApplicationIdMsg()).contains(answer));
        // Then EMV on: groups 19 and 8, answered with status 2.
        const QByteArray reply = rig.request(ZMessage::build_60_Message(
            QList<pinpad::ZConfigurationWriteData>{{19, 1, QStringLiteral("1")}, {8, 1, QStringLiteral("9")}}));
        QVERIFY(reply.size() > 3 && reply.at(3) == '2');
        QCOMPARE(rig.pad->configuration().value(QStringLiteral("19.1")), QByteArray("1"));
        QCOMPARE(rig.pad->configuration().value(QStringLiteral("8.1")), QByteArray("9"));
    }

    void signature()
    {
        Rig rig;
        QVERIFY(rig.open(linehost::scenarioOf(QStringLiteral("scenario=signature"))));
        const QByteArray name = rig.request(ZMessage::buildDeviceReferenceID());
        QVERIFY(name.startsWith("29.20000255"));
        // The prefix checked above is 11 characters long, so the name starts at offset 11.
        QCOMPARE(name.mid(11), QByteArray("SIMPINPAD-SIG"));
        // The signature gets 20 seconds, four times the usual wait.
        QVERIFY(rig.request(ZMessage::buildElecSignReqMsg(), 20000).startsWith("20."));
        QByteArray count;
        QVERIFY(ZMessage::parseVariableResponse_29_Message(
            rig.request(ZMessage::buildVariableRequest_29_Message(QStringLiteral("712"))), count));
        // Variable 712 gives the number of blocks. Pinning it to 3 here is what allows the loop
        // below to use a fixed count.
        QCOMPARE(count, QByteArray("3"));
        QByteArray collected;
        for (int i = 0; i < 3; ++i) {
            QByteArray block;
            // The blocks sit in consecutive variables, 700, 701 and 702, and are joined in that
            // order. Reading them in another order would put the wrong block at the front, where
            // the signature's opening text is checked.
            QVERIFY(ZMessage::parseVariableResponse_29_Message(
                rig.request(ZMessage::buildVariableRequest_29_Message(QString::number(700 + i))), block));
            collected += block;
        }
        QVERIFY(collected.startsWith("SIMSIG00"));
    }

    void prompts_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QByteArray>("data"); // the answer after the message number
        const QStringList number = QStringList{"21", "222", "2"};
        const QStringList selection{"24", ".AMTV.K3Z", "TPROMPTLINE1,", "Tip?"};
        // The answer is a status digit followed by the input: "01234" is status 0 with 1234
        // entered, and "03" below is status 0 with choice 3. A cancelled or failed number prompt
        // brings the digit alone.
        QTest::newRow("number") << "scenario=prompt-number" << number << QByteArray("01234");
        QTest::newRow("number cancelled") << "scenario=prompt-cancel" << number << QByteArray("1");
        QTest::newRow("number, invalid form") << "scenario=prompt-status-4" << number << QByteArray("4");
        QTest::newRow("selection") << "scenario=prompt-selection;formValue=3" << selection << QByteArray("03");
        // A selection left with ESC differs from a cancelled number: the status is still 0 and the
        // escape character stands where the choice would be. Code that looks at the status alone
        // would take it for an answer.
        QTest::newRow("selection cancelled with ESC") << "scenario=prompt-cancel" << selection << QByteArray("0\x1B");
        QTest::newRow("selection timed out") << "scenario=prompt-status-8" << selection << QByteArray("8");
    }

    void prompts()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, list);
        QFETCH(QByteArray, data);
        Rig rig;
        QVERIFY(rig.open(linehost::scenarioOf(scenario)));
        QStringList fromTable;
        if (list.first() == QLatin1String("21")) {
            // The numeric question comes from the SDK's message table.
            QVERIFY(ZMessage::getMessageListByID(QStringLiteral("001"), fromTable));
            // Ties the literal list in the data function to the SDK's table entry, so a change in
            // either one shows up here and not as a puzzling answer from the device.
            QCOMPARE(fromTable, list);
        }
        QByteArray got;
        // The same list builds the request and parses the reply, as the list's kind decides how
        // both are laid out.
        QVERIFY(ZMessage::parseMsgByMessageList(list, rig.request(ZMessage::buildMsgByMessageList(list)), got));
        QCOMPARE(got, data);
        // A message shown on the form takes only the acknowledgement.
        QVERIFY(rig.notice(ZMessage::buildMsgByMessageList({"24", ".MSG.K3Z", "TPROMPTLINE1,", "Hello"})));
        QVERIFY(rig.notice(ZMessage::buildOfflineMsg()));
    }

    void fileTransfer_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("one packet") << 1000;
        QTest::newRow("three packets, every byte value") << 6000;
    }

    void fileTransfer()
    {
        QFETCH(int, size);
        QByteArray content;
        // The bytes run from 0 to 255 over and over, so zero bytes and values above 127 pass
        // through the encoding too. 6000 bytes make 8000 Base64 characters before encoding_8 is
        // applied.
        for (int i = 0; i < size; ++i)
            content.append(char(i % 256));
        const QByteArray encoded = ZMessage::encoding_8(QString::fromLatin1(content.toBase64()));
        Rig rig;
        QVERIFY(rig.open(Scenario()));
        // Division rounded up: 3076 encoded bytes need one packet and 3077 need two.
        const int packets = (encoded.size() + 3075) / 3076;
        for (int i = 0; i < packets; ++i) {
            // The flag tells the device where a packet belongs: 0 for the only one, 1 for the
            // first, 2 for those between, 3 for the last. Three packets go out as 1, 2, 3. The
            // single-packet case must be tested first, since that packet is also number 0.
            const QString flag = packets == 1 ? QStringLiteral("0")
                : i == 0                      ? QStringLiteral("1")
                : i == packets - 1            ? QStringLiteral("3")
                                              : QStringLiteral("2");
            // Packet numbers start at 1 although the loop starts at 0. mid() shortens the last
            // piece to what is left.
            const QByteArray frame = ZMessage::build_62_message(flag, QString::number(i + 1), QStringLiteral("AD7.JPG"),
                                                                encoded.mid(i * 3076, 3076));
            // Packets with more to follow are only acknowledged. The device answers with a status
            // after the last or only packet, so waiting for a reply earlier would end in a
            // timeout.
            if (flag == QLatin1String("1") || flag == QLatin1String("2")) {
                QVERIFY(rig.notice(frame));
                continue;
            }
            const QByteArray reply = rig.request(frame);
            QVERIFY(reply.size() >= 5 && reply.at(3) == '0');
        }
        // The comparison is with the original bytes, not the encoded ones, so it covers the
        // device's decoding and the joining of the packets as well.
        QVERIFY(rig.pad->receivedFiles().value(QStringLiteral("AD7.JPG")) == content);
    }

    void registration_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("status");
        QTest::newRow("registered") << "scenario=register-success;jsonDelayMs=50"
                                    << "success";
        QTest::newRow("status busy") << "scenario=status-busy;jsonDelayMs=50"
                                     << "fail";
    }

    void registration()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, status);
        Rig rig;
        QVERIFY(rig.open(linehost::scenarioOf(scenario)));
        // Nothing is sent: the answer comes on the device's own.
        const QJsonObject answer = QJsonDocument::fromJson(rig.request(QByteArray())).object();
        // If nothing arrives, the marker text does not parse as JSON, the object is empty and the
        // status is an empty string. A missing answer therefore fails in both rows, including the
        // one that expects "fail".
        QCOMPARE(answer.value(QStringLiteral("Status")).toString(), status);
    }

    // The upper four faults are ones the link has to recover from, and the lower three leave the
    // request without an answer. The 22 in two of them is the number of the message that triggers
    // the fault.
    void lineFaults_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("answered");
        QTest::newRow("first two frames refused") << "nakFirst=2" << true;
        QTest::newRow("bad LRC once") << "badLrcAt=1" << true;
        QTest::newRow("frames split") << "splitFrames=1" << true;
        QTest::newRow("notices interleaved") << "notices=1" << true;
        QTest::newRow("EOT instead of the answer") << "eotOn=22" << false;
        QTest::newRow("silence") << "silentOn=22" << false;
        QTest::newRow("disconnect after the message") << "disconnectAfter=1" << false;
    }

    void lineFaults()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, answered);
        const Scenario sc = linehost::scenarioOf(scenario);
        Rig rig;
        QVERIFY(rig.open(sc));
        const QByteArray reply = rig.request(ZMessage::buildApplicationIdMsg(), 1000);
        // In the unanswered rows the reply is the marker from request(), which does not start with
        // "22.", so the comparison expects false there.
        QCOMPARE(reply.startsWith("22."), answered);
        QCOMPARE(rig.pad->receivedTexts().size(), 1); // a refused frame is not a message
        // With nakFirst=2 the frame is refused twice and then accepted, which gives two refusals
        // and one received text. In the other rows the setting is not given and the count must
        // match its default.
        QCOMPARE(rig.pad->counters().naksSent, sc.nakFirst);
        // A reply with a bad check value must be refused by the link exactly once and then arrive
        // intact, as the row also expects an answer.
        QCOMPARE(rig.pad->counters().naksReceived, sc.badLrcAt ? 1 : 0);
        if (sc.notices)
            QCOMPARE(rig.link->getCardTypeAndState(), 4); // a notice that is no card status changes nothing
    }

    // The SDK's TLS link against the simulator's server, with the credentials laid out where
    // the link looks for them.
    void tlsLink_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("server of the trusted CA") << true;
        QTest::newRow("server of another CA") << false;
    }

    void tlsLink()
    {
        QFETCH(bool, trusted);
        pinpadsim::Credentials sdk, other;
        QString error;
        // The first set is generated where the link looks for its files, below the directory named
        // in the environment. The second goes to a separate directory, so its authority is unknown
        // to the link.
        QVERIFY2(pinpadsim::Credentials::generate(m_appDir.filePath(QStringLiteral("certificate/PinPad")), {}, &sdk,
                                                  &error),
                 qPrintable(error));
        QVERIFY2(pinpadsim::Credentials::generate(m_appDir.filePath(QStringLiteral("other")), {}, &other, &error),
                 qPrintable(error));
        const pinpadsim::Credentials &serverSide = trusted ? sdk : other;

        pinpadsim::TlsPinpadServer server;
        server.setScenario(linehost::scenarioOf(QStringLiteral("scenario=clear-stripe")));
        // The authority handed to the server is the same in both rows; only the server's own
        // certificate and key change. The second row thus tests whether the link rejects a server
        // it cannot verify.
        QVERIFY2(server.loadCredentials(serverSide.serverCertificate, serverSide.serverKey, sdk.caCertificate, &error),
                 qPrintable(error));
        // Port 0 lets the system choose a free one, so parallel runs do not collide. The real
        // number is known only after listen(), which is why the link is configured afterwards.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));

        pinpad::ZSSLComm link;
        link.setConf(QStringLiteral("127.0.0.1"), QString::number(server.serverPort()));
        QCOMPARE(link.connectToPinPad(), trusted);
        // For the untrusted server the refused connection is the whole test, and there is no link
        // to send anything over.
        if (!trusted)
            return;
        QByteArray reply;
        QVERIFY(link.send(ZMessage::buildApplicationIdMsg(), reply, kWait));
        QVERIFY(reply.startsWith("22."));
        // The amount is sent without the configuration steps of cardStart(), and the clear-stripe
        // scenario still answers with card data. The subject here is the transport, with one short
        // and one card-bearing exchange to show that it works.
        QVERIFY(link.send(ZMessage::buildAmountMsg(QStringLiteral("1000"), QStringLiteral("0")), reply, kWait));
        ZMessage::ZCardData card;
        QString first, second;
        QCOMPARE(ZMessage::parseAuthReq(reply, card, first, second), 0);
        QVERIFY2(card.accountNum == kPan, "the test account over TLS");
        link.disconnectFromPinPad();
    }
};

// The test class is declared in this source file, so the generated meta-object code has to be
// included after it; without that include the program would not link.
QTEST_MAIN(SimulatorRoundTripTest)
#include "tst_simulatorroundtrip.moc"
