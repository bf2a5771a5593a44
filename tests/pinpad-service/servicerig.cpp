/*
 * Test support that runs the pinpad service against a simulated pinpad, over a local socket pair
 * for Bluetooth or a loopback TLS server for Ethernet. A temporary application directory supplies
 * the settings and certificates, and an environment variable points the process at it. Each rig
 * must be started or listening before its pad is used, and tears down its service before the
 * simulator side. The remaining helpers build scenarios and search log lines for card data.
 */
#include "servicerig.h"

#include "bluetoothchannel.h"
#include "credentials.h"
#include "testcards.h"
#include "waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>

namespace rig {

namespace {

constexpr int kConnectWaitMs = 5000;

} // namespace

// The last two entries are hex forms: PIN block followed by KSN, and PAN, "=", expiry. They catch
// card data logged as a byte dump, which the plain values would miss.
QStringList cardValues()
{
    namespace c = pinpadsim::cards;
    return {QLatin1String(c::kPan),
            QLatin1String(c::kMaskedPan),
            QLatin1String(c::kPinBlock),
            QLatin1String(c::kKsn),
            QLatin1String(c::kEncryptedBlock),
            QLatin1String(c::kKeyId),
            QString::fromLatin1(QByteArray(QByteArray(c::kPinBlock) + c::kKsn).toHex().toUpper()),
            QString::fromLatin1(QByteArray(QByteArray(c::kPan) + "=" + c::kExpiry))};
}

// Semicolons become line breaks, so "a=1;b=2" is applied as two lines. Text that cannot be applied
// only logs a warning, and the scenario is still returned.
pinpadsim::Scenario scenarioOf(const QString &settings)
{
    pinpadsim::Scenario sc;
    QString error;
    if (!sc.applyText(QString(settings).replace(QLatin1Char(';'), QLatin1Char('\n')), &error))
        qWarning("bad scenario in test: %s", qPrintable(error));
    return sc;
}

// Keeps the message number and length but not the content: "22.OK" becomes "22. (5 bytes)".
QByteArray describe(const QByteArray &text)
{
    return text.left(3) + " (" + QByteArray::number(text.size()) + " bytes)";
}

// ---- application directory ----

AppDir::AppDir()
{
    qputenv("NUVSDK_APP_DIR", m_dir.path().toLocal8Bit());
    QDir root(m_dir.path());
    // QFile does not create missing directories, so these must exist before the settings file is
    // written.
    root.mkpath(QStringLiteral("conf/Ingenico"));
    root.mkpath(QStringLiteral("signature"));
    write(QStringLiteral("conf/nuvsdk.ini"), "[pinpad]\naddress=00:11:22:33:44:55\n");
}

bool AppDir::write(const QString &relative, const QByteArray &content) const
{
    QFile f(m_dir.filePath(relative));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

void AppDir::remove(const QString &relative) const
{
    QFile::remove(m_dir.filePath(relative));
}

QStringList AppDir::files(const QString &relative) const
{
    return QDir(m_dir.filePath(relative)).entryList(QDir::Files, QDir::Name);
}

QByteArray AppDir::read(const QString &relative) const
{
    QFile f(m_dir.filePath(relative));
    // A file that cannot be opened and an empty one both give an empty array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ---- Bluetooth ----

BluetoothRig::BluetoothRig()
    : m_service(std::make_unique<pinpad::ZIPP3xxPinpadService>(pinpad::ChannelBluetooth, nullptr))
{}

BluetoothRig::~BluetoothRig()
{
    // The service goes first, while its peer still exists. The pad goes before the device socket
    // because it was attached to that socket by raw pointer.
    m_service.reset();
    flushDeferredDeletes();
    m_pad.reset();
    m_deviceSocket.reset();
}

bool BluetoothRig::attachPair()
{
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    auto *linkEnd = new QLocalSocket;
    linkEnd->setSocketDescriptor(fds[0]);
    // Replacing the device socket below destroys the old one, so the pad must let go of it first.
    if (m_pad)
        m_pad->detach();
    m_deviceSocket = std::make_unique<QLocalSocket>();
    m_deviceSocket->setSocketDescriptor(fds[1]);
    m_pad->attach(m_deviceSocket.get());
    m_service->manage()->bluetoothLink()->setTestDevice(linkEnd);
    return true;
}

bool BluetoothRig::start(const pinpadsim::Scenario &scenario, bool ready)
{
    m_pad = std::make_unique<pinpadsim::SimulatedPinpad>(scenario);
    if (!attachPair())
        return false;
    QSignalSpy connected(m_service.get(), &pinpad::ZPinpadInterface::Connected);
    // The first test only starts the connection: nothing can be sent yet.
    if (m_service->communicateTest() != 0 || !m_pad->receivedTexts().isEmpty())
        return false;
    // wait() counts only signals emitted after it is called, so the connection has to complete in
    // the event loop, not inside communicateTest().
    if (!connected.wait(kConnectWaitMs))
        return false;
    if (ready) {
        if (m_service->communicateTest() != 1)
            return false;
        // Drops what the readiness test sent, so a test sees only its own messages.
        m_pad->clearRecord();
    }
    return true;
}

// Needs an earlier start(): the same pad and its scenario carry on over a new socket pair.
bool BluetoothRig::reconnect()
{
    if (!attachPair())
        return false;
    QSignalSpy connected(m_service.get(), &pinpad::ZPinpadInterface::Connected);
    m_service->manage()->open();
    return connected.wait(kConnectWaitMs) && m_service->isOpen();
}

// Calls add up: two with the same prefix send both replies. The handlers last as long as the
// current pad.
void BluetoothRig::answerOn(const QByteArray &prefix, const QByteArray &reply)
{
    pinpadsim::SimulatedPinpad *pad = m_pad.get();
    QObject::connect(pad, &pinpadsim::SimulatedPinpad::messageReceived, pad,
                     [pad, prefix, reply](const QByteArray &text) {
                         // After the device's ACK for the message, as a device answers.
                         if (text.startsWith(prefix))
                             QTimer::singleShot(0, pad, [pad, reply] { pad->sendMessage(reply); });
                     });
}

QList<QByteArray> BluetoothRig::numbers() const
{
    QList<QByteArray> out;
    for (const QByteArray &text : m_pad->receivedTexts())
        out << text.left(2);
    return out;
}

// ---- TLS ----

TlsRig::TlsRig(const AppDir &appDir)
    : m_appDir(appDir), m_service(std::make_unique<pinpad::ZIPP3xxPinpadService>(pinpad::ChannelEthernet, nullptr))
{}

TlsRig::~TlsRig()
{
    m_service.reset();
    flushDeferredDeletes();
    m_server.close();
}

bool TlsRig::listen(const pinpadsim::Scenario &scenario, QString *error)
{
    const QString dir = m_appDir.path() + QStringLiteral("/certificate/PinPad");
    pinpadsim::Credentials credentials;
    // An existing CA file means a set was already generated in this directory, so a later call
    // reuses it.
    if (!QFile::exists(dir + QStringLiteral("/ca/CA_CERT.PEM"))) {
        if (!pinpadsim::Credentials::generate(dir, {}, &credentials, error))
            return false;
    }
    if (!m_server.loadCredentials(dir + QStringLiteral("/simulator/SERVER_CERT.PEM"),
                                  dir + QStringLiteral("/simulator/SERVER_KEY.PEM"),
                                  dir + QStringLiteral("/ca/CA_CERT.PEM"), error))
        return false;
    m_server.setScenario(scenario);
    // Port 0 lets the system pick a free port, so the service can be given its address only after
    // this succeeds.
    if (!m_server.listen(QHostAddress::LocalHost, 0)) {
        *error = m_server.errorString();
        return false;
    }
    m_service->setEthernetSettings(QStringLiteral("127.0.0.1"), QString::number(m_server.serverPort()));
    return true;
}

// Null until the server has a device, so callers need a connection first.
pinpadsim::SimulatedPinpad *TlsRig::pad() const
{
    const QList<pinpadsim::SimulatedPinpad *> devices = m_server.devices();
    return devices.isEmpty() ? nullptr : devices.last();
}

void flushDeferredDeletes()
{
    // Destroys objects waiting on deleteLater() now, without returning to the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---- logs and test cases ----

int lineWithCardData(const QStringList &lines)
{
    const QStringList values = cardValues();
    for (int i = 0; i < lines.size(); ++i)
        for (const QString &value : values)
            if (lines.at(i).contains(value, Qt::CaseInsensitive))
                return i;
    // No line matched; otherwise the result is the index of the first match, ignoring case.
    return -1;
}

void ServiceTestCase::initTestCase()
{
    m_appDir = std::make_unique<AppDir>();
    nuv::waits::setTestDivisor(m_waitDivisor);
}

void ServiceTestCase::cleanup()
{
    flushDeferredDeletes();
}

} // namespace rig
