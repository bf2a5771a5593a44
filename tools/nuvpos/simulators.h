#pragma once
// Runs the bundled pinpad and gateway simulators beside nuvpos, for a desk without a pinpad.
// Plain POSIX: nuvpos uses nothing of the SDK but its public header.

#include <atomic>
#include <csignal>
#include <string>
#include <sys/types.h>

// The signals that stop nuvpos (taken by its signal thread, which cleans up first); a
// simulator it starts takes them as their default.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class Simulators
{
public:
    ~Simulators();

    // Starts both simulators from `toolDir`, with fresh credentials under `appDir`, and
    // writes `appDir`/conf/nuvsdk.ini pointing the SDK at them. False with `error` set when
    // either cannot be started or does not say where it listens within `timeoutSeconds`.
    // The error ends with what the failing simulator printed, since its log goes with `appDir`.
    bool start(const std::string &toolDir, const std::string &appDir, const std::string &scenario, int timeoutSeconds,
               std::string &error);
    // Ends both and waits for them. Safe from another thread than start(), for a signal:
    // each process is ended once.
    void stop();

    // "pinpad" or "gateway" when that simulator has ended by itself (it is reaped), else
    // empty. Safe beside stop() on another thread.
    std::string endedOne();

    const std::string &gatewayUrl() const { return m_gatewayUrl; }
    // The gateway simulator's journal: one JSON line per request it read, no card data.
    const std::string &gatewayJournal() const { return m_gatewayJournal; }
    int pinpadPort() const { return m_pinpadPort; }
    pid_t pinpadPid() const { return m_pinpad.pid.load(); }
    pid_t gatewayPid() const { return m_gateway.pid.load(); }

private:
    struct Child
    {
        std::atomic<pid_t> pid{-1};
        std::string log; // its standard output and error go here
    };
    static bool spawn(const std::string &program, const char *const argv[], Child &child, std::string &error);
    // Watches the child's log until a line holds `marker`; returns that line.
    static bool waitForLine(Child &child, const std::string &marker, int timeoutSeconds, std::string &line);
    // What the child wrote (its first lines), for an error message.
    static std::string logTail(const Child &child);

    Child m_pinpad, m_gateway;
    std::string m_gatewayUrl;
    std::string m_gatewayJournal;
    int m_pinpadPort = 0;
};
