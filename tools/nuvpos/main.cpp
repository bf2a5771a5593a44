// nuvpos: posts one request through libnuvsdk.so and prints the callback it receives.
//
//   nuvpos [--url URL] [--app-dir DIR] [--timeout SECONDS] [--verbose] [JSON | --file PATH | -]
//
// The request is a flat JSON object of strings: given as an argument, read from a file, or
// from standard input ("-" or nothing). The program exits 0 when the transaction ended
// normally, 1 when it ended in an error callback, 2 when no callback came in time and 64 for
// a usage error.
#include "nuvsdk.h"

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
        m_done = true;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_error = false;
};

int usage(const char *message)
{
    if (message)
        std::fprintf(stderr, "nuvpos: %s\n", message);
    std::fprintf(stderr,
                 "usage: nuvpos [--url URL] [--app-dir DIR] [--timeout SECONDS] [--verbose] [JSON | --file PATH | -]\n"
                 "Posts one request to the SDK and prints the callback it receives.\n");
    return 64;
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
            setenv("NUVSDK_APP_DIR", value("--app-dir"), 1);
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

    // The SDK's debug log is for diagnosis; keep the output to the outcome unless asked.
    if (!verbose && !getenv("QT_LOGGING_RULES"))
        setenv("QT_LOGGING_RULES", "*.debug=false", 1);

    PrintingDelegate delegate;
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&delegate);
    manager->postTransactionToUrl(const_cast<char *>(url.c_str()), const_cast<char *>(request.c_str()));
    const int result = delegate.wait(timeout);
    if (result == 2)
        std::fprintf(stderr, "nuvpos: no answer within %d seconds\n", timeout);
    destroyNUVManager(manager);
    return result;
}
