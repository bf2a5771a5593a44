/*
 * A small TLS server on the loopback address that answers each complete HTTP request with the same
 * JSON body. One thread accepts connections and starts a further thread for each of them. Every
 * completed handshake adds one entry to three parallel lists: whether the session was resumed, how
 * many requests came, and whether the server closed it for idleness. A mutex guards these lists,
 * and a stop flag ends the loops when the server is destroyed.
 */
#include "resumingserver.h"

#include <QByteArray>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QByteArray kBody = R"({"Status":"success"})";

} // namespace

// The order matters. The accepting thread is joined first because it alone appends to
// m_connections; only then can that list be walked. The context is freed last, once no connection
// uses it.
ResumingServer::~ResumingServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (std::thread &connection : m_connections)
        connection.join();
    if (m_listener >= 0)
        ::close(m_listener);
    SSL_CTX_free(static_cast<SSL_CTX *>(m_ctx));
}

bool ResumingServer::start(const QString &certificateChain, const QString &key, QString *error)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    // Stored before the checks so that the destructor frees the context even when loading fails.
    m_ctx = ctx;
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certificateChain.toLocal8Bit().constData()) != 1
        || SSL_CTX_use_PrivateKey_file(ctx, key.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1) {
        *error = QStringLiteral("cannot load the server credentials");
        return false;
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the system pick a free one, which getsockname then reads back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(m_listener, 8) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        *error = QStringLiteral("cannot listen");
        return false;
    }
    m_port = ntohs(address.sin_port);
    // Started last, when the listener and m_port are ready, so a client may connect as soon as
    // this returns.
    m_thread = std::thread([this] { serve(); });
    return true;
}

QList<bool> ResumingServer::resumed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resumed;
}

void ResumingServer::serve()
{
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        // The 50 ms limit makes the loop look at m_stop again even when no client comes.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd >= 0)
            m_connections.emplace_back([this, fd] { serveOne(fd); });
    }
}

void ResumingServer::serveOne(int fd)
{
    // The limit also covers the handshake, and it bounds how long the destructor waits for a
    // silent connection.
    timeval bound{5, 0}; // a client that stalls cannot hold the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(m_ctx));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        int index = 0;
        {
            // The three appends share one lock, so an index means the same connection in every
            // list. A failed handshake adds nothing.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_resumed.append(SSL_session_reused(ssl) == 1);
            m_requests.append(0);
            m_idleClosed.append(false);
            index = m_requests.size() - 1;
        }
        // Lives across requests, because one read may bring the end of one request and the start
        // of the next.
        QByteArray received;
        char buffer[4096];
        for (bool open = true; open && !m_stop;) {
            // Kept waiting for a request longer than the idle limit, the server closes it.
            if (m_idleCloseMs > 0 && received.isEmpty() && SSL_pending(ssl) == 0 && idleClosesLeft()
                && !readableWithin(fd, m_idleCloseMs)) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_idleClosed[index] = true;
                break;
            }
            // One whole request: the head, and as many bytes of body as its Content-Length.
            int headerEnd = received.indexOf("\r\n\r\n");
            // -1 means the head has not been parsed yet, so Content-Length is worked out once per
            // request.
            qint64 length = -1;
            while (open) {
                headerEnd = received.indexOf("\r\n\r\n");
                if (headerEnd >= 0 && length < 0) {
                    const QByteArray head = received.left(headerEnd).toLower();
                    const int at = head.indexOf("content-length:");
                    // The name with its colon is 15 characters. If it starts at 40 and the line
                    // ends at 58, the 3 characters from 55 are " 20", giving 20. Without the
                    // header the body length is 0.
                    length = at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
                }
                // The 4 is the blank-line separator: a head ending at 100 with a 20-byte body
                // needs 124 bytes.
                if (headerEnd >= 0 && received.size() >= headerEnd + 4 + length)
                    break;
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0)
                    open = false;
                else
                    received.append(buffer, n);
            }
            if (!open)
                break;
            received.remove(0, int(headerEnd + 4 + length));
            {
                // Counted before the answer is written, so a client holding its answer finds the
                // request already included.
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_requests[index];
            }
            const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + QByteArray::number(kBody.size()) + (m_keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n")
                + kBody;
            SSL_write(ssl, answer.constData(), answer.size());
            open = m_keepAlive;
        }
        // Sends the TLS close notice before the socket closes, without waiting for the peer's own.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
}

QList<int> ResumingServer::requestsPerConnection() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

QList<bool> ResumingServer::closedIdle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idleClosed;
}

// Waits in slices of at most 20 ms to notice m_stop: 50 ms becomes 20, 20 and 10. A peer that
// hangs up also counts as readable, and the following read then reports the end.
bool ResumingServer::readableWithin(int fd, int ms) const
{
    for (int waited = 0; waited < ms && !m_stop; waited += 20) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, qMin(20, ms - waited)) > 0)
            return true;
    }
    return false;
}

// The limit counts idle closes over all connections together, so 0 turns idle closing off.
bool ResumingServer::idleClosesLeft() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idleClosed.count(true) < m_idleCloseLimit;
}
