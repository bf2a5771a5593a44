// Test-only JNI library for the Java test: plays the SDK's own native threads.
// - bondedAddresses runs the SDK's Android bonded-device lookup on a thread of its own, as
//   the Bluetooth link does (in a scenario JVM without libnuvsdk.so; the VM reaches the
//   lookup through the same recording step the binding's module_init uses).
// - callbackFromNativeThread makes a callback on a director from a native thread, attached
//   to the VM beforehand or not, as the manager's worker threads do.

#include "androidbondeddevices.h"
#include "javaplatform.h"
#include "nuvsdk.h"

#include <jni.h>

#include <QStringList>

#include <thread>

extern "C" {

// The addresses found, or null when the lookup reported a failure. Throws
// IllegalStateException when this VM offers no Android lookup at all.
JNIEXPORT jobjectArray JNICALL Java_com_tamrix_sdk_NativeProbe_bondedAddresses(JNIEnv *env, jclass)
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

// Makes one callback (0 data, 1 HTTPS error, 2 ICM error; code 7) on the native object at
// `notify` from a new native thread, attached to the VM first when `attachFirst`; answers
// whether that thread was still attached once the callback had returned. A thread still
// attached is detached here, so whatever the callback left pending surfaces then.
JNIEXPORT jboolean JNICALL Java_com_tamrix_sdk_NativeProbe_callbackFromNativeThread(JNIEnv *env, jclass, jlong notify,
                                                                                    jint which, jboolean attachFirst)
{
    JavaVM *vm = nullptr;
    env->GetJavaVM(&vm);
    bool attachedAfter = false;
    std::thread sdkThread([&] {
        void *threadEnv = nullptr;
        if (attachFirst)
            vm->AttachCurrentThread(&threadEnv, nullptr);
        char text[] = "from a native thread";
        auto *target = reinterpret_cast<nuv::iNUVManagerNotify *>(static_cast<intptr_t>(notify));
        if (which == 0)
            target->HttpsDataReceivedCallback(text);
        else if (which == 1)
            target->HttpsErrorOccurredCallback(7, text);
        else
            target->ICMErrorOccurredCallback(7, text);
        attachedAfter = vm->GetEnv(&threadEnv, JNI_VERSION_1_2) == JNI_OK;
        if (attachedAfter)
            vm->DetachCurrentThread();
    });
    sdkThread.join();
    return attachedAfter ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
