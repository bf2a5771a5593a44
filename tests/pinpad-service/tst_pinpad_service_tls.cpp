// The service on the TLS link: a network pinpad played by a loopback TLS server that
// requires the SDK's client certificate and whose own certificate the link verifies.
#include "servicerig.h"

#include "testcards.h"
#include "waits.h"

#include <QSignalSpy>
#include <QtTest>

namespace cards = pinpadsim::cards;

// Each test builds its own TlsRig on the shared application directory, starts the simulated pinpad
// with listen(), and only then calls the service. The checks look at both ends: what the call
// returned or wrote into a record, and what the pad recorded as received. QVERIFY and QCOMPARE
// return from the test function when they fail, so later lines can rely on what earlier ones
// proved.
class PinpadServiceTlsTest : public rig::ServiceTestCase
{
    Q_OBJECT
public:
    PinpadServiceTlsTest() : ServiceTestCase(10) {}

private:
    // Amounts are whole cents: "1999" must reach the pad as "13.1999" and appear in its display
    // text as "$19.99".
    nuv::TransactionRecord sale() const { return {{"TransType", "Sale"}, {"Medium", "CREDIT"}, {"MainAmt", "1999"}}; }

private slots:

    void deviceTestConnectsAtOnce()
    {
        rig::TlsRig r(*m_appDir);
        QString error;
        QVERIFY2(r.listen(pinpadsim::Scenario(), &error), qPrintable(error));
        QSignalSpy failed(&r.service(), &pinpad::ZPinpadInterface::Error);
        QCOMPARE(r.service().communicateTest(), 1);
        // Connected and tested within the call: both messages were answered before it returned.
        QVERIFY(r.service().isOpen());
        // Ends the test when there is no pad, because the next lines dereference the pointer.
        QVERIFY(r.pad());
        QCOMPARE(r.pad()->receivedTexts().size(), 2);
        QCOMPARE(r.pad()->receivedTexts().value(0), QByteArray("22."));
        QVERIFY(r.pad()->receivedTexts().value(1).startsWith("60.19"));
        // Runs the event loop for 50 ms so that an error raised just after the call is still
        // counted.
        QTest::qWait(50);
        QCOMPARE(failed.count(), 0);
        QVERIFY(r.service().isOpen());
    }

    // The completion column is what the first pinPadEMVResponse() must return: 1 after a stripe
    // read, 2 for a finished chip exchange, 5 when the chip needs one more exchange.
    void cardTransaction_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("completion");
        QTest::newRow("swipe") << "scenario = clear-stripe" << 1;
        QTest::newRow("chip") << "scenario = emv-contact" << 2;
        QTest::newRow("chip, another exchange") << "scenario = emv-continue" << 5;
    }
    void cardTransaction()
    {
        QFETCH(QString, scenario);
        QFETCH(int, completion);
        rig::TlsRig r(*m_appDir);
        QString error;
        QVERIFY2(r.listen(rig::scenarioOf(scenario), &error), qPrintable(error));
        QCOMPARE(r.service().communicateTest(), 1);
        nuv::TransactionRecord request = sale(), cardData;
        QCOMPARE(r.service().pinPadDeviceRequest(request, cardData), 0);
        // A mismatch prints only the fixed text, where QCOMPARE would print both account numbers.
        QVERIFY2(cardData.value("AccountNum") == QLatin1String(cards::kPan), "account number differs");
        pinpadsim::SimulatedPinpad *pad = r.pad();
        QVERIFY(pad);
        const QList<QByteArray> wire = pad->receivedTexts();
        QVERIFY(wire.contains(QByteArray("13.1999")));
        // The label is padded with dots to 94 characters and the amount adds 6, so the display
        // text is exactly 100 characters long.
        QVERIFY(wire.contains("28.90000120" + QByteArray("TOTAL DUE").leftJustified(94, '.') + "$19.99"));

        nuv::TransactionRecord record = request;
        nuv::mergeRecord(record, cardData);
        nuv::mergeRecord(record, {{"Status", "success"}, {"EMV8A", "00"}});
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadEMVResponse(record, result), completion);
        // On 5 the link must stay open, and the first answer is merged into the record that goes
        // into the second call. Clearing result afterwards means it ends up with the second answer
        // alone.
        if (completion == 5) {
            QVERIFY(r.service().isOpen());
            nuv::mergeRecord(record, result);
            result.clear();
            QCOMPARE(r.service().pinPadEMVResponse(record, result), 2);
        }
        QCOMPARE(pad->receivedTexts().last(), QByteArray("00.0000"));
        if (completion == 1)
            QCOMPARE(pad->stripeOutcome(), 1);
        // The close may complete after the call has returned, so this polls while events are
        // processed.
        QTRY_VERIFY(!r.service().isOpen());
    }

    void imageUpload()
    {
        rig::TlsRig r(*m_appDir);
        QString error;
        QVERIFY2(r.listen(pinpadsim::Scenario(), &error), qPrintable(error));
        QByteArray image(7000, 'x');
        // Byte 0x1c also separates groups in the pad's configuration messages; placed inside the
        // image, it must arrive as plain data.
        image[3075] = '\x1c';
        nuv::TransactionRecord request{{"PinPadSignalMessageRequest", "PinPadSignalMessageRequest"},
                                       {"TransType", "UploadImage"},
                                       {"ImageID", "12"},
                                       {"ImageData", image.toBase64()}};
        nuv::TransactionRecord result;
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), 0);
        QCOMPARE(result.value("Status"), QStringLiteral("success"));
        QVERIFY(r.pad());
        // ImageID 12 becomes the file name AD12.JPG, and the pad must hold the 7000 decoded bytes,
        // not the 9336 base64 characters of the request.
        QCOMPARE(r.pad()->receivedFiles().value("AD12.JPG"), image);
        QTRY_VERIFY(!r.service().isOpen());
    }

    void registration()
    {
        rig::TlsRig r(*m_appDir);
        QString error;
        pinpadsim::Scenario sc;
        QVERIFY(sc.apply("json", "register-success", &error));
        QVERIFY2(r.listen(sc, &error), qPrintable(error));
        nuv::TransactionRecord request, result;
        QCOMPARE(r.service().registerTerminal(request, result), 0);
        QCOMPARE(result.value("GTID"), QStringLiteral("TESTGTID0001"));
        QCOMPARE(result.value("Status"), QStringLiteral("success"));
        QTRY_VERIFY(!r.service().isOpen());
    }

    void pinpadGone()
    {
        rig::TlsRig r(*m_appDir);
        QString error;
        QVERIFY2(r.listen(pinpadsim::Scenario(), &error), qPrintable(error));
        const quint16 port = r.port();
        // Picks port 1, or 2 if the server itself was given 1, so the service is pointed at a port
        // other than the one being listened on.
        r.service().setEthernetSettings(QStringLiteral("127.0.0.1"), QString::number(port == 1 ? 2 : 1));
        QCOMPARE(r.service().communicateTest(), 0);
        nuv::TransactionRecord request = sale(), result{{"Kept", "1"}};
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), -4);
        // The failed request must leave the caller's record as it was, so the marker put in
        // beforehand is still there.
        QCOMPARE(result.value("Kept"), QStringLiteral("1"));
        nuv::TransactionRecord completion;
        QCOMPARE(r.service().pinPadEMVResponse(request, completion), -4);
    }

    void untrustedPinpad()
    {
        // A second application directory with credentials of its own: its CA did not sign
        // the server's certificate, so the link refuses the pinpad.
        rig::TlsRig r(*m_appDir);
        QString error;
        QVERIFY2(r.listen(pinpadsim::Scenario(), &error), qPrintable(error));
        rig::AppDir other;
        // Declared after `other`, so it is destroyed first, while its application directory still
        // exists.
        rig::TlsRig stranger(other);
        QVERIFY2(stranger.listen(pinpadsim::Scenario(), &error), qPrintable(error));
        // `other` is now the application directory: its CA is the one the link trusts.
        stranger.service().setEthernetSettings(QStringLiteral("127.0.0.1"), QString::number(r.port()));
        QCOMPARE(stranger.service().communicateTest(), 0);
        QVERIFY(r.server().devices().isEmpty());
        // The environment is shared by the whole process and `other` ends with this function, so
        // the variable has to point back at the common directory for whatever runs next.
        qputenv("NUVSDK_APP_DIR", m_appDir->path().toLocal8Bit());
    }
};

QTEST_GUILESS_MAIN(PinpadServiceTlsTest)
#include "tst_pinpad_service_tls.moc"
