// Signature capture after an approved swipe (the device list, the signing form, the blocks,
// the file and its name) and the registration and status exchanges.
#include "servicerig.h"

#include "testcards.h"
#include "waits.h"

#include <QDir>
#include <QRegularExpression>
#include <QtTest>

using pinpad::ZIPP3xxPinpadService;
namespace cards = pinpadsim::cards;

namespace {

const QString kList = QStringLiteral("conf/com.morvane.gateway.pinpadNameList.ini");

QByteArray signatureHex(int blocks)
{
    QByteArray all;
    for (int i = 0; i < blocks; ++i)
        all += cards::signatureBlock(i);
    return all.toHex();
}

} // namespace

class PinpadSignatureRegistrationTest : public rig::ServiceTestCase
{
    Q_OBJECT
public:
    PinpadSignatureRegistrationTest() : ServiceTestCase(20) {}

private:
    // A swipe read and completed with `status`; the completion's result value.
    int swipeAndComplete(rig::BluetoothRig &r, const QString &scenario, const nuv::TransactionRecord &extra,
                         const QString &status = QStringLiteral("success"))
    {
        if (!r.start(rig::scenarioOf(scenario)))
            return -100;
        nuv::TransactionRecord request{{"TransType", "Sale"}, {"Medium", "CREDIT"}, {"MainAmt", "2500"}}, cardData;
        if (r.service().pinPadDeviceRequest(request, cardData) != 0)
            return -101;
        r.pad().clearRecord();
        nuv::TransactionRecord record = request;
        nuv::mergeRecord(record, cardData);
        nuv::mergeRecord(record, extra);
        record.insert("Status", status);
        nuv::TransactionRecord result;
        const int value = r.service().pinPadEMVResponse(record, result);
        return result.isEmpty() ? value : -102;
    }

private slots:
    void init()
    {
        QDir(m_appDir->path() + "/signature").removeRecursively();
        QDir(m_appDir->path()).mkpath("signature");
        QVERIFY(m_appDir->write(kList, "[DeviceSupportELECSignature]\nSIMPINPAD-SIG=true\nOTHERPAD=false\n"));
    }

    void capture()
    {
        rig::BluetoothRig r;
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        QCOMPARE(swipeAndComplete(r, "scenario = signature", {{"GTRC", "12345"}, {"1000", "0042"}}), 1);
        const QDateTime after = QDateTime::currentDateTime().addSecs(1);

        const QList<QByteArray> wire = r.received();
        QCOMPARE(wire.mid(1),
                 (QList<QByteArray>{"29.00000255", QByteArray("20.165") + rig::FS + "SIGN.K3Z", "29.00000712",
                                    "29.00000700", "29.00000701", "29.00000702", "00.0000"}));
        const QStringList files = m_appDir->files("signature");
        QCOMPARE(files.size(), 1);
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^(\\d{14})_12345_0042\\.sig$")).match(files.first());
        QVERIFY2(m.hasMatch(), qPrintable(files.first()));
        const QDateTime stamp = QDateTime::fromString(m.captured(1), QStringLiteral("yyyyMMddHHmmss"));
        QVERIFY(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after);
        QCOMPARE(m_appDir->read("signature/" + files.first()), signatureHex(3));
        QVERIFY(!r.service().isOpen());
    }

    void noCapture_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("signingAsked");
        QTest::addColumn<bool>("fileWritten");
        const QByteArray listed = "[DeviceSupportELECSignature]\nSIMPINPAD-SIG=";
        QTest::newRow("listed 1") << listed + "1\n"
                                  << "scenario = signature" << true << true;
        QTest::newRow("listed yes") << listed + "yes\n"
                                    << "scenario = signature" << true << true;
        QTest::newRow("listed false") << listed + "false\n"
                                      << "scenario = signature" << false << false;
        QTest::newRow("listed FALSE") << listed + "FALSE\n"
                                      << "scenario = signature" << false << false;
        QTest::newRow("listed 0") << listed + "0\n"
                                  << "scenario = signature" << false << false;
        QTest::newRow("listed empty") << listed + "\n"
                                      << "scenario = signature" << false << false;
        QTest::newRow("name not listed") << listed + "true\n"
                                         << "" << false << false;
        QTest::newRow("no list") << QByteArray() << "scenario = signature" << false << false;
        QTest::newRow("not signed in time") << listed + "true\n"
                                            << "scenario = signature\nanswerSignature = 0" << true << false;
        QTest::newRow("10 blocks") << listed + "true\n"
                                   << "scenario = signature\nsignatureBlocks = 10" << true << true;
        QTest::newRow("11 blocks") << listed + "true\n"
                                   << "scenario = signature\nsignatureBlocks = 11" << true << false;
        QTest::newRow("no blocks") << listed + "true\n"
                                   << "scenario = signature\nsignatureBlocks = 0" << true << false;
    }
    void noCapture()
    {
        QFETCH(QByteArray, list);
        QFETCH(QString, scenario);
        QFETCH(bool, signingAsked);
        QFETCH(bool, fileWritten);
        if (list.isEmpty())
            m_appDir->remove(kList);
        else
            QVERIFY(m_appDir->write(kList, list));
        rig::BluetoothRig r;
        QCOMPARE(swipeAndComplete(r, scenario, {}), 1);
        const QList<QByteArray> wire = r.received();
        QVERIFY(wire.contains("29.00000255"));
        QCOMPARE(wire.contains(QByteArray("20.165") + rig::FS + "SIGN.K3Z"), signingAsked);
        QCOMPARE(m_appDir->files("signature").size(), fileWritten ? 1 : 0);
        if (scenario.contains("= 10")) {
            QVERIFY(wire.contains("29.00000709") && !wire.contains("29.00000710"));
            QCOMPARE(m_appDir->read("signature/" + m_appDir->files("signature").value(0)), signatureHex(10));
        }
        if (scenario.contains("= 11"))
            QVERIFY(!wire.contains("29.00000700"));
        QCOMPARE(wire.last(), QByteArray("00.0000"));
    }

    void signatureDirectoryMissing()
    {
        QDir(m_appDir->path() + "/signature").removeRecursively();
        rig::BluetoothRig r;
        QCOMPARE(swipeAndComplete(r, "scenario = signature", {}), 1);
        QVERIFY(r.received().contains("29.00000702"));
        QVERIFY(!QDir(m_appDir->path() + "/signature").exists());
        QCOMPARE(r.received().last(), QByteArray("00.0000"));
    }

    void fileName_data()
    {
        QTest::addColumn<nuv::TransactionRecord>("record");
        QTest::addColumn<QString>("name");
        QTest::newRow("both keys") << nuv::TransactionRecord{{"GTRC", "12345"}, {"1000", "0042"}}
                                   << "20240303140509_12345_0042.sig";
        QTest::newRow("neither") << nuv::TransactionRecord{{"Other", "1"}} << "20240303140509.sig";
        QTest::newRow("empty GTRC") << nuv::TransactionRecord{{"GTRC", ""}} << "20240303140509_.sig";
        QTest::newRow("number only") << nuv::TransactionRecord{{"1000", "7"}} << "20240303140509_7.sig";
        QTest::newRow("letters and dash")
            << nuv::TransactionRecord{{"GTRC", "AB-12cd"}} << "20240303140509_AB-12cd.sig";
        QTest::newRow("parent directories")
            << nuv::TransactionRecord{{"GTRC", "../../etc/passwd"}} << "20240303140509_______etc_passwd.sig";
        QTest::newRow("dots") << nuv::TransactionRecord{{"GTRC", ".."}, {"1000", "."}} << "20240303140509_____.sig";
        QTest::newRow("separators") << nuv::TransactionRecord{{"1000", "a/b\\c d"}} << "20240303140509_a_b_c_d.sig";
        QTest::newRow("long") << nuv::TransactionRecord{{"GTRC", QString(300, 'g')}}
                              << "20240303140509_" + QString(64, 'g') + ".sig";
    }
    void fileName()
    {
        QFETCH(nuv::TransactionRecord, record);
        const QDateTime when(QDate(2024, 3, 3), QTime(14, 5, 9));
        QTEST(ZIPP3xxPinpadService::signatureFileName(record, when), "name");
    }

    // A record from outside cannot place the file anywhere but in the signature folder.
    void fileStaysInItsFolder()
    {
        QDir(m_appDir->path()).mkpath("conf/target");
        rig::BluetoothRig r;
        QCOMPARE(swipeAndComplete(r, "scenario = signature", {{"GTRC", "../conf/target/x"}, {"1000", "/../../y"}}), 1);
        const QStringList files = m_appDir->files("signature");
        QCOMPARE(files.size(), 1);
        QVERIFY2(files.first().endsWith("____conf_target_x________y.sig"), qPrintable(files.first()));
        QVERIFY(m_appDir->files("conf/target").isEmpty());
        QVERIFY(QDir(m_appDir->path()).entryList({"*.sig"}, QDir::Files).isEmpty());
        QCOMPARE(m_appDir->read("signature/" + files.first()), signatureHex(3));
    }

    void writeEmptySignature()
    {
        ZIPP3xxPinpadService service(pinpad::ChannelBluetooth, nullptr);
        QVERIFY(!service.writeElecSignature({{"GTRC", "1"}}, QByteArray()));
        QVERIFY(m_appDir->files("signature").isEmpty());
        QVERIFY(service.writeElecSignature({{"GTRC", "1"}}, "abcd"));
        QCOMPARE(m_appDir->files("signature").size(), 1);
    }

    // ---- registration and status ----

    void registration_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("expected");
        QTest::addColumn<nuv::TransactionRecord>("keys");
        QTest::newRow("registered") << "register-success" << 0
                                    << nuv::TransactionRecord{{"GTID", "TESTGTID0001"},
                                                              {"SN", "SIM0000000001"},
                                                              {"ErrorCode", "100"},
                                                              {"Status", "success"}};
        QTest::newRow("refused") << "register-fail" << 0
                                 << nuv::TransactionRecord{{"ErrorCode", "158"}, {"Status", "fail"}};
        QTest::newRow("upper case") << "{\"Status\":\"SUCCESS\",\"Extra\":\"x\"}" << 0
                                    << nuv::TransactionRecord{{"Status", "SUCCESS"}};
        QTest::newRow("number error code") << "{\"Status\":\"fail\",\"ErrorCode\":158}" << 0
                                           << nuv::TransactionRecord{{"ErrorCode", ""}, {"Status", "fail"}};
        QTest::newRow("no status") << "{\"ErrorCode\":\"100\",\"GTID\":\"G\"}" << -1 << nuv::TransactionRecord{};
        QTest::newRow("unknown status") << "{\"Status\":\"maybe\",\"GTID\":\"G\"}" << -1 << nuv::TransactionRecord{};
        QTest::newRow("status not a text") << "{\"Status\":true}" << -1 << nuv::TransactionRecord{};
        QTest::newRow("not JSON") << "hello there" << -1 << nuv::TransactionRecord{};
        QTest::newRow("cut JSON") << "{\"Status\":\"succ" << -1 << nuv::TransactionRecord{};
        QTest::newRow("JSON array") << "[\"success\"]" << -1 << nuv::TransactionRecord{};
        QTest::newRow("no answer") << "" << -1 << nuv::TransactionRecord{};
    }
    void registration()
    {
        QFETCH(QString, json);
        QFETCH(nuv::TransactionRecord, keys);
        for (bool unregister : {false, true}) {
            rig::BluetoothRig r;
            pinpadsim::Scenario sc;
            QString error;
            QVERIFY(json.isEmpty() || sc.apply("json", json, &error));
            QVERIFY(r.start(sc, false));
            nuv::TransactionRecord request{{"GMID", "M"}}, result;
            const int value = unregister ? r.service().unregisterTerminal(request, result)
                                         : r.service().registerTerminal(request, result);
            QTEST(value, "expected");
            QCOMPARE(result, keys);
            QVERIFY(r.received().isEmpty()); // the peer answers on its own
            QVERIFY(!r.service().isOpen());
        }
    }

    void status_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("expected");
        QTest::addColumn<nuv::TransactionRecord>("keys");
        QTest::newRow("ready") << "status-ready" << 0
                               << nuv::TransactionRecord{{"Status", "success"},
                                                         {"DeviceStatus", "Ready"},
                                                         {"SN", "SIM0000000001"}};
        QTest::newRow("busy") << "status-busy" << -2
                              << nuv::TransactionRecord{{"Status", "fail"},
                                                        {"DeviceStatus", "Busy"},
                                                        {"SN", "SIM0000000001"}};
        QTest::newRow("message") << "{\"ErrorCode\":\"150\",\"MESSAGE\":\"down\"}" << -1 << nuv::TransactionRecord{};
        QTest::newRow("number error code")
            << "{\"ErrorCode\":149,\"DeviceStatus\":\"Busy\"}" << 0 << nuv::TransactionRecord{{"DeviceStatus", "Busy"}};
        QTest::newRow("error code not a number")
            << "{\"ErrorCode\":\"abc\",\"SN\":\"S\"}" << 0 << nuv::TransactionRecord{{"SN", "S"}};
        QTest::newRow("not JSON") << "}{" << -1 << nuv::TransactionRecord{};
        QTest::newRow("no answer") << "" << -1 << nuv::TransactionRecord{};
    }
    void status()
    {
        QFETCH(QString, json);
        QFETCH(nuv::TransactionRecord, keys);
        rig::BluetoothRig r;
        pinpadsim::Scenario sc;
        QString error;
        QVERIFY(json.isEmpty() || sc.apply("json", json, &error));
        QVERIFY(r.start(sc, false));
        nuv::TransactionRecord request, result;
        QTEST(r.service().getTerminalStatus(request, result), "expected");
        QCOMPARE(result, keys);
        QVERIFY(!r.service().isOpen());
    }

    void registrationWithoutLink()
    {
        ZIPP3xxPinpadService service(pinpad::ChannelEthernet, nullptr);
        service.setEthernetSettings(QStringLiteral("127.0.0.1"), QStringLiteral("1"));
        nuv::TransactionRecord request, result;
        QCOMPARE(service.registerTerminal(request, result), -1);
        QCOMPARE(service.getTerminalStatus(request, result), -1);
        QVERIFY(result.isEmpty());
    }
};

QTEST_GUILESS_MAIN(PinpadSignatureRegistrationTest)
#include "tst_pinpad_signature_registration.moc"
