/*
 * Runs the pinpad link over one socket at a time, either RFCOMM or an adopted local socket, and
 * hands the current one to the base class through setDevice(). A connection attempt first releases
 * the old socket, then settles the address, then opens the new one. Socket events end in
 * socketConnected() or reportError(), which set the link state and emit the signals. Events that
 * fire inside the connect call are queued and carry the attempt number, so those of a replaced
 * attempt can be told apart and dropped.
 */
#include "bluetoothchannel.h"

#include "logging.h"
#include "settings.h"
#include "zframe.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QMetaObject>

namespace pinpad {

// The bonded-device source is chosen here, so a platform factory registered later does not affect
// a channel that already exists.
BluetoothChannel::BluetoothChannel(QObject *parent)
    : ZCommunicationProtocolInterface(ExchangeStyle::bluetooth(), parent),
      m_uuid(QStringLiteral("00001101-0000-1000-8000-00805f9b34fb")), m_bondedSource(createPlatformBondedDeviceSource())
{}

BluetoothChannel::~BluetoothChannel()
{
    releaseDevice();
    // A test socket that no attempt has adopted is still owned here and is not covered by
    // releaseDevice().
    delete m_pendingTestSocket;
}

void BluetoothChannel::setConf(const QString &, const QString &)
{
    // The device is found through the platform and the service UUID is fixed.
}

void BluetoothChannel::setBondedDeviceSource(std::unique_ptr<BondedDeviceSource> source)
{
    m_bondedSource = std::move(source);
}

void BluetoothChannel::setTestDevice(QLocalSocket *device)
{
    delete m_pendingTestSocket;
    m_pendingTestSocket = device;
    // The channel deletes the socket itself. With a Qt parent left in place, that parent could
    // destroy it while the channel still points to it.
    if (device)
        device->setParent(nullptr);
}

bool BluetoothChannel::getPairedDevices(QStringList &addresses)
{
    if (!m_bondedSource)
        return false;
    return m_bondedSource->bondedDevices(addresses);
}

// Returns true at once when the link is already up. A fresh attempt returns false even if it goes
// on to succeed, because socketConnected() is postponed before it sets LinkConnected. Callers must
// wait for the signals.
bool BluetoothChannel::connectToPinPad()
{
    dropReceiveBuffer();
    if (m_uuid.isEmpty() || m_cancelled)
        return false;
    if (m_linkState == LinkConnected) {
        qCDebug(lcPinpadLink, "Bluetooth terminal already connected");
        emit DisplayStatus(QStringLiteral("Bluetooth terminal already connected"));
        return true;
    }

    releaseDevice();
    // The configured address wins over the first bonded device. Whichever is found stays in
    // m_address, so later attempts on this channel do not look again; if neither exists it stays
    // empty and the next attempt searches anew.
    if (m_address.isEmpty()) {
        const QString configured = nuv::Settings::load().pinpadAddress;
        if (!configured.isEmpty()) {
            m_address = configured;
        } else {
            QStringList addresses;
            getPairedDevices(addresses);
            if (!addresses.isEmpty())
                m_address = addresses.first();
        }
    }
    m_linkState = LinkDown;

    // Raised before the new socket exists, so that events still queued from the previous attempt
    // no longer match.
    ++m_attempt;
    m_inConnect = true;
    if (m_pendingTestSocket)
        adoptTestDevice();
    else
        openRfcommSocket();
    m_inConnect = false;
    return m_linkState == LinkConnected;
}

void BluetoothChannel::openRfcommSocket()
{
    m_socket = new QBluetoothSocket(QBluetoothServiceInfo::RfcommProtocol);
    // Signals are connected before connectToService(), so an early failure is not missed. Direct
    // connections run the handlers inside the emit, where they can still see m_inConnect set.
    connect(m_socket, &QBluetoothSocket::connected, this, &BluetoothChannel::socketConnected, Qt::DirectConnection);
    connect(m_socket, QOverload<QBluetoothSocket::SocketError>::of(&QBluetoothSocket::error), this,
            &BluetoothChannel::socketError, Qt::DirectConnection);
    setDevice(m_socket);

    qCDebug(lcPinpadLink, "Connecting to the Bluetooth terminal %s", qPrintable(m_address));
    emit DisplayStatus(QStringLiteral("Connecting to the Bluetooth terminal") + m_address);
    m_socket->connectToService(QBluetoothAddress(m_address), QBluetoothUuid(m_uuid), QIODevice::ReadWrite);
}

void BluetoothChannel::adoptTestDevice()
{
    m_testSocket = m_pendingTestSocket;
    // Ownership moves to m_testSocket, so the socket is deleted once and serves one attempt. The
    // next attempt opens RFCOMM unless another device is set.
    m_pendingTestSocket = nullptr;
    connect(
        m_testSocket, &QLocalSocket::errorOccurred, this,
        [this](QLocalSocket::LocalSocketError error) { reportError(int(error), m_testSocket->errorString()); },
        Qt::DirectConnection);
    setDevice(m_testSocket);

    qCDebug(lcPinpadLink, "Connecting to the Bluetooth terminal %s", qPrintable(m_address));
    emit DisplayStatus(QStringLiteral("Connecting to the Bluetooth terminal") + m_address);
    // The pair is connected already; the link hears of it the way it hears of a socket.
    if (m_testSocket->state() == QLocalSocket::ConnectedState)
        socketConnected();
    else
        reportError(int(QLocalSocket::SocketAccessError), QStringLiteral("test device is not connected"));
}

// Closes the socket but keeps the object and the address. The object is deleted by
// releaseDevice(), at the next real connection attempt or in the destructor.
void BluetoothChannel::disconnectFromPinPad()
{
    if (!device())
        return;
    drainDevice();
    dropReceiveBuffer();
    if (m_socket) {
        m_socket->disconnectFromService();
        m_socket->close();
    } else if (m_testSocket) {
        m_testSocket->disconnectFromServer();
        m_testSocket->close();
    }
    qCDebug(lcPinpadLink, "disconnect from service");
    emit DisplayStatus(QStringLiteral("disconnect from service"));
}

bool BluetoothChannel::isOpen()
{
    if (m_socket)
        return m_socket->state() == QBluetoothSocket::ConnectedState;
    if (m_testSocket)
        return m_testSocket->state() == QLocalSocket::ConnectedState;
    return false;
}

void BluetoothChannel::socketConnected()
{
    // During the connect call this only queues itself again and leaves the link state alone. The
    // queued copy runs from the event loop, and only if no newer attempt has begun and a device is
    // still set.
    if (m_inConnect) {
        const quint64 attempt = m_attempt;
        QMetaObject::invokeMethod(
            this,
            [this, attempt] {
                if (attempt == m_attempt && device())
                    socketConnected();
            },
            Qt::QueuedConnection);
        return;
    }
    m_linkState = LinkConnected;
    qCDebug(lcPinpadLink, "Connect to terminal successful");
    emit Stop();
    emit Connected();
}

void BluetoothChannel::deviceDisconnected()
{
    // Only the state changes. The dead socket remains until connectToPinPad(), which no longer
    // takes its early return and releases it.
    m_linkState = LinkDown;
    qCDebug(lcPinpadLink, "Disconnected from the terminal");
}

void BluetoothChannel::socketError(QBluetoothSocket::SocketError error)
{
    reportError(int(error), m_socket ? m_socket->errorString() : QString());
}

void BluetoothChannel::reportError(int code, const QString &detail)
{
    // The state changes at once, even inside the connect call, while the log line and signals wait
    // for the queued repeat. code and detail are captured by value because the socket may be gone
    // by then.
    m_linkState = LinkFailed;
    if (m_inConnect) {
        const quint64 attempt = m_attempt;
        QMetaObject::invokeMethod(
            this,
            [this, attempt, code, detail] {
                if (attempt == m_attempt)
                    reportError(code, detail);
            },
            Qt::QueuedConnection);
        return;
    }
    const QString text = QStringLiteral("Socket Error : [Error Code = %1] \n Error Detail = %2").arg(code).arg(detail);
    qCCritical(lcPinpadLink, "%s", qPrintable(text));
    emit DisplayStatus(text);
    emit Stop();
    emit Error();
}

void BluetoothChannel::drainDevice()
{
    QIODevice *d = device();
    if (!d)
        return;
    while (d->bytesAvailable() > 0) {
        const QByteArray bytes = d->readAll();
        // Without this break a device that reports bytes but returns none would keep the loop
        // running forever.
        if (bytes.isEmpty())
            break;
        qCDebug(lcPinpadLink, "Drop socket buffer: %s", qPrintable(frame::describe(bytes)));
    }
}

void BluetoothChannel::releaseDevice()
{
    // Relies on openRfcommSocket() and adoptTestDevice() calling setDevice() as soon as they have
    // a socket; one that was never set would be skipped here.
    if (!device())
        return;
    drainDevice();
    dropReceiveBuffer();
    // The old socket's late signals must not reach the link any more.
    if (m_socket) {
        disconnect(m_socket, nullptr, this, nullptr);
        m_socket->disconnectFromService();
        m_socket->close();
        delete m_socket;
        m_socket = nullptr;
    }
    if (m_testSocket) {
        disconnect(m_testSocket, nullptr, this, nullptr);
        m_testSocket->abort();
        delete m_testSocket;
        m_testSocket = nullptr;
    }
    setDevice(nullptr);
}

} // namespace pinpad
