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

ResumingServer::~ResumingServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listener >= 0)
        ::close(m_listener);
    SSL_CTX_free(static_cast<SSL_CTX *>(m_ctx));
}

bool ResumingServer::start(const QString &certificateChain, const QString &key, QString *error)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    m_ctx = ctx;
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certificateChain.toLocal8Bit().constData()) != 1
        || SSL_CTX_use_PrivateKey_file(ctx, key.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1) {
        *error = QStringLiteral("cannot load the server credentials");
        return false;
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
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
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd >= 0)
            serveOne(fd);
    }
}

void ResumingServer::serveOne(int fd)
{
    timeval bound{5, 0}; // a client that stalls cannot hold the test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    SSL *ssl = SSL_new(static_cast<SSL_CTX *>(m_ctx));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_resumed.append(SSL_session_reused(ssl) == 1);
        }
        QByteArray request;
        char buffer[4096];
        int headerEnd = -1;
        while (headerEnd < 0 || request.size() < headerEnd + 4 + 2) { // "{}" is the body
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, n);
            headerEnd = request.indexOf("\r\n\r\n");
        }
        const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(kBody.size()) + "\r\nConnection: close\r\n\r\n" + kBody;
        SSL_write(ssl, answer.constData(), answer.size());
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
}
