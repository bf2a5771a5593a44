/*
 * Carries SDK callbacks from native threads into Java. On connect, a director takes a weak or
 * strong reference to its Java object and compares method ids to learn which callbacks the
 * object's class overrides. A callback then goes through one shared relay step, which gets a JNI
 * environment for the current thread, checks the override flag, pins the Java object, converts the
 * text and calls a static Java method that receives the object as its first argument. The relay
 * method ids must be set up before the first callback, and they are shared by all directors, as
 * are the base class and its method ids.
 */
#include "nuvmanagernotifydirector.h"

#include "javaplatform.h"
#include "logging.h"

#include <mutex>

namespace nuv::jni {

namespace {

// The first pair describes the instance method, used to detect overrides; the second describes the
// static relay method, whose signature has the object added in front. The last two are the
// exception texts for a callback not overridden and for a Java object that is gone.
struct CallbackInfo
{
    const char *name;
    const char *signature;
    const char *relayName;
    const char *relaySignature;
    const char *notImplemented;
    const char *noObject;
};

// Indexed by the Callback enum, so the rows must stay in its order: HttpsError is 1 and must find
// the HttpsErrorOccurredCallback row.
const CallbackInfo kCallbacks[iNUVManagerNotifyDirector::CallbackCount] = {
    {"HttpsDataReceivedCallback", "(Ljava/lang/String;)V", "iNUVManagerNotifyDirector_HttpsDataReceivedCallback",
     "(Lcom/tamrix/sdk/iNUVManagerNotify;Ljava/lang/String;)V",
     "Attempted to invoke pure virtual method nuv::iNUVManagerNotify::HttpsDataReceivedCallback.",
     "null upcall object in nuv::iNUVManagerNotify::HttpsDataReceivedCallback "},
    {"HttpsErrorOccurredCallback", "(ILjava/lang/String;)V", "iNUVManagerNotifyDirector_HttpsErrorOccurredCallback",
     "(Lcom/tamrix/sdk/iNUVManagerNotify;ILjava/lang/String;)V",
     "Attempted to invoke pure virtual method nuv::iNUVManagerNotify::HttpsErrorOccurredCallback.",
     "null upcall object in nuv::iNUVManagerNotify::HttpsErrorOccurredCallback "},
    {"ICMErrorOccurredCallback", "(ILjava/lang/String;)V", "iNUVManagerNotifyDirector_ICMErrorOccurredCallback",
     "(Lcom/tamrix/sdk/iNUVManagerNotify;ILjava/lang/String;)V",
     "Attempted to invoke pure virtual method nuv::iNUVManagerNotify::ICMErrorOccurredCallback.",
     "null upcall object in nuv::iNUVManagerNotify::ICMErrorOccurredCallback "},
    {"TransactionProgress", "(Ljava/lang/String;)V", "iNUVManagerNotifyDirector_TransactionProgress",
     "(Lcom/tamrix/sdk/iNUVManagerNotify;Ljava/lang/String;)V",
     "Attempted to invoke pure virtual method nuv::iNUVManagerProgressNotify::TransactionProgress.",
     "null upcall object in nuv::iNUVManagerProgressNotify::TransactionProgress "},
};

constexpr int kNullObject = 7;
constexpr int kNotImplemented = 8;

// Written once (module_init, then the first connect) before any callback runs; only read
// afterwards, from any thread.
jclass g_relayClass = nullptr;
jmethodID g_relayMethods[iNUVManagerNotifyDirector::CallbackCount] = {};
std::mutex g_baseMutex;
jclass g_baseClass = nullptr;
jmethodID g_baseMethods[iNUVManagerNotifyDirector::CallbackCount] = {};

// The base class, looked up on the first connect.
bool lookUpBaseClass(JNIEnv *env)
{
    std::lock_guard<std::mutex> lock(g_baseMutex);
    if (!g_baseClass) {
        jclass base = env->FindClass("com/tamrix/sdk/iNUVManagerNotify");
        if (!base)
            return false;
        // The local reference from FindClass ends with the current native call, while this class
        // is compared on every later connect, hence the global one.
        g_baseClass = static_cast<jclass>(env->NewGlobalRef(base));
        env->DeleteLocalRef(base);
    }
    return true;
}

// The base class's id of one callback, looked up once; null when the class lacks it.
jmethodID baseMethod(JNIEnv *env, int i)
{
    std::lock_guard<std::mutex> lock(g_baseMutex);
    // A failed lookup stores null, so the next call tries again; GetMethodID also leaves a
    // NoSuchMethodError pending in that case.
    if (!g_baseMethods[i])
        g_baseMethods[i] = env->GetMethodID(g_baseClass, kCallbacks[i].name, kCallbacks[i].signature);
    return g_baseMethods[i];
}

// Each byte of the SDK's Latin-1 text is the character of the same number.
jstring latin1ToJava(JNIEnv *env, const char *data)
{
    // Wraps the caller's buffer without copying, which holds because the bytes are read only
    // before this function returns.
    const QByteArray bytes = QByteArray::fromRawData(data, int(qstrlen(data)));
    QVector<jchar> chars(bytes.size());
    // The unsigned cast keeps high bytes positive: 0xE9 becomes U+00E9, where a signed char would
    // be sign-extended to 0xFFE9.
    for (int i = 0; i < bytes.size(); ++i)
        chars[i] = static_cast<unsigned char>(bytes.at(i));
    return env->NewString(chars.constData(), chars.size());
}

} // namespace

Director::Director(JNIEnv *env)
{
    env->GetJavaVM(&m_vm);
}

Director::~Director() = default;

bool Director::connectJavaObject(JNIEnv *env, jobject self, bool weak)
{
    if (m_object)
        return false;
    m_object = weak ? env->NewWeakGlobalRef(self) : env->NewGlobalRef(self);
    m_weak = weak;
    return true;
}

void Director::changeOwnership(JNIEnv *env, jobject self, bool weak)
{
    if (!m_object || m_weak == weak)
        return;
    // This must come before the two assignments below, since it deletes the reference by its old
    // kind and then resets both fields.
    release(env);
    m_object = weak ? env->NewWeakGlobalRef(self) : env->NewGlobalRef(self);
    m_weak = weak;
}

jobject Director::javaObject(JNIEnv *env) const
{
    // NewLocalRef on a weak reference yields null once the object is collected; otherwise the
    // result keeps the object alive until the caller deletes it.
    return m_object ? env->NewLocalRef(m_object) : nullptr;
}

void Director::disconnectJavaObject()
{
    ThreadEnv scope(m_vm);
    JNIEnv *env = scope.env();
    if (!env || !m_object)
        return;
    // Pins the object for the length of the Java call. If it was already collected there is nobody
    // to tell, and only the reference is released.
    if (jobject self = env->NewLocalRef(m_object)) {
        jclass cls = env->GetObjectClass(self);
        if (jmethodID disconnect = env->GetMethodID(cls, "directorDisconnect", "()V"))
            env->CallVoidMethod(self, disconnect);
        env->DeleteLocalRef(cls);
        env->DeleteLocalRef(self);
    }
    release(env);
}

void Director::release(JNIEnv *env)
{
    // A weak reference whose object was collected still holds its slot until deleted.
    if (m_weak)
        env->DeleteWeakGlobalRef(m_object);
    else
        env->DeleteGlobalRef(m_object);
    m_object = nullptr;
    m_weak = true;
}

iNUVManagerNotifyDirector::iNUVManagerNotifyDirector(JNIEnv *env) : Director(env) {}

iNUVManagerNotifyDirector::~iNUVManagerNotifyDirector()
{
    disconnectJavaObject();
}

bool iNUVManagerNotifyDirector::initRelays(JNIEnv *env, jclass relayClass)
{
    if (g_relayClass)
        return true;
    // Collected locally first, so a missing relay method leaves the shared table untouched.
    jmethodID ids[CallbackCount] = {};
    for (int i = 0; i < CallbackCount; ++i) {
        ids[i] = env->GetStaticMethodID(relayClass, kCallbacks[i].relayName, kCallbacks[i].relaySignature);
        if (!ids[i])
            return false;
    }
    for (int i = 0; i < CallbackCount; ++i)
        g_relayMethods[i] = ids[i];
    // Set last, because a non-null class is what marks the setup as done; the global reference
    // also keeps the class loaded, which the method ids depend on.
    g_relayClass = static_cast<jclass>(env->NewGlobalRef(relayClass));
    return true;
}

void iNUVManagerNotifyDirector::connect(JNIEnv *env, jobject self, bool memOwn, bool weakGlobal)
{
    // Strong only when memOwn is true and weakGlobal is false; the other three combinations give a
    // weak reference.
    if (!connectJavaObject(env, self, weakGlobal || !memOwn))
        return;
    if (!lookUpBaseClass(env))
        return;
    jclass cls = env->GetObjectClass(self);
    const bool derived = !env->IsSameObject(cls, g_baseClass);
    // Each flag is set as its callback is found: a base class without a callback stops the
    // lookups there and leaves the flags already set.
    for (int i = 0; i < CallbackCount; ++i) {
        if (!baseMethod(env, i))
            break;
        m_overridden[i] = false;
        if (derived) {
            jmethodID own = env->GetMethodID(cls, kCallbacks[i].name, kCallbacks[i].signature);
            // GetMethodID also finds inherited methods, so a class that does not override the
            // callback yields the base's own id, and only a different id counts as an override.
            m_overridden[i] = own && own != g_baseMethods[i];
            env->ExceptionClear();
        }
    }
    env->DeleteLocalRef(cls);
}

void iNUVManagerNotifyDirector::HttpsDataReceivedCallback(char *data)
{
    relay(DataReceived, false, 0, data);
}

void iNUVManagerNotifyDirector::HttpsErrorOccurredCallback(int code, char *data)
{
    relay(HttpsError, true, code, data);
}

void iNUVManagerNotifyDirector::ICMErrorOccurredCallback(int code, char *data)
{
    relay(IcmError, true, code, data);
}

void iNUVManagerNotifyDirector::TransactionProgress(char *json)
{
    // The relay step raises an exception for a callback that is not overridden, so this optional
    // one is filtered out beforehand.
    if (m_overridden[Progress])
        relay(Progress, false, 0, json);
}

void iNUVManagerNotifyDirector::relay(Callback which, bool withCode, int code, const char *data)
{
    const CallbackInfo &info = kCallbacks[which];
    ThreadEnv scope(javaVm());
    JNIEnv *env = scope.env();
    if (!env)
        return;
    // On a thread attached only for this callback no Java code is there to catch the
    // exception: left pending it would go to the VM's uncaught-exception handler when the
    // thread is detached, which on Android ends the application. It is logged instead.
    const auto raise = [&](int kind, const char *text) {
        if (scope.attachedHere())
            qCCritical(lcBinding, "%s: %s", javaExceptionClass(kind), text);
        else
            raiseJavaException(env, kind, text);
    };
    if (!m_overridden[which]) {
        raise(kNotImplemented, info.notImplemented);
        return;
    }
    jobject self = javaObject(env);
    if (!self) {
        raise(kNullObject, info.noObject);
        return;
    }
    // Null data reaches Java as a null string, not as an empty one.
    jstring text = data ? latin1ToJava(env, data) : nullptr;
    if (data && !text) {
        env->DeleteLocalRef(self);
        return;
    }
    // The argument list is variadic and unchecked, so withCode must be true exactly for the
    // callbacks whose relay signature contains the I.
    if (withCode)
        env->CallStaticVoidMethod(g_relayClass, g_relayMethods[which], self, jint(code), text);
    else
        env->CallStaticVoidMethod(g_relayClass, g_relayMethods[which], self, text);
    if (text)
        env->DeleteLocalRef(text);
    // The application's exception stays here: the SDK thread that called us never sees it.
    JavaException thrown;
    if (takePendingException(env, thrown))
        qCCritical(lcBinding, "%s: the Java callback threw %s: %s", info.name, qPrintable(thrown.className),
                   qPrintable(thrown.message));
    env->DeleteLocalRef(self);
}

} // namespace nuv::jni
