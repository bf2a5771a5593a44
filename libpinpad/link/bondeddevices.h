#pragma once
// Where the Bluetooth link learns the pinpads the platform has bonded with. Linux asks
// BlueZ over D-Bus; the Android lookup (through JNI) implements the same interface.

#include <QDBusConnection>
#include <QStringList>

#include <memory>

namespace pinpad {

class BondedDeviceSource
{
public:
    virtual ~BondedDeviceSource();
    // Appends the addresses of the bonded devices, in the platform's order. False when the
    // platform's Bluetooth service could not be asked.
    virtual bool bondedDevices(QStringList &addresses) = 0;
};

// BlueZ: the org.bluez objects whose org.bluez.Device1 interface says Paired, in the order
// the object manager lists them.
class BluezBondedDevices : public BondedDeviceSource
{
public:
    // `bus` is the system bus in production; `timeoutMs` bounds the call.
    BluezBondedDevices(const QDBusConnection &bus, int timeoutMs);
    bool bondedDevices(QStringList &addresses) override;

private:
    QDBusConnection m_bus;
    int m_timeoutMs;
};

// The lookup of the platform the library runs on: the one the platform layer registered
// (the Java binding does on Android), when it gives one; BlueZ otherwise.
std::unique_ptr<BondedDeviceSource> createPlatformBondedDeviceSource();

using BondedDeviceSourceFactory = std::unique_ptr<BondedDeviceSource> (*)();
// Set once, before the first transaction; a factory that returns null leaves BlueZ in charge.
void setPlatformBondedDeviceSourceFactory(BondedDeviceSourceFactory factory);

} // namespace pinpad
