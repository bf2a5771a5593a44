// A host whose thread posts to the gateway as fast as it can while the process ends: the end
// stops the gateway thread, and with it the object every exchange is handed to, while a post
// is being handed over. Every post meets a live gateway thread or none at all.
//
// usage: gatewayendhost — exits 0, or crashes.
#include "countedthread.h"
#include "nuvsdk.h"
#include "paymentconnectorimpl.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace {

std::atomic<bool> g_stop{false};
std::thread g_poster;

// Registered before the SDK's end: runs after it, while the process's statics still stand.
void stopPoster()
{
    g_stop = true;
    if (g_poster.joinable())
        g_poster.join();
}

} // namespace

int main()
{
    std::atexit(&stopPoster);
    nuv::iNUVManager *manager = createNUVManager(); // the SDK's own application, on its core thread
    if (!manager)
        return 2;
    // Nothing listens there: each exchange fails at once, and a new one follows.
    auto *connector = new nuv::PaymentConnectorImpl(QStringLiteral("https://127.0.0.1:1/"), false);
    nuv::adoptIntoCoreLoop(connector);
    std::atomic<int> posted{0};
    g_poster = std::thread([connector, &posted] {
        while (!g_stop.load()) {
            QString id = QString::number(posted.fetch_add(1));
            connector->run_transaction({{QStringLiteral("TransType"), QStringLiteral("Void")}}, id);
        }
    });
    for (int waited = 0; waited < 2000 && posted.load() < 200; ++waited)
        ::usleep(1000);
    std::exit(0);
}
