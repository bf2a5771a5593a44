/*
 * Finds the addresses of paired Bluetooth devices by asking BlueZ for all its managed objects in
 * one D-Bus call and walking the nested reply. Which lookup a caller gets is decided at creation:
 * a registered factory is tried first, and BlueZ serves when there is none or it returns null.
 */
#include "bondeddevices.h"

#include "logging.h"
#include "waits.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QVariantMap>

#include <atomic>

namespace pinpad {

BondedDeviceSource::~BondedDeviceSource() = default;

BluezBondedDevices::BluezBondedDevices(const QDBusConnection &bus, int timeoutMs) : m_bus(bus), m_timeoutMs(timeoutMs)
{}

// Appends without clearing, so addresses passed in stay in front. True with nothing added means
// that BlueZ answered but has no paired device with an address.
bool BluezBondedDevices::bondedDevices(QStringList &addresses)
{
    qCDebug(lcPinpadLink, "Query via BlueZ D-Bus API.");
    if (!m_bus.isConnected()) {
        qCWarning(lcPinpadLink, "no D-Bus system bus; no bonded Bluetooth devices known");
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), QStringLiteral("/"),
                                                       QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                       QStringLiteral("GetManagedObjects"));
    // BlockWithGui keeps this thread's events flowing while BlueZ answers (a bounded wait).
    const QDBusMessage reply = m_bus.call(call, QDBus::BlockWithGui, m_timeoutMs);
    // An error reply or a timeout is not a ReplyMessage and ends here. The empty check protects
    // the at(0) below.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        qCWarning(lcPinpadLink, "BlueZ cannot list devices: %s", qPrintable(reply.errorMessage()));
        return false;
    }
    const QVariant first = reply.arguments().at(0);
    if (!first.canConvert<QDBusArgument>()) {
        qCWarning(lcPinpadLink, "BlueZ answered the device list in an unexpected form");
        return false;
    }
    const QDBusArgument objects = first.value<QDBusArgument>();
    // The signature reads as object path, then interface name, then property name with a variant
    // value. The extraction below depends on exactly this nesting, so any other shape is refused
    // before the walk.
    if (objects.currentSignature() != QLatin1String("a{oa{sa{sv}}}")) {
        qCWarning(lcPinpadLink, "BlueZ answered the device list in an unexpected form");
        return false;
    }
    // Walked by hand: a QMap would sort the objects by path, not keep BlueZ's order.
    objects.beginMap();
    while (!objects.atEnd()) {
        objects.beginMapEntry();
        QDBusObjectPath path;
        objects >> path;
        objects.beginMap();
        while (!objects.atEnd()) {
            objects.beginMapEntry();
            QString interface;
            QVariantMap properties;
            objects >> interface >> properties;
            // The entry is closed before the filters below, so that each continue leaves the
            // reader at the start of the next entry.
            objects.endMapEntry();
            if (interface != QLatin1String("org.bluez.Device1"))
                continue;
            // A missing property yields an invalid QVariant, which converts to false, so such a
            // device counts as not paired.
            if (!properties.value(QStringLiteral("Paired")).toBool())
                continue;
            const QString address = properties.value(QStringLiteral("Address")).toString();
            if (address.isEmpty())
                continue;
            qCDebug(lcPinpadLink, "Found paired bluetooth device: %s %s",
                    qPrintable(properties.value(QStringLiteral("Name")).toString()), qPrintable(address));
            addresses.append(address);
        }
        objects.endMap();
        objects.endMapEntry();
    }
    objects.endMap();
    return true;
}

namespace {
// Atomic because channels may be created on a different thread from the one that registers the
// factory.
std::atomic<BondedDeviceSourceFactory> g_platformFactory{nullptr};
}

void setPlatformBondedDeviceSourceFactory(BondedDeviceSourceFactory factory)
{
    g_platformFactory.store(factory);
}

std::unique_ptr<BondedDeviceSource> createPlatformBondedDeviceSource()
{
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // replaces it.
    if (BondedDeviceSourceFactory factory = g_platformFactory.load()) {
        if (std::unique_ptr<BondedDeviceSource> source = factory())
            return source;
    }
    return std::make_unique<BluezBondedDevices>(QDBusConnection::systemBus(),
                                                nuv::waits::ms(nuv::waits::kPinpadBondedLookupMs));
}

} // namespace pinpad
