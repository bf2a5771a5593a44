// The native methods of com.tamrix.sdk.nuvJNI (the constant getters are generated from the
// constants table). Java hands native objects back as the addresses it got from us.

#include "androidbondeddevices.h"
#include "androidapplicationpath.h"
#include "appdir.h"
#include "javaplatform.h"
#include "logging.h"
#include "nuvmanagernotifydirector.h"
#include "nuvsdk.h"

#include <QByteArray>

#include <cstring>

#include <jni.h>

using nuv::iNUVManager;
using nuv::iNUVManagerNotify;
using nuv::jni::iNUVManagerNotifyDirector;

namespace {

iNUVManager *manager(jlong address)
{
    return reinterpret_cast<iNUVManager *>(static_cast<intptr_t>(address));
}

iNUVManagerNotify *notify(jlong address)
{
    return reinterpret_cast<iNUVManagerNotify *>(static_cast<intptr_t>(address));
}

iNUVManagerNotifyDirector *director(jlong address)
{
    return dynamic_cast<iNUVManagerNotifyDirector *>(notify(address));
}

// Java's modified UTF-8 writes a character beyond U+FFFF as its two surrogates, three bytes
// each, which UTF-8 does not allow; the pair becomes the character's four bytes. Everything
// else stays as it is: a lone surrogate, and the two bytes C0 80 that stand for a NUL, are
// refused by the request checks as text that is not UTF-8.
QByteArray joinSurrogatePairs(const char *modified)
{
    const QByteArray in = QByteArray::fromRawData(modified, int(qstrlen(modified)));
    QByteArray out;
    out.reserve(in.size());
    const auto surrogate = [&in](int i, uchar low, uchar high) {
        return i + 2 < in.size() && uchar(in.at(i)) == 0xED && uchar(in.at(i + 1)) >= low && uchar(in.at(i + 1)) <= high
            && (uchar(in.at(i + 2)) & 0xC0) == 0x80;
    };
    for (int i = 0; i < in.size();) {
        if (surrogate(i, 0xA0, 0xAF) && surrogate(i + 3, 0xB0, 0xBF)) {
            const uint hi = 0xD000u | (uint(uchar(in.at(i + 1)) & 0x3F) << 6) | (uchar(in.at(i + 2)) & 0x3F);
            const uint lo = 0xD000u | (uint(uchar(in.at(i + 4)) & 0x3F) << 6) | (uchar(in.at(i + 5)) & 0x3F);
            const uint c = 0x10000u + ((hi - 0xD800u) << 10) + (lo - 0xDC00u);
            out.append(char(0xF0 | (c >> 18))).append(char(0x80 | ((c >> 12) & 0x3F)));
            out.append(char(0x80 | ((c >> 6) & 0x3F))).append(char(0x80 | (c & 0x3F)));
            i += 6;
        } else {
            out.append(in.at(i));
            ++i;
        }
    }
    return out;
}

// A Java string as UTF-8 for the duration of one call. A null string is a null pointer;
// when the VM cannot convert a string, ok() is false and an exception is pending.
class Utf8Arg
{
public:
    Utf8Arg(JNIEnv *env, jstring text) : m_env(env), m_text(text)
    {
        if (m_text)
            m_chars = m_env->GetStringUTFChars(m_text, nullptr);
        if (m_chars && std::strstr(m_chars, "\xED"))
            m_joined = joinSurrogatePairs(m_chars);
    }
    ~Utf8Arg()
    {
        if (m_chars)
            m_env->ReleaseStringUTFChars(m_text, m_chars);
    }
    Utf8Arg(const Utf8Arg &) = delete;
    Utf8Arg &operator=(const Utf8Arg &) = delete;

    bool ok() const { return !m_text || m_chars; }
    char *get() { return m_joined.isNull() ? const_cast<char *>(m_chars) : m_joined.data(); }

private:
    JNIEnv *m_env;
    jstring m_text;
    const char *m_chars = nullptr;
    QByteArray m_joined; // the text with its surrogate pairs joined, when it holds any
};

// Runs `call` with the text of a Java string; abandons the call when it cannot be converted.
template <typename Call>
void withText(JNIEnv *env, jstring text, Call call)
{
    Utf8Arg arg(env, text);
    if (arg.ok())
        call(arg.get());
}

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_module_1init(JNIEnv *env, jclass cls)
{
    nuv::jni::recordPlatform(env);
    iNUVManagerNotifyDirector::initRelays(env, cls);
    // Bluetooth links ask Android for the bonded pinpads when this VM has its adapter class.
    pinpad::setPlatformBondedDeviceSourceFactory(&pinpad::createAndroidBondedDeviceSource);
    // Only an Android application (a VM with Qt for Android's activity class) has a package to
    // ask for its directory; a desktop Java host is served like a native one.
    if (nuv::jni::activityProvider())
        nuv::setPlatformApplicationPathLookup(&nuv::jni::getAndroidApplicationPath);
}

JNIEXPORT jlong JNICALL Java_com_tamrix_sdk_nuvJNI_createNUVManager(JNIEnv *, jclass)
{
    return static_cast<jlong>(reinterpret_cast<intptr_t>(createNUVManager()));
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_destroyNUVManager(JNIEnv *, jclass, jlong address)
{
    destroyNUVManager(manager(address));
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_delete_1iNUVManager(JNIEnv *, jclass, jlong address)
{
    delete manager(address);
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManager_1initWithDelegate(JNIEnv *, jclass, jlong address,
                                                                                jobject, jlong delegate, jobject)
{
    manager(address)->initWithDelegate(notify(delegate));
}

// The Java iNUVManager calls this with its delegate after initWithDelegate: a callback
// object whose class overrides TransactionProgress becomes the progress listener; any other
// (or none) clears it, so that no event crosses into the VM for nothing.
JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManager_1setProgressDelegate(JNIEnv *, jclass, jlong address,
                                                                                   jobject, jlong delegate, jobject)
{
    iNUVManagerNotifyDirector *target = director(delegate);
    const bool relays = target && target->relaysProgress();
    qCDebug(lcBinding, "iNUVManager_setProgressDelegate: %s",
            relays ? "relaying progress events" : "TransactionProgress not overridden, no progress events");
    setNUVManagerProgressDelegate(manager(address), relays ? target : nullptr);
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManager_1postTransactionToUrl(JNIEnv *env, jclass, jlong address,
                                                                                    jobject, jstring url, jstring json)
{
    Utf8Arg urlText(env, url);
    if (!urlText.ok())
        return;
    Utf8Arg jsonText(env, json);
    if (!jsonText.ok())
        return;
    manager(address)->postTransactionToUrl(urlText.get(), jsonText.get());
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManager_1enableRushMode(JNIEnv *env, jclass, jlong address,
                                                                              jobject, jstring url, jint reserved1,
                                                                              jint reserved2)
{
    withText(env, url, [&](char *text) { manager(address)->enableRushMode(text, reserved1, reserved2); });
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManager_1disableRushMode(JNIEnv *, jclass, jlong address, jobject)
{
    manager(address)->disableRushMode();
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManager_1postTransactionInRushMode(JNIEnv *env, jclass,
                                                                                         jlong address, jobject,
                                                                                         jstring json)
{
    withText(env, json, [&](char *text) { manager(address)->postTransactionInRushMode(text); });
}

// The operator's cancel (cancelNUVTransaction): 1 taken, 0 nothing to cancel. A null string
// names the card transaction that holds the pinpad.
JNIEXPORT jint JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManager_1cancelTransaction(JNIEnv *env, jclass, jlong address,
                                                                                 jobject, jstring sourceTraceNum)
{
    Utf8Arg trace(env, sourceTraceNum);
    if (!trace.ok())
        return 0;
    return cancelNUVTransaction(manager(address), trace.get());
}

JNIEXPORT jlong JNICALL Java_com_tamrix_sdk_nuvJNI_new_1iNUVManagerNotify(JNIEnv *env, jclass)
{
    iNUVManagerNotify *created = new iNUVManagerNotifyDirector(env);
    return static_cast<jlong>(reinterpret_cast<intptr_t>(created));
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_delete_1iNUVManagerNotify(JNIEnv *, jclass, jlong address)
{
    delete notify(address);
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManagerNotify_1director_1connect(JNIEnv *env, jclass,
                                                                                       jobject self, jlong address,
                                                                                       jboolean memOwn,
                                                                                       jboolean weakGlobal)
{
    if (iNUVManagerNotifyDirector *target = director(address))
        target->connect(env, self, memOwn == JNI_TRUE, weakGlobal == JNI_TRUE);
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManagerNotify_1change_1ownership(JNIEnv *env, jclass,
                                                                                       jobject self, jlong address,
                                                                                       jboolean takeOrRelease)
{
    // Taking: Java owns the native object, so the native side holds Java only weakly.
    if (iNUVManagerNotifyDirector *target = director(address))
        target->changeOwnership(env, self, takeOrRelease == JNI_TRUE);
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManagerNotify_1HttpsDataReceivedCallback(JNIEnv *env, jclass,
                                                                                               jlong address, jobject,
                                                                                               jstring data)
{
    withText(env, data, [&](char *text) { notify(address)->HttpsDataReceivedCallback(text); });
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManagerNotify_1HttpsErrorOccurredCallback(JNIEnv *env, jclass,
                                                                                                jlong address, jobject,
                                                                                                jint code, jstring data)
{
    withText(env, data, [&](char *text) { notify(address)->HttpsErrorOccurredCallback(code, text); });
}

JNIEXPORT void JNICALL Java_com_tamrix_sdk_nuvJNI_iNUVManagerNotify_1ICMErrorOccurredCallback(JNIEnv *env, jclass,
                                                                                              jlong address, jobject,
                                                                                              jint code, jstring data)
{
    withText(env, data, [&](char *text) { notify(address)->ICMErrorOccurredCallback(code, text); });
}

} // extern "C"
