/*
 * Finds the directory of the application's native libraries by walking Android's Java objects from
 * the activity to its package manager and package name, then the package info, the application
 * info and the directory string. Each result feeds a later call, so it is checked before that call
 * uses it. The walk runs inside one JNI local frame, and path is written only after the last check
 * has passed.
 */
#include "androidapplicationpath.h"

#include "javaplatform.h"
#include "logging.h"

namespace {

// After a JNI step: true when it left an exception or, with `object` given, no object.
bool Java_api_checkException(JNIEnv *env, const char *step, const jobject *object)
{
    return nuv::jni::checkStep(lcSdk(), env, step, object);
}

} // namespace

namespace nuv::jni {

bool getAndroidApplicationPath(QString &path)
{
    qCDebug(lcSdk, "Query via Android Java API.");
    nuv::jni::ThreadEnv scope(nuv::jni::javaVm());
    JNIEnv *env = scope.env();
    if (!env)
        return false;

    // Every local reference made here goes when the frame is popped.
    if (env->PushLocalFrame(16) != JNI_OK) {
        // No frame was pushed here, so this exit must not pop one; it only clears the pending
        // exception.
        Java_api_checkException(env, "PushLocalFrame", nullptr);
        return false;
    }
    const auto fail = [env](const char *text) {
        qCCritical(lcSdk, "%s", text);
        env->PopLocalFrame(nullptr);
        return false;
    };

    const jclass provider = nuv::jni::activityProvider();
    jobject activity = nullptr;
    // A missing method leaves activity null with an exception pending, so the one check below
    // covers both the lookup and the call.
    if (jmethodID get = env->GetStaticMethodID(provider, "activity", "()Landroid/app/Activity;"))
        activity = env->CallStaticObjectMethod(provider, get);
    if (Java_api_checkException(env, "activity()", &activity))
        return fail("failed activity()");

    jobject packageManager =
        nuv::jni::callObjectMethod(env, activity, "getPackageManager", "()Landroid/content/pm/PackageManager;");
    if (Java_api_checkException(env, "android/content/pm/PackageManager", &packageManager))
        return fail("failed getPackageManager()");

    jobject packageName = nuv::jni::callObjectMethod(env, activity, "getPackageName", "()Ljava/lang/String;");
    if (Java_api_checkException(env, "getPackageName()", &packageName))
        return fail("failed getPackageName()");

    jobject packageInfo =
        nuv::jni::callObjectMethod(env, packageManager, "getPackageInfo",
                                   "(Ljava/lang/String;I)Landroid/content/pm/PackageInfo;", packageName, jint(0));
    if (Java_api_checkException(env, "getPackageInfo()", &packageInfo))
        return fail("failed getPackageInfo()");

    jobject applicationInfo =
        nuv::jni::objectField(env, packageInfo, "applicationInfo", "Landroid/content/pm/ApplicationInfo;");
    if (Java_api_checkException(env, "packageInfo.applicationInfo", &applicationInfo))
        return fail("failed packageInfo.applicationInfo");

    jobject libraryDir = nuv::jni::objectField(env, applicationInfo, "nativeLibraryDir", "Ljava/lang/String;");
    // Not a step of its own in the sequence, but a missing field must not stay pending.
    if (Java_api_checkException(env, "applicationInfo.nativeLibraryDir", nullptr))
        return fail("failed applicationInfo.nativeLibraryDir");
    // A null directory string is no failure: path becomes a null QString and the result is still
    // true. The text is copied, so it outlives the frame popped next.
    path = nuv::jni::toQString(env, static_cast<jstring>(libraryDir));
    env->PopLocalFrame(nullptr);
    return true;
}

} // namespace nuv::jni
