// A host that drives one manager from many threads at once, as a busy till application does:
// eight threads post card sales and voids, four cancel by trace number (and the pinpad's
// holder) while they run, one swaps the progress listener, and a host thread destroys the
// manager, once everything is answered or with posts still in flight. Every post is answered
// at most once, nothing is called after destroyNUVManager or after a listener was replaced,
// and the process settles. The ThreadSanitizer job (scripts/test-tsan) runs this shape.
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

constexpr int kPosters = 8;
constexpr int kCancellers = 4;
constexpr int kPostsPerThread = 4;
constexpr int kCallbackWaitMs = 30000;

class CountingListener : public nuv::iNUVManagerProgressNotify
{
public:
    void TransactionProgress(char *) override { m_events.fetch_add(1); }
    int events() const { return m_events.load(); }

private:
    std::atomic<int> m_events{0};
};

bool settle()
{
    return e2e::waitUntil([] { return nuv::PaymentWorker::liveCount() == 0 && nuv::CountedThread::liveCount() == 0; },
                          20000);
}

} // namespace

class HostThreadsTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<e2e::Rig> m_rig;
    QtMessageHandler m_previous = nullptr;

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

    void postCancelSwapDestroy_data()
    {
        QTest::addColumn<bool>("inFlight"); // destroyed before every post is answered
        QTest::newRow("destroyed once all are answered") << false;
        QTest::newRow("destroyed with posts in flight") << true;
    }

    void postCancelSwapDestroy()
    {
        QFETCH(bool, inFlight);
        m_rig->clearRecords();
        e2e::Delegate delegate;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);

        std::vector<std::vector<QByteArray>> shares(kPosters);
        QList<QByteArray> traces;
        for (auto &share : shares) {
            for (int i = 0; i < kPostsPerThread; ++i) {
                QString trace;
                share.push_back(
                    m_rig->request(i % 2 == 0 ? QString() : QStringLiteral("TransType=Void;GTRC=123;MainAmt="),
                                   &trace));
                traces << trace.toUtf8();
            }
        }
        const int posts = traces.size();
        const QString url = m_rig->gatewayUrl();
        CountingListener listeners[2];

        std::atomic<bool> stop{false};
        std::atomic<int> postersDone{0};
        std::vector<std::thread> posters, helpers;
        for (const auto &share : shares)
            posters.emplace_back([manager, url, share, &postersDone] {
                for (const QByteArray &json : share)
                    e2e::Rig::post(manager, url, json);
                postersDone.fetch_add(1);
            });
        for (int c = 0; c < kCancellers; ++c)
            helpers.emplace_back([manager, traces, c, &stop] {
                for (int i = c; !stop.load(); i = (i + 1) % (traces.size() + 1)) {
                    // One in every round asks for the pinpad's holder, whatever its trace.
                    const char *trace = i == traces.size() ? nullptr : traces.at(i).constData();
                    cancelNUVTransaction(manager, trace);
                    std::this_thread::yield();
                }
            });
        helpers.emplace_back([manager, &listeners, &stop] {
            for (int i = 0; !stop.load(); ++i) {
                setNUVManagerProgressDelegate(manager, i % 3 == 2 ? nullptr : &listeners[i % 3]);
                std::this_thread::yield();
            }
        });

        QVERIFY(e2e::waitUntil([&] { return postersDone.load() == kPosters; }, kCallbackWaitMs));
        for (std::thread &t : posters)
            t.join();
        const bool answered = inFlight || e2e::waitUntil([&] { return delegate.count() >= posts; }, kCallbackWaitMs);
        stop.store(true);
        for (std::thread &t : helpers)
            t.join();
        // The listeners are called no more once cleared.
        setNUVManagerProgressDelegate(manager, nullptr);
        const int heard[2] = {listeners[0].events(), listeners[1].events()};

        // Destroyed on a host thread while the simulators keep answering on this one.
        std::atomic<int> atDestroy{-1};
        std::thread destroyer([manager, &delegate, &atDestroy] {
            destroyNUVManager(manager);
            atDestroy.store(delegate.count());
        });
        QVERIFY(e2e::waitUntil([&] { return atDestroy.load() >= 0; }, kCallbackWaitMs));
        destroyer.join();
        QVERIFY(settle());
        e2e::waitUntil([] { return false; }, 200); // room for a late, wrong callback

        QVERIFY2(answered, qPrintable(QStringLiteral("%1 of %2 posts answered").arg(delegate.count()).arg(posts)));
        QCOMPARE(delegate.count(), atDestroy.load());
        QCOMPARE(listeners[0].events(), heard[0]);
        QCOMPARE(listeners[1].events(), heard[1]);
        if (!inFlight)
            QCOMPARE(delegate.count(), posts);
        for (const QByteArray &trace : qAsConst(traces)) {
            const int got = delegate.withTrace(QString::fromUtf8(trace)).size();
            QVERIFY2(inFlight ? got <= 1 : got == 1,
                     qPrintable(QStringLiteral("%1 answered %2 times").arg(QString::fromUtf8(trace)).arg(got)));
        }
        // Only admitted card transactions reached the pinpad, one at a time.
        QVERIFY(m_rig->pinpadMostOpen() <= 1);
    }
};

QTEST_GUILESS_MAIN(HostThreadsTest)
#include "tst_host_threads.moc"
