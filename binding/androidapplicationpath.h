#pragma once
// Android's answer to "where are the application's files": the directory of its native
// libraries, asked through the package manager of Qt for Android's current activity. The
// binding registers it as the platform's application-path lookup when the VM has that
// activity class, so the core below never calls into Java itself.
#include <QString>

namespace nuv::jni {

// True with `path` set to the native library directory; false (logged) when a step of the
// Java call sequence failed.
bool getAndroidApplicationPath(QString &path);

} // namespace nuv::jni
