// A host for the journal's kill tests: posts each REQUEST in turn, the next once the previous
// one's callback has come, then returns from main.
//
//   journalhost URL REQUEST...
// Standard output, written as it comes: "event JSON" per progress event, "callback N CODE" per
// callback (N counts the requests from 1; CODE -1 for HttpsDataReceivedCallback), and
// "answer N JSON" for the answer of a "JournalInquiry". Neither events nor the inquiry's
// answer hold card data; no other answer is printed.
#include "nuvsdk.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
int g_answered = 0;
int g_current = 0;
bool g_printAnswer = false;

void say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class Host : public nuv::iNUVManagerNotify, public nuv::iNUVManagerProgressNotify
{
public:
    void HttpsDataReceivedCallback(char *json) override { done(-1, json); }
    void HttpsErrorOccurredCallback(int code, char *json) override { done(code, json); }
    void ICMErrorOccurredCallback(int code, char *json) override { done(code, json); }
    void TransactionProgress(char *json) override { say(std::string("event ") + json); }

private:
    void done(int code, const char *json)
    {
        const std::string n = std::to_string(g_current);
        say("callback " + n + " " + std::to_string(code));
        if (g_printAnswer)
            say("answer " + n + " " + json);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            ++g_answered;
        }
        g_cv.notify_all();
    }
};

Host g_host;

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: journalhost URL REQUEST...\n");
        return 64;
    }
    std::string url = argv[1];
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&g_host);
    setNUVManagerProgressDelegate(manager, &g_host);
    for (int i = 2; i < argc; ++i) {
        std::string request = argv[i];
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_current = i - 1;
            g_printAnswer = request.find("\"JournalInquiry\"") != std::string::npos;
        }
        manager->postTransactionToUrl(&url[0], &request[0]);
        std::unique_lock<std::mutex> lock(g_mutex);
        if (!g_cv.wait_for(lock, std::chrono::seconds(90), [i] { return g_answered >= i - 1; })) {
            std::fprintf(stdout, "no callback for request %d\n", i - 1);
            return 3;
        }
    }
    destroyNUVManager(manager);
    return 0;
}
