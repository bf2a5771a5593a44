// Posts one request that needs no card and waits (bounded) for its answer.
#include <nuvsdk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The three callbacks all end in done(), which stores the answer under the mutex that wait() reads
// it under, so they may run on another thread than main's. The last callback before wait() copies
// the fields is the one reported.
class Notify : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *data) override { done("HttpsDataReceivedCallback", 0, data); }
    void HttpsErrorOccurredCallback(int code, char *data) override { done("HttpsErrorOccurredCallback", code, data); }
    void ICMErrorOccurredCallback(int code, char *data) override { done("ICMErrorOccurredCallback", code, data); }

    bool wait(std::string &which, int &code, std::string &data)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate lets an answer that came before this call return at once and ignores
        // spurious wake-ups. After 30 seconds without one the caller's variables stay untouched.
        if (!m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return m_done; }))
            return false;
        which = m_which;
        code = m_code;
        data = m_data;
        return true;
    }

private:
    void done(const char *which, int code, const char *data)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_which = which;
        m_code = code;
        // Building a std::string from a null pointer is undefined, so null becomes empty text.
        m_data = data ? data : "";
        m_done = true;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::string m_which;
    int m_code = -1;
    std::string m_data;
};

} // namespace

int main()
{
    Notify notify;
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&notify);
    std::string request = std::string("{\"GMID\":\"m\",\"GTID\":\"t\",\"GMPW\":\"p\",\"") + _TransType_ + "\":\"" +
                          _TransVoid_ + "\",\"GTRC\":\"123\"}";
    char url[] = "https://127.0.0.1:9/";
    manager->postTransactionToUrl(url, &request[0]);
    std::string which, data;
    int code = 0;
    const bool answered = notify.wait(which, code, data);
    // The manager was given a pointer to notify, so it goes first, whether or not an answer came.
    destroyNUVManager(manager);
    if (!answered) {
        std::puts("consumer: no answer");
        return 1;
    }
    std::printf("consumer: %s code %d, %s\n", which.c_str(), code,
                data.find("\"GTRC\":\"123\"") != std::string::npos ? "GTRC echoed" : "GTRC missing");
    // The code is printed but does not decide the result: a data callback, the echoed GTRC and the
    // constant's value do.
    return which == "HttpsDataReceivedCallback" && data.find("\"GTRC\":\"123\"") != std::string::npos
                   && TAMRIX_ERR_NONE == 100
               ? 0
               : 1;
}
