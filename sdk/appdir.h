#pragma once
#include <QString>

namespace nuv {

// The directory where the SDK finds its files (conf/, signature/, certificate/): the
// environment variable NUVSDK_APP_DIR when set, otherwise the directory of the loaded
// libnuvsdk.so (on Android the native library directory, found through JNI). Use this
// wherever the application directory is meant; Qt's applicationDirPath() names the host's.
QString applicationDirectory();

// The directory the platform named for the application (on Android the native library
// directory, found through JNI when the SDK starts its core application). Once set,
// applicationDirectory() gives it unless NUVSDK_APP_DIR is set.
void setPlatformApplicationDirectory(const QString &directory);

// The program path given to the core application the SDK starts: the directory above
// followed by "/libnuvsdk.so".
QString applicationProgramPath();

} // namespace nuv
