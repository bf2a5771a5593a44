// Post-to-callback latency of a request that needs no card, against the floor that a
// thread per transaction sets: a bare QThread started that signals the caller (the SDK too
// calls back before its thread ends, so the bare thread is joined outside the timed part);
// and the throughput of back-to-back posts. The gateway is one that answers at once on the caller's thread, so
// this measures the manager and the worker, not the network (bench_gateway does that).
#include "benchratio.h"
#include "nuvmanagerimpl.h"
#include "nuvsdk.h"
#include "paymentconnectorinterface.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

char kUrl[] = "https://gw.example.test/pay";
char kVoid[] = R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"123"})";

class InstantGateway : public nuv::PaymentConnectorInterface
{
public:
    int run_transaction(nuv::TransactionRecord, QString &transaction_id) override
    {
        emit finished(transaction_id, {{"Status", "success"}, {"ResponseCode", "000"}});
        return 0;
    }
};

class CountingDelegate : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *) override { bump(); }
    void HttpsErrorOccurredCallback(int, char *) override { bump(); }
    void ICMErrorOccurredCallback(int, char *) override { bump(); }

    void waitFor(long count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_count >= count; });
    }
    long count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    void bump()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    long m_count = 0;
};

CountingDelegate g_delegate;
nuv::iNUVManager *g_manager = nullptr;

// A thread started, and the caller woken by a signal from it; the nanoseconds from the
// start to the wake-up. The thread is joined after the time is taken, unless `joinTimed`
// counts the join too (the old floor, as a thread per transaction costs it whole).
double threadStartNs(bool joinTimed)
{
    QThread thread;
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    QObject::connect(&thread, &QThread::started, [&] {
        std::lock_guard<std::mutex> lock(m);
        ran = true;
        cv.notify_all();
    });
    const auto t0 = std::chrono::steady_clock::now();
    thread.start();
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ran; });
    }
    auto t1 = std::chrono::steady_clock::now();
    thread.quit();
    thread.wait();
    if (joinTimed)
        t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

void BM_BareThreadRoundTrip(benchmark::State &state)
{
    for (auto _ : state)
        state.SetIterationTime(threadStartNs(true) / 1e9);
}
BENCHMARK(BM_BareThreadRoundTrip)->UseManualTime();

// The fair floor: the SDK calls back before its thread ends.
double fairFloorNs()
{
    return threadStartNs(false);
}

double postToCallbackNs()
{
    const long target = g_delegate.count() + 1;
    const auto t0 = std::chrono::steady_clock::now();
    g_manager->postTransactionToUrl(kUrl, kVoid);
    g_delegate.waitFor(target);
    const auto t1 = std::chrono::steady_clock::now();
    // The transaction's thread ends after its callback; let it, before the next is timed.
    QThread::usleep(200);
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

void BM_FairThreadFloor(benchmark::State &state)
{
    for (auto _ : state)
        state.SetIterationTime(fairFloorNs() / 1e9);
}
BENCHMARK(BM_FairThreadFloor)->UseManualTime();

void BM_PostToCallback(benchmark::State &state)
{
    for (auto _ : state) {
        const long target = g_delegate.count() + 1;
        g_manager->postTransactionToUrl(kUrl, kVoid);
        g_delegate.waitFor(target);
    }
}
BENCHMARK(BM_PostToCallback)->UseRealTime();

void BM_BackToBackPosts(benchmark::State &state)
{
    const int batch = 200;
    for (auto _ : state) {
        const long target = g_delegate.count() + batch;
        for (int i = 0; i < batch; ++i)
            g_manager->postTransactionToUrl(kUrl, kVoid);
        g_delegate.waitFor(target);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BackToBackPosts)->UseRealTime()->Unit(benchmark::kMillisecond);

// A burst as a busy host makes it: 2,000 posts from eight threads at once, against the same
// number of bare posts (a thread started, run and joined for each, eight at a time) from the
// same eight threads. The manager runs a bounded number at once and queues the rest.
constexpr int kBurstPosts = 2000;
constexpr int kBurstThreads = 8;

template <typename PostOne>
void fromEightThreads(PostOne postOne)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kBurstThreads; ++t)
        hosts.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kBurstThreads)
                std::this_thread::yield();
            for (int i = 0; i < kBurstPosts / kBurstThreads; ++i)
                postOne();
        });
    for (std::thread &host : hosts)
        host.join();
}

void BM_BareBurst(benchmark::State &state)
{
    for (auto _ : state) {
        fromEightThreads([] {
            std::thread bare([] { benchmark::DoNotOptimize(kVoid[0]); });
            bare.join();
        });
    }
    state.SetItemsProcessed(state.iterations() * kBurstPosts);
}
BENCHMARK(BM_BareBurst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Burst(benchmark::State &state)
{
    for (auto _ : state) {
        const long target = g_delegate.count() + kBurstPosts;
        fromEightThreads([] { g_manager->postTransactionToUrl(kUrl, kVoid); });
        g_delegate.waitFor(target);
    }
    state.SetItemsProcessed(state.iterations() * kBurstPosts);
}
BENCHMARK(BM_Burst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A follow-up with one value of 512 KiB (the largest a request may hold): the time the
// posting thread is held, against a copy of the same text (what any post must do before it
// returns), and post to callback, against the fair floor plus that copy.
const QByteArray &largeRequest()
{
    static const QByteArray text = QByteArray(R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"123",)")
        + R"("Memo":")" + QByteArray(512 * 1024, 'x') + R"("})";
    return text;
}

double copyLargeNs()
{
    const auto t0 = std::chrono::steady_clock::now();
    QByteArray copy(largeRequest().constData(), largeRequest().size());
    benchmark::DoNotOptimize(copy.data());
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// Nanoseconds until the post returned (`untilCallback` false) or until its callback came.
double largePostNs(bool untilCallback)
{
    const long target = g_delegate.count() + 1;
    QByteArray text = largeRequest();
    const auto t0 = std::chrono::steady_clock::now();
    g_manager->postTransactionToUrl(kUrl, text.data());
    const auto returned = std::chrono::steady_clock::now();
    g_delegate.waitFor(target);
    const auto t1 = std::chrono::steady_clock::now();
    QThread::usleep(200); // the transaction's thread ends after its callback
    return std::chrono::duration<double, std::nano>((untilCallback ? t1 : returned) - t0).count();
}

void BM_LargePostHeld(benchmark::State &state)
{
    for (auto _ : state)
        state.SetIterationTime(largePostNs(false) / 1e9);
}
BENCHMARK(BM_LargePostHeld)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_LargePostToCallback(benchmark::State &state)
{
    for (auto _ : state)
        state.SetIterationTime(largePostNs(true) / 1e9);
}
BENCHMARK(BM_LargePostToCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // Like an Android host: no Qt application of our own, the SDK starts its core loop.
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "*.debug=false");
    nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [](const QString &) { return new InstantGateway; });
    g_manager = createNUVManager();
    g_manager->initWithDelegate(&g_delegate);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("post-to-callback latency / bare QThread round trip", "BM_PostToCallback/real_time",
                        "BM_BareThreadRoundTrip/manual_time", 3.0);
    reporter.printRatio("post-to-callback latency / fair floor (thread start and signal)",
                        "BM_PostToCallback/real_time", "BM_FairThreadFloor/manual_time", 2.0);
    AlternatedRatios::measure(12, 200, postToCallbackNs, fairFloorNs)
        .print("post-to-callback latency / fair floor, alternated", 2.0);
    AlternatedRatios::measure(
        12, 15, [] { return largePostNs(false); }, copyLargeNs)
        .print("512 KiB post: posting thread held / a copy of its text, alternated");
    AlternatedRatios::measure(
        12, 15, [] { return largePostNs(true); }, [] { return fairFloorNs() + copyLargeNs(); })
        .print("512 KiB post-to-callback / fair floor plus a copy of its text, alternated");
    const double burstNs = reporter.realNs("BM_Burst/iterations:3/real_time");
    const double bareNs = reporter.realNs("BM_BareBurst/iterations:3/real_time");
    if (burstNs > 0 && bareNs > 0)
        std::printf("burst of %d posts from %d threads: %.0f posts/s through the manager, %.0f bare posts/s; "
                    "burst time / bare time %.2fx\n",
                    kBurstPosts, kBurstThreads, kBurstPosts * 1e9 / burstNs, kBurstPosts * 1e9 / bareNs,
                    burstNs / bareNs);
    destroyNUVManager(g_manager);
    return 0;
}
