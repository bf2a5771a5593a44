// Whole pinpad conversations: the SDK's iPP3xx service (session, link and codec) against
// the simulated pinpad, one scenario per row, from the device test to the completion.
#include "linehost.h"
#include "scenario.h"
#include "simulatedpinpad.h"

#include "zpinpadmanage.h"
#include "zservice.h"
#include "bluetoothchannel.h"
#include "transactionrecord.h"
#include "waits.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>

#include <memory>

using pinpadsim::Scenario;
using pinpadsim::SimulatedPinpad;

namespace {

// Drives the pinpad service through complete conversations with a simulated pinpad, both in this
// process and joined by a local socket pair. Each row of a data slot gives a scenario string,
// which sets how the pad behaves, and the answers expected from the service. A test opens a new
// rig, sends its request, then checks both the record the service filled in and what the pad noted
// on its side. Card rows go on to merge request, card data and gateway answer into one record for
// the completion. The slots rely on the application folder and wait setting that the initial slot
// prepares.
const QString kPan = QStringLiteral("4111111111111111");

// Returns true without touching the list, so the link sees a lookup that succeeded and added no
// device, not one that failed.
class NoBondedDevices : public pinpad::BondedDeviceSource
{
public:
    bool bondedDevices(QStringList &) override { return true; }
};

// Turns "a=1;b=2" into a record. Empty items are skipped, so an empty string gives an empty
// record. A value cannot hold a semicolon, since there is no escaping, and an item without an
// equals sign becomes both key and value.
nuv::TransactionRecord recordOf(const QString &pairs)
{
    nuv::TransactionRecord r;
    const QStringList items = pairs.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &item : items) {
        // Only the first equals sign separates, so a value may contain more of them. The base64
        // image data of the upload row ends in one as padding and must arrive whole.
        const int eq = item.indexOf(QLatin1Char('='));
        r.insert(item.left(eq), item.mid(eq + 1));
    }
    return r;
}

// Gives lower-case hex: "UITMO" becomes 5549544d4f. Comparisons with it must therefore ignore
// case.
QString hexOf(const char *ascii)
{
    return QString::fromLatin1(QByteArray(ascii).toHex());
}

} // namespace

// The temporary folder is shared by all rows and removed with the test object, so files written by
// one row are still there for the next.
class SimulatorServiceTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_appDir;

    // Member order matters. Members are destroyed in reverse, so the service goes first, then the
    // pad, and last the socket to which the pad was attached by plain pointer.
    struct Rig
    {
        std::unique_ptr<QLocalSocket> deviceSocket;
        std::unique_ptr<SimulatedPinpad> pad;
        std::unique_ptr<pinpad::ZIPP3xxPinpadService> service;
    };

    // The service with its Bluetooth link on a socket pair, tested and ready as the
    // terminal worker leaves it.
    bool openRig(Rig &rig, const Scenario &sc, bool deviceTest = true)
    {
        int fds[2] = {-1, -1};
        // The two descriptors are already connected to each other: bytes written to one are read
        // from the other, so no server name or radio is needed.
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return false;
        auto *linkEnd = new QLocalSocket;
        // With the default arguments the socket takes over the descriptor already connected and
        // open for reading and writing, so nothing has to call connectToServer.
        linkEnd->setSocketDescriptor(fds[0]);
        rig.deviceSocket = std::make_unique<QLocalSocket>();
        rig.deviceSocket->setSocketDescriptor(fds[1]);
        rig.pad = std::make_unique<SimulatedPinpad>(sc);
        // The pad is attached before the service exists, so it is in place when the first request
        // comes.
        rig.pad->attach(rig.deviceSocket.get());
        rig.service = std::make_unique<pinpad::ZIPP3xxPinpadService>(pinpad::ChannelBluetooth);
        // The link is reached through its general type. If the service made another kind, the cast
        // gives null and the rig fails here instead of crashing in the next call.
        auto *link = qobject_cast<pinpad::BluetoothChannel *>(rig.service->manage()->link());
        if (!link)
            return false;
        // The device source and the test socket must both be set before open() or
        // communicateTest() below starts the link.
        link->setBondedDeviceSource(std::make_unique<NoBondedDevices>());
        link->setTestDevice(linkEnd);
        // The spy has to exist before the link is started. wait() only notices a signal that comes
        // after it begins, so a Connected emitted during the call itself is caught by count()
        // instead.
        QSignalSpy connected(rig.service.get(), &pinpad::ZPinpadInterface::Connected);
        if (!deviceTest) {
            // Connected only, as registration and status expect the session: the Bluetooth
            // link connects in the background.
            rig.service->manage()->open();
            return connected.count() > 0 || connected.wait(5000);
        }
        // A first test may return something other than 1 because the link is still connecting or
        // because the pad answers badly. Either way the rig goes on once Connected has been seen,
        // and gives up after 5 seconds without it.
        if (rig.service->communicateTest() != 1 && !(connected.count() > 0 || connected.wait(5000)))
            return false;
        // A second test is sent only if no "22." has reached the pad yet. Its arrival is enough,
        // whatever the pad answered, so true does not promise that the device test returned 1.
        return rig.service->isOpen()
            && (rig.pad->receivedTexts().contains("22.") || rig.service->communicateTest() == 1);
    }

private slots:
    // QtTest runs this once before the other slots. The environment variable and the device list
    // must be in place before the first service is created.
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(
            QStringLiteral("pinpad.simulator.info=false\npinpad.*.debug=false\npinpad.*.info=false"));
        QVERIFY(m_appDir.isValid());
        qputenv("NUVSDK_APP_DIR", m_appDir.path().toLocal8Bit());
        // Stays in force for every row until cleanupTestCase sets it back to 1.
        nuv::waits::setTestDivisor(20);
        // The signature scenario's device is listed as signature-capable.
        QVERIFY(QDir(m_appDir.path()).mkpath(QStringLiteral("conf")));
        // The signature row later looks for its captured file in this folder.
        QVERIFY(QDir(m_appDir.path()).mkpath(QStringLiteral("signature")));
        QFile list(m_appDir.filePath(QStringLiteral("conf/com.morvane.gateway.pinpadNameList.ini")));
        QVERIFY(list.open(QIODevice::WriteOnly));
        // One name is listed as true and the other as false, so the rows cover both answers. The
        // file is closed, and so flushed, when the slot returns.
        list.write("[DeviceSupportELECSignature]\nSIMPINPAD-SIG=true\nSIMPINPAD=false\n");
    }

    void cleanupTestCase() { nuv::waits::setTestDivisor(1); }

    // Column names and types must match the QFETCH lines of cardTransaction, and each row must
    // fill the columns in this order.
    void cardTransaction_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("quickChip");
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("readResult");        // pinPadDeviceRequest
        QTest::addColumn<QString>("cardKeys");      // keys expected in the card data, key=value (value * = present)
        QTest::addColumn<QString>("gateway");       // gateway answer merged for the completion
        QTest::addColumn<QList<int>>("completion"); // pinPadEMVResponse results, in order

        const QString sale = QStringLiteral("MainAmt=1000;TransType=SALE;Medium=CREDIT");
        const QString approved = QStringLiteral("Status=success;EMV8A=00");
        QTest::newRow("clear stripe") << "scenario=clear-stripe" << false << sale << 0
                                      << "EntryModel=Swipe;AccountNum=4111111111111111;ExpDate=1230;Track2=*"
                                      << approved << QList<int>{1};
        QTest::newRow("keyed") << "scenario=keyed" << false << sale << 0 << "EntryModel=Manual;ExpDate=1230" << approved
                               << QList<int>{1};
        QTest::newRow("contactless stripe") << "scenario=contactless-stripe" << false << sale << 0
                                            << "EntryModel=Proximity;EMV9F6E=*" << approved << QList<int>{1};
        QTest::newRow("chip card swiped") << "scenario=fallback-swipe" << false << sale << 0
                                          << "EntryModel=EMVFallback2Swip" << approved << QList<int>{1};
        // The account number is expected masked, with the first six and last four digits around
        // six stars, while the track itself comes as an encrypted block with its key ID.
        QTest::newRow("encrypted stripe")
            << "scenario=encrypted-stripe" << false << sale << 0
            << "EntryModel=Swipe;KeyID=TESTKEY00001;EncrptTrgt=Track2;EncrptBlock=*;AccountNum=411111******1111"
            << approved << QList<int>{1};
        QTest::newRow("stripe with PIN") << "scenario=pin-debit" << false << sale << 0
                                         << "PinBlock=0123456789ABCDEF;KSN=*" << approved << QList<int>{1};
        // The GTRC in the gateway answer ends the name of the signature file, which the test finds
        // by the pattern *_12345.sig.
        QTest::newRow("stripe, signature captured") << "scenario=signature" << false << sale << 0 << "EntryModel=Swipe"
                                                    << approved + ";GTRC=12345" << QList<int>{1};
        // The completion returns 1 here as for an approved stripe. The decline shows only in the
        // pad's stripe outcome, which must be 0.
        QTest::newRow("stripe declined") << "scenario=clear-stripe" << false << sale << 0 << "EntryModel=Swipe"
                                         << "Status=fail" << QList<int>{1};
        // There is nothing to complete after a PIN alone, so the gateway answer and the completion
        // list are empty and the checks after a completion are skipped.
        QTest::newRow("PIN only") << "scenario=pin-only-0" << false << "GetPinBlock=1;AccountNum=4111111111111111" << 0
                                  << "PinBlock=0123456789ABCDEF;KSN=FFFF9876543210E00001" << QString() << QList<int>{};
        QTest::newRow("PIN only, cancelled")
            << "scenario=pin-only-1" << false << "GetPinBlock=1;AccountNum=4111111111111111" << -1
            << "ResponseText=Cancelled" << QString() << QList<int>{};
        // Full chip rows tell their outcomes apart by the completion result: 2 for approved, 3 for
        // declined, 4 for another outcome and 5 when a second authorization has to follow.
        QTest::newRow("EMV contact, approved")
            << "scenario=emv-contact" << false << sale << 0
            << "EntryModel=ChipContact;EMV9001=43;AccountNum=4111111111111111" << approved << QList<int>{2};
        QTest::newRow("EMV contact, declined")
            << "scenario=emv-contact" << false << sale << 0 << "EntryModel=ChipContact"
            << "Status=fail;EMV8A=05" << QList<int>{3};
        QTest::newRow("EMV contact, other outcome")
            << "scenario=emv-other" << false << sale << 0 << "EntryModel=ChipContact" << approved << QList<int>{4};
        // Two completions on one growing record: the first returns 5, its result is merged, and
        // the second then returns 2.
        QTest::newRow("EMV contact, second authorization") << "scenario=emv-continue" << false << sale << 0
                                                           << "EntryModel=ChipContact" << approved << QList<int>{5, 2};
        QTest::newRow("EMV contact with PIN")
            << "scenario=emv-contact;emvPin=1" << false << sale << 0
            << "PinBlock=0123456789ABCDEF;KSN=FFFF9876543210E00001" << approved << QList<int>{2};
        QTest::newRow("EMV contactless") << "scenario=emv-contactless" << false << sale << 0
                                         << "EntryModel=ChipContactless;EMV9001=44" << approved << QList<int>{2};
        // Unlike the full contact row, an approved quick chip completes with 1, the same result as
        // a stripe.
        QTest::newRow("quick chip") << "scenario=quick-chip" << true << sale << 0 << "EntryModel=ChipContact"
                                    << approved << QList<int>{1};
        QTest::newRow("quick chip declined by the card")
            << "scenario=quick-chip;quickChip=decline" << true << sale << -1 << QString() << QString() << QList<int>{};
        // The failed read must still hand over the reason, as the hex of its five letters:
        // 5549544d4f.
        QTest::newRow("EMV early end") << "scenario=emv-early-end-UITMO" << false << sale << -1
                                       << "EMV1010=" + hexOf("UITMO") << QString() << QList<int>{};
        QTest::newRow("no card") << "scenario=no-card" << false << sale << -1 << QString() << QString() << QList<int>{};
    }

    void cardTransaction()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, quickChip);
        QFETCH(QString, request);
        QFETCH(int, readResult);
        QFETCH(QString, cardKeys);
        QFETCH(QString, gateway);
        QFETCH(QList<int>, completion);

        Rig rig;
        QVERIFY(openRig(rig, linehost::scenarioOf(scenario)));
        // Must come before the read, which is where the two kinds of chip conversation part.
        rig.service->setEMVConf(quickChip);
        nuv::TransactionRecord req = recordOf(request);
        nuv::TransactionRecord card;
        QCOMPARE(rig.service->pinPadDeviceRequest(req, card), readResult);
        const nuv::TransactionRecord want = recordOf(cardKeys);
        // Only the keys named in the row are checked, so further keys in the card data do not fail
        // it.
        for (auto it = want.cbegin(); it != want.cend(); ++it) {
            // Values are test card data: a failure names the key only.
            QVERIFY2(card.contains(it.key()), qPrintable(QStringLiteral("missing ") + it.key()));
            QVERIFY2(it.value() == QLatin1String("*")
                         || card.value(it.key()).compare(it.value(), Qt::CaseInsensitive) == 0,
                     qPrintable(QStringLiteral("unexpected value of ") + it.key()));
        }
        if (readResult != 0) {
            // A failed reading ends the transaction on the pinpad.
            QCOMPARE(rig.pad->receivedTexts().last(), QByteArray("00.0000"));
            return;
        }

        // The completion gets one record holding the request, then the card data, then the gateway
        // answer.
        nuv::TransactionRecord record = req;
        nuv::mergeRecord(record, card);
        nuv::mergeRecord(record, recordOf(gateway));
        // Each result is merged before the next call, so a second completion works with what the
        // first one returned.
        for (int expected : completion) {
            nuv::TransactionRecord result;
            QCOMPARE(rig.service->pinPadEMVResponse(record, result), expected);
            nuv::mergeRecord(record, result);
        }
        if (!completion.isEmpty())
            QCOMPARE(rig.pad->receivedTexts().last(), QByteArray("00.0000"));
        // A signature is asked for only from a listed device after an approved stripe read.
        const bool signs = linehost::scenarioOf(scenario).deviceName == QLatin1String("SIMPINPAD-SIG");
        // Checked both ways: the request must have been sent for the signature device and must be
        // absent for every other row. 0x1C is the ASCII field separator.
        QCOMPARE(rig.pad->receivedTexts().contains(QByteArray("20.165") + char(0x1C) + "SIGN.K3Z"), signs);
        if (signs) {
            // The folder is shared between rows, but a single row uses GTRC 12345, so exactly one
            // file may match.
            const QStringList files =
                QDir(m_appDir.filePath(QStringLiteral("signature"))).entryList({QStringLiteral("*_12345.sig")});
            QCOMPARE(files.size(), 1);
            QFile sig(m_appDir.filePath(QStringLiteral("signature/")) + files.first());
            QVERIFY(sig.open(QIODevice::ReadOnly));
            // The file holds hex text, so it is decoded before its beginning is compared.
            QVERIFY(QByteArray::fromHex(sig.readAll()).startsWith("SIMSIG00"));
        }
        if (card.value(QStringLiteral("EntryModel")) == QLatin1String("Swipe")
            || card.contains(QStringLiteral("Track2"))) {
            // Chip reads, recognised by EMV9001, and rows without a completion have no stripe
            // outcome to compare. Otherwise the pad must show 1 for a success and 0 for anything
            // else.
            if (!card.contains(QStringLiteral("EMV9001")) && !completion.isEmpty())
                QCOMPARE(rig.pad->stripeOutcome(),
                         record.value(QStringLiteral("Status")) == QLatin1String("success") ? 1 : 0);
        }
    }

    void deviceRequests_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("responseText");
        const QString base = QStringLiteral("PinPadSignalMessageRequest=PinPadSignalMessageRequest;");
        QTest::newRow("show message") << QString() << base + "TransType=ShowMessage;MessageText=Hello"
                                      << "success"
                                      << "Complete";
        QTest::newRow("selection") << "formValue=2" << base + "TransType=AskSelectionQuestion;MessageText=Receipt?"
                                   << "success"
                                   << "2";
        QTest::newRow("selection cancelled")
            << "scenario=prompt-cancel" << base + "TransType=AskSelectionQuestion;MessageText=Receipt?"
            << "cancel"
            << "C";
        QTest::newRow("number") << "numberValue=42" << base + "TransType=AskNumberQuestion;MessageIndex=001"
                                << "success"
                                << "42";
        // The same cancel scenario gives a text here but the bare letter C for a selection.
        QTest::newRow("number cancelled")
            << "scenario=prompt-cancel" << base + "TransType=AskNumberQuestion;MessageIndex=001"
            << "cancel"
            << "User/Operator canceled";
        QTest::newRow("number, declined")
            << "scenario=prompt-status-9" << base + "TransType=AskNumberQuestion;MessageIndex=001"
            << "fail"
            << "Declined/Rejected";
        // The 5000 bytes become 6668 base64 characters, and the test compares the file the pad
        // received with the original bytes.
        QTest::newRow("image upload") << QString()
                                      << base + "TransType=UploadImage;ImageID=07;ImageData="
                + QString::fromLatin1(QByteArray(5000, '\x01').toBase64())
                                      << "success"
                                      << "Complete";
        QTest::newRow("image list") << QString() << base + "TransType=SetImageList;ImageList=1,5"
                                    << "success"
                                    << "Complete";
        QTest::newRow("upload refused by the device") << "fileStatus=1" << base + "TransType=SetImageList;ImageList=1"
                                                      << "fail"
                                                      << "fail";
    }

    void deviceRequests()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, request);
        QFETCH(QString, status);
        QFETCH(QString, responseText);
        Rig rig;
        QVERIFY(openRig(rig, linehost::scenarioOf(scenario)));
        nuv::TransactionRecord req = recordOf(request), result;
        // The return value is not compared; the outcome is read from Status and ResponseText in
        // the result.
        rig.service->pinPadDeviceRequest(req, result);
        QCOMPARE(result.value(QStringLiteral("Status")), status);
        QCOMPARE(result.value(QStringLiteral("ResponseText")), responseText);
        // ImageID 07 names the file AD7.JPG, without the leading zero.
        if (req.value(QStringLiteral("TransType")) == QLatin1String("UploadImage"))
            QCOMPARE(rig.pad->receivedFiles().value(QStringLiteral("AD7.JPG")), QByteArray(5000, '\x01'));
        if (req.value(QStringLiteral("TransType")) == QLatin1String("SetImageList")
            && status == QLatin1String("success"))
            QVERIFY(rig.pad->receivedFiles().contains(QStringLiteral("ADS.DAT")));
    }

    void applicationTest_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("result");
        QTest::newRow("ready") << QString() << 1;
        QTest::newRow("no serial") << "scenario=no-serial" << -1;
        QTest::newRow("busy") << "scenario=busy" << -2;
        QTest::newRow("EOT") << "eotOn=22" << 0;
    }

    void applicationTest()
    {
        QFETCH(QString, scenario);
        QFETCH(int, result);
        Rig rig;
        openRig(rig, linehost::scenarioOf(scenario)); // connected whatever the device answers
        QVERIFY(rig.service->isOpen());
        // openRig has usually run a test already. This one runs on the open link, so its own
        // return value can be compared.
        QCOMPARE(rig.service->communicateTest(), result);
        // EMV is switched on after a successful test only: groups 19 and 8.
        QCOMPARE(rig.pad->configuration().value(QStringLiteral("19.1")), QByteArray(result == 1 ? "1" : ""));
    }

    void registration_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("registered");
        QTest::addColumn<int>("status");
        QTest::newRow("registered, ready") << "scenario=register-success;jsonDelayMs=300" << 0 << 0;
        // A "fail" answer is still an answer: registration reports it in the keys.
        QTest::newRow("busy") << "scenario=status-busy;jsonDelayMs=300" << 0 << -2;
    }

    void registration()
    {
        QFETCH(QString, scenario);
        QFETCH(int, registered);
        QFETCH(int, status);
        {
            // Registration and status each get their own rig. The inner scope tears the first one
            // down before the second opens, so the status request starts on a new session.
            Rig rig;
            QVERIFY(openRig(rig, linehost::scenarioOf(scenario), false));
            nuv::TransactionRecord req, result;
            QCOMPARE(rig.service->registerTerminal(req, result), registered);
        }
        Rig rig;
        QVERIFY(openRig(rig, linehost::scenarioOf(scenario), false));
        nuv::TransactionRecord req, result;
        QCOMPARE(rig.service->getTerminalStatus(req, result), status);
    }
};

// Supplies main() with an application object, which the sockets and signal waits need for their
// event loop. The moc file is included because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(SimulatorServiceTest)
#include "tst_simulatorservice.moc"
