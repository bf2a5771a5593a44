// A burst far beyond what one manager runs at once: 2,000 posts that need no card, from
// eight host threads, against the gateway simulator, with the process held to 1,024
// descriptors. Every post is answered exactly once; the threads and descriptors in use stay
// within a bound that does not grow with the number of posts, and they and the memory come
// back to their level after the burst.
#include "e2erig.h"

#include "countedthread.h"
#include "paymentworker.h"
#include "transactionqueue.h"
#include "waits.h"

#include <QtTest>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

using e2e::Outcome;

namespace {

constexpr int kThreads = 8;
constexpr int kPosts = 2000;
constexpr int kDescriptorLimit = 1024;
constexpr int kAnswerWaitMs = 600000;
// Per place in the line: the transaction's worker thread, its exchange's thread and Qt's HTTP
// thread for it, and the exchange thread of the transaction before it, which may still be
// finishing as the place passes on; its socket, and the event descriptors of those loops.
constexpr int kThreadsPerTransaction = 4;
constexpr int kFdsPerTransaction = 6;
constexpr int kThreadSlack = 4; // Qt's own pools (host lookups) may hold a few for a while
constexpr int kFdSlack = 8;
constexpr long kRssGrowthKiB = 16 * 1024;

bool settle()
{
    return e2e::waitUntil([] { return nuv::PaymentWorker::liveCount() == 0 && nuv::CountedThread::liveCount() == 0; },
                          30000);
}

e2e::ProcessUsage usageNow()
{
    malloc_trim(0);
    return e2e::processUsage();
}

} // namespace

class BurstTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<e2e::Rig> m_rig;
    QtMessageHandler m_previous = nullptr;

    struct Peak
    {
        int tasks = 0;
        int fds = 0;
    };

    // `posts` voids from kThreads threads at once; spins this thread's loop (the simulator
    // answers here) until each is answered, sampling the process as it goes.
    void burst(e2e::Delegate &delegate, int posts, Peak *peak)
    {
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        const int before = delegate.count();
        std::vector<std::vector<QByteArray>> shares(kThreads);
        QStringList traces;
        for (int i = 0; i < posts; ++i) {
            QString trace;
            shares[i % kThreads].push_back(m_rig->request(QStringLiteral("TransType=Void;GTRC=123;MainAmt="), &trace));
            traces << trace;
        }
        const QString url = m_rig->gatewayUrl();
        std::atomic<int> ready{0};
        std::vector<std::thread> hosts;
        for (const auto &share : shares)
            hosts.emplace_back([manager, url, share, &ready] {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                for (const QByteArray &json : share)
                    e2e::Rig::post(manager, url, json);
            });
        const bool answered = e2e::waitUntil(
            [&] {
                if (peak) {
                    peak->tasks = qMax(peak->tasks, e2e::taskCount());
                    peak->fds = qMax(peak->fds, e2e::openFdCount());
                }
                return delegate.count() >= before + posts;
            },
            kAnswerWaitMs);
        for (std::thread &t : hosts)
            t.join();
        QVERIFY2(answered,
                 qPrintable(QStringLiteral("%1 of %2 posts answered").arg(delegate.count() - before).arg(posts)));
        QVERIFY(settle());
        e2e::waitUntil([] { return false; }, 200); // room for a second, wrong callback
        destroyNUVManager(manager);

        QCOMPARE(delegate.count() - before, posts);
        for (const QString &trace : qAsConst(traces)) {
            const QList<Outcome> got = delegate.withTrace(trace);
            QVERIFY2(got.size() == 1, qPrintable(QStringLiteral("%1 answered %2 times").arg(trace).arg(got.size())));
            // The line holds them all: none is refused for want of room, and each went to the
            // gateway, which answers a void of an unknown reference as it sees fit.
            QVERIFY2(got.first().code != TAMRIX_ERR_QUEUE_FULL, qPrintable(trace + QStringLiteral(" refused")));
        }
    }

private slots:
    void initTestCase()
    {
        rlimit limit{};
        QVERIFY(getrlimit(RLIMIT_NOFILE, &limit) == 0);
        limit.rlim_cur = qMin<rlim_t>(kDescriptorLimit, limit.rlim_max);
        QVERIFY(setrlimit(RLIMIT_NOFILE, &limit) == 0);
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
        m_previous = qInstallMessageHandler(e2e::dropMessages);
        m_rig = std::make_unique<e2e::Rig>();
        QString error;
        QVERIFY2(m_rig->start(&error), qPrintable(error));
        nuv::waits::setTestDivisor(10);
    }

    void cleanupTestCase()
    {
        nuv::waits::setTestDivisor(1);
        m_rig.reset();
        qInstallMessageHandler(m_previous);
    }

    void burstUnderALowDescriptorLimit()
    {
        e2e::Delegate delegate;
        // Fills Qt's and OpenSSL's one-time state and the allocator's arenas; measured after.
        burst(delegate, kPosts / 4, nullptr);
        if (QTest::currentTestFailed())
            return;
        const e2e::ProcessUsage base = usageNow();
        Peak peak;
        burst(delegate, kPosts, &peak);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(settle());
        const e2e::ProcessUsage after = usageNow();

        const int most = nuv::TransactionQueue::kMostRunning;
        QVERIFY2(peak.tasks <= base.tasks + most * kThreadsPerTransaction + kThreadSlack,
                 qPrintable(QStringLiteral("threads %1, at most %2 during the burst").arg(base.tasks).arg(peak.tasks)));
        QVERIFY2(peak.fds <= base.fds + most * kFdsPerTransaction + kFdSlack,
                 qPrintable(QStringLiteral("descriptors %1, at most %2 during the burst").arg(base.fds).arg(peak.fds)));
        QVERIFY2(after.tasks <= base.tasks + kThreadSlack,
                 qPrintable(QStringLiteral("threads %1 -> %2").arg(base.tasks).arg(after.tasks)));
        QVERIFY2(after.fds <= base.fds + kFdSlack,
                 qPrintable(QStringLiteral("descriptors %1 -> %2").arg(base.fds).arg(after.fds)));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers keep memory of their own (quarantine, shadow).
        QVERIFY2(after.rssKiB - base.rssKiB <= kRssGrowthKiB,
                 qPrintable(QStringLiteral("resident KiB %1 -> %2").arg(base.rssKiB).arg(after.rssKiB)));
#endif
        qInfo("burst of %d: threads %d (peak %d), descriptors %d (peak %d), resident %ld -> %ld KiB", kPosts,
              base.tasks, peak.tasks, base.fds, peak.fds, base.rssKiB, after.rssKiB);
    }
};

QTEST_GUILESS_MAIN(BurstTest)
#include "tst_burst.moc"
