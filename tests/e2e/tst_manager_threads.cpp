// One manager shared by many host threads that post at once: card sales against the pinpad
// simulator mixed with voids, which need no card, all through the public API. Every post
// gets exactly one callback, the pinpad never serves two card transactions at a time (a card
// request that finds it taken gets 149), and rounds of this leave no threads, descriptors or
// memory behind.
#include "e2erig.h"

#include "countedthread.h"
#include "paymentworker.h"
#include "waits.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using e2e::Outcome;

namespace {

constexpr int kThreads = 8;
constexpr int kCardPostsPerThread = 2;
constexpr int kOtherPostsPerThread = 2;
constexpr int kCallbackWaitMs = 30000;
constexpr int kThreadSlack = 2; // Qt's own pools may hold a thread or two for a while
constexpr int kFdSlack = 4;
constexpr long kRssGrowthKiB = 8 * 1024;

struct Post
{
    QByteArray json;
    QString trace;
    bool card;
};

bool settle()
{
    return e2e::waitUntil([] { return nuv::PaymentWorker::liveCount() == 0 && nuv::CountedThread::liveCount() == 0; },
                          10000);
}

} // namespace

class ManagerThreadsTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<e2e::Rig> m_rig;
    QtMessageHandler m_previous = nullptr;

    // One round on a fresh manager: every thread posts its share at once, the first posts
    // racing to make the manager's terminal and connector. The simulators run on this
    // thread, which spins its event loop until every post has been answered.
    void round(e2e::Delegate &delegate)
    {
        m_rig->clearRecords();
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        std::unique_ptr<nuv::iNUVManager, void (*)(nuv::iNUVManager *)> owner(manager, &destroyNUVManager);
        const int before = delegate.count();
        std::vector<std::vector<Post>> shares(kThreads);
        QList<Post> all;
        for (auto &share : shares) {
            for (int i = 0; i < kCardPostsPerThread + kOtherPostsPerThread; ++i) {
                Post p;
                p.card = i % 2 == 0;
                p.json =
                    m_rig->request(p.card ? QString() : QStringLiteral("TransType=Void;GTRC=123;MainAmt="), &p.trace);
                share.push_back(p);
                all << p;
            }
        }
        const QString url = m_rig->gatewayUrl();
        std::vector<std::thread> hosts;
        std::atomic<int> ready{0};
        for (const auto &share : shares)
            hosts.emplace_back([manager, url, share, &ready] {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                for (const Post &p : share)
                    e2e::Rig::post(manager, url, p.json);
            });
        const bool answered = e2e::waitUntil([&] { return delegate.count() >= before + all.size(); }, kCallbackWaitMs);
        for (std::thread &t : hosts)
            t.join();
        QVERIFY2(answered,
                 qPrintable(QStringLiteral("%1 of %2 posts answered").arg(delegate.count() - before).arg(all.size())));
        QVERIFY(settle());
        e2e::waitUntil([] { return false; }, 200); // room for a second, wrong callback

        QCOMPARE(delegate.count() - before, all.size());
        int approvedCards = 0;
        for (const Post &p : qAsConst(all)) {
            const QList<Outcome> got = delegate.withTrace(p.trace);
            QVERIFY2(got.size() == 1, qPrintable(QStringLiteral("%1 answered %2 times").arg(p.trace).arg(got.size())));
            const Outcome &o = got.first();
            if (!p.card) {
                // The gateway answers it as it sees fit; the pinpad is never asked.
                QVERIFY2(o.code != 149, qPrintable(QStringLiteral("%1 was refused as busy").arg(p.trace)));
                continue;
            }
            if (o.kind == Outcome::Data) {
                QCOMPARE(o.response.value(QStringLiteral("Status")), QStringLiteral("success"));
                ++approvedCards;
            } else {
                QVERIFY2(
                    o.kind == Outcome::IcmError && o.code == 149,
                    qPrintable(
                        QStringLiteral("%1: %2 %3").arg(p.trace, QLatin1String(e2e::kindName(o.kind))).arg(o.code)));
            }
        }
        QVERIFY(approvedCards >= 1);
        // Only the admitted card transactions reached the pinpad, one at a time.
        QCOMPARE(m_rig->pinpadConnections(), approvedCards);
        QCOMPARE(m_rig->pinpadMostOpen(), 1);
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
        m_previous = qInstallMessageHandler(e2e::dropMessages);
        m_rig = std::make_unique<e2e::Rig>();
        QString error;
        QVERIFY2(m_rig->start(&error), qPrintable(error));
        QVERIFY(m_rig->setScenario(QStringLiteral("scenario=clear-stripe"), &error));
        nuv::waits::setTestDivisor(10);
    }

    void cleanupTestCase()
    {
        nuv::waits::setTestDivisor(1);
        m_rig.reset();
        qInstallMessageHandler(m_previous);
    }

    void eightThreadsShareOneManager()
    {
        e2e::Delegate delegate;
        // The first round fills Qt's and OpenSSL's one-time state; measure after it.
        round(delegate);
        if (QTest::currentTestFailed())
            return;
        const e2e::ProcessUsage base = e2e::processUsage();
        for (int i = 0; i < 4 && !QTest::currentTestFailed(); ++i)
            round(delegate);
        QVERIFY(settle());
        const e2e::ProcessUsage end = e2e::processUsage();

        QVERIFY2(end.tasks <= base.tasks + kThreadSlack,
                 qPrintable(QStringLiteral("threads %1 -> %2").arg(base.tasks).arg(end.tasks)));
        QVERIFY2(end.fds <= base.fds + kFdSlack,
                 qPrintable(QStringLiteral("descriptors %1 -> %2").arg(base.fds).arg(end.fds)));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The sanitizers keep memory of their own (AddressSanitizer's quarantine, its leak
        // checker runs at exit; ThreadSanitizer's shadow and histories).
        QVERIFY2(end.rssKiB - base.rssKiB <= kRssGrowthKiB,
                 qPrintable(QStringLiteral("resident KiB %1 -> %2").arg(base.rssKiB).arg(end.rssKiB)));
#endif
    }
};

QTEST_GUILESS_MAIN(ManagerThreadsTest)
#include "tst_manager_threads.moc"
