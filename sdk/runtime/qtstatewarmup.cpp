#include "qtstatewarmup.h"

#include <QAbstractEventDispatcher>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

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

} // namespace

void makeQtStateOfSdkThreads()
{
    // Timers: the process-wide free list of timer ids.
    QTimer timer;
    timer.start(60000);
    timer.stop();
    QThreadPool::globalInstance();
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
