/*
 * Collects the addresses of bonded Bluetooth devices by calling Android's adapter, its device Set
 * and that set's Iterator through JNI. The factory makes a source only where the adapter class
 * exists; the adapter object itself is fetched at the first query and shared by later ones.
 * checkStep follows the calls into Java because JNI forbids most further calls while an exception
 * is pending. The first failing step ends the query with false.
 */
#include "androidbondeddevices.h"

#include "javaplatform.h"
#include "logging.h"

namespace pinpad {

namespace {

constexpr jint kBondBonded = 12; // BluetoothDevice.BOND_BONDED

const char kAdapterClass[] = "android/bluetooth/BluetoothAdapter";

// The process's default adapter, asked for once; a global reference, or null when there
// is none (then every later lookup reports that too).
jobject defaultAdapter(JNIEnv *env)
{
    // The initializer of a local static runs once even when two threads get here together.
    static const jobject adapter = [env]() -> jobject {
        jobject clsObject = env->FindClass(kAdapterClass);
        if (nuv::jni::checkStep(lcPinpadLink(), env, kAdapterClass, &clsObject))
            return nullptr;
        jclass cls = static_cast<jclass>(clsObject);
        jobject found = nullptr;
        if (jmethodID get = env->GetStaticMethodID(cls, "getDefaultAdapter", "()Landroid/bluetooth/BluetoothAdapter;"))
            found = env->CallStaticObjectMethod(cls, get);
        env->DeleteLocalRef(cls);
        if (nuv::jni::checkStep(lcPinpadLink(), env, "getDefaultAdapter()", &found))
            return nullptr;
        // A local reference is valid only on the thread that made it, while later queries may come
        // from another one.
        jobject global = env->NewGlobalRef(found);
        env->DeleteLocalRef(found);
        return global;
    }();
    return adapter;
}

// Null with an exception pending when the method does not exist, so callers skip the call and let
// their next checkStep clear it.
jmethodID method(JNIEnv *env, jobject object, const char *name, const char *signature)
{
    jclass cls = env->GetObjectClass(object);
    jmethodID id = env->GetMethodID(cls, name, signature);
    env->DeleteLocalRef(cls);
    return id;
}

} // namespace

AndroidBondedDevices::AndroidBondedDevices(JavaVM *vm) : m_vm(vm) {}

// Addresses are appended and the list is never emptied first; those found before a failing step
// stay in it although the result is false.
bool AndroidBondedDevices::bondedDevices(QStringList &addresses)
{
    qCDebug(lcPinpadLink, "Query via Android Java API.");
    nuv::jni::ThreadEnv scope(m_vm);
    JNIEnv *env = scope.env();
    if (!env)
        return false;
    const jobject adapter = defaultAdapter(env);
    if (!adapter)
        return false;

    jobject devices = nuv::jni::callObjectMethod(env, adapter, "getBondedDevices", "()Ljava/util/Set;");
    if (nuv::jni::checkStep(lcPinpadLink(), env, "getBondedDevices()", &devices))
        return false;

    bool ok = true;
    jint size = 0;
    // The size bounds the loop below in place of hasNext(): for 3 devices next() is called at most
    // 3 times, and an empty set is a success with nothing added.
    if (jmethodID sizeOf = method(env, devices, "size", "()I"))
        size = env->CallIntMethod(devices, sizeOf);
    if (nuv::jni::checkStep(lcPinpadLink(), env, "Set.size()", nullptr))
        ok = false;

    if (ok && size > 0) {
        jobject iterator = nuv::jni::callObjectMethod(env, devices, "iterator", "()Ljava/util/Iterator;");
        if (nuv::jni::checkStep(lcPinpadLink(), env, "Set.iterator()", &iterator)) {
            ok = false;
        } else {
            const jmethodID next = method(env, iterator, "next", "()Ljava/lang/Object;");
            for (jint i = 0; ok && next && i < size; ++i) {
                jobject device = env->CallObjectMethod(iterator, next);
                if (nuv::jni::checkStep(lcPinpadLink(), env, "Iterator.next()", &device)) {
                    ok = false;
                    break;
                }
                jint state = 0;
                if (jmethodID bondState = method(env, device, "getBondState", "()I"))
                    state = env->CallIntMethod(device, bondState);
                // If getBondState is missing or throws, this check ends the loop. Otherwise only
                // state 12 passes; a device still bonding (11) is skipped without an error.
                if (nuv::jni::checkStep(lcPinpadLink(), env, "getBondState()", nullptr)) {
                    ok = false;
                } else if (state == kBondBonded) {
                    // The name serves only the debug line, yet an exception from getName() still
                    // fails the whole query.
                    const QString name = nuv::jni::callStringMethod(env, device, "getName");
                    if (nuv::jni::checkStep(lcPinpadLink(), env, "getName()", nullptr))
                        ok = false;
                    const QString address = ok ? nuv::jni::callStringMethod(env, device, "getAddress") : QString();
                    if (ok && nuv::jni::checkStep(lcPinpadLink(), env, "getAddress()", nullptr)) {
                        ok = false;
                    } else if (ok && !address.isEmpty()) {
                        qCDebug(lcPinpadLink, "Found paired bluetooth device: %s %s", qPrintable(name),
                                qPrintable(address));
                        addresses.append(address);
                    }
                }
                // Released on each turn, since no local frame surrounds the loop and the
                // references would otherwise pile up with the number of devices.
                env->DeleteLocalRef(device);
            }
            // Without next the loop never ran, so the exception from its lookup is still pending
            // and is cleared here.
            if (!next) {
                nuv::jni::checkStep(lcPinpadLink(), env, "Iterator.next()", nullptr);
                ok = false;
            }
            env->DeleteLocalRef(iterator);
        }
    }
    env->DeleteLocalRef(devices);
    return ok;
}

std::unique_ptr<BondedDeviceSource> createAndroidBondedDeviceSource()
{
    JavaVM *vm = nuv::jni::javaVm();
    if (!vm)
        return nullptr;
    nuv::jni::ThreadEnv scope(vm);
    JNIEnv *env = scope.env();
    if (!env)
        return nullptr;
    jclass cls = env->FindClass(kAdapterClass);
    if (!cls) {
        // A missing class is an expected answer here, so it is cleared without a log entry; left
        // pending, it would surface in the Java caller.
        env->ExceptionClear();
        return nullptr;
    }
    env->DeleteLocalRef(cls);
    return std::make_unique<AndroidBondedDevices>(vm);
}

} // namespace pinpad
