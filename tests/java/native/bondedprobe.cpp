// Test-only JNI library: runs the SDK's Android bonded-device lookup from a thread the SDK
// owns, as the Bluetooth link does, and hands the answer to the Java test. It is loaded
// in a JVM of its own (never next to libnuvsdk.so); the VM reaches the lookup through the
// same recording step the binding's module_init uses.

#include "androidbondeddevices.h"
#include "javaplatform.h"

#include <jni.h>

#include <QStringList>

#include <thread>

extern "C" {

// The addresses found, or null when the lookup reported a failure. Throws
// IllegalStateException when this VM offers no Android lookup at all.
JNIEXPORT jobjectArray JNICALL Java_com_tamrix_sdk_BondedProbe_bondedAddresses(JNIEnv *env, jclass)
{
    nuv::jni::recordPlatform(env);
    std::unique_ptr<pinpad::BondedDeviceSource> source;
    bool ok = false;
    QStringList addresses;
    bool threadWasDetachedAfter = false;
    std::thread worker([&] {
        source = pinpad::createAndroidBondedDeviceSource();
        if (source)
            ok = source->bondedDevices(addresses);
        void *probe = nullptr;
        threadWasDetachedAfter = nuv::jni::javaVm()->GetEnv(&probe, JNI_VERSION_1_2) == JNI_EDETACHED;
    });
    worker.join();

    if (!threadWasDetachedAfter) {
        env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "the lookup left its thread attached");
        return nullptr;
    }
    if (!source) {
        env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "no Android bonded-device lookup here");
        return nullptr;
    }
    if (!ok)
        return nullptr;
    jobjectArray out = env->NewObjectArray(addresses.size(), env->FindClass("java/lang/String"), nullptr);
    for (int i = 0; out && i < addresses.size(); ++i) {
        const QByteArray utf8 = addresses.at(i).toUtf8();
        env->SetObjectArrayElement(out, i, env->NewStringUTF(utf8.constData()));
    }
    return out;
}

} // extern "C"
