#pragma once
// The pinpad link over Bluetooth RFCOMM (serial port profile). It connects asynchronously:
// connectToPinPad() starts the attempt and Connected() or Error() tells the outcome.

#include "bondeddevices.h"
#include "zcommunicationprotocolinterface.h"

#include <QBluetoothSocket>
#include <QLocalSocket>

#include <memory>

namespace pinpad {

class BluetoothChannel : public ZCommunicationProtocolInterface
{
    Q_OBJECT
public:
    explicit BluetoothChannel(QObject *parent = nullptr);
    ~BluetoothChannel() override;

    void setConf(const QString &first, const QString &second) override;
    bool connectToPinPad() override;
    void disconnectFromPinPad() override;
    bool isOpen() override;

    QString address() const { return m_address; }

    // Replaces the platform's bonded-device lookup (the Android JNI lookup, or a test's).
    void setBondedDeviceSource(std::unique_ptr<BondedDeviceSource> source);
    // Test seam, never used in production: the next connection attempt adopts `device`, one
    // end of a connected local socket pair, in place of an RFCOMM socket. The link takes it.
    void setTestDevice(QLocalSocket *device);

private slots:
    void socketConnected();
    void socketError(QBluetoothSocket::SocketError error);

private:
    void deviceDisconnected() override;
    bool getPairedDevices(QStringList &addresses);
    void openRfcommSocket();
    void adoptTestDevice();
    void reportError(int code, const QString &detail);
    void drainDevice();
    void releaseDevice();

    QString m_address;
    QString m_uuid;
    QBluetoothSocket *m_socket = nullptr; // owned; no Qt parent
    QLocalSocket *m_testSocket = nullptr; // owned; the seam's stand-in for m_socket
    QLocalSocket *m_pendingTestSocket = nullptr;
    std::unique_ptr<BondedDeviceSource> m_bondedSource;
    // Socket events that fire while connectToPinPad runs are handed on after it returns,
    // so the caller always learns the outcome from a signal that follows the call.
    bool m_inConnect = false;
    quint64 m_attempt = 0; // a deferred event of an earlier attempt is dropped
};

} // namespace pinpad
