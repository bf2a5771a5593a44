#pragma once
// A loopback HTTPS server with one TLS context for all its connections, so that it resumes
// sessions as production gateways do (a Qt server socket makes a context per connection
// and never resumes). Written on OpenSSL directly; it answers every POST with one JSON body
// and closes the connection (or, kept alive, leaves it open for more requests and ignores
// the client's "Connection: close"), and records for each connection whether its session
// was resumed and how many whole requests it carried. Serves one connection at a time, on a
// thread of its own.

#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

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

private:
    void serve();
    void serveOne(int fd);

    void *m_ctx = nullptr; // SSL_CTX
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QList<bool> m_resumed;
    QList<int> m_requests;
    bool m_keepAlive = false;
};
