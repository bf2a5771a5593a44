#include "appdir.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>

namespace nuv {

QString applicationDirectory()
{
    const QByteArray fromEnv = qgetenv("NUVSDK_APP_DIR");
    if (!fromEnv.isEmpty())
        return QDir::cleanPath(QString::fromLocal8Bit(fromEnv));

    // The object file that holds this function: libnuvsdk.so in a deployment, the test
    // executable when the SDK is linked statically.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&applicationDirectory), &info) != 0 && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
    return QDir::currentPath();
}

QString applicationProgramPath()
{
    return applicationDirectory() + QStringLiteral("/libnuvsdk.so");
}

} // namespace nuv
