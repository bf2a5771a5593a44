/*
 * Records a connected TCP socket's descriptor with both its addresses, and later asks the kernel
 * whether that connection still stands. of() fills the watch; peerClosed() reads the addresses
 * afresh and compares them before looking at the TCP state.
 */
#include "socketwatch.h"

#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace nuv {

namespace {

bool sameAddress(const sockaddr_storage &a, socklen_t aLength, const sockaddr_storage &b, socklen_t bLength)
{
    return aLength == bLength && std::memcmp(&a, &b, aLength) == 0;
}

} // namespace

SocketWatch SocketWatch::of(int fd)
{
    SocketWatch watch;
    // In-out lengths: buffer capacity going in, actual address size coming back, which
    // sameAddress() then compares.
    watch.m_localLength = sizeof watch.m_local;
    watch.m_peerLength = sizeof watch.m_peer;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&watch.m_local), &watch.m_localLength) != 0
        || ::getpeername(fd, reinterpret_cast<sockaddr *>(&watch.m_peer), &watch.m_peerLength) != 0)
        return SocketWatch();
    watch.m_fd = fd;
    return watch;
}

bool SocketWatch::operator==(const SocketWatch &other) const
{
    return m_fd == other.m_fd && sameAddress(m_local, m_localLength, other.m_local, other.m_localLength)
        && sameAddress(m_peer, m_peerLength, other.m_peer, other.m_peerLength);
}

bool SocketWatch::peerClosed() const
{
    if (m_fd < 0)
        return false;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    // A reused descriptor, say 12 reconnected to the same peer from local port 40002 instead of
    // 40001, differs in its local address.
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &localLength) != 0
        || ::getpeername(m_fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0
        || !sameAddress(local, localLength, m_local, m_localLength)
        || !sameAddress(peer, peerLength, m_peer, m_peerLength))
        return true; // gone, or the number is another socket's now
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) != 0)
        return true;
    // A peer's FIN moves the socket to CLOSE_WAIT, so half-closed already counts as closed.
    return info.tcpi_state != TCP_ESTABLISHED;
}

} // namespace nuv
