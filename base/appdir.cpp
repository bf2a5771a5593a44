/*
 * Works out the application directory afresh on each call, taking the first source that answers:
 * environment, stored platform directory, loaded object, current directory. The registered lookup
 * is only held here; applicationDirectory() never runs it, so its result counts only once stored
 * through setPlatformApplicationDirectory().
 */
#include "appdir.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

#include <mutex>

namespace nuv {

namespace {
// Guards both variables below; callers get copies, so the lookup itself runs outside the lock.
std::mutex g_platformMutex;
QString g_platformDirectory;
PlatformApplicationPathLookup g_platformLookup = nullptr;
} // namespace

void setPlatformApplicationPathLookup(PlatformApplicationPathLookup lookup)
{
    std::lock_guard<std::mutex> lock(g_platformMutex);
    g_platformLookup = lookup;
}

PlatformApplicationPathLookup platformApplicationPathLookup()
{
    std::lock_guard<std::mutex> lock(g_platformMutex);
    return g_platformLookup;
}

void setPlatformApplicationDirectory(const QString &directory)
{
    std::lock_guard<std::mutex> lock(g_platformMutex);
    // An empty directory stays empty here, which makes applicationDirectory() fall through to
    // dladdr again.
    g_platformDirectory = QDir::cleanPath(directory);
}

QString applicationDirectory()
{
    const QByteArray fromEnv = qgetenv("NUVSDK_APP_DIR");
    if (!fromEnv.isEmpty())
        return QDir::cleanPath(QString::fromLocal8Bit(fromEnv));
    {
        std::lock_guard<std::mutex> lock(g_platformMutex);
        if (!g_platformDirectory.isEmpty())
            return g_platformDirectory;
    }

    // The object file that holds this function: libnuvsdk.so in a deployment, the test
    // executable when the SDK is linked statically.
    Dl_info info{};
    // dladdr returns 0 on failure; a relative dli_fname is resolved against the current directory.
    if (dladdr(reinterpret_cast<void *>(&applicationDirectory), &info) != 0 && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QDir::currentPath();
}

QString applicationProgramPath()
{
    return applicationDirectory() + QStringLiteral("/libnuvsdk.so");
}

} // namespace nuv
