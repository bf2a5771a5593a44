#include "qtstatewarmup.h"

#include "metatypes.h"

#include <QAbstractEventDispatcher>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QReadWriteLock>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <thread>

namespace nuv {

namespace {

constexpr int kLoopbackWaitMs = 1000;

// A TLS client's context is made as its connection opens, and with it the TLS layer's own
// state (its security-level switch): one connection over loopback, dropped before any
// handshake answer. Nothing leaves the machine.
void openOneTlsContext()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return;
    QSslSocket socket;
    socket.connectToHostEncrypted(QHostAddress(QHostAddress::LocalHost).toString(), server.serverPort());
    socket.waitForConnected(kLoopbackWaitMs);
    socket.abort();
}

// A read-write lock that a second thread finds taken makes the process-wide free list of
// Qt's lock states: the type registry's lock is first contended when several exchanges
// connect their signals at once.
void contendOneReadWriteLock()
{
    QReadWriteLock lock;
    lock.lockForWrite();
    std::thread reader([&lock] {
        if (lock.tryLockForRead(1))
            lock.unlock();
    });
    reader.join();
    lock.unlock();
}

} // namespace

void makeQtStateOfSdkThreads()
{
    // The converters Qt attaches to the container types registers their removal at exit.
    registerMetaTypes();
    // Timers: the process-wide free list of timer ids.
    QTimer timer;
    timer.start(60000);
    timer.stop();
    QThreadPool::globalInstance();
    contendOneReadWriteLock();
    // The system locale and the calendar: Qt's HTTP thread names the locale's language in
    // every request it writes, and the pinpad's messages carry dates formatted through both.
    // Made later, on those threads, they would be destroyed at exit before the SDK ends.
    QLocale::system().name();
    QDate::currentDate().toString(QStringLiteral("yyMMdd"));
    QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
    // The gateway road: the TLS library, the default TLS configuration, the network access
    // layer with its proxy and bearer state, and a TLS context.
    QSslSocket::supportsSsl();
    QSslConfiguration::defaultConfiguration();
    {
        QNetworkAccessManager warmUp;
    }
    openOneTlsContext();
}

void makeQtStateOfSdkThreadsFromAnyThread()
{
    if (QAbstractEventDispatcher::instance()) {
        makeQtStateOfSdkThreads();
        return;
    }
    // A host's thread has no event dispatcher, and making one for it would leave descriptors
    // behind on a thread the SDK does not own.
    QThread *thread = QThread::create(&makeQtStateOfSdkThreads);
    thread->start();
    thread->wait();
    delete thread;
}

} // namespace nuv
