// Progress events through the manager: the steps of each road in order before the one
// callback, none after it, none after destroyNUVManager, none to a listener once it has been
// replaced or cleared. The terminal and the gateway are fakes that report from the calling
// thread or from threads of the test, as the real ones report from their worker threads.
#include "countedthread.h"
#include "fakes.h"
#include "nuvmanagerimpl.h"
#include "paymentworker.h"
#include "progressevent.h"
#include "tracenumbers.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using nuv::TransactionRecord;
namespace progress = nuv::progress;

namespace {

char kUrl[] = "https://gw.example.test/pay";
const QByteArray kCardSale =
    R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Sale","MainAmt":"1000","SourceTraceNum":"T-1"})";

TransactionRecord parse(const char *latin1)
{
    TransactionRecord r;
    if (nuv::TransactionResponseSerialize().load(QString::fromLatin1(latin1), r) != 0)
        r.insert("__not_json__", "1");
    return r;
}

// The application: callbacks and progress events in one list, in the order they came.
// Each entry is "Step" (with "=Text" when there is one) or "callback:<kind>".
class Host : public nuv::iNUVManagerNotify, public nuv::iNUVManagerProgressNotify
{
public:
    void HttpsDataReceivedCallback(char *) override { add("callback:data"); }
    void HttpsErrorOccurredCallback(int, char *) override { add("callback:https"); }
    void ICMErrorOccurredCallback(int, char *) override { add("callback:icm"); }
    void TransactionProgress(char *json) override
    {
        const TransactionRecord e = parse(json);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events << e;
        }
        add(e.value("Step") + (e.contains("Text") ? "=" + e.value("Text") : QString()));
    }

    QStringList seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }
    QList<TransactionRecord> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    int callbacks() { return seen().filter("callback:").size(); }

private:
    void add(const QString &entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen << entry;
    }
    std::mutex m_mutex;
    QStringList m_seen;
    QList<TransactionRecord> m_events;
};

// A terminal that reports the pinpad's steps for the transaction it runs, and one for
// another transaction that no listener of this one may see.
class SteppingTerminal : public FakeTerminal
{
    Q_OBJECT
public:
    bool stepAfterFinal = false; // reports once more after its final signal

    int run_transaction(TransactionRecord &record, QString &transaction_id) override
    {
        emit progress(transaction_id, progress::event(progress::kPinpadConnected));
        emit progress(QStringLiteral("999"), progress::event(progress::kWaitingForPin, QString(), 60));
        emit progress(transaction_id, progress::event(progress::kWaitingForCard, QString(), 60));
        return FakeTerminal::run_transaction(record, transaction_id);
    }
    int finalize_transaction(TransactionRecord &record, QString &transaction_id) override
    {
        const int r = FakeTerminal::finalize_transaction(record, transaction_id);
        if (stepAfterFinal)
            emit progress(transaction_id, progress::event(progress::kCompletingOnPinpad));
        return r;
    }
    void step(const QString &transaction_id, const char *name) { emit progress(transaction_id, progress::event(name)); }
};

// A listener that blocks in its first event until released.
class BlockingListener : public nuv::iNUVManagerProgressNotify
{
public:
    void TransactionProgress(char *) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_calls;
        m_entered = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_released; });
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }
    int calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_entered = false;
    bool m_released = false;
    int m_calls = 0;
};

} // namespace

class TestProgress : public QObject
{
    Q_OBJECT

    SteppingTerminal *m_terminal = nullptr;
    FakeConnector *m_connector = nullptr;
    nuv::iNUVManager *m_manager = nullptr;
    std::unique_ptr<QTemporaryDir> m_appDir;

    // A manager whose terminal and connector are the fakes above, set up by `configure`.
    void makeManager(const std::function<void(SteppingTerminal *, FakeConnector *)> &configure = {})
    {
        m_terminal = new SteppingTerminal;
        m_connector = new FakeConnector;
        if (configure)
            configure(m_terminal, m_connector);
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting([this] { return m_terminal; },
                                                             [this](const QString &) { return m_connector; });
        m_manager = createNUVManager();
    }

    void post(const QByteArray &json)
    {
        QByteArray copy = json;
        m_manager->postTransactionToUrl(kUrl, copy.data());
    }

private slots:
    void init()
    {
        // Each case's sales may take the trace number an earlier case's approval holds.
        nuv::tracenumbers::clearForTesting();
        // A journal of its own: a reversal an earlier case left failed would be retried here.
        m_appDir = std::make_unique<QTemporaryDir>();
        qputenv("NUVSDK_APP_DIR", QFile::encodeName(m_appDir->path()));
    }
    void cleanup()
    {
        if (m_manager)
            destroyNUVManager(m_manager);
        m_manager = nullptr;
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, {});
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 10000);
    }

    void stepsOfEachRoad_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("runError");     // the card step fails with it
        QTest::addColumn<QString>("gatewayError"); // the gateway fails with it
        QTest::addColumn<QString>("seen");

        const QString pinpad = "PinpadConnected WaitingForCard";
        QTest::newRow("approved") << kCardSale << ""
                                  << ""
                                  << pinpad
                + " CardRead=Swipe SendingToGateway GatewayAnswered=success CompletingOnPinpad callback:data";
        QTest::newRow("gateway unreachable")
            << kCardSale << ""
            << "160" << pinpad + " CardRead=Swipe SendingToGateway GatewayFailed CompletingOnPinpad callback:data";
        QTest::newRow("card step fails") << kCardSale << "150"
                                         << "" << pinpad + " callback:icm";
        QTest::newRow("follow-up, no pinpad")
            << QByteArray(R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"1","SourceTraceNum":"T-1"})")
            << ""
            << ""
            << "SendingToGateway GatewayAnswered=success callback:data";
        QTest::newRow("request refused by the checks")
            << QByteArray(R"({"TransType":"Sale","SourceTraceNum":"T-1"})") << ""
            << ""
            << "callback:icm";
    }

    void stepsOfEachRoad()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, runError);
        QFETCH(QString, gatewayError);
        QFETCH(QString, seen);
        makeManager([&](SteppingTerminal *terminal, FakeConnector *connector) {
            if (!runError.isEmpty()) {
                terminal->onRun = FakeTerminal::OnRun::Error;
                terminal->runErrorCode = runError;
            }
            connector->errorCode = gatewayError;
        });
        Host host;
        m_manager->initWithDelegate(&host);
        setNUVManagerProgressDelegate(m_manager, &host);
        post(request);
        QTRY_COMPARE_WITH_TIMEOUT(host.callbacks(), 1, 5000);
        QTest::qWait(20); // anything late would show
        QCOMPARE(host.seen().join(' '), seen);
        for (const TransactionRecord &e : host.events()) {
            QCOMPARE(e.value("SourceTraceNum"), QStringLiteral("T-1"));
            QVERIFY(!e.contains("Track2"));
        }
    }

    // Without a listener, and after one has been cleared, the transaction runs as before.
    void withoutListener()
    {
        makeManager();
        Host host;
        m_manager->initWithDelegate(&host);
        setNUVManagerProgressDelegate(m_manager, &host);
        setNUVManagerProgressDelegate(m_manager, nullptr);
        setNUVManagerProgressDelegate(nullptr, &host); // no manager: nothing
        post(kCardSale);
        QTRY_COMPARE_WITH_TIMEOUT(host.callbacks(), 1, 5000);
        QCOMPARE(host.seen(), QStringList{"callback:data"});
    }

    // A step the terminal reports for the transaction after its final signal is dropped.
    void noEventAfterTheFinalCallback()
    {
        makeManager([](SteppingTerminal *terminal, FakeConnector *) { terminal->stepAfterFinal = true; });
        Host host;
        m_manager->initWithDelegate(&host);
        setNUVManagerProgressDelegate(m_manager, &host);
        post(kCardSale);
        QTRY_COMPARE_WITH_TIMEOUT(host.callbacks(), 1, 5000);
        QTest::qWait(20);
        QCOMPARE(host.seen().last(), QStringLiteral("callback:data"));
        QCOMPARE(host.seen().count("CompletingOnPinpad"), 1);
    }

    // A thread of the pinpad reports steps without pause while the gateway's answer ends the
    // transaction: whichever wins, no step may reach the listener after the callback.
    void noEventAfterTheFinalCallbackWhileStepsRace()
    {
        makeManager([](SteppingTerminal *, FakeConnector *connector) { connector->hold = true; });
        std::atomic<bool> stop{false};
        std::atomic<bool> stopped{false};
        // The callback stops the pinpad's thread and waits (bounded) until it has: the worker
        // stays alive while that thread may still reach it.
        struct StoppingHost : Host
        {
            std::function<void()> onCallback;
            void HttpsDataReceivedCallback(char *data) override
            {
                Host::HttpsDataReceivedCallback(data);
                onCallback();
            }
        } host;
        host.onCallback = [&] {
            stop = true;
            // Generous: should it run out on a loaded machine, the pinpad thread would still be
            // emitting while the worker goes, which this fixture cannot survive.
            for (int i = 0; i < 10000 && !stopped; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        m_manager->initWithDelegate(&host);
        setNUVManagerProgressDelegate(m_manager, &host);
        for (int round = 0; round < 60; ++round) {
            stop = false;
            stopped = false;
            nuv::tracenumbers::clearForTesting(); // the last round's approval holds its number
            post(kCardSale);
            QTRY_COMPARE_WITH_TIMEOUT(m_connector->postCount(), round + 1, 5000);
            const QString id = m_connector->ids.last();
            // As fast as a link could report, not faster: each step is posted to the
            // transaction's thread, which takes them one by one.
            std::thread pinpad([&] {
                while (!stop) {
                    m_terminal->step(id, progress::kWaitingForCustomer);
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                stopped = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(host.seen().contains("WaitingForCustomer"), 5000);
            m_connector->releaseHeld();
            pinpad.join();
            QCOMPARE(host.callbacks(), round + 1);
            QVERIFY2(host.seen().last() == QLatin1String("callback:data"),
                     qPrintable(QStringLiteral("round %1").arg(round)));
            QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 5000);
        }
    }

    void noEventAfterDestroy()
    {
        makeManager([](SteppingTerminal *terminal, FakeConnector *) { terminal->onRun = FakeTerminal::OnRun::Hold; });
        Host host;
        auto listener = std::make_unique<Host>();
        m_manager->initWithDelegate(&host);
        setNUVManagerProgressDelegate(m_manager, listener.get());
        post(kCardSale);
        QTRY_COMPARE_WITH_TIMEOUT(m_terminal->runCount(), 1, 5000);
        const QString id = m_terminal->runIds.first();
        QCOMPARE(listener->seen(), (QStringList{"PinpadConnected", "WaitingForCard"}));
        destroyNUVManager(m_manager);
        m_manager = nullptr;
        // Gone with the manager: anything still delivered would touch freed memory.
        listener.reset();
        std::thread pinpad([&] {
            m_terminal->step(id, progress::kWaitingForPin);
            m_terminal->deliverHeldCard();
        });
        pinpad.join();
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 5000);
        QCOMPARE(host.seen(), QStringList());
    }

    // Replaced, then cleared: each listener sees only what came while it was set, and the
    // setter returns only once an event being delivered to the old listener is over.
    void replacedOrClearedListenerSeesNoneAfterwards()
    {
        makeManager([](SteppingTerminal *terminal, FakeConnector *) { terminal->onRun = FakeTerminal::OnRun::Hold; });
        Host host, second;
        BlockingListener first;
        m_manager->initWithDelegate(&host);
        setNUVManagerProgressDelegate(m_manager, &first);
        // The pinpad's first steps block in the first listener, on the transaction's thread.
        post(kCardSale);
        QVERIFY(first.waitEntered());
        std::atomic<bool> replaced{false};
        std::thread app([&] {
            setNUVManagerProgressDelegate(m_manager, &second);
            replaced = true;
        });
        QTest::qWait(100);
        const bool returnedEarly = replaced;
        first.release();
        app.join();
        QVERIFY2(!returnedEarly, "the listener was replaced while an event was being delivered to it");
        QTRY_COMPARE_WITH_TIMEOUT(m_terminal->runCount(), 1, 5000);
        const QString id = m_terminal->runIds.first();
        const int firstCalls = first.calls();
        QVERIFY(firstCalls >= 1);

        m_terminal->step(id, progress::kWaitingForPin);
        // Delivered on the transaction's thread, after the pinpad's step was emitted.
        QTRY_VERIFY_WITH_TIMEOUT(second.seen().contains(QStringLiteral("WaitingForPin")), 5000);
        QCOMPARE(second.seen().last(), QStringLiteral("WaitingForPin"));
        QCOMPARE(first.calls(), firstCalls);
        setNUVManagerProgressDelegate(m_manager, nullptr);
        m_terminal->step(id, progress::kWaitingForCustomer);
        m_terminal->deliverHeldCard();
        QTRY_COMPARE_WITH_TIMEOUT(host.callbacks(), 1, 5000);
        QVERIFY(!second.seen().contains("WaitingForCustomer"));
        QVERIFY(!second.seen().contains("SendingToGateway"));
        QCOMPARE(first.calls(), firstCalls);
    }

    // The reversal step: reported with the request's trace number while the transaction
    // runs, not once it has ended.
    void reversingStep()
    {
        TransactionRecord request{{"GMID", "m"}, {"SourceTraceNum", "T-9"}};
        QThread thread; // never started: the steps are called directly here
        auto *worker = new nuv::PaymentWorker(request, "7", nullptr, nullptr);
        worker->moveToThread(&thread);
        QList<QPair<QString, TransactionRecord>> events;
        connect(
            worker, &nuv::PaymentWorker::progress, worker,
            [&](const QString &id, const TransactionRecord &e) { events << qMakePair(id, e); }, Qt::DirectConnection);
        worker->reportReversing();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].first, QStringLiteral("7"));
        QCOMPARE(events[0].second, (TransactionRecord{{"Step", progress::kReversing}, {"SourceTraceNum", "T-9"}}));
        worker->onTerminalError("7", {{"ErrorCode", "150"}});
        worker->reportReversing();
        QCOMPARE(events.size(), 1);
        delete worker;
    }
};

QTEST_GUILESS_MAIN(TestProgress)
#include "tst_progress.moc"
