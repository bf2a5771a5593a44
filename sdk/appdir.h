#pragma once
#include <QString>

namespace nuv {

// The directory where the SDK finds its files (conf/, signature/, certificate/): the
// environment variable NUVSDK_APP_DIR when set, otherwise the directory of the loaded
// libnuvsdk.so (on Android the native library directory, found through JNI). Use this
// wherever the application directory is meant; Qt's applicationDirPath() names the host's.
QString applicationDirectory();

// The program path given to the core application the SDK starts: the directory above
// followed by "/libnuvsdk.so".
QString applicationProgramPath();

} // namespace nuv
