#pragma once
#include <QHostAddress>
#include <QList>

namespace nuv {

// Qt's HTTP layer keeps its sockets to itself and leaves Nagle's algorithm on, so the
// request's header and body (separate TLS records) wait for the peer's delayed ACK of the
// record before them: a 40 ms stall per post. This sets TCP_NODELAY on every TCP socket of
// the process connected to `port` (and to `peer`, unless it is null) that lacks it; called
// while Qt's HTTP thread waits in the reply's encrypted() signal, before the request is
// written. Another socket of the host to the same peer only loses the coalescing of its
// small writes; no byte it sends changes. Returns how many sockets it changed.
int setLowDelayToPeer(quint16 port, const QHostAddress &peer);

// The TCP sockets of the process connected to `port` (and to `peer`, unless it is null).
QList<int> socketsToPeer(quint16 port, const QHostAddress &peer);

// Whether the TCP socket `fd` has TCP_NODELAY set; false for anything else.
bool hasLowDelay(int fd);

} // namespace nuv
