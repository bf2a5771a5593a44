/*
 * Finds the process's own TCP sockets by walking /proc/self/fd and querying the kernel about each
 * descriptor, then switches TCP_NODELAY on where it is off. Nothing is cached, so a later call
 * looks at the descriptors afresh.
 */
#include "lowdelay.h"

#include <QByteArray>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace nuv {

namespace {

bool connectedTo(int fd, quint16 port, const QHostAddress &peer)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false; // not a socket, or not connected
    int type = 0;
    socklen_t typeLength = sizeof type;
    // A connected UDP socket has a peer name too, so the type must be checked as well.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
        return false;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return false;
    const auto *sa = reinterpret_cast<const sockaddr *>(&address);
    const QHostAddress found(sa);
    const quint16 foundPort =
        ntohs(address.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&address)->sin_port
                                           : reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    // The tolerant comparison lets an IPv4 peer match its IPv4-mapped IPv6 form, as a dual-stack
    // socket reports it.
    return foundPort == port && (peer.isNull() || found.isEqual(peer, QHostAddress::TolerantConversion));
}

} // namespace

bool hasLowDelay(int fd)
{
    int on = 0;
    socklen_t length = sizeof on;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

QList<int> socketsToPeer(quint16 port, const QHostAddress &peer)
{
    QList<int> fds;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    const int own = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        bool ok = false;
        // "." and ".." do not parse as numbers, so ok stays false and they are skipped.
        const int fd = QByteArray(entry->d_name).toInt(&ok);
        if (ok && fd != own && connectedTo(fd, port, peer))
            fds.append(fd);
    }
    ::closedir(dir);
    return fds;
}

int setLowDelayToPeer(quint16 port, const QHostAddress &peer)
{
    int changed = 0;
    const int on = 1;
    // Counts only sockets that lacked the option and accepted it; an unreadable /proc/self/fd
    // gives an empty list, hence 0.
    for (int fd : socketsToPeer(port, peer))
        if (!hasLowDelay(fd) && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
            ++changed;
    return changed;
}

} // namespace nuv
