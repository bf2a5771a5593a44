// The session and the service facade: amounts, the device test, EMV switching, signal
// relays, closing, and the factory.
#include "servicerig.h"

#include "bluetoothchannel.h"
#include "waits.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <thread>

using pinpad::ZIPP3xxPinpadService;
using pinpad::ZPINPADManage;
using pinpadsim::Scenario;

// Declared by hand with C linkage, so the linker matches it by its bare name and does not check
// the parameter or return type; the declaration must be kept in step with the definition. The
// caller owns the returned object.
extern "C" pinpad::ZPinpadInterface *createPinpadObject(int channelType);

// The tests work at two levels. The amount and reset tests drive a ZPINPADManage directly and need
// no pad, while the others go through the service, mostly with a BluetoothRig whose simulated pad
// records each message it receives. Return codes are checked together with that record, because
// several failures share the code 0 and differ only in what was sent.
class PinpadSessionTest : public rig::ServiceTestCase
{
    Q_OBJECT
public:
    PinpadSessionTest() : ServiceTestCase(20) {}

private:
private slots:

    // The first four columns are request fields and the last two are the expected results, all as
    // text in whole cents. The tip and the tax go into the total, while the cash-back is reported
    // on its own.
    void amounts_data()
    {
        QTest::addColumn<QString>("mainAmt");
        QTest::addColumn<QString>("tipAmt");
        QTest::addColumn<QString>("taxAmt");
        QTest::addColumn<QString>("cashBack");
        QTest::addColumn<QString>("total");
        QTest::addColumn<QString>("cashBackOut");
        // 1000 + 200 + 80 = 1280, and the 500 of cash-back is left out of the total.
        QTest::newRow("all parts") << "1000"
                                   << "200"
                                   << "80"
                                   << "500"
                                   << "1280"
                                   << "500";
        // With an empty main amount the total is 0, not the 280 that the tip and the tax would
        // give.
        QTest::newRow("no main amount") << ""
                                        << "200"
                                        << "80"
                                        << ""
                                        << "0"
                                        << "0";
        // Unlike an empty main amount, text that is not a whole number counts as 0 and the rest is
        // still added: 0 + 200 + 80 = 280.
        QTest::newRow("main amount not whole cents") << "12.50"
                                                     << "200"
                                                     << "80"
                                                     << "0"
                                                     << "280"
                                                     << "0";
        // Letters, a lone space and mixed text each count as 0, so only the main 1000 remains.
        QTest::newRow("non-numeric parts") << "1000"
                                           << "abc"
                                           << " "
                                           << "x1"
                                           << "1000"
                                           << "0";
        // The value exceeds even an unsigned 64-bit integer, so it counts as 0 like other
        // unreadable text and the total is the tip of 5.
        QTest::newRow("20 digits") << "99999999999999999999"
                                   << "5"
                                   << ""
                                   << "99999999999999999999"
                                   << "5"
                                   << "0";
        // Each part fits a signed 64-bit integer, whose maximum is about 9.22e18, but their sum of
        // 1.8e19 does not. The total becomes 0 instead of wrapping round.
        QTest::newRow("sum out of range") << "9000000000000000000"
                                          << "9000000000000000000"
                                          << ""
                                          << ""
                                          << "0"
                                          << "0";
        // The total and the cash-back are each in range here; it is the two together, 1.8e19, that
        // overflow. Both results then drop to 0, not just one of them.
        QTest::newRow("amount and cash-back out of range") << "9000000000000000000"
                                                           << ""
                                                           << ""
                                                           << "9000000000000000000"
                                                           << "0"
                                                           << "0";
        // The same rule at the lower end: -1.8e19 is below the signed 64-bit minimum of about
        // -9.22e18.
        QTest::newRow("amount and negative cash-back out of range") << "-9000000000000000000"
                                                                    << ""
                                                                    << ""
                                                                    << "-9000000000000000000"
                                                                    << "0"
                                                                    << "0";
        // Negative parts are accepted and subtracted: 1000 - 200 = 800.
        QTest::newRow("negative tip") << "1000"
                                      << "-200"
                                      << ""
                                      << ""
                                      << "800"
                                      << "0";
    }
    void amounts()
    {
        QFETCH(QString, mainAmt);
        QFETCH(QString, tipAmt);
        QFETCH(QString, taxAmt);
        QFETCH(QString, cashBack);
        ZPINPADManage manage(pinpad::ChannelBluetooth);
        nuv::TransactionRecord request{{"MainAmt", mainAmt}, {"TipAmt", tipAmt}, {"IncTaxAmt", taxAmt}};
        // An empty column leaves the field out of the request altogether, so these rows cover an
        // absent cash-back, not an empty one.
        if (!cashBack.isEmpty())
            request.insert("IncCashBackAmt", cashBack);
        nuv::TransactionRecord response;
        // The check passes in every row: unreadable or overflowing amounts change the results but
        // do not stop the transaction from starting.
        QVERIFY(manage.checkDataToStart(request, response));
        QTEST(manage.totalAmount(), "total");
        QTEST(manage.cashBackAmount(), "cashBackOut");
    }

    void serviceDeletesItsSessionAtOnce()
    {
        // The terminal worker deletes its service as its thread ends, when no deferred
        // deletion runs any more: the session must go with the service, there and then. A
        // plain thread has no event loop at all.
        QPointer<ZPINPADManage> session;
        // Filled in on the owner thread straight after the delete. A QPointer turns null once its
        // object is destroyed, so a session merely queued for deletion would still show as present
        // at that moment.
        bool goneWithTheService = false;
        std::thread owner([&] {
            auto *service = new pinpad::ZIPP3xxPinpadService(pinpad::ChannelEthernet);
            session = service->manage();
            delete service;
            goneWithTheService = session.isNull();
        });
        // The lambda writes to locals of this function by reference, so the thread must have ended
        // before they are read or go out of scope.
        owner.join();
        QVERIFY(goneWithTheService);
    }

    // A reset empties the total but leaves the cash-back readable. It is the next
    // checkDataToStart() that replaces it, giving "0" when the new request has none, so the 500
    // does not leak into the following transaction.
    void resetKeepsCashBack()
    {
        ZPINPADManage manage(pinpad::ChannelBluetooth);
        nuv::TransactionRecord request{{"MainAmt", "1000"}, {"IncCashBackAmt", "500"}};
        nuv::TransactionRecord response;
        manage.checkDataToStart(request, response);
        manage.resetTransactionData();
        QCOMPARE(manage.totalAmount(), QString());
        QCOMPARE(manage.cashBackAmount(), QStringLiteral("500"));
        // Without records a conversation writes nowhere rather than through a stale pointer.
        QVERIFY(!manage.processAuthMsg("50.garbage"));
        nuv::TransactionRecord other{{"MainAmt", "1"}};
        manage.checkDataToStart(other, response);
        QCOMPARE(manage.cashBackAmount(), QStringLiteral("0"));
    }

    // The expected codes are 1 for ready, -2 for busy, -1 for a missing serial number, -3 for an
    // answer that is not recognised, and 0 when no usable answer comes. Only the rows that give 1
    // may be followed by the EMV configuration message.
    void deviceTest_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("answer"); // sent by the test in place of the device's own answer
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("emvEnabled");
        QTest::newRow("ready") << "" << QByteArray() << 1 << true;
        QTest::newRow("busy") << "scenario = busy" << QByteArray() << -2 << false;
        QTest::newRow("no serial") << "scenario = no-serial" << QByteArray() << -1 << false;
        // silentOn = 22 mutes the pad's own reply, so the text sent by the test is the only answer
        // the service gets.
        QTest::newRow("other answer") << "silentOn = 22" << QByteArray("99.HELLO") << -3 << false;
        // The text contains both "busy" and "22.", and the ready marker must decide the result.
        QTest::newRow("ready wins over busy") << "silentOn = 22" << QByteArray("PinPad busy 22.X") << 1 << true;
        // An EOT, silence and a dropped line all give 0, so a caller cannot tell them apart by the
        // return value.
        QTest::newRow("EOT") << "eotOn = 22" << QByteArray() << 0 << false;
        QTest::newRow("no answer") << "silentOn = 22" << QByteArray() << 0 << false;
        QTest::newRow("line closed") << "disconnectAfter = 1" << QByteArray() << 0 << false;
    }
    void deviceTest()
    {
        QFETCH(QString, scenario);
        QFETCH(QByteArray, answer);
        QFETCH(int, expected);
        QFETCH(bool, emvEnabled);
        rig::BluetoothRig r;
        // With false, start() connects the link but leaves the device test to this function, so
        // the record of received messages is still empty here.
        QVERIFY(r.start(rig::scenarioOf(scenario), false));
        if (!answer.isEmpty()) {
            // The lambdas hold `answer` by reference. It is declared before the rig, so it
            // outlives the pad that could still run them.
            connect(&r.pad(), &pinpadsim::SimulatedPinpad::messageReceived, &r.pad(), [&](const QByteArray &text) {
                // After the device's ACK, as a device answers.
                if (text.startsWith("22."))
                    QTimer::singleShot(0, &r.pad(), [&] { r.pad().sendMessage(answer); });
            });
        }
        QSignalSpy status(&r.service(), &pinpad::ZPinpadInterface::DisplayStatus);
        QCOMPARE(r.service().communicateTest(), expected);
        QVERIFY(status.count() >= 1);
        QVERIFY(status.contains({QStringLiteral("pinpad send build app id message")}));
        const QList<QByteArray> received = r.received();
        QVERIFY(!received.isEmpty());
        QCOMPARE(received.first(), QByteArray("22."));
        // EMV is switched on after a ready device only: groups 19 and 8 in this order.
        QCOMPARE(received.size() > 1
                     && received.at(1)
                         == QByteArray("60.19\x1d"
                                       "1\x1d"
                                       "1\x1c"
                                       "8\x1d"
                                       "1\x1d"
                                       "9"),
                 emvEnabled);
        // The pad's own setting is checked as well as the message, which shows that the write was
        // applied and not just sent.
        QCOMPARE(r.pad().configuration().value("19.1"), emvEnabled ? QByteArray("1") : QByteArray());
    }

    void deviceTestWhileConnecting()
    {
        rig::BluetoothRig r;
        // start() checks that the first test returns 0 with nothing sent, then that a
        // second one after Connected() asks the device.
        QVERIFY(r.start(Scenario(), false));
        QVERIFY(r.received().isEmpty());
        QCOMPARE(r.service().communicateTest(), 1);
        QCOMPARE(r.received().value(0), QByteArray("22."));
        QVERIFY(r.service().isOpen());
    }

    // The group19 column is what the pad holds afterwards, which can differ from what the return
    // value suggests.
    void terminalFunction_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("function");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QByteArray>("group19");
        QTest::newRow("enable") << "" << 0 << 1 << QByteArray("1");
        QTest::newRow("disable") << "" << 1 << 1 << QByteArray("0");
        QTest::newRow("unknown function") << "" << 2 << 0 << QByteArray();
        // The call returns 0 although the pad has stored "1", and the next row does the same with
        // "0". A result of 0 therefore means that the change was not confirmed, not that the pad
        // is unchanged.
        QTest::newRow("refused") << "configWriteStatus = 9" << 0 << 0 << QByteArray("1");
        QTest::newRow("no answer") << "silentOn = 60" << 1 << 0 << QByteArray("0");
    }
    void terminalFunction()
    {
        QFETCH(QString, scenario);
        QFETCH(int, function);
        rig::BluetoothRig r;
        QVERIFY(r.start(rig::scenarioOf(scenario), false));
        // The cast lets the value 2 through, which is neither enable nor disable.
        const int result = r.service().setTerminalFunction({}, pinpad::TerminalFunctionType(function));
        QTEST(result, "expected");
        QTEST(r.pad().configuration().value("19.1"), "group19");
        // An unknown function is turned down before anything is sent. The others send exactly one
        // message, even when the pad refuses it or stays silent.
        QCOMPARE(r.received().size(), function == 2 ? 0 : 1);
        QVERIFY(r.service().isOpen()); // the session stays open
    }

    void terminalFunctionOnClosedSession()
    {
        rig::BluetoothRig r;
        QVERIFY(r.start(Scenario()));
        r.service().closeTerminal();
        QTRY_VERIFY(!r.service().isOpen());
        // Drops what closing sent, so the empty record below proves that the call neither sent
        // anything nor reopened the session.
        r.pad().clearRecord();
        QCOMPARE(r.service().setTerminalFunction({}, pinpad::TerminalFunctionEnableEMV), 0);
        QVERIFY(r.received().isEmpty());
    }

    void closeTerminalEndsTransaction()
    {
        rig::BluetoothRig r;
        QVERIFY(r.start(Scenario()));
        QCOMPARE(r.service().closeTerminal(), 0);
        QCOMPARE(r.received(), QList<QByteArray>{"00.0000"});
        // Checked without waiting: closeTerminal() must have closed the session by the time it
        // returns, and the completion that follows gets -4 and writes nothing.
        QVERIFY(!r.service().isOpen());
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadEMVResponse({{"Status", "success"}}, result), -4);
        QVERIFY(result.isEmpty());
    }

    void relaysSignals()
    {
        rig::BluetoothRig r;
        QVERIFY(r.start(Scenario()));
        QSignalSpy stop(r.manage().link(), &pinpad::ZCommunicationProtocolInterface::Stop);
        emit r.service().Cancel();
        // Read straight after the emit with no event processing, so Cancel() has to be passed on
        // to the link synchronously, and once only.
        QCOMPARE(stop.count(), 1);

        // A link error reaches the service's Error().
        ZIPP3xxPinpadService service(pinpad::ChannelBluetooth, nullptr);
        QSignalSpy error(&service, &pinpad::ZPinpadInterface::Error);
        QSignalSpy status(&service, &pinpad::ZPinpadInterface::DisplayStatus);
        // The socket has no peer, so using it produces an error without a real device.
        service.manage()->bluetoothLink()->setTestDevice(new QLocalSocket); // never connected
        QCOMPARE(service.communicateTest(), 0);
        // wait() succeeds only for a signal that arrives after it has started, so the error must
        // come from the event loop and not from inside communicateTest().
        QVERIFY(error.wait(2000));
        // Other status texts may come before or after the socket error, so the whole list is
        // searched instead of one fixed position.
        bool sawSocketError = false;
        for (const QList<QVariant> &args : status)
            sawSocketError = sawSocketError || args.value(0).toString().startsWith(QStringLiteral("Socket Error"));
        QVERIFY(sawSocketError);
        QVERIFY(!service.isOpen());
    }

    // Channel 3 gives Bluetooth and 0 gives TLS; for other numbers, negative ones included, the
    // factory must return null.
    void factory_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<bool>("made");
        QTest::newRow("bluetooth") << 3 << true;
        QTest::newRow("tls") << 0 << true;
        QTest::newRow("unknown") << 1 << false;
        QTest::newRow("negative") << -7 << false;
    }
    void factory()
    {
        QFETCH(int, channel);
        std::unique_ptr<pinpad::ZPinpadInterface> service(createPinpadObject(channel));
        QTEST(bool(service), "made");
        // The rows that expect no object are finished here; the rest of the function dereferences
        // it.
        if (!service)
            return;
        // The unique_ptr deletes the object, so a QObject parent that also deleted it would be a
        // second owner.
        QVERIFY(!service->parent());
        QVERIFY(!service->isOpen());
        auto *ipp = qobject_cast<ZIPP3xxPinpadService *>(service.get());
        QVERIFY(ipp);
        QCOMPARE(int(ipp->manage()->channelType()), channel);
        QCOMPARE(bool(ipp->manage()->bluetoothLink()), channel == 3);
        QVERIFY(ipp->manage()->link());
        // Quick chip is off in a new session and is switched on through setEMVConf().
        QVERIFY(!ipp->manage()->isQuickChipEnable());
        ipp->setEMVConf(true);
        QVERIFY(ipp->manage()->isQuickChipEnable());
    }

    void tlsWithoutSettingsFails()
    {
        ZIPP3xxPinpadService service(pinpad::ChannelEthernet, nullptr);
        // The host is valid but the port is not a number, so the test has to fail without any
        // server running: communicateTest() returns 0, and a request returns -4.
        service.setEthernetSettings(QStringLiteral("127.0.0.1"), QStringLiteral("not a port"));
        QCOMPARE(service.communicateTest(), 0);
        nuv::TransactionRecord request{{"MainAmt", "100"}}, result{{"Old", "x"}};
        QCOMPARE(service.pinPadDeviceRequest(request, result), -4);
        QCOMPARE(result.value("Old"), QStringLiteral("x")); // untouched
    }
};

QTEST_GUILESS_MAIN(PinpadSessionTest)
#include "tst_pinpad_session.moc"
