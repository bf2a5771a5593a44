#include "stdoutwatch.h"

#include <csignal>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace nuvpos {

namespace {

std::mutex g_mutex;
std::function<void()> g_onClosed;
std::once_flag g_once;

void closed()
{
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        handler = g_onClosed;
    }
    if (handler)
        std::call_once(g_once, handler);
}

} // namespace

void watchStandardOutput(std::function<void()> onClosed)
{
    signal(SIGPIPE, SIG_IGN);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_onClosed = std::move(onClosed);
    }
    std::thread([] {
        // With no events asked for, poll() returns only for an error or a hang-up: the write
        // end of a pipe whose reader has gone reports POLLERR, a socket or terminal POLLHUP. A
        // file or /dev/null never does, and the thread just waits.
        pollfd out{STDOUT_FILENO, 0, 0};
        for (;;) {
            const int n = poll(&out, 1, -1);
            if (n < 0)
                continue; // interrupted
            if (out.revents & (POLLERR | POLLHUP)) {
                closed();
                return;
            }
            if (out.revents & POLLNVAL)
                return; // no standard output at all: nothing to watch
        }
    }).detach();
}

void standardOutputFailed()
{
    closed();
}

} // namespace nuvpos
