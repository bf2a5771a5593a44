// A host whose SDK thread has used OpenSSL (its random generators, made per thread), and whose
// thread-exit destructors take their time, as any library's may: the thread's operating-system
// end comes after the SDK's end has returned, and after OpenSSL's own exit clean-up. OpenSSL's
// state of that thread must have gone with the thread's Qt end all the same: under
// LeakSanitizer (which runs last) anything left of it is a leak.
//
// usage: opensslthreadhost — prints, in order, what ended.
#include "countedthread.h"
#include "nuvsdk.h"

#include <QCoreApplication>
#include <QTimer>

#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

void say(const char *text)
{
    (void)!::write(1, text, std::strlen(text));
}

pthread_key_t g_slowKey;
std::atomic<bool> g_threadEnded{false};

// Made before OpenSSL is, so it runs before OpenSSL's own thread-exit destructor.
void slowThreadExit(void *)
{
    ::usleep(300 * 1000);
    say("thread's exit destructors done\n");
    g_threadEnded = true;
}

// Registered first, so it runs after the SDK's end and OpenSSL's clean-up, and before
// LeakSanitizer looks: it waits for the thread to have gone for good.
void afterEverything()
{
    for (int i = 0; i < 200 && !g_threadEnded; ++i)
        ::usleep(10 * 1000);
    ::usleep(50 * 1000);
    say("exit handlers after OpenSSL's clean-up\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::atexit(&afterEverything);
    pthread_key_create(&g_slowKey, &slowThreadExit);
    QCoreApplication app(argc, argv);
    nuv::iNUVManager *manager = createNUVManager();
    if (!manager)
        return 2;
    std::thread exiter;
    QTimer::singleShot(0, &app, [&exiter] {
        auto *thread = new nuv::SdkThread;
        nuv::adoptIntoCoreLoop(thread);
        auto *onThread = new QObject;
        onThread->moveToThread(thread);
        QObject::connect(thread, &QThread::finished, onThread, &QObject::deleteLater, Qt::DirectConnection);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
        thread->start();
        exiter = std::thread([thread, onThread] {
            QMetaObject::invokeMethod(
                onThread,
                [] {
                    pthread_setspecific(g_slowKey, reinterpret_cast<void *>(1));
                    unsigned char bytes[16];
                    if (RAND_bytes(bytes, sizeof bytes) != 1 || RAND_priv_bytes(bytes, sizeof bytes) != 1)
                        say("OpenSSL gave no random bytes\n");
                },
                Qt::BlockingQueuedConnection);
            thread->quit();
            ::usleep(100 * 1000); // this loop has deleted the thread object
            std::exit(0);
        });
    });
    return app.exec();
}
