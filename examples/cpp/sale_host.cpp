// sale_host: the smallest complete POS host. Posts one card sale and prints the response, then
// the chip card's receipt details it carries.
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

// The value of one key of a response (a flat JSON object of strings), or "" when the key is
// not there. Enough for the SDK's responses; a real host would use its JSON library.
std::string field(const std::string &json, const char *key)
{
    const std::string opening = std::string("\"") + key + "\":\"";
    const std::string::size_type at = json.find(opening);
    if (at == std::string::npos)
        return std::string();
    std::string value;
    for (std::string::size_type i = at + opening.size(); i < json.size() && json[i] != '"'; ++i) {
        if (json[i] == '\\' && i + 1 < json.size())
            ++i; // \" and \\ stand for the character after the backslash
        value += json[i];
    }
    return value;
}

// What a chip receipt prints of the card: the SDK gives each piece under its own key, and
// leaves a key out when the card did not say (a card read from its stripe has none).
void printReceiptDetails(const std::string &response)
{
    const char *const keys[] = {_ReceiptAppLabel_,   _ReceiptAID_, _ReceiptVerification_, _ReceiptCryptogramType_,
                                _ReceiptCryptogram_, _ReceiptTVR_, _ReceiptTSI_};
    for (const char *key : keys) {
        const std::string value = field(response, key);
        if (!value.empty())
            std::printf("%s: %s\n", key, value.c_str());
    }
}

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
    printReceiptDetails(outcome.response());
    return outcome.approved() ? 0 : 1;
}
