#pragma once
#include <sys/socket.h>

namespace nuv {

// One TCP socket of Qt's HTTP layer, known by its descriptor and both of its addresses, so
// that a look from another thread never mistakes a later socket that got the same number
// for it. Looks only: nothing here reads from, writes to or closes the socket.
class SocketWatch
{
public:
    SocketWatch() = default;
    // Takes note of `fd`, a connected TCP socket; an empty watch when it is not one.
    static SocketWatch of(int fd);

    bool isSet() const { return m_fd >= 0; }
    // True once the socket is not the one noted any more (Qt closed it) or its peer has
    // ended the connection (a FIN or a reset came): no request may go out on it now.
    // False for an empty watch.
    bool peerClosed() const;

    bool operator==(const SocketWatch &other) const;

private:
    int m_fd = -1;
    sockaddr_storage m_local{};
    sockaddr_storage m_peer{};
    socklen_t m_localLength = 0;
    socklen_t m_peerLength = 0;
};

} // namespace nuv
