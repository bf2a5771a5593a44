// till_host: a day at the till, the way a POS host does it. A card sale, a tip on it, a
// partial refund of it, a keyed sale voided again, and the batch close, one after the other
// on one manager:
//
//   till_host GATEWAY_URL APP_DIR
//
// Every request carries a trace number of its own ("SourceTraceNum": the till's number for
// the transaction, which settles a transaction left in doubt). Every follow-up names its
// transaction by the newest "NewGTRC" the till got for it: after the tip, the tip's. The
// till prints what each step answered (never the card data a response may hold), the
// sale's receipt details and the batch totals, and compares those totals with its own.
// Exits 0 when every step ended as expected and the totals agree, 1 otherwise, 2 when a
// request got no answer, 64 on wrong usage.
#include <nuvsdk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

const char kMerchant[] = R"("GMID":"example-merchant","GTID":"example-till","GMPW":"example-password")";

// One callback's outcome.
struct Outcome
{
    bool answered = false;
    int code = -1;        // -1: HttpsDataReceivedCallback
    std::string response; // the response text, copied during the callback
};

// The SDK calls back on a thread of its own: each outcome is handed to main() under a lock.
class Till : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *data) override { finish(-1, data); }
    void HttpsErrorOccurredCallback(int code, char *data) override { finish(code, data); }
    void ICMErrorOccurredCallback(int code, char *data) override { finish(code, data); }

    // Posts one request and waits for its one callback.
    Outcome post(nuv::iNUVManager *manager, std::string url, std::string request)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outcome = Outcome();
        }
        manager->postTransactionToUrl(&url[0], &request[0]);
        std::unique_lock<std::mutex> lock(m_mutex);
        // A card sale may wait a minute for the card, then the gateway and the pinpad.
        m_cv.wait_for(lock, std::chrono::seconds(180), [this] { return m_outcome.answered; });
        return m_outcome;
    }

private:
    void finish(int code, const char *data)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outcome.answered = true;
        m_outcome.code = code;
        m_outcome.response = data; // valid only during the call: keep a copy
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    Outcome m_outcome;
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

// Prints the keys of `response` that are there, one "Key: value" line each.
template <std::size_t N>
void printKeys(const std::string &response, const char *const (&keys)[N])
{
    for (const char *key : keys) {
        const std::string value = field(response, key);
        if (!value.empty())
            std::printf("  %s: %s\n", key, value.c_str());
    }
}

// The till's own trace numbers: unique for this till, run after run.
class TraceNumbers
{
public:
    TraceNumbers() : m_base(static_cast<long long>(std::time(nullptr)) * 100) {}
    std::string next() { return std::to_string(m_base + ++m_count); }

private:
    long long m_base;
    int m_count = 0;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: till_host GATEWAY_URL APP_DIR\n");
        return 64;
    }
    // Before the first manager: the SDK reads its settings from here.
    setenv("NUVSDK_APP_DIR", argv[2], 1);
    const std::string url = argv[1];

    Till till; // outlives the manager
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&till);
    TraceNumbers traces;
    bool asExpected = true;
    bool answered = true;
    long long ownTotal = 0; // what the batch must settle: approvals, less refunds and voids
    int ownCount = 0;

    // Posts one step; `keys` are the request's own keys. Prints what the till keeps of the
    // answer (never the whole response: a keyed sale's answer holds the card's expiry).
    auto step = [&](const char *name, const std::string &keys, bool expectApproval) -> Outcome {
        const std::string trace = traces.next();
        const std::string request =
            std::string("{") + kMerchant + "," + keys + R"(,"SourceTraceNum":")" + trace + "\"}";
        Outcome outcome = till.post(manager, url, request);
        if (!outcome.answered) {
            std::printf("%s (trace %s): no answer\n", name, trace.c_str());
            answered = false;
            return outcome;
        }
        const bool approved = outcome.code < 0 && field(outcome.response, _Status_) == _SUCCESS_;
        std::printf("%s (trace %s): %s, code %d\n", name, trace.c_str(), approved ? "approved" : "not approved",
                    outcome.code);
        const char *const kept[] = {_Status_,  _ErrorCode_, _ResponseText_,  _AuthCode_,
                                    _AuthAmt_, _NewGTRC_,   _SourceTraceNum_};
        printKeys(outcome.response, kept);
        if (approved != expectApproval || field(outcome.response, _SourceTraceNum_) != trace)
            asExpected = false;
        return outcome;
    };

    // 1. A card sale on the pinpad. Its receipt shows the card's application details.
    const Outcome sale = step("sale", R"("TransType":"Sale","MainAmt":"2500")", true);
    const char *const receipt[] = {
        _CardNum_,           _ReceiptAppLabel_, _ReceiptAID_, _ReceiptVerification_, _ReceiptCryptogramType_,
        _ReceiptCryptogram_, _ReceiptTVR_,      _ReceiptTSI_};
    std::printf("receipt of the sale:\n");
    printKeys(sale.response, receipt);
    std::string saleReference = field(sale.response, _NewGTRC_);
    ownTotal += 2500;
    ++ownCount;

    // 2. The tip on it, by the sale's reference. The tip's "NewGTRC" is the sale's newest.
    if (answered) {
        const Outcome tip =
            step("tip", std::string(R"("TransType":"AddTip","TipAmt":"300","GTRC":")") + saleReference + "\"", true);
        if (!field(tip.response, _NewGTRC_).empty())
            saleReference = field(tip.response, _NewGTRC_);
        ownTotal += 300;
    }

    // 3. A partial refund of the sale, by its newest reference (the tip's).
    if (answered) {
        step("refund", std::string(R"("TransType":"Refund","MainAmt":"800","GTRC":")") + saleReference + "\"", true);
        ownTotal -= 800;
        ++ownCount;
    }

    // 4. A keyed sale, and its void by the keyed sale's own reference.
    if (answered) {
        const Outcome keyed = step("keyed sale",
                                   R"("TransType":"Sale","MainAmt":"1800","AccountNum":"4111111111111111",)"
                                   R"("ExpDate":"1230","Medium":"Credit")",
                                   true);
        if (answered)
            step("void of the keyed sale",
                 std::string(R"("TransType":"Void","GTRC":")") + field(keyed.response, _NewGTRC_) + "\"", true);
    }

    // 5. The batch close: the gateway's totals of this merchant's terminal, against the till's.
    if (answered) {
        const Outcome batch = step("batch", R"("TransType":"Batch")", true);
        const char *const totals[] = {_BatchNum_, _BatchCount_, _BatchAmt_};
        printKeys(batch.response, totals);
        const bool agree = field(batch.response, _BatchCount_) == std::to_string(ownCount)
            && field(batch.response, _BatchAmt_) == std::to_string(ownTotal);
        std::printf("batch totals %s the till's own (%d, %lld)\n", agree ? "agree with" : "differ from", ownCount,
                    ownTotal);
        asExpected = asExpected && agree;
    }

    destroyNUVManager(manager);
    if (!answered)
        return 2;
    return asExpected ? 0 : 1;
}
