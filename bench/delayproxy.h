#pragma once
// A loopback TCP proxy that holds every byte for a fixed time in each direction, so that a
// benchmark on loopback sees the round trip of a real network (40 ms each way: an 80 ms
// round trip, the TCP handshake's included). Order and the ends of streams (FIN) are kept; each chunk leaves when its time
// comes, on a thread of its own. Bench use only: blocking writes, no limits.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class DelayProxy
{
public:
    using Clock = std::chrono::steady_clock;

    DelayProxy(unsigned short targetPort, int oneWayMs) : m_target(targetPort), m_delay(oneWayMs) {}
    ~DelayProxy()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (auto &pair : m_pairs)
            for (auto &side : pair->sides)
                if (side.fd >= 0)
                    ::close(side.fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    // Listens on 127.0.0.1; the port it took, 0 when it cannot.
    unsigned short start()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return 0;
        m_thread = std::thread([this] { run(); });
        return ntohs(address.sin_port);
    }

private:
    struct Chunk
    {
        Clock::time_point due;
        std::string bytes; // empty: the end of the stream
    };
    struct Side
    {
        int fd = -1;
        bool readEnded = false;
        std::deque<Chunk> toWrite; // what goes out of this side's fd
    };
    struct Pair
    {
        Side sides[2]; // 0: the client's, 1: the target's
        // The kernel completed the client's TCP handshake at once; over the network it takes
        // a round trip, so nothing of the client's reaches the target before then.
        Clock::time_point open;
        bool done() const
        {
            return sides[0].readEnded && sides[1].readEnded && sides[0].toWrite.empty() && sides[1].toWrite.empty();
        }
    };

    static void lowDelay(int fd)
    {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    void accept()
    {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_target);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(client);
            if (upstream >= 0)
                ::close(upstream);
            return;
        }
        lowDelay(client);
        lowDelay(upstream);
        auto pair = std::make_unique<Pair>();
        pair->sides[0].fd = client;
        pair->sides[1].fd = upstream;
        pair->open = Clock::now() + std::chrono::milliseconds(2 * m_delay);
        m_pairs.push_back(std::move(pair));
    }

    void run()
    {
        while (!m_stop) {
            const Clock::time_point now = Clock::now();
            int waitMs = 20;
            // What is due goes out.
            for (auto &pair : m_pairs)
                for (Side &side : pair->sides) {
                    while (!side.toWrite.empty() && side.toWrite.front().due <= now) {
                        const Chunk &chunk = side.toWrite.front();
                        if (chunk.bytes.empty())
                            ::shutdown(side.fd, SHUT_WR);
                        else
                            writeAll(side.fd, chunk.bytes);
                        side.toWrite.pop_front();
                    }
                    if (!side.toWrite.empty()) {
                        const auto left =
                            std::chrono::duration_cast<std::chrono::milliseconds>(side.toWrite.front().due - now);
                        waitMs = std::max(0, std::min(waitMs, int(left.count()) + 1));
                    }
                }
            for (size_t i = 0; i < m_pairs.size();) {
                if (m_pairs[i]->done()) {
                    ::close(m_pairs[i]->sides[0].fd);
                    ::close(m_pairs[i]->sides[1].fd);
                    m_pairs.erase(m_pairs.begin() + long(i));
                } else {
                    ++i;
                }
            }
            std::vector<pollfd> polls{{m_listener, POLLIN, 0}};
            std::vector<std::pair<Pair *, int>> owners{{nullptr, 0}};
            for (auto &pair : m_pairs)
                for (int s = 0; s < 2; ++s)
                    if (!pair->sides[s].readEnded) {
                        polls.push_back({pair->sides[s].fd, POLLIN, 0});
                        owners.emplace_back(pair.get(), s);
                    }
            if (::poll(polls.data(), polls.size(), waitMs) <= 0)
                continue;
            if (polls[0].revents & POLLIN)
                accept();
            const Clock::time_point now2 = Clock::now();
            for (size_t i = 1; i < polls.size(); ++i) {
                if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                Pair *pair = owners[i].first;
                Side &from = pair->sides[owners[i].second];
                Side &to = pair->sides[1 - owners[i].second];
                const Clock::time_point due =
                    (owners[i].second == 0 ? std::max(now2, pair->open) : now2) + std::chrono::milliseconds(m_delay);
                char buffer[65536];
                const ssize_t n = ::read(from.fd, buffer, sizeof buffer);
                if (n > 0) {
                    to.toWrite.push_back({due, std::string(buffer, size_t(n))});
                } else {
                    from.readEnded = true;
                    to.toWrite.push_back({due, std::string()});
                }
            }
        }
    }

    static void writeAll(int fd, const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }

    unsigned short m_target;
    int m_delay;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<std::unique_ptr<Pair>> m_pairs; // the proxy thread's only
};
