// A host with a Qt application of its own, whose loop deletes the SDK's thread objects, and an
// SDK thread whose last object takes its time to go as the thread finishes (a network access
// manager waits so for its HTTP thread, which may be inside a TLS handshake). The thread's
// object is deleted while that object still goes. A host thread then calls exit(): the exit
// handlers registered before the SDK's (OpenSSL's cleanup, for one) run after the SDK's end,
// and must not run while the thread still finishes.
//
// usage: threadfinishhost — prints, in order, what ended.
#include "countedthread.h"
#include "nuvsdk.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace {

void say(const char *text)
{
    (void)!::write(1, text, std::strlen(text));
}

class SlowToGo : public QObject
{
public:
    ~SlowToGo() override
    {
        ::usleep(500 * 1000);
        say("thread finished\n");
    }
};

void afterTheSdksEnd()
{
    say("exit handlers after the SDK's end\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::atexit(&afterTheSdksEnd);
    QCoreApplication app(argc, argv);
    nuv::iNUVManager *manager = createNUVManager();
    if (!manager)
        return 2;
    std::thread exiter;
    QTimer::singleShot(0, &app, [&exiter] {
        auto *thread = new nuv::SdkThread;
        nuv::adoptIntoCoreLoop(thread);
        auto *slow = new SlowToGo;
        slow->moveToThread(thread);
        QObject::connect(thread, &QThread::finished, slow, &QObject::deleteLater, Qt::DirectConnection);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::DirectConnection);
        thread->start();
        exiter = std::thread([thread] {
            ::usleep(100 * 1000); // its loop runs
            thread->quit();
            ::usleep(150 * 1000); // this loop has deleted the thread object; the slow one still goes
            std::exit(0);
        });
    });
    return app.exec();
}
