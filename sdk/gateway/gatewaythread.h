#pragma once
#include <QObject>

#include <functional>

class QNetworkAccessManager;
class QThread;

namespace nuv::gateway {

// The process's one gateway thread ("nuvsdk-gateway"), on which every exchange runs, and the
// network access managers they post through. Started on first use; the end of the process
// stops and joins it (an SdkThread), and everything on it goes as it finishes.
//
// Each request must go out on a connection of its own: a connection that closed before the
// answer would make Qt write the request again, or fail it after the write. Qt pools the
// connections of one manager by host and port, puts a request on an idle one it holds,
// applies a request's TLS configuration (the session it offers) only as it makes a host's
// pool, and runs at most six connections per host, queueing the rest. So a manager serves
// one client at a time, and its pool is emptied as that client goes: the next client's
// first request goes on a connection made for it. Idle managers are kept for the next
// exchanges (an emptied pool holds no connection and no thread), so that a new manager, and
// Qt's scan of the network interfaces that comes with it, is rare.
class Network : public QObject
{
    Q_OBJECT
public:
    // Idle managers kept: as many as one manager runs exchanges at once.
    static constexpr int kIdleManagers = 8;

    // On the owner's thread only. A manager with an empty pool for one new client, its own
    // until it is handed back with release().
    QNetworkAccessManager *acquire();
    void release(QNetworkAccessManager *manager);
    // Whether the request about to go through `manager` is the first since it was handed
    // out: the connections in its pool were opened for that request (preconnect).
    bool firstRequestSinceAcquired(QNetworkAccessManager *manager) const;
    // Counts a request through `manager`.
    void notePost(QNetworkAccessManager *manager);

    ~Network() override;

private:
    struct Lease
    {
        QNetworkAccessManager *manager = nullptr;
        int clients = 0; // 0 or 1
        int posts = 0;   // since it was handed out
    };
    Lease *leaseOf(QNetworkAccessManager *manager);
    const Lease *leaseOf(QNetworkAccessManager *manager) const;

    QList<Lease> m_leases;
};

// The gateway thread's Network object, which exchanges use as their context; the thread is
// started by the first call. Null once the end of the process has stopped it.
Network *network();

// Any thread: hands `worker` (made on the calling thread, no parent) over to the gateway
// thread and runs `start` there with the Network, or does nothing and returns false once the
// end of the process has stopped that thread. The hand-over holds the thread's end until it
// is made, so nothing is posted to a thread as it finishes, nor to a Network as it goes; a
// worker handed over whose start has not run as the thread finishes goes with it.
bool handOver(QObject *worker, std::function<void(Network *)> start);

// True on the gateway thread.
bool onGatewayThread();

} // namespace nuv::gateway
