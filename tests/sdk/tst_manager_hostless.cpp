// The SDK in a host that runs no Qt at all (an Android application, say): the SDK starts its
// own core application, posts come from a plain std::thread, and every per-transaction
// object must still be deleted.
#include "countedthread.h"
#include "nuvcoreapp.h"
#include "nuvmanagerimpl.h"
#include "nuvsdk.h"
#include "paymentconnectorinterface.h"
#include "paymentworker.h"
#include "processresources.h"
#include "terminalimpl.h"
#include "testdelegate.h"

#include <QtTest>

#include <malloc.h>
#include <thread>

namespace {

QMutex g_logMutex;
int g_coreAppStarts = 0;
QtMessageHandler g_previous = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message == QLatin1String("QApplication is instantiated by a library and not by an application executable")) {
        QMutexLocker lock(&g_logMutex);
        ++g_coreAppStarts;
    }
    if (qEnvironmentVariableIsSet("NUV_TEST_VERBOSE"))
        g_previous(type, context, message);
}

// Resident memory once the allocator has handed its free pages back: what is left is what is
// still in use, however many workers happened to be alive at the peak.
long residentKiB()
{
    malloc_trim(0);
    return nuvtest::residentKiB();
}

// Polls without an event loop of our own: this process's only loop is the SDK's.
template <typename F>
bool eventually(F condition, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Approves whatever it is given, at once and keeping nothing, on the caller's thread.
class ApprovingConnector : public nuv::PaymentConnectorInterface
{
public:
    int run_transaction(nuv::TransactionRecord, QString &transaction_id) override
    {
        emit finished(transaction_id, {{"Status", "success"}, {"ResponseCode", "000"}});
        return 0;
    }
    static int liveCount() { return nuv::LiveCount<ApprovingConnector>::live(); }

private:
    nuv::LiveCount<ApprovingConnector> m_live;
};

char kUrl[] = "https://gw.example.test/pay";
char kVoid[] = R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"123"})";

} // namespace

class TestManagerHostless : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void concurrentManagersStartOneCoreApp();
    void tenThousandPostsLeaveNothingBehind();
    void destroyWithTransactionsInFlight();
    void cardRequestsLeaveNoTerminalOrConnector();
};

void TestManagerHostless::initTestCase()
{
    QTemporaryDir dir;
    qputenv("NUVSDK_APP_DIR", "/nonexistent-nuvsdk-test-dir");
    g_previous = qInstallMessageHandler(capture);
    // The SDK's categories start at warning level; these tests read its debug lines.
    QLoggingCategory::setFilterRules(QStringLiteral("nuv.*.debug=true"));
    QVERIFY(!QCoreApplication::instance());
    // The voids posted here go to a gateway that approves them.
    nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [](const QString &) { return new ApprovingConnector; });
}

void TestManagerHostless::concurrentManagersStartOneCoreApp()
{
    nuv::iNUVManager *managers[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i)
        threads[i] = std::thread([&managers, i] { managers[i] = createNUVManager(); });
    for (auto &t : threads)
        t.join();
    QVERIFY(QCoreApplication::instance());
    QVERIFY(NUVCoreApp::coreThread());
    QCOMPARE(QCoreApplication::instance()->thread(), NUVCoreApp::coreThread());
    QCOMPARE(QCoreApplication::arguments().value(0), QStringLiteral("/nonexistent-nuvsdk-test-dir/libnuvsdk.so"));
    {
        QMutexLocker lock(&g_logMutex);
        QCOMPARE(g_coreAppStarts, 1);
    }
    for (auto *m : managers)
        destroyNUVManager(m);
    nuv::iNUVManager *later = createNUVManager();
    destroyNUVManager(later);
    QMutexLocker lock(&g_logMutex);
    QCOMPARE(g_coreAppStarts, 1);
}

void TestManagerHostless::tenThousandPostsLeaveNothingBehind()
{
    TestDelegate delegate;
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&delegate);

    auto post = [&](int count) {
        std::thread poster([&] {
            for (int i = 0; i < count; ++i)
                manager->postTransactionToUrl(kUrl, kVoid);
        });
        poster.join();
    };
    auto settled = [] {
        return eventually([] { return nuv::PaymentWorker::liveCount() == 0 && nuv::CountedThread::liveCount() == 0; },
                          30000);
    };

    // Warm up allocator arenas and Qt's lazily built state before measuring, with as many posts
    // as the measured round: how many workers are alive at once depends on the machine's load,
    // and the allocator keeps the arenas of that peak.
    post(10000);
    QVERIFY(delegate.waitFor(10000, 120000));
    QVERIFY(settled());
    const long before = residentKiB();

    post(10000);
    QVERIFY(delegate.waitFor(20000, 120000));
    QVERIFY2(settled(),
             qPrintable(QStringLiteral("workers alive: %1, threads alive: %2")
                            .arg(nuv::PaymentWorker::liveCount())
                            .arg(nuv::CountedThread::liveCount())));
    const long after = residentKiB();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A leaked worker and thread per post would be tens of megabytes here. (AddressSanitizer
    // keeps freed memory in quarantine, ThreadSanitizer its shadow and histories, so there
    // the object counts above are the check.)
    QVERIFY2(after - before < 16 * 1024, qPrintable(QStringLiteral("RSS grew by %1 KiB").arg(after - before)));
#else
    Q_UNUSED(before);
    Q_UNUSED(after);
#endif

    for (const Callback &c : delegate.calls())
        QCOMPARE(c.kind, Callback::Data);
    destroyNUVManager(manager);
}

void TestManagerHostless::destroyWithTransactionsInFlight()
{
    TestDelegate delegate;
    for (int round = 0; round < 20; ++round) {
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        for (int i = 0; i < 50; ++i)
            manager->postTransactionToUrl(kUrl, kVoid);
        destroyNUVManager(manager);
    }
    const int atDestroy = delegate.count();
    QVERIFY(eventually([] { return nuv::PaymentWorker::liveCount() == 0; }, 30000));
    QCOMPARE(delegate.count(), atDestroy);
}

void TestManagerHostless::cardRequestsLeaveNoTerminalOrConnector()
{
    // Card requests make the terminal and the connectors, on a host thread that runs no
    // event loop: the core loop takes them over, so their deferred deletion happens.
    char sale[] = R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Sale","MainAmt":"1000"})";
    char otherUrl[] = "https://other.example.test/pay";
    // Counted from what earlier tests may have left, so that this test reports its own.
    const int terminalsBefore = nuv::TerminalImpl::liveCount();
    const int connectorsBefore = ApprovingConnector::liveCount();
    TestDelegate delegate;
    std::thread host([&] {
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        manager->postTransactionToUrl(kUrl, sale);
        manager->postTransactionToUrl(otherUrl, kVoid); // a second connector, the first released
        delegate.waitFor(2, 30000);
        destroyNUVManager(manager);
    });
    host.join();
    QCOMPARE(delegate.count(), 2);
    QVERIFY2(eventually([&] { return nuv::TerminalImpl::liveCount() <= terminalsBefore; }, 30000),
             qPrintable(QStringLiteral("terminals alive: %1 of %2 before")
                            .arg(nuv::TerminalImpl::liveCount())
                            .arg(terminalsBefore)));
    QVERIFY2(eventually([&] { return ApprovingConnector::liveCount() <= connectorsBefore; }, 30000),
             qPrintable(QStringLiteral("connectors alive: %1 of %2 before")
                            .arg(ApprovingConnector::liveCount())
                            .arg(connectorsBefore)));
}

QTEST_APPLESS_MAIN(TestManagerHostless)
#include "tst_manager_hostless.moc"
