#pragma once
// A loopback HTTPS server with one TLS context for all its connections, so that it resumes
// sessions as production gateways do (a Qt server socket makes a context per connection
// and never resumes). Written on OpenSSL directly; it answers every POST with one JSON body
// and closes the connection (or, kept alive, leaves it open for more requests and ignores
// the client's "Connection: close"), and records for each connection whether its session
// was resumed and how many whole requests it carried. Serves each connection on a thread of
// its own; with an idle limit it closes a connection that waits longer for a request.

#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class ResumingServer
{
public:
    ResumingServer() = default;
    ~ResumingServer();

    // Serves with the PEM certificate chain and key on 127.0.0.1; false when it cannot.
    bool start(const QString &certificateChain, const QString &key, QString *error);
    quint16 port() const { return m_port; }
    // One entry per connection served: whether the client resumed an earlier session.
    QList<bool> resumed() const;
    // One entry per connection served: the whole requests it carried.
    QList<int> requestsPerConnection() const;
    // Before start(): answers without "Connection: close" and reads the next request on the
    // same connection until the client closes it.
    void setKeepAlive(bool on) { m_keepAlive = on; }
    // Before start(): a connection that brings no request within `ms` after its handshake (or
    // its last answer) is closed by the server, as gateways close idle connections.
    // Only the first `limit` connections found idle are closed so.
    void setIdleCloseMs(int ms, int limit = 1000)
    {
        m_idleCloseMs = ms;
        m_idleCloseLimit = limit;
    }
    // One entry per connection served: whether the server closed it idle.
    QList<bool> closedIdle() const;

private:
    void serve();
    void serveOne(int fd);
    bool readableWithin(int fd, int ms) const;
    bool idleClosesLeft() const;

    void *m_ctx = nullptr; // SSL_CTX
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QList<bool> m_resumed;
    QList<int> m_requests;
    QList<bool> m_idleClosed;
    bool m_keepAlive = false;
    int m_idleCloseMs = 0;
    int m_idleCloseLimit = 0;
    std::vector<std::thread> m_connections; // on the accepting thread only, joined at the end
};
