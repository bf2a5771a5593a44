/*
 * Keeps the VM and Qt's activity class for the whole process and wraps the JNI calls that the
 * Android lookups are built from. recordPlatform has to run first: until then javaVm() gives null,
 * and a ThreadEnv made from it has no env. The call helpers leave a Java exception pending when
 * they fail; checkStep then logs and clears it, or takePendingException turns it into text. Object
 * results go back to the caller as local references.
 */
#include "javaplatform.h"

#include <atomic>
#include <cstdarg>

namespace nuv::jni {

namespace {

std::atomic<JavaVM *> g_vm{nullptr};
std::atomic<jclass> g_activityProvider{nullptr};

// Local references made in this scope go when it ends.
class LocalRef
{
public:
    LocalRef(JNIEnv *env, jobject object) : m_env(env), m_object(object) {}
    ~LocalRef()
    {
        if (m_object)
            m_env->DeleteLocalRef(m_object);
    }
    // A copy would delete the same reference a second time.
    LocalRef(const LocalRef &) = delete;
    LocalRef &operator=(const LocalRef &) = delete;
    jobject get() const { return m_object; }

private:
    JNIEnv *m_env;
    jobject m_object;
};

} // namespace

// Names use slashes because FindClass takes them that way. Kinds 3 and 8 share RuntimeException,
// and a number outside 1 to 8 gives UnknownError.
const char *javaExceptionClass(int kind)
{
    switch (kind) {
    case 1: return "java/lang/OutOfMemoryError";
    case 2: return "java/io/IOException";
    case 3: return "java/lang/RuntimeException";
    case 4: return "java/lang/IndexOutOfBoundsException";
    case 5: return "java/lang/ArithmeticException";
    case 6: return "java/lang/IllegalArgumentException";
    case 7: return "java/lang/NullPointerException";
    case 8: return "java/lang/RuntimeException";
    default: return "java/lang/UnknownError";
    }
}

void recordPlatform(JNIEnv *env)
{
    JavaVM *vm = nullptr;
    if (env->GetJavaVM(&vm) == JNI_OK)
        g_vm.store(vm);
    // A repeated call keeps the first class; storing again would leak its global reference.
    if (g_activityProvider.load())
        return;
    // Looked up here, on a Java thread whose class loader sees the application's classes;
    // a thread the SDK attaches later would only see the system's.
    jclass provider = env->FindClass("org/qtproject/qt5/android/QtNative");
    if (!provider) {
        env->ExceptionClear();
        return;
    }
    // The reference from FindClass ends when the native call returns to Java, so a global one is
    // kept for other threads.
    g_activityProvider.store(static_cast<jclass>(env->NewGlobalRef(provider)));
    env->DeleteLocalRef(provider);
}

JavaVM *javaVm()
{
    return g_vm.load();
}

jclass activityProvider()
{
    return g_activityProvider.load();
}

ThreadEnv::ThreadEnv(JavaVM *vm) : m_vm(vm)
{
    if (!m_vm)
        return;
    void *env = nullptr;
    // Asked before attaching, because AttachCurrentThread also succeeds on an attached thread and
    // would hide the difference. With two nested objects on a new thread, the outer sees
    // JNI_EDETACHED and detaches at its end; the inner sees JNI_OK and leaves the thread attached.
    const jint state = m_vm->GetEnv(&env, JNI_VERSION_1_2);
    if (m_vm->AttachCurrentThread(&env, nullptr) != JNI_OK)
        return;
    m_env = static_cast<JNIEnv *>(env);
    m_detach = state == JNI_EDETACHED;
}

// Must run on the thread that constructed the object, as it detaches whichever thread is current.
ThreadEnv::~ThreadEnv()
{
    if (m_detach)
        m_vm->DetachCurrentThread();
}

void raiseJavaException(JNIEnv *env, int kind, const char *message)
{
    // FindClass may not be called while an exception is pending.
    env->ExceptionClear();
    jclass cls = env->FindClass(javaExceptionClass(kind));
    if (!cls) {
        env->ExceptionClear();
        return;
    }
    // This only marks the exception as pending; Java sees it once the native method returns.
    env->ThrowNew(cls, message);
    env->DeleteLocalRef(cls);
}

bool checkStep(const QLoggingCategory &category, JNIEnv *env, const char *step, const jobject *object)
{
    bool problem = false;
    if (env->ExceptionCheck()) {
        qCCritical(category, "Exception in %s", step);
        env->ExceptionDescribe();
        env->ExceptionClear();
        problem = true;
    }
    // Tested even after an exception, so a call that threw and gave null logs both messages.
    if (object && !*object) {
        qCCritical(category, "Invalid object returned by %s", step);
        problem = true;
    }
    return problem;
}

QString toQString(JNIEnv *env, jstring text)
{
    if (!text)
        return QString();
    const jsize length = env->GetStringLength(text);
    const jchar *chars = env->GetStringChars(text, nullptr);
    if (!chars)
        return QString();
    // The length is passed because the characters need not end in a NUL, and the copy is made
    // before they are released.
    QString out(reinterpret_cast<const QChar *>(chars), length);
    env->ReleaseStringChars(text, chars);
    return out;
}

QString callStringMethod(JNIEnv *env, jobject object, const char *name)
{
    LocalRef cls(env, env->GetObjectClass(object));
    jmethodID method = env->GetMethodID(static_cast<jclass>(cls.get()), name, "()Ljava/lang/String;");
    if (!method)
        return QString();
    LocalRef text(env, env->CallObjectMethod(object, method));
    if (env->ExceptionCheck())
        return QString();
    return toQString(env, static_cast<jstring>(text.get()));
}

// An instance method's object result (a local reference), or null with an exception pending.
jobject callObjectMethod(JNIEnv *env, jobject object, const char *name, const char *signature, ...)
{
    jclass cls = env->GetObjectClass(object);
    jmethodID method = env->GetMethodID(cls, name, signature);
    env->DeleteLocalRef(cls);
    if (!method)
        return nullptr;
    va_list args;
    va_start(args, signature);
    jobject result = env->CallObjectMethodV(object, method, args);
    va_end(args);
    return result;
}

// Null without an exception means the field itself holds null; with one pending, the field does
// not exist. Passing checkStep a null object pointer accepts the first case and still catches the
// second.
jobject objectField(JNIEnv *env, jobject object, const char *name, const char *type)
{
    jclass cls = env->GetObjectClass(object);
    jfieldID field = env->GetFieldID(cls, name, type);
    env->DeleteLocalRef(cls);
    return field ? env->GetObjectField(object, field) : nullptr;
}

bool takePendingException(JNIEnv *env, JavaException &exception)
{
    jthrowable thrown = env->ExceptionOccurred();
    if (!thrown)
        return false;
    // Cleared before the text is fetched, since the Java calls below need an environment with no
    // exception pending.
    env->ExceptionClear();
    LocalRef holder(env, thrown);
    {
        LocalRef cls(env, env->GetObjectClass(thrown));
        // getName is called on the class object, so java.io.IOException becomes
        // java/io/IOException, the form javaExceptionClass uses.
        exception.className = callStringMethod(env, cls.get(), "getName").replace(QLatin1Char('.'), QLatin1Char('/'));
        env->ExceptionClear();
    }
    exception.message = callStringMethod(env, thrown, "getMessage");
    // getMessage can be overridden and throw in its turn. That, or a null message, selects the
    // fixed text, while an empty message is kept as it is.
    const bool failed = env->ExceptionCheck();
    env->ExceptionClear();
    if (failed || exception.message.isNull())
        exception.message = QStringLiteral("Could not get exception message in JavaExceptionMessage");
    return true;
}

} // namespace nuv::jni
