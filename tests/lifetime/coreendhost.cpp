// A host whose SDK core thread takes its time to end as a thread: a thread-local destructor
// that is slow, as a library's own may be under load. The exit handlers registered before the
// SDK's run after its end; they must not run while that thread still ends, or they free what
// its destructors still use (OpenSSL's per-thread state, for one).
//
// usage: coreendhost return|exit|destroy — prints, in order, what ended.
#include "nuvsdk.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>
#include <unistd.h>

namespace {

pthread_key_t g_slowKey;

void say(const char *text)
{
    (void)!::write(1, text, std::strlen(text));
}

void slowThreadEnd(void *)
{
    ::usleep(300 * 1000);
    say("core thread gone\n");
}

void afterTheSdksEnd()
{
    say("exit handlers after the SDK's end\n");
}

} // namespace

int main(int argc, char **argv)
{
    const std::string how = argc > 1 ? argv[1] : "return";
    pthread_key_create(&g_slowKey, &slowThreadEnd);
    std::atexit(&afterTheSdksEnd);
    nuv::iNUVManager *manager = createNUVManager();
    QCoreApplication *app = QCoreApplication::instance();
    if (!manager || !app) {
        say("no core application\n");
        return 2;
    }
    // Runs on the core thread: its end now runs the slow destructor.
    QMetaObject::invokeMethod(
        app, [] { pthread_setspecific(g_slowKey, &g_slowKey); }, Qt::BlockingQueuedConnection);
    if (how == "destroy")
        destroyNUVManager(manager);
    if (how == "exit")
        std::exit(0);
    return 0;
}
