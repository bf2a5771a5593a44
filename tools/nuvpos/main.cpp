// nuvpos: posts one request through libnuvsdk.so and prints the callback it receives.
//
//   nuvpos [--url URL] [--app-dir DIR] [--timeout SECONDS] [--verbose]
//          [--simulate [--scenario NAME]] [JSON | --file PATH | -]
//
// The request is a flat JSON object of strings: given as an argument, read from a file, or
// from standard input ("-" or nothing). With --simulate, nuvpos first starts the bundled
// pinpad and gateway simulators on loopback and points the SDK at them. The program exits 0
// when the transaction ended normally, 1 when it ended in an error callback, 2 when no
// callback came in time, 3 when the simulators could not be started and 64 for a usage error.
#include "nuvsdk.h"
#include "simulators.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include <ftw.h>
#include <unistd.h>

namespace {

class PrintingDelegate : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *data) override { done("HttpsDataReceivedCallback", -1, data); }
    void HttpsErrorOccurredCallback(int code, char *data) override { done("HttpsErrorOccurredCallback", code, data); }
    void ICMErrorOccurredCallback(int code, char *data) override { done("ICMErrorOccurredCallback", code, data); }

    // 0, 1 or 2 as the program's exit code.
    int wait(int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; }))
            return 2;
        return m_error ? 1 : 0;
    }

    int code()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_code;
    }

private:
    void done(const char *name, int code, const char *data)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done)
            return;
        // The response is Latin-1; print it as UTF-8 for the terminal.
        std::string utf8;
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(data); p && *p; ++p) {
            if (*p < 0x80) {
                utf8 += char(*p);
            } else {
                utf8 += char(0xC0 | (*p >> 6));
                utf8 += char(0x80 | (*p & 0x3F));
            }
        }
        if (code >= 0)
            std::printf("%s (code %d)\n%s\n", name, code, utf8.c_str());
        else
            std::printf("%s\n%s\n", name, utf8.c_str());
        std::fflush(stdout);
        m_error = code >= 0;
        m_code = code;
        m_done = true;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_error = false;
    int m_code = -1;
};

int usage(const char *message)
{
    if (message)
        std::fprintf(stderr, "nuvpos: %s\n", message);
    std::fprintf(stderr,
                 "usage: nuvpos [--url URL] [--app-dir DIR] [--timeout SECONDS] [--verbose]\n"
                 "              [--simulate [--scenario NAME]] [JSON | --file PATH | -]\n"
                 "Posts one request to the SDK and prints the callback it receives.\n"
                 "  --url URL        the payment gateway (https only)\n"
                 "  --app-dir DIR    the SDK's application directory (conf/nuvsdk.ini, certificates)\n"
                 "  --simulate       run the pinpad and gateway simulators on loopback and use them\n"
                 "  --scenario NAME  the simulated card (default clear-stripe; pinpad-simulator --list-scenarios)\n"
                 "  --verbose        show the SDK's debug log\n");
    return 64;
}

std::string ownDirectory()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string dir(path);
    return dir.substr(0, dir.rfind('/'));
}

void removeTree(const std::string &dir)
{
    nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

bool readAll(std::istream &in, std::string &out)
{
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return !in.bad();
}

} // namespace

int main(int argc, char **argv)
{
    std::string url = "https://127.0.0.1:8443/";
    std::string request;
    std::string file;
    int timeout = 180;
    bool haveRequest = false;
    bool verbose = false;
    bool simulate = false;
    std::string scenario = "clear-stripe";
    std::string appDir;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "nuvpos: %s needs a value\n", name);
                std::exit(64);
            }
            return argv[++i];
        };
        if (arg == "--url") {
            url = value("--url");
        } else if (arg == "--app-dir") {
            appDir = value("--app-dir");
        } else if (arg == "--simulate") {
            simulate = true;
        } else if (arg == "--scenario") {
            scenario = value("--scenario");
        } else if (arg == "--timeout") {
            timeout = std::atoi(value("--timeout"));
            if (timeout <= 0)
                return usage("--timeout needs a positive number of seconds");
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--file") {
            file = value("--file");
        } else if (arg == "--help" || arg == "-h") {
            usage(nullptr);
            return 0;
        } else if (arg == "-") {
            file = "-";
        } else if (!arg.empty() && arg[0] == '-' && arg[1] == '-') {
            return usage(("unknown option " + arg).c_str());
        } else {
            request = arg;
            haveRequest = true;
        }
    }

    if (!haveRequest && simulate && file.empty()) {
        request = R"({"GMID":"sim-merchant","GTID":"sim-terminal","GMPW":"sim-password","TransType":"Sale",)"
                  R"("MainAmt":"1000","SourceTraceNum":"1"})";
        haveRequest = true;
    }
    if (!haveRequest) {
        if (file.empty() || file == "-") {
            if (!readAll(std::cin, request))
                return usage("cannot read the request from standard input");
        } else {
            std::ifstream in(file, std::ios::binary);
            if (!in)
                return usage(("cannot open request file " + file).c_str());
            if (!readAll(in, request))
                return usage(("cannot read request file " + file).c_str());
        }
    }
    // A quick sanity check so that a wrong file gives a clear message instead of the SDK's
    // "Invalid GMID"; the SDK does the real checks.
    const auto first = request.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || request[first] != '{')
        return usage("the request must be a JSON object, such as {\"GMID\":\"...\",\"TransType\":\"Sale\"}");

    // The SDK's debug log is for diagnosis; show its progress lines and warnings only.
    if (!verbose && !getenv("QT_LOGGING_RULES"))
        setenv("QT_LOGGING_RULES", "*.debug=false;*.info=false;nuv.progress.info=true;default.warning=false", 1);

    Simulators simulators;
    bool ownAppDir = false;
    if (simulate) {
        if (appDir.empty()) {
            char scratch[] = "/tmp/nuvpos-XXXXXX";
            if (!mkdtemp(scratch))
                return usage("cannot create a temporary application directory");
            appDir = scratch;
            ownAppDir = true;
        }
        std::string error;
        std::printf("starting the pinpad simulator (scenario %s) and the gateway simulator...\n", scenario.c_str());
        if (!simulators.start(ownDirectory(), appDir, scenario, 30, error)) {
            std::fprintf(stderr, "nuvpos: %s\n", error.c_str());
            if (ownAppDir)
                removeTree(appDir);
            return 3;
        }
        url = simulators.gatewayUrl();
        std::printf("pinpad simulator on 127.0.0.1:%d (TLS), gateway simulator at %s\n", simulators.pinpadPort(),
                    url.c_str());
        std::fflush(stdout);
    }
    if (!appDir.empty())
        setenv("NUVSDK_APP_DIR", appDir.c_str(), 1);

    PrintingDelegate delegate;
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&delegate);
    manager->postTransactionToUrl(const_cast<char *>(url.c_str()), const_cast<char *>(request.c_str()));
    const int result = delegate.wait(timeout);
    if (result == 2)
        std::fprintf(stderr, "nuvpos: no answer within %d seconds\n", timeout);
    if (delegate.code() == TAMRIX_ERR_PINPAD_CONNECT_FAIL && !simulate)
        std::fprintf(stderr,
                     "nuvpos: the pinpad could not be reached; check pinpad/link, pinpad/host and pinpad/port in "
                     "%s/conf/nuvsdk.ini, or try --simulate\n",
                     appDir.empty() ? "<app dir>" : appDir.c_str());
    destroyNUVManager(manager);
    simulators.stop();
    if (ownAppDir)
        removeTree(appDir);
    return result;
}
