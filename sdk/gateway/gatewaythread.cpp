#include "gatewaythread.h"

#include "countedthread.h"
#include "logging.h"
#include "sdklifetime.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <mutex>

namespace nuv::gateway {

namespace {

std::mutex g_mutex;
QThread *g_thread = nullptr;  // made once, never deleted: lives as long as the process
Network *g_network = nullptr; // lives on g_thread; deleted there as it finishes
bool g_stopped = false;       // the thread has finished: it is not started again

} // namespace

Network::~Network()
{
    // The exchanges still here (the end of the process stopped the thread under them) go
    // before the managers their clients post through.
    const QObjectList exchanges = children();
    for (QObject *child : exchanges)
        if (!qobject_cast<QNetworkAccessManager *>(child))
            delete child;
    for (const Lease &lease : qAsConst(m_leases))
        delete lease.manager;
}

Network::Lease *Network::leaseOf(QNetworkAccessManager *manager)
{
    for (Lease &lease : m_leases)
        if (lease.manager == manager)
            return &lease;
    return nullptr;
}

const Network::Lease *Network::leaseOf(QNetworkAccessManager *manager) const
{
    for (const Lease &lease : m_leases)
        if (lease.manager == manager)
            return &lease;
    return nullptr;
}

QNetworkAccessManager *Network::acquire()
{
    for (Lease &lease : m_leases) {
        if (lease.clients == 0) {
            lease.clients = 1;
            lease.posts = 0;
            return lease.manager;
        }
    }
    // Not a child: the exchanges, which are, must go before it (see the destructor).
    Lease lease;
    lease.manager = new QNetworkAccessManager;
    lease.clients = 1;
    m_leases.append(lease);
    return lease.manager;
}

void Network::release(QNetworkAccessManager *manager)
{
    Lease *lease = leaseOf(manager);
    if (!lease)
        return;
    lease->clients = 0;
    lease->posts = 0;
    // What its client left on it (the reply of a preconnection, which would otherwise end
    // only with the manager) goes now, while Qt's HTTP thread that carries its other half
    // is still there, as the manager's own destructor would do it.
    qDeleteAll(manager->findChildren<QNetworkReply *>(QString(), Qt::FindDirectChildrenOnly));
    int idle = 0;
    for (const Lease &other : qAsConst(m_leases))
        idle += other.clients == 0 ? 1 : 0;
    if (idle > kIdleManagers) {
        for (int i = 0; i < m_leases.size(); ++i)
            if (m_leases.at(i).manager == manager)
                m_leases.removeAt(i);
        manager->deleteLater(); // its last client may be inside one of its signals
        return;
    }
    // Its pool goes now (its connections, and Qt's HTTP thread with them): the next client
    // finds it empty, so that client's first request goes on a connection made for it, with
    // that request's TLS configuration (Qt applies one only as it makes a host's pool).
    manager->clearConnectionCache();
}

bool Network::firstRequestSinceAcquired(QNetworkAccessManager *manager) const
{
    const Lease *lease = leaseOf(manager);
    return lease && lease->posts <= 1;
}

void Network::notePost(QNetworkAccessManager *manager)
{
    if (Lease *lease = leaseOf(manager))
        ++lease->posts;
}

Network *network()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_network || g_stopped)
        return g_network;
    // The end of the process has begun, or is over: a thread started now (by a transaction's
    // first post racing the end, or a host's post after it) would run on into the statics'
    // destruction, with nobody left to stop it.
    if (lifetime::ending()) {
        g_stopped = true;
        return nullptr;
    }
    auto *thread = new SdkThread;
    thread->setObjectName(QStringLiteral("nuvsdk-gateway"));
    auto *network = new Network;
    network->moveToThread(thread);
    // On the gateway thread as it finishes (the end of the process stops it): everything of
    // the exchanges goes with the Network object there, on the thread they lived on.
    QObject::connect(
        thread, &QThread::finished, thread,
        [] {
            Network *gone = nullptr;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                std::swap(gone, g_network);
                g_stopped = true;
            }
            delete gone;
        },
        Qt::DirectConnection);
    g_thread = thread;
    g_network = network;
    // The thread runs until the end of the process, which must then stop it before Qt's and
    // the SDK's statics go: in a Qt host as its application goes, otherwise at exit. (A
    // manager has seen to that already; a connector used alone, as in tests, has not.) The
    // SDK's own application, on its core thread, is not the host's.
    static std::once_flag armed;
    std::call_once(armed, [] {
        QCoreApplication *app = QCoreApplication::instance();
        if (app && app->thread()->objectName() != QLatin1String("nuvsdk-core"))
            lifetime::endWithHostApplication();
        lifetime::armExitHandler();
    });
    thread->start(QThread::InheritPriority);
    return g_network;
}

bool handOver(QObject *worker, std::function<void(Network *)> start)
{
    if (!network())
        return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Stopped meanwhile: the thread's finish has let the Network go, under this lock.
    if (!g_network)
        return false;
    QObject::connect(g_thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
    worker->moveToThread(g_thread);
    // From the calling thread (a flow thread, the core loop) to the gateway thread: queued.
    Network *net = g_network;
    QMetaObject::invokeMethod(
        net, [net, start = std::move(start)] { start(net); }, Qt::QueuedConnection);
    return true;
}

bool onGatewayThread()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_thread && QThread::currentThread() == g_thread;
}

} // namespace nuv::gateway
