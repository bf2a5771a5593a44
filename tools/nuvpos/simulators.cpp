/*
 * Runs two simulator programs as child processes and learns from their log files where they
 * listen. start() makes the folders, spawns the pinpad simulator and waits for its port, does the
 * same for the gateway simulator and its URL, and writes the ini file once the port is known.
 * spawn() sends each child's output to a log, which waitForLine() and logTail() read back. Each
 * child's atomic pid is the shared state: -1 means there is no process to signal or reap. After a
 * failed start(), a pinpad simulator already running stays up until stop() or the destructor ends
 * it.
 */
#include "simulators.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Makes each leading part of the path in turn, since mkdir() makes one level at a time. For "/a/b"
// the leading slash meets an empty prefix and is skipped, then "/a" and "/a/b" are made. A level
// that is already there (EEXIST) is no failure.
bool makeDirs(const std::string &path)
{
    std::string partial;
    // The loop runs one step past the last character, so that a final part with no slash after it
    // is made too.
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
        if (i < path.size())
            partial += path[i];
    }
    return true;
}

} // namespace

// Harmless after an explicit stop(): both pids are -1 by then, so nothing is signalled twice.
Simulators::~Simulators()
{
    stop();
}

// Reports a failed exec to the caller through a pipe: a successful exec closes the child's write
// end, so the parent reads end of file, while a failed one writes its errno first. The log is
// truncated here, so waitForLine() cannot match a line from an earlier run.
bool Simulators::spawn(const std::string &program, const char *const argv[], Child &child, std::string &error)
{
    // Everything the child needs is made before fork: after it, in a process with threads,
    // only async-signal-safe calls.
    const int log = open(child.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) {
        error = "cannot write " + child.log + ": " + std::strerror(errno);
        return false;
    }
    // Taken before fork, so that the child can tell whether its parent is still this process or
    // has already ended.
    const pid_t parent = getpid();
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        error = std::string("cannot start ") + program + ": " + std::strerror(errno);
        close(log);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The simulator ends with nuvpos, however nuvpos ends (SIGKILL included): the kernel
        // sends it SIGTERM when the thread that started it is gone, and nuvpos starts the
        // simulators on its main thread, which lives until the process ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127); // nuvpos ended before the line above
        // nuvpos blocks its stop signals for its signal thread; a simulator takes them as usual.
        for (const int stop : kStopSignals)
            signal(stop, SIG_DFL);
        // The signal mask survives both fork and exec, so without this the simulator would keep
        // SIGTERM blocked and stop() would wait for it without end.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2() copies do not carry close-on-exec, so standard output and error stay open in the
        // simulator while the log descriptor itself closes.
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execv(program.c_str(), const_cast<char *const *>(argv));
        const int failed = errno;
        (void)!write(ready[1], &failed, sizeof failed);
        _exit(127);
    }
    close(log);
    // The parent's copy of the write end must go before the read below: while it is open, the read
    // would never see end of file after a successful exec.
    close(ready[1]);
    int failed = 0;
    // Closed at exec (nothing read) or the reason exec failed.
    const bool execFailed = pid > 0 && read(ready[0], &failed, sizeof failed) == ssize_t(sizeof failed);
    close(ready[0]);
    if (pid < 0 || execFailed) {
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        error = "cannot start " + program + ": " + std::strerror(pid < 0 ? errno : failed);
        child.pid.store(-1);
        return false;
    }
    child.pid.store(pid);
    return true;
}

// Reads the whole log again about every 50 ms and returns the first line that holds the marker.
// The log is looked at before the child's state, so a line already written counts even if the
// child has ended since.
bool Simulators::waitForLine(Child &child, const std::string &marker, int timeoutSeconds, std::string &line)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream log(child.log);
        std::string one;
        while (std::getline(log, one)) {
            if (one.find(marker) != std::string::npos) {
                line = one;
                return true;
            }
        }
        const pid_t pid = child.pid.load();
        // WNOHANG gives 0 while the child runs. Once stop() has taken the pid this test is
        // skipped, and the loop goes on to its deadline.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
            child.pid.store(-1); // it ended before it listened
            return false;
        }
        usleep(50 * 1000);
    }
    return false;
}

// The timeout applies to each simulator separately, so with 10 seconds the two waits can take 20
// in all.
bool Simulators::start(const std::string &toolDir, const std::string &appDir, const std::string &scenario,
                       int timeoutSeconds, std::string &error)
{
    const std::string pinpadProgram = toolDir + "/pinpad-simulator";
    const std::string gatewayProgram = toolDir + "/gateway-simulator";
    const std::string pinpadDir = appDir + "/certificate/PinPad";
    const std::string gatewayCa = appDir + "/certificate/gateway-simulator-ca.pem";
    if (!makeDirs(appDir + "/conf") || !makeDirs(pinpadDir)) {
        error = "cannot create the application directory " + appDir;
        return false;
    }

    m_pinpad.log = appDir + "/pinpad-simulator.log";
    m_gateway.log = appDir + "/gateway-simulator.log";
    // These arrays only point into the strings above, which must live until spawn() returns;
    // execv() needs the closing nullptr. Port 0 lets the system choose a free port, which is then
    // read from the log.
    const char *pinpadArgs[] = {pinpadProgram.c_str(), "--generate", pinpadDir.c_str(), "--port", "0", "--scenario",
                                scenario.c_str(),      nullptr};
    std::string line;
    if (!spawn(pinpadProgram, pinpadArgs, m_pinpad, error))
        return false;
    if (!waitForLine(m_pinpad, "listening on ", timeoutSeconds, line)) {
        // The hint only where it helps: a scenario it did not know, not a missing openssl.
        const std::string said = logTail(m_pinpad);
        error = said.find("unknown scenario") != std::string::npos
            ? "the pinpad simulator did not start (pinpad-simulator --list-scenarios names the scenarios):\n" + said
            : "the pinpad simulator did not start:\n" + said;
        return false;
    }
    const size_t colon = line.find(':', line.find("listening on "));
    m_pinpadPort = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);

    m_gatewayJournal = appDir + "/gateway-journal.jsonl";
    const char *gatewayArgs[] = {gatewayProgram.c_str(),   "--ca-out", gatewayCa.c_str(), "--journal",
                                 m_gatewayJournal.c_str(), nullptr};
    if (!spawn(gatewayProgram, gatewayArgs, m_gateway, error))
        return false;
    if (!waitForLine(m_gateway, "listening on ", timeoutSeconds, line)) {
        error = "the gateway simulator did not start:\n" + logTail(m_gateway);
        return false;
    }
    m_gatewayUrl = line.substr(line.find("https://"));

    std::ofstream ini(appDir + "/conf/nuvsdk.ini", std::ios::trunc);
    ini << "[gateway]\ncaCertificates=" << gatewayCa << "\n\n[pinpad]\nlink=tls\nhost=127.0.0.1\nport=" << m_pinpadPort
        << "\n";
    if (!ini) {
        error = "cannot write " + appDir + "/conf/nuvsdk.ini";
        return false;
    }
    return m_pinpadPort > 0 && !m_gatewayUrl.empty();
}

std::string Simulators::logTail(const Child &child)
{
    std::ifstream log(child.log);
    std::string line, tail;
    int lines = 0;
    while (std::getline(log, line) && lines < 20) {
        tail += "  " + line + "\n";
        ++lines;
    }
    return tail.empty() ? "  (it printed nothing)\n" : tail;
}

// exchange() hands each pid to one caller, so a second stop() finds -1 and skips it. The wait has
// no time limit: the gateway is signalled only after the pinpad simulator has ended.
void Simulators::stop()
{
    for (Child *child : {&m_pinpad, &m_gateway}) {
        const pid_t pid = child->pid.exchange(-1);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

// Reports one simulator for each call. If both have ended, the first call returns "pinpad" and the
// next one "gateway".
std::string Simulators::endedOne()
{
    for (Child *child : {&m_pinpad, &m_gateway}) {
        // Not const, because compare_exchange_strong() writes the current value into it when the
        // exchange fails.
        pid_t pid = child->pid.load();
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
            // Reaped here: stop() must not signal that number again.
            child->pid.compare_exchange_strong(pid, -1);
            return child == &m_pinpad ? "pinpad" : "gateway";
        }
    }
    return std::string();
}
