// The Bluetooth link: its connection attempt, state transitions, signals and status texts,
// the choice of device (setting, then the first bonded device), the BlueZ lookup over
// D-Bus, and the real RFCOMM socket on a machine without Bluetooth.

#include "zmessage.h"
#include "bluetoothchannel.h"
#include "bondeddevices.h"
#include "linkfixture.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using pinpad::BluetoothChannel;
using pinpad::ZCommunicationProtocolInterface;
using testing::frameOf;
using testing::ScriptedPinpad;

using InterfaceMap = QMap<QString, QVariantMap>;
// qMetaTypeId<InterfaceMap>() needs this declaration to compile. The alias has to come first,
// because the comma in QMap<QString, QVariantMap> would split the macro's argument in two.
Q_DECLARE_METATYPE(InterfaceMap)

namespace {

// Stands in for the BlueZ lookup: it hands out a fixed list and counts how often it is asked, so a
// test can tell a fresh lookup from a remembered address.
class ListedDevices : public pinpad::BondedDeviceSource
{
public:
    ListedDevices(QStringList addresses, int *calls) : m_addresses(std::move(addresses)), m_calls(calls) {}
    bool bondedDevices(QStringList &addresses) override
    {
        // The counter is optional and belongs to the test. The link owns this source, so the
        // counter has to outlive the link; reconnectAfterError declares it first for that reason.
        if (m_calls)
            ++*m_calls;
        addresses += m_addresses;
        // The result is true even for an empty list, so the "nothing bonded" row means a lookup
        // that worked and found nothing, not one that failed.
        return true;
    }

private:
    QStringList m_addresses;
    int *m_calls;
};

// BlueZ's object manager as a fake on a private bus, answering in a chosen order.
class FakeObjectManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.DBus.ObjectManager")
public:
    FakeObjectManager(QDBusConnection bus, QList<QPair<QString, InterfaceMap>> objects)
        : m_bus(bus), m_objects(std::move(objects))
    {}
public slots:
    // The slot's name is the D-Bus method name the caller asks for, so it can't be renamed. Taking
    // the QDBusMessage as parameter is what lets the slot build its own reply.
    void GetManagedObjects(const QDBusMessage &call)
    {
        QDBusArgument arg;
        // The map is written entry by entry so that the objects go out in list order. A QMap would
        // sort them by path and put dev_AA before dev_CC, and the order test would prove nothing.
        arg.beginMap(qMetaTypeId<QDBusObjectPath>(), qMetaTypeId<InterfaceMap>());
        for (const auto &object : qAsConst(m_objects)) {
            arg.beginMapEntry();
            arg << QDBusObjectPath(object.first) << object.second;
            arg.endMapEntry();
        }
        arg.endMap();
        // Without the delayed flag Qt would send an automatic empty reply when the slot returns,
        // in addition to the one sent below.
        call.setDelayedReply(true);
        m_bus.send(call.createReply(QVariant::fromValue(arg)));
    }

private:
    QDBusConnection m_bus;
    QList<QPair<QString, InterfaceMap>> m_objects;
};

// Builds the interfaces of one device object. The empty Properties interface sorts ahead of
// Device1, so a reader has to look Device1 up by name and can't just take the first entry.
InterfaceMap device(const QString &address, bool paired)
{
    return {{"org.freedesktop.DBus.Properties", {}},
            {"org.bluez.Device1", {{"Address", address}, {"Name", "iPP320"}, {"Paired", paired}}}};
}

} // namespace

class TestBluetoothLink : public QObject
{
    Q_OBJECT
private:
    void writeSettings(const QString &address);
    std::unique_ptr<BluetoothChannel> makeLink(const QStringList &bonded, int *calls = nullptr);
    // Members are destroyed in reverse order, so the scripted pinpad goes before the link. The
    // pinpad sits in a unique_ptr so that a test can drop it early, as peerClosesConnection does.
    struct ConnectedLink
    {
        std::unique_ptr<BluetoothChannel> link;
        std::unique_ptr<ScriptedPinpad> pad;
        // The same socket that was handed to the link, kept so that a test can wait for bytes on
        // it without going through the link. This struct doesn't delete it.
        QLocalSocket *linkSide = nullptr;
    };
    // A link connected over a socket pair to a scripted pinpad.
    ConnectedLink connectedLink();

    QTemporaryDir m_appDir;

private slots:
    void initTestCase();
    // QtTest runs init() before each test function and each data row, so an address written by one
    // deviceChoice row can't reach the next row or test.
    void init() { writeSettings(QString()); }

    void firstConnectReportsLater();
    void connectWhileConnectedKeepsSocket();
    void deviceChoice_data();
    void deviceChoice();
    void peerClosesConnection();
    void reconnectAfterError();
    void disconnectDrainsBytes();
    void rfcommWithoutBluetoothEndsWithError();
    void bluezListsPairedDevicesInItsOrder();
    void bluezMissing();
};

void TestBluetoothLink::initTestCase()
{
    QVERIFY(m_appDir.isValid());
    // The variable has to be set before the first link is built, so that settings come from the
    // temporary directory and not from an installed one.
    qputenv("NUVSDK_APP_DIR", m_appDir.path().toLocal8Bit());
    QVERIFY(QDir(m_appDir.path()).mkpath("conf"));
}

// Rewrites the whole settings file. An empty address leaves an empty file, which stands for "no
// device configured" and sends the link to its bonded list.
void TestBluetoothLink::writeSettings(const QString &address)
{
    QFile ini(m_appDir.path() + "/conf/nuvsdk.ini");
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    if (!address.isEmpty())
        ini.write("[pinpad]\naddress=" + address.toLatin1() + "\n");
}

std::unique_ptr<BluetoothChannel> TestBluetoothLink::makeLink(const QStringList &bonded, int *calls)
{
    auto link = std::make_unique<BluetoothChannel>();
    link->setBondedDeviceSource(std::make_unique<ListedDevices>(bonded, calls));
    return link;
}

// Builds the pair, gives one end to the link and the other to a scripted pinpad, then runs the
// event loop until Connected arrives.
TestBluetoothLink::ConnectedLink TestBluetoothLink::connectedLink()
{
    ConnectedLink rig;
    rig.link = makeLink({"00:1B:DC:0F:AA:01"});
    auto pair = testing::makeSocketPair();
    rig.pad = std::make_unique<ScriptedPinpad>(pair.second);
    rig.linkSide = pair.first;
    rig.link->setTestDevice(pair.first);
    // The spy exists before the connect call, so the signal can't be missed. On a timeout the
    // helper just warns, since QVERIFY returns without a value and can't be used here; callers
    // check isOpen() themselves.
    QSignalSpy connected(rig.link.get(), &ZCommunicationProtocolInterface::Connected);
    rig.link->connectToPinPad();
    if (!connected.wait(5000))
        qWarning("the link did not connect over the socket pair");
    return rig;
}

void TestBluetoothLink::firstConnectReportsLater()
{
    auto link = makeLink({"00:1B:DC:0F:AA:01"});
    auto pair = testing::makeSocketPair();
    ScriptedPinpad pad(pair.second);
    link->setTestDevice(pair.first);
    QSignalSpy connected(link.get(), &ZCommunicationProtocolInterface::Connected);
    QSignalSpy status(link.get(), &ZCommunicationProtocolInterface::DisplayStatus);

    QCOMPARE(link->linkState(), int(ZCommunicationProtocolInterface::LinkDown));
    // False here means "not connected yet", not "failed": the attempt goes on and its outcome
    // arrives as a signal. A call on a link that is already up returns true, see
    // connectWhileConnectedKeepsSocket.
    QVERIFY(!link->connectToPinPad());
    QCOMPARE(connected.count(), 0); // the outcome comes after the call
    QCOMPARE(status.count(), 1);
    // The address follows the text directly, without a blank; the comparison pins that exact
    // wording.
    QCOMPARE(status.at(0).at(0).toString(), QString("Connecting to the Bluetooth terminal00:1B:DC:0F:AA:01"));

    QVERIFY(connected.wait(5000));
    QCOMPARE(link->linkState(), int(ZCommunicationProtocolInterface::LinkConnected));
    QVERIFY(link->isOpen());
}

void TestBluetoothLink::connectWhileConnectedKeepsSocket()
{
    ConnectedLink rig = connectedLink();
    QVERIFY(rig.link->isOpen());
    auto &link = rig.link;
    ScriptedPinpad &pad = *rig.pad;

    // Stop serves as the sign that the link has taken the stale frame in. Without this wait the
    // frame could arrive after the second connect call and be read as a fresh one.
    QSignalSpy stops(link.get(), &ZCommunicationProtocolInterface::Stop);
    pad.write(frameOf("24.STALE"));
    QVERIFY(stops.wait(5000)); // the bytes are in the link's buffer

    QSignalSpy status(link.get(), &ZCommunicationProtocolInterface::DisplayStatus);
    QVERIFY(link->connectToPinPad());
    QCOMPARE(status.count(), 1);
    QCOMPARE(status.at(0).at(0).toString(), QString("Bluetooth terminal already connected"));
    QByteArray message;
    // Getting nothing within 300 ms shows that the repeated connect emptied the buffer. The fresh
    // frame sent next uses the same pair, so its arrival shows the socket was kept.
    QVERIFY(!link->getMsg(message, 300)); // the stale frame was dropped
    pad.write(frameOf("24.FRESH"));
    QVERIFY(link->getMsg(message, 3000)); // over the same socket
    QCOMPARE(message, QByteArray("24.FRESH"));
}

void TestBluetoothLink::deviceChoice_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QStringList>("bonded");
    QTest::addColumn<QString>("address");
    // The first address is the higher one on purpose: a link that sorted the list would choose
    // AA:01 and fail this row.
    QTest::newRow("first bonded") << "" << QStringList{"00:1B:DC:0F:AA:02", "00:1B:DC:0F:AA:01"} << "00:1B:DC:0F:AA:02";
    // The configured device is missing from the bonded list, so the row also shows that the
    // setting isn't checked against that list.
    QTest::newRow("setting names the device")
        << "00:1B:DC:0F:BB:09" << QStringList{"00:1B:DC:0F:AA:02"} << "00:1B:DC:0F:BB:09";
    // With no setting and no bonded device the attempt still starts, with an empty address and a
    // status text that ends after "terminal".
    QTest::newRow("nothing bonded") << "" << QStringList{} << "";
}

void TestBluetoothLink::deviceChoice()
{
    QFETCH(QString, setting);
    QFETCH(QStringList, bonded);
    QFETCH(QString, address);
    writeSettings(setting);
    auto link = makeLink(bonded);
    auto pair = testing::makeSocketPair();
    ScriptedPinpad pad(pair.second);
    link->setTestDevice(pair.first);
    QSignalSpy status(link.get(), &ZCommunicationProtocolInterface::DisplayStatus);
    link->connectToPinPad();
    // Address and status are checked straight after the call, without running the event loop, so
    // the device has to be chosen before connectToPinPad returns.
    QCOMPARE(link->address(), address);
    QCOMPARE(status.at(0).at(0).toString(), "Connecting to the Bluetooth terminal" + address);
}

void TestBluetoothLink::peerClosesConnection()
{
    ConnectedLink rig = connectedLink();
    QVERIFY(rig.link->isOpen());
    auto &link = rig.link;
    auto &pad = rig.pad;

    QSignalSpy stops(link.get(), &ZCommunicationProtocolInterface::Stop);
    // The pinpad owns its socket by default, so deleting it closes the far end of the pair. The
    // link learns of this through the event loop, hence the polling comparison below.
    pad.reset(); // the pinpad goes away
    QTRY_COMPARE_WITH_TIMEOUT(link->linkState(), int(ZCommunicationProtocolInterface::LinkDown), 5000);
    QVERIFY(stops.count() >= 1);
    QVERIFY(!link->isOpen());
}

// One link goes through a failed attempt, a good one on a new socket, and then a real exchange,
// which shows that no state of the failure stays behind.
void TestBluetoothLink::reconnectAfterError()
{
    int lookups = 0;
    auto link = makeLink({"00:1B:DC:0F:AA:01"}, &lookups);
    link->setTestDevice(new QLocalSocket); // never connected: the attempt fails
    QSignalSpy errors(link.get(), &ZCommunicationProtocolInterface::Error);
    QSignalSpy status(link.get(), &ZCommunicationProtocolInterface::DisplayStatus);
    QVERIFY(!link->connectToPinPad());
    // The failure must not be signalled from inside connectToPinPad. A caller that starts to wait
    // after the call would otherwise miss it.
    QCOMPARE(errors.count(), 0);
    QVERIFY(errors.wait(5000));
    QCOMPARE(link->linkState(), int(ZCommunicationProtocolInterface::LinkFailed));
    QVERIFY(status.last().at(0).toString().startsWith("Socket Error : [Error Code = "));
    QVERIFY(status.last().at(0).toString().contains(" \n Error Detail = "));

    auto pair = testing::makeSocketPair();
    ScriptedPinpad pad(pair.second);
    link->setTestDevice(pair.first);
    QSignalSpy connected(link.get(), &ZCommunicationProtocolInterface::Connected);
    QVERIFY(!link->connectToPinPad());
    QVERIFY(connected.wait(5000));
    QCOMPARE(link->address(), QString("00:1B:DC:0F:AA:01"));
    QCOMPARE(lookups, 1); // the address found first is kept
    QCOMPARE(errors.count(), 1);

    // Only units that begin with STX (0x02) get an answer, so a lone control byte from the link
    // doesn't set off a second one. ACK (0x06) and the reply frame go out in one write, so the
    // link has to split them.
    pad.onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            pad.write(QByteArray(1, 0x06) + frameOf("22.OK"));
    };
    QByteArray text;
    QVERIFY(link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 3000));
    QCOMPARE(text, QByteArray("22.OK"));
}

void TestBluetoothLink::disconnectDrainsBytes()
{
    ConnectedLink rig = connectedLink();
    QVERIFY(rig.link->isOpen());
    auto &link = rig.link;
    ScriptedPinpad &pad = *rig.pad;

    testing::LogCapture log;
    QSignalSpy status(link.get(), &ZCommunicationProtocolInterface::DisplayStatus);
    pad.write(frameOf("33.05.LATE"));
    // The second condition covers bytes that are already there, for which no further readyRead
    // would come and the wait would time out.
    QVERIFY(rig.linkSide->waitForReadyRead(2000) || rig.linkSide->bytesAvailable() > 0);
    link->disconnectFromPinPad();
    QCOMPARE(status.last().at(0).toString(), QString("disconnect from service"));
    QVERIFY(log.contains("Drop socket buffer: "));
    // The log has to say that bytes were dropped without showing what they were, since a pinpad
    // frame can hold card data.
    QVERIFY(!log.contains("LATE"));
    QByteArray message;
    QVERIFY(!link->getMsg(message, 200)); // not kept
    QTRY_COMPARE_WITH_TIMEOUT(link->linkState(), int(ZCommunicationProtocolInterface::LinkDown), 5000);
}

// No test device is set, so the link opens its own socket. The long limit leaves the system time
// to report the failure, and a send afterwards has to fail as well.
void TestBluetoothLink::rfcommWithoutBluetoothEndsWithError()
{
    // The real RFCOMM socket on a machine without an adapter or without BlueZ.
    auto link = makeLink({"00:11:22:33:44:55"});
    QSignalSpy errors(link.get(), &ZCommunicationProtocolInterface::Error);
    QSignalSpy status(link.get(), &ZCommunicationProtocolInterface::DisplayStatus);
    QVERIFY(!link->connectToPinPad());
    QCOMPARE(errors.count(), 0);
    QVERIFY(errors.wait(30000));
    QCOMPARE(link->linkState(), int(ZCommunicationProtocolInterface::LinkFailed));
    QVERIFY(status.last().at(0).toString().startsWith("Socket Error : [Error Code = "));
    QVERIFY(!link->isOpen());
    QByteArray text;
    QVERIFY(!link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 200));
}

void TestBluetoothLink::bluezListsPairedDevicesInItsOrder()
{
    // Registers how the nested map is written to D-Bus. FakeObjectManager streams this type, so
    // the registration has to come before the first call.
    qDBusRegisterMetaType<InterfaceMap>();
    QProcess daemon;
    // With --nofork the daemon stays the child that terminate() ends, and --print-address=1 writes
    // the bus address to its standard output, where readLine picks it up.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon.waitForStarted(5000))
        QSKIP("dbus-daemon is not available");
    QVERIFY(daemon.waitForReadyRead(5000));
    const QString address = QString::fromLatin1(daemon.readLine()).trimmed();
    QVERIFY(!address.isEmpty());
    {
        // Two named connections make the fake service and the lookup separate peers on the private
        // bus. The block limits the life of these objects, because a bus connection closes only
        // after its last QDBusConnection copy is gone.
        QDBusConnection server = QDBusConnection::connectToBus(address, "fake-bluez");
        QDBusConnection client = QDBusConnection::connectToBus(address, "bluez-client");
        QVERIFY(server.isConnected());
        QVERIFY(client.isConnected());

        // Four objects: CC is paired, the adapter has no Device1 interface, AA isn't paired, BB is
        // paired. The lookup has to return CC:03 and then BB:02, which is neither path order nor
        // address order.
        FakeObjectManager manager(server,
                                  {
                                      {"/org/bluez/hci0/dev_CC", device("00:1B:DC:0F:CC:03", true)},
                                      {"/org/bluez/hci0", {{"org.bluez.Adapter1", {{"Address", "00:00:00:00:00:01"}}}}},
                                      {"/org/bluez/hci0/dev_AA", device("00:1B:DC:0F:AA:01", false)},
                                      {"/org/bluez/hci0/dev_BB", device("00:1B:DC:0F:BB:02", true)},
                                  });
        // The object is registered before the service name, so whoever sees org.bluez on the bus
        // finds the object already there.
        QVERIFY(server.registerObject("/", &manager, QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService("org.bluez"));

        pinpad::BluezBondedDevices bluez(client, 5000);
        QStringList addresses;
        QVERIFY(bluez.bondedDevices(addresses));
        QCOMPARE(addresses, (QStringList{"00:1B:DC:0F:CC:03", "00:1B:DC:0F:BB:02"}));

        // The link takes the first of them.
        auto link = std::make_unique<BluetoothChannel>();
        link->setBondedDeviceSource(std::make_unique<pinpad::BluezBondedDevices>(client, 5000));
        // An unconnected local socket keeps this step off the real RFCOMM socket; the attempt may
        // fail, as just the chosen address matters.
        link->setTestDevice(new QLocalSocket);
        link->connectToPinPad();
        QCOMPARE(link->address(), QString("00:1B:DC:0F:CC:03"));
        server.unregisterService("org.bluez");
    }
    QDBusConnection::disconnectFromBus("fake-bluez");
    QDBusConnection::disconnectFromBus("bluez-client");
    daemon.terminate();
    QVERIFY(daemon.waitForFinished(5000));
}

void TestBluetoothLink::bluezMissing()
{
    // No bus at all: nothing listed, no wait.
    pinpad::BluezBondedDevices noBus(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "no-bus"), 5000);
    QStringList addresses;
    QVERIFY(!noBus.bondedDevices(addresses));
    QVERIFY(addresses.isEmpty());
    QDBusConnection::disconnectFromBus("no-bus");

    QProcess daemon;
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon.waitForStarted(5000))
        QSKIP("dbus-daemon is not available");
    QVERIFY(daemon.waitForReadyRead(5000));
    const QString address = QString::fromLatin1(daemon.readLine()).trimmed();
    {
        // A bus without BlueZ on it.
        pinpad::BluezBondedDevices bluez(QDBusConnection::connectToBus(address, "no-bluez"), 5000);
        // The bus works but nobody owns org.bluez, a different path from the missing bus above.
        // Both have to report false and leave the list empty.
        QVERIFY(!bluez.bondedDevices(addresses));
        QVERIFY(addresses.isEmpty());
    }
    QDBusConnection::disconnectFromBus("no-bluez");
    daemon.terminate();
    QVERIFY(daemon.waitForFinished(5000));
}

// The guiless main gives the tests a QCoreApplication, whose event loop the sockets, timers and
// D-Bus need, and lets them run without a display.
QTEST_GUILESS_MAIN(TestBluetoothLink)
#include "tst_bluetooth_link.moc"
