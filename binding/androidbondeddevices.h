#pragma once
// Android's list of bonded Bluetooth devices, asked through JNI: the default adapter's
// bonded set, in the order the set iterates, keeping only devices in the bonded state.

#include "bondeddevices.h"

#include <jni.h>

#include <memory>

namespace pinpad {

class AndroidBondedDevices : public BondedDeviceSource
{
public:
    explicit AndroidBondedDevices(JavaVM *vm);
    bool bondedDevices(QStringList &addresses) override;

private:
    JavaVM *m_vm;
};

// The JNI lookup when the library runs in a Java VM that has Android's Bluetooth adapter
// class; null otherwise (a native host, or a desktop Java host), where the platform's own
// lookup applies.
std::unique_ptr<BondedDeviceSource> createAndroidBondedDeviceSource();

} // namespace pinpad
