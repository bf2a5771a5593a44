// The deployment settings file: any bytes as <app dir>/conf/nuvsdk.ini. Loading never
// fails; every value it gives is one the SDK can use.
#include "settings.h"

#include "fuzz_pinpad_common.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir *dir = [] {
        fuzzQuietLogs();
        auto *d = new QTemporaryDir;
        QDir(d->path()).mkpath(QStringLiteral("conf"));
        qputenv("NUVSDK_APP_DIR", d->path().toLocal8Bit());
        // The run leaves nothing behind: the folder goes when the fuzzer exits (before Qt's
        // own statics, which were made before this handler was registered).
        static QTemporaryDir *made = d;
        std::atexit([] { made->remove(); });
        return d;
    }();
    {
        QFile ini(dir->path() + QStringLiteral("/conf/nuvsdk.ini"));
        if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 0;
        ini.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    const nuv::Settings s = nuv::Settings::load();
    if (s.pinpadLink != QLatin1String("bluetooth") && s.pinpadLink != QLatin1String("tls"))
        __builtin_trap();
    if (s.pinpadPort < 0 || s.pinpadPort > 65535)
        __builtin_trap();
    // CA bundles: empty (the system list, gateway only) or an absolute path.
    if (!s.gatewayCaCertificates.isEmpty() && !QFileInfo(s.gatewayCaCertificates).isAbsolute())
        __builtin_trap();
    if (s.pinpadCaCertificates.isEmpty() || !QFileInfo(s.pinpadCaCertificates).isAbsolute())
        __builtin_trap();
    return 0;
}
