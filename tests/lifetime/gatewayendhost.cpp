// A host whose thread posts to the gateway as fast as it can while the process ends: the end
// stops the gateway thread, and with it the object every exchange is handed to, while a post
// is being handed over. Every post meets a live gateway thread or none at all.
//
// With "after-end", the host's first post comes only after the SDK's end has run (from an
// exit handler): no gateway thread may start then, since nothing would stop it.
//
// usage: gatewayendhost [after-end] — exits 0, or crashes; after-end prints what it found.
#include "countedthread.h"
#include "gatewaythread.h"
#include "nuvsdk.h"
#include "paymentconnectorimpl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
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

nuv::PaymentConnectorImpl *g_lateConnector = nullptr;

void say(const char *text)
{
    (void)!::write(1, text, std::strlen(text));
}

// Registered before the SDK's end: runs after it.
void postAfterTheEnd()
{
    QString id = QStringLiteral("late");
    g_lateConnector->run_transaction({{QStringLiteral("TransType"), QStringLiteral("Void")}}, id);
    say(nuv::gateway::network() ? "gateway thread started after the end\n" : "no gateway thread after the end\n");
    ::usleep(100 * 1000); // a thread started would be running into the statics' end by now
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "after-end") == 0) {
        std::atexit(&postAfterTheEnd);
        if (!createNUVManager())
            return 2;
        g_lateConnector = new nuv::PaymentConnectorImpl(QStringLiteral("https://127.0.0.1:1/"), false);
        std::exit(0);
    }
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
