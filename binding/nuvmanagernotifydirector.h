#pragma once
// The native callback object behind a Java iNUVManagerNotify: the manager calls it on its
// worker threads, and it relays each call to the Java object it is connected to.

#include "nuvsdk.h"

#include <jni.h>

namespace nuv::jni {

// What every director shares: the VM and the hold on the Java object, weak or strong.
class Director
{
public:
    explicit Director(JNIEnv *env);
    virtual ~Director();

    // Takes `self` as the Java object unless one is held already; weak unless the native
    // side is to keep it alive. False when an object was held already.
    bool connectJavaObject(JNIEnv *env, jobject self, bool weak);
    // Strong <-> weak; nothing when the hold is already of the asked kind or absent.
    void changeOwnership(JNIEnv *env, jobject self, bool weak);
    // Tells the live Java object to forget this native object and lets go of it.
    void disconnectJavaObject();

    JavaVM *javaVm() const { return m_vm; }
    // A new local reference to the Java object, or null when none is held or it was collected.
    jobject javaObject(JNIEnv *env) const;

private:
    void release(JNIEnv *env);

    JavaVM *m_vm = nullptr;
    jobject m_object = nullptr;
    bool m_weak = true;
};

// Also the manager's progress listener, when the Java class overrides TransactionProgress.
class iNUVManagerNotifyDirector : public iNUVManagerNotify, public iNUVManagerProgressNotify, public Director
{
public:
    enum Callback { DataReceived, HttpsError, IcmError, Progress, CallbackCount };

    explicit iNUVManagerNotifyDirector(JNIEnv *env);
    ~iNUVManagerNotifyDirector() override;

    void HttpsDataReceivedCallback(char *data) override;
    void HttpsErrorOccurredCallback(int code, char *data) override;
    void ICMErrorOccurredCallback(int code, char *data) override;
    // Relayed only when the Java class overrides it; otherwise nothing (it is optional).
    void TransactionProgress(char *json) override;
    bool relaysProgress() const { return m_overridden[Progress]; }

    // The connect step of the Java constructor; a second connect changes nothing.
    void connect(JNIEnv *env, jobject self, bool memOwn, bool weakGlobal);

    // Set once by module_init, on the class that holds the static relay methods.
    static bool initRelays(JNIEnv *env, jclass relayClass);

private:
    void relay(Callback which, bool withCode, int code, const char *data);

    bool m_overridden[CallbackCount] = {};
};

} // namespace nuv::jni
