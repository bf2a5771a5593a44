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

// Where the platform layer (the Java binding on Android) tells the directory it names for the
// application. The lookup runs once, when the SDK starts its core application, and only when
// NUVSDK_APP_DIR is not set; true with `path` filled when the platform named one, false when
// it could not be asked (the library's own directory is used then). Registered once, before
// the first manager, by the layer above; without a registration there is no platform lookup.
using PlatformApplicationPathLookup = bool (*)(QString &path);
void setPlatformApplicationPathLookup(PlatformApplicationPathLookup lookup);
PlatformApplicationPathLookup platformApplicationPathLookup();

// The program path given to the core application the SDK starts: the directory above
// followed by "/libnuvsdk.so".
QString applicationProgramPath();

} // namespace nuv
