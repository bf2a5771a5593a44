#pragma once
// What the SDK knows about the Java VM it runs in, and the few JNI helpers every part that
// calls into Java shares (the Java binding, and the Android lookups of the application
// directory and of the bonded Bluetooth devices). Raw JNI only: this builds and runs in any
// Java VM, so the Android paths are exercised on Linux with stand-in framework classes.

#include <jni.h>

#include <QLoggingCategory>
#include <QString>

namespace nuv::jni {

// Recorded once, when the binding's Java class initializes (module_init), on that Java
// thread: the VM, and Qt for Android's class that hands out the current activity
// ("org/qtproject/qt5/android/QtNative", kept as a global reference; null when the class is
// not there, as in a desktop Java host). Read afterwards from any thread.
void recordPlatform(JNIEnv *env);
JavaVM *javaVm();
jclass activityProvider();

// A JNIEnv for the current thread while this object lives. A thread the VM did not know is
// attached here and detached again at the end; a thread attached before stays attached.
class ThreadEnv
{
public:
    explicit ThreadEnv(JavaVM *vm);
    ~ThreadEnv();
    ThreadEnv(const ThreadEnv &) = delete;
    ThreadEnv &operator=(const ThreadEnv &) = delete;

    JNIEnv *env() const { return m_env; }
    // True when this object attached the thread (no Java code runs below it).
    bool attachedHere() const { return m_detach; }

private:
    JavaVM *m_vm;
    JNIEnv *m_env = nullptr;
    bool m_detach = false;
};

// Raises a Java exception of one of the binding's kinds (7: NullPointerException, 8:
// RuntimeException, ...) after clearing any pending one; nothing is thrown when the class
// cannot be found.
void raiseJavaException(JNIEnv *env, int kind, const char *message);
// The class name of a kind ("java/lang/NullPointerException" for 7).
const char *javaExceptionClass(int kind);

// One step of a Java call sequence: true (a problem) when the step left an exception
// pending ("Exception in <step>"; described and cleared) or when `object` is given and
// null ("Invalid object returned by <step>"). Logged at critical level in `category`.
bool checkStep(const QLoggingCategory &category, JNIEnv *env, const char *step, const jobject *object);

// Clears the pending exception and gives its class name (with '/' for '.') and message.
struct JavaException
{
    QString className;
    QString message;
};
bool takePendingException(JNIEnv *env, JavaException &exception);

// Java string to QString through its UTF-16 characters; empty for null.
QString toQString(JNIEnv *env, jstring text);

// An instance method's object result (a local reference), or null with an exception
// pending when the method is missing or threw; likewise an object field.
jobject callObjectMethod(JNIEnv *env, jobject object, const char *name, const char *signature, ...);
jobject objectField(JNIEnv *env, jobject object, const char *name, const char *type);

// Calls a Java method returning String and gives its text (empty for null).
QString callStringMethod(JNIEnv *env, jobject object, const char *name);

} // namespace nuv::jni
