#pragma once
// Runs the bundled pinpad and gateway simulators beside nuvpos, for a desk without a pinpad.
// Plain POSIX: nuvpos uses nothing of the SDK but its public header.

#include <string>
#include <sys/types.h>

class Simulators
{
public:
    ~Simulators();

    // Starts both simulators from `toolDir`, with fresh credentials under `appDir`, and
    // writes `appDir`/conf/nuvsdk.ini pointing the SDK at them. False with `error` set when
    // either cannot be started or does not say where it listens within `timeoutSeconds`.
    bool start(const std::string &toolDir, const std::string &appDir, const std::string &scenario,
               int timeoutSeconds, std::string &error);
    void stop();

    const std::string &gatewayUrl() const { return m_gatewayUrl; }
    int pinpadPort() const { return m_pinpadPort; }

private:
    struct Child
    {
        pid_t pid = -1;
        std::string log; // its standard output and error go here
    };
    static bool spawn(const std::string &program, const char *const argv[], Child &child, std::string &error);
    // Watches the child's log until a line holds `marker`; returns that line.
    static bool waitForLine(Child &child, const std::string &marker, int timeoutSeconds, std::string &line);

    Child m_pinpad, m_gateway;
    std::string m_gatewayUrl;
    int m_pinpadPort = 0;
};
