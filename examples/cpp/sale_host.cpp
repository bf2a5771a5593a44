// sale_host: the smallest complete POS host. Posts one card sale and prints the response.
//
//   sale_host GATEWAY_URL APP_DIR
//
// APP_DIR holds conf/nuvsdk.ini (how to reach the pinpad) and the certificates it names.
// Exits 0 when the sale was approved, 1 when it ended otherwise, 2 when no answer came.
#include <nuvsdk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// The SDK calls back on a thread of its own: hand the outcome to main() under a lock.
class SaleOutcome : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *data) override { finish(-1, data); }
    void HttpsErrorOccurredCallback(int code, char *data) override { finish(code, data); }
    void ICMErrorOccurredCallback(int code, char *data) override { finish(code, data); }

    // False when no callback came in time.
    bool wait(int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; });
    }
    bool approved() const { return m_code < 0 && m_response.find("\"Status\":\"success\"") != std::string::npos; }
    int code() const { return m_code; }
    const std::string &response() const { return m_response; }

private:
    void finish(int code, const char *data)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_code = code;
        m_response = data; // valid only during the call: keep a copy
        m_done = true;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    int m_code = -1;
    std::string m_response;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sale_host GATEWAY_URL APP_DIR\n");
        return 64;
    }
    // Before the first manager: the SDK reads its settings from here.
    setenv("NUVSDK_APP_DIR", argv[2], 1);

    SaleOutcome outcome; // outlives the manager
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&outcome);
    std::string url = argv[1];
    std::string sale = R"({"GMID":"example-merchant","GTID":"example-terminal","GMPW":"example-password",)"
                       R"("TransType":"Sale","MainAmt":"1000","SourceTraceNum":"1"})";
    manager->postTransactionToUrl(&url[0], &sale[0]);

    // The card wait alone may take a minute; the gateway and the pinpad's completion follow.
    const bool answered = outcome.wait(180);
    destroyNUVManager(manager);
    if (!answered) {
        std::fprintf(stderr, "sale_host: no answer\n");
        return 2;
    }
    std::printf("%s\n", outcome.response().c_str());
    return outcome.approved() ? 0 : 1;
}
