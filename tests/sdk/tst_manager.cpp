// The manager through its public face, in a host that runs its own Qt application.
#include "countedthread.h"
#include "fakes.h"
#include "nuvmanagerimpl.h"
#include "paymentworker.h"
#include "testdelegate.h"

#include <QtTest>

#include <atomic>
#include <thread>

using nuv::TransactionRecord;

namespace {

// Guards g_log, because messages also arrive from the SDK's threads.
QMutex g_logMutex;
QStringList g_log;
QtMessageHandler g_previous = nullptr;

// Records every message and prints it only when NUV_TEST_VERBOSE is set. The lock is released
// before the earlier handler is called, so printing does not hold up the threads that log.
void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log << message;
    }
    if (qEnvironmentVariableIsSet("NUV_TEST_VERBOSE"))
        g_previous(type, context, message);
}

// Counts whole lines that are equal to the text, not lines that contain it.
int logCount(const QString &line)
{
    QMutexLocker lock(&g_logMutex);
    return g_log.count(line);
}

QStringList logLinesStartingWith(const QString &prefix)
{
    QMutexLocker lock(&g_logMutex);
    QStringList out;
    for (const QString &l : qAsConst(g_log))
        if (l.startsWith(prefix))
            out << l;
    return out;
}

// A Void with its reference needs no card, so it goes to the connector without the pinpad. The
// gmid is pasted in as it is and must already be valid inside a JSON string; latin1Response uses
// that to put raw UTF-8 bytes there.
QByteArray voidRequest(const QByteArray &gmid = "m")
{
    return R"({"GMID":")" + gmid + R"(","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"123"})";
}

// Has no account number, so the transaction has to ask the terminal for a card.
const QByteArray kCardSale = R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Sale","MainAmt":"1000"})";

// Reads the bytes of a callback as Latin-1, the encoding in which the delegate gets them. Text
// that cannot be loaded leaves a marker key in the record, so a comparison with an expected record
// fails and badInput can ask for it by name.
TransactionRecord parse(const QByteArray &latin1)
{
    TransactionRecord r;
    if (nuv::TransactionResponseSerialize().load(QString::fromLatin1(latin1), r) != 0)
        r.insert("__not_json__", "1");
    return r;
}

// Manager owned by a test, destroyed through the C entry point.
struct ManagerHandle
{
    // Made with the handle and destroyed at the end of its scope, also when a failed check returns
    // early from the test.
    nuv::iNUVManager *m = createNUVManager();
    ~ManagerHandle() { destroyNUVManager(m); }
};

} // namespace

// Posts requests through the interface a host uses and judges them by the callbacks that a
// TestDelegate records, and by log lines where no callback is to be expected. Fakes take the place
// of terminal and gateway through the makers set for testing, which have to be in place before the
// manager is created. Outcomes arrive on other threads, so a test waits with a bound, and proves
// that nothing more comes by a short wait that must fail.
class TestManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void hostApplicationKeepsCoreAppInert();
    void transactionIdsCount();
    void connectorPerUrl();
    void rushModeBehavesLikePost();
    void rushModeWithoutUrlIsIgnored();
    void callbackRouting_data();
    void callbackRouting();
    void noDelegateDropsOutcome();
    void badInput_data();
    void badInput();
    void latin1Response();
    void responseMasksAccountNumber();
    void busyTerminalThroughManager();
    void replacedConnectorOutlivesItsTransaction();
    void destroyWhileTransactionsRun();
    void destroyFromInsideCallback();
    void replaceDelegateWhileCallbackWaitsOnReplacer();
    void replaceDelegateWhileCallbacksRun();
    void cardSaleWithoutReachablePinpadEndsWith150();
    void requestThatWouldMoveTheWrongMoneyIsRefused_data();
    void requestThatWouldMoveTheWrongMoneyIsRefused();
    void followUpLeavesItsCardDataBehind();

private:
    // Serves as the application directory for all tests. No test writes a settings file into it,
    // so none of them depends on settings found on the machine.
    QTemporaryDir m_appDir;
};

// Runs once, before any manager exists. The variable points the SDK at the empty directory, and
// the message handler then stays for the whole run.
void TestManager::initTestCase()
{
    QVERIFY(m_appDir.isValid());
    qputenv("NUVSDK_APP_DIR", m_appDir.path().toLocal8Bit());
    g_previous = qInstallMessageHandler(capture);
    // The SDK's categories start at warning level; these tests read its debug lines.
    QLoggingCategory::setFilterRules(QStringLiteral("nuv.*.debug=true"));
}

// Log lines are counted per test, and each new manager numbers its transactions from 1, so lines
// left from an earlier test would spoil the counts.
void TestManager::init()
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log.clear();
    }
    // No-card requests go to the gateway: a scripted one answers them (the real terminal
    // stays unless a test sets its own).
    nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [](const QString &) { return new FakeConnector; });
}

// The makers go first: several tests install lambdas that hold references to their own local
// variables, which no longer exist at this point. The waits then make a worker or thread that
// stays behind fail the test that started it, and keep it out of the next one.
void TestManager::cleanup()
{
    nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, {});
    // Every transaction's worker and thread are gone once it has ended.
    QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 10000);
}

// The test's main function has already made an application object, so the SDK must start no thread
// for one of its own and give Qt no cause for its warning about a library doing so.
void TestManager::hostApplicationKeepsCoreAppInert()
{
    ManagerHandle h;
    QVERIFY(NUVCoreApp::coreThread() == nullptr);
    QCOMPARE(logCount("QApplication is instantiated by a library and not by an application executable"), 0);
}

void TestManager::transactionIdsCount()
{
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    QByteArray json = voidRequest();
    for (int i = 0; i < 3; ++i)
        h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    // All three have ended before the log is read, so their lines are complete.
    QVERIFY(d.waitFor(3));
    QCOMPARE(logLinesStartingWith("NUVManagerImpl::run_transaction, tid: "),
             (QStringList{"NUVManagerImpl::run_transaction, tid: 1", "NUVManagerImpl::run_transaction, tid: 2",
                          "NUVManagerImpl::run_transaction, tid: 3"}));
    // A second manager counts on its own.
    ManagerHandle other;
    // The same delegate serves both managers, so the answer of the second one is its fourth
    // callback.
    other.m->initWithDelegate(&d);
    other.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    QVERIFY(d.waitFor(4));
    QCOMPARE(logLinesStartingWith("NUVManagerImpl::run_transaction, tid: ").last(),
             QStringLiteral("NUVManagerImpl::run_transaction, tid: 1"));
}

// The list receives the URL each time a connector is made. It is read straight after posting and
// without a lock, so the test relies on the maker being called on the posting thread, before
// postTransactionToUrl returns.
void TestManager::connectorPerUrl()
{
    QStringList urls;
    nuv::NUVManagerImpl::setCollaboratorMakersForTesting([] { return new FakeTerminal; },
                                                         [&urls](const QString &url) {
                                                             urls << url;
                                                             return new FakeConnector;
                                                         });
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    QByteArray json = voidRequest();
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/Pay"), json.data());
    h.m->postTransactionToUrl(const_cast<char *>("HTTPS://GW.EXAMPLE.TEST/PAY"), json.data());
    // The second URL differs from the first in case alone and must go on using its connector.
    QCOMPARE(urls, QStringList{"https://gw.example.test/Pay"});
    h.m->postTransactionToUrl(const_cast<char *>("https://other.example.test/pay"), json.data());
    QCOMPARE(urls, (QStringList{"https://gw.example.test/Pay", "https://other.example.test/pay"}));
    QVERIFY(d.waitFor(3));
    // The replaced connector is released once nothing uses it.
    QTRY_COMPARE_WITH_TIMEOUT(FakeConnector::liveCount(), 1, 5000);
}

// Sends the same request through both entry points, on managers of their own, and expects the same
// kind of callback with the same bytes.
void TestManager::rushModeBehavesLikePost()
{
    ManagerHandle a, b;
    TestDelegate da, db;
    a.m->initWithDelegate(&da);
    b.m->initWithDelegate(&db);
    QByteArray json = voidRequest();
    a.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    b.m->enableRushMode(const_cast<char *>("https://gw.example.test/pay"), 5, 7);
    b.m->postTransactionInRushMode(json.data());
    QVERIFY(da.waitFor(1));
    QVERIFY(db.waitFor(1));
    QCOMPARE(db.calls()[0].kind, da.calls()[0].kind);
    QCOMPARE(db.calls()[0].data, da.calls()[0].data);
    b.m->disableRushMode();
    b.m->postTransactionInRushMode(json.data()); // the URL stays prepared
    QVERIFY(db.waitFor(2));
}

void TestManager::rushModeWithoutUrlIsIgnored()
{
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    QByteArray json = voidRequest();
    h.m->postTransactionInRushMode(json.data());
    // Nothing can be waited for here, so the test gives a wrong callback 300 ms to appear and then
    // checks that no transaction was started.
    QVERIFY(!d.waitFor(1, 300));
    QVERIFY(logLinesStartingWith("NUVManagerImpl::run_transaction").isEmpty());
}

// The code picks the callback: 160 goes to the HTTPS error and the other rows to the ICM one. A
// text counts as a number only if it consists of digits: "005" gives 5, while " 160" gives 0 and
// does not count as 160, although QString::toInt would accept it with its blank.
void TestManager::callbackRouting_data()
{
    QTest::addColumn<QString>("errorCode");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("gateway unreachable") << "160" << int(Callback::HttpsError) << 160;
    QTest::newRow("busy") << "149" << int(Callback::IcmError) << 149;
    QTest::newRow("processor code, not a number") << "0N7" << int(Callback::IcmError) << 0;
    QTest::newRow("processor decline") << "005" << int(Callback::IcmError) << 5;
    QTest::newRow("no code") << "" << int(Callback::IcmError) << 0;
    QTest::newRow("leading blank") << " 160" << int(Callback::IcmError) << 0;
    QTest::newRow("plus sign") << "+149" << int(Callback::IcmError) << 0;
    QTest::newRow("trailing blank") << "149 " << int(Callback::IcmError) << 0;
}

void TestManager::callbackRouting()
{
    QFETCH(QString, errorCode);
    QFETCH(int, kind);
    QFETCH(int, code);
    // Used directly, without a transaction: the outcome is handed to the manager on this thread,
    // and the callback has been made by the time the call returns, so no wait is needed.
    nuv::NUVManagerImpl manager;
    TestDelegate d;
    manager.initWithDelegate(&d);
    TransactionRecord response{{"Status", "fail"}, {"ErrorText", "x"}};
    if (!errorCode.isEmpty())
        response.insert("ErrorCode", errorCode);
    manager.onWorkerError("1", QString(), response);
    QCOMPARE(d.count(), 1);
    QCOMPARE(int(d.calls()[0].kind), kind);
    QCOMPARE(d.calls()[0].code, code);
    QCOMPARE(parse(d.calls()[0].data), response); // the whole record, not only the text

    // The same failed record, code and all, now arrives as data: the way a worker ends decides the
    // callback here, not the content of the record.
    manager.onWorkerFinished("2", QString(), response);
    QCOMPARE(d.count(), 2);
    QCOMPARE(d.calls()[1].kind, Callback::Data);
}

void TestManager::noDelegateDropsOutcome()
{
    ManagerHandle h;
    QByteArray json = voidRequest();
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    // With no delegate there is no callback to wait for, so the log line tells when the outcome
    // has reached the manager.
    QTRY_COMPARE_WITH_TIMEOUT(logCount("NUVManagerImpl::worker_finished, tid: 1"), 1, 5000);
    QCOMPARE(logCount("NUVManagerImpl::worker_finished, notify HttpsDataReceivedCallback"), 0);
}

// The row "empty" posts a pointer to an empty text and "null JSON" posts a null pointer; both end
// with 101.
void TestManager::badInput_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("nullUrl");
    QTest::addColumn<int>("code");
    QTest::newRow("not JSON") << QByteArray("hello") << false << 101;
    QTest::newRow("array") << QByteArray("[1,2]") << false << 101;
    QTest::newRow("empty") << QByteArray("") << false << 101;
    QTest::newRow("invalid UTF-8") << QByteArray("{\"GMID\":\"\xff\xfe\"}") << false << 182;
    // Two hundred thousand open braces: the refusal must come as a normal callback, without the
    // reader exhausting the stack.
    QTest::newRow("deeply nested") << (QByteArray(200000, '{') + QByteArray(200000, '}')) << false << 101;
    // 8 << 20 is 8,388,608 characters, sixteen times the 524,288 that a value may have.
    QTest::newRow("huge value") << (QByteArray("{\"GMID\":\"") + QByteArray(8 << 20, 'a') + "\"}") << false << 183;
    QTest::newRow("null JSON") << QByteArray() << false << 101;
    // The request itself is good, so the 150 comes from the missing URL.
    QTest::newRow("null URL") << QByteArray(kCardSale) << true << 150;
}

void TestManager::badInput()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, nullUrl);
    QFETCH(int, code);
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    // isNull tells the null row from the empty one: a QByteArray made from "" is empty but not
    // null.
    h.m->postTransactionToUrl(nullUrl ? nullptr : const_cast<char *>("https://gw.example.test/pay"),
                              json.isNull() ? nullptr : json.data());
    QVERIFY(d.waitFor(1));
    // Exactly one callback for each bad input; a second one would show up within this wait.
    QVERIFY(!d.waitFor(2, 200));
    const Callback c = d.calls()[0];
    QCOMPARE(c.kind, Callback::IcmError);
    QCOMPARE(c.code, code);
    const TransactionRecord r = parse(c.data);
    QVERIFY(!r.contains("__not_json__"));
    QCOMPARE(r.value("ErrorCode"), QString::number(code));
}

void TestManager::latin1Response()
{
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    QByteArray json = voidRequest("\xC3\xA9\xE2\x82\xAC"); // é and € in UTF-8
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    QVERIFY(d.waitFor(1));
    // The answer repeats the merchant id in Latin-1: é becomes the single byte E9, and the euro
    // sign, which Latin-1 does not have, becomes a question mark.
    QVERIFY(d.calls()[0].data.contains("\"GMID\":\"\xE9?\""));
}

// Card data typed into the request goes to the gateway without the pinpad, but the host gets the
// number back masked: of sixteen digits the first six and the last four remain, with six stars
// between them.
void TestManager::responseMasksAccountNumber()
{
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    QByteArray json = R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Sale","AccountNum":"4111111111111111",)"
                      R"("ExpDate":"1299","Medium":"Credit"})";
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    QVERIFY(d.waitFor(1));
    QCOMPARE(d.calls()[0].kind, Callback::Data);
    QCOMPARE(parse(d.calls()[0].data).value("AccountNum"), QStringLiteral("411111******1111"));
    // Looks at the raw bytes, so the full number may not stand under any other key either.
    QVERIFY(!d.calls()[0].data.contains("4111111111111111"));
}

void TestManager::busyTerminalThroughManager()
{
    FakeTerminal *terminal = nullptr;
    nuv::NUVManagerImpl::setCollaboratorMakersForTesting(
        [&terminal] {
            terminal = new FakeTerminal;
            // The terminal keeps the first transaction waiting for its card until deliverHeldCard
            // is called, which is what makes it busy for the second.
            terminal->onRun = FakeTerminal::OnRun::Hold;
            return terminal;
        },
        [](const QString &) { return new FakeConnector; });
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    QByteArray json = kCardSale;
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    // The second sale may be posted only when the first has reached the terminal; otherwise it
    // would be open which of the two is refused.
    QTRY_COMPARE_WITH_TIMEOUT(terminal->runCount(), 1, 5000);
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    QVERIFY(d.waitFor(1));
    // The first callback belongs to the second sale, refused at once with 149 while the first is
    // still waiting.
    QCOMPARE(d.calls()[0].kind, Callback::IcmError);
    QCOMPARE(d.calls()[0].code, 149);
    QCOMPARE(parse(d.calls()[0].data).value("ErrorText"),
             QStringLiteral("PinPad busy, please wait for the current transaction to finish and try again."));
    terminal->deliverHeldCard();
    // The refusal must not have disturbed the sale in progress: it still ends with success, and
    // with one callback.
    QVERIFY(d.waitFor(2));
    QVERIFY(!d.waitFor(3, 200));
    QCOMPARE(d.calls()[1].kind, Callback::Data);
    QCOMPARE(parse(d.calls()[1].data).value("Status"), QStringLiteral("success"));
}

void TestManager::replacedConnectorOutlivesItsTransaction()
{
    // QPointer turns null when its object is deleted, so the test can see when a connector goes
    // without keeping it alive.
    QList<QPointer<FakeConnector>> connectors;
    nuv::NUVManagerImpl::setCollaboratorMakersForTesting(
        [] { return new FakeTerminal; },
        [&connectors](const QString &) {
            auto *c = new FakeConnector;
            c->hold = connectors.isEmpty(); // only the first transaction's gateway waits
            connectors << c;
            return c;
        });
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    QByteArray json = kCardSale;
    h.m->postTransactionToUrl(const_cast<char *>("https://one.example.test/pay"), json.data());
    // The first sale has to be waiting on its gateway before the URL changes, or there would be no
    // transaction for the old connector to outlive.
    QTRY_COMPARE_WITH_TIMEOUT(connectors[0]->postCount(), 1, 5000);
    // A new URL replaces the connector while the first transaction still waits on it.
    QByteArray other = voidRequest();
    h.m->postTransactionToUrl(const_cast<char *>("https://two.example.test/pay"), other.data());
    // This answer is the Void's, through the second connector, as the first one is still holding
    // its reply.
    QVERIFY(d.waitFor(1));
    QTest::qWait(50); // give a wrongly released connector the chance to go
    QVERIFY(!connectors[0].isNull());
    connectors[0]->releaseHeld();
    QVERIFY(d.waitFor(2));
    QCOMPARE(d.calls()[1].kind, Callback::Data);
    // Once its last transaction has ended, the replaced connector has to go.
    QTRY_VERIFY_WITH_TIMEOUT(connectors[0].isNull(), 5000);
}

// The gate that keeps callbacks from a destroyed manager shows a fault here as a use of freed
// memory, which only the AddressSanitizer build (run by CI) reports reliably; the plain
// build passes most runs either way.
void TestManager::destroyWhileTransactionsRun()
{
    // Declared outside the block, so it outlives the manager and can still count a callback that
    // comes too late.
    TestDelegate d;
    int seenAtDestroy = 0;
    {
        nuv::iNUVManager *m = createNUVManager();
        m->initWithDelegate(&d);
        QByteArray json = voidRequest();
        for (int i = 0; i < 200; ++i)
            m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
        destroyNUVManager(m);
        // Taken after destroyNUVManager has returned. How many of the 200 answers came before that
        // is open; the number just may not grow while the remaining workers end.
        seenAtDestroy = d.count();
    }
    QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
    QCOMPARE(d.count(), seenAtDestroy);
    // A null manager must be accepted and do nothing.
    destroyNUVManager(nullptr);
}

void TestManager::destroyFromInsideCallback()
{
    // A host may drop its manager as soon as it has its answer, on the callback's thread.
    struct DestroyingDelegate : TestDelegate
    {
        // Stays null until all posts are made, so no post can meet a destroyed manager. The
        // exchange hands the pointer to a single caller, which means the manager is destroyed
        // once, however many callbacks follow.
        std::atomic<nuv::iNUVManager *> manager{nullptr};
        std::atomic<int> countAtDestroy{-1};
        void HttpsDataReceivedCallback(char *data) override
        {
            TestDelegate::HttpsDataReceivedCallback(data);
            if (nuv::iNUVManager *m = manager.exchange(nullptr)) {
                destroyNUVManager(m);
                // Counted after the destruction has returned. The answer being delivered is
                // already included, because the base class recorded it first.
                countAtDestroy = count();
            }
        }
    } d;
    nuv::iNUVManager *m = createNUVManager();
    m->initWithDelegate(&d);
    QByteArray json = voidRequest();
    for (int i = 0; i < 50; ++i)
        m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    d.manager = m; // from here the next callback destroys it; the host posts no more
    // Two ends are possible: a callback destroyed the manager, or all 50 answers had arrived
    // before the pointer was set and no callback was left to do it. In the second case the test
    // destroys the manager itself below.
    QTRY_VERIFY_WITH_TIMEOUT(d.countAtDestroy >= 0 || d.count() == 50, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
    if (d.countAtDestroy >= 0)
        QCOMPARE(d.count(), d.countAtDestroy.load()); // nothing after destroyNUVManager returned
    else
        destroyNUVManager(d.manager.exchange(nullptr)); // every answer came before the hand-over
}

void TestManager::replaceDelegateWhileCallbackWaitsOnReplacer()
{
    // The first delegate's callback waits, with a bound, for the host's thread to hand the
    // manager a new delegate: a replacement that waited for the callback would only return
    // once the bound ran out.
    struct WaitingDelegate : TestDelegate
    {
        // Guards the flags below together with cv; the list of callbacks in the base class has a
        // mutex of its own.
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool replaced = false;
        bool replacedInTime = false;
        void HttpsDataReceivedCallback(char *data) override
        {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            cv.notify_all();
            // The wait releases the mutex, so the host's thread can set the flag. The result is
            // false if five seconds pass first.
            replacedInTime = cv.wait_for(lock, std::chrono::seconds(5), [this] { return replaced; });
            lock.unlock();
            // Recorded last, so when first.waitFor(1) returns, replacedInTime has been written and
            // can be read without this mutex.
            TestDelegate::HttpsDataReceivedCallback(data);
        }
    } first;
    TestDelegate second;
    ManagerHandle h;
    h.m->initWithDelegate(&first);
    QByteArray json = voidRequest();
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    {
        std::unique_lock<std::mutex> lock(first.mutex);
        // The delegate may be replaced only once the callback is inside, otherwise the test would
        // not meet the case it is about.
        QVERIFY(first.cv.wait_for(lock, std::chrono::seconds(10), [&] { return first.entered; }));
    }
    h.m->initWithDelegate(&second);
    {
        std::lock_guard<std::mutex> lock(first.mutex);
        first.replaced = true;
    }
    first.cv.notify_all();
    // The callback in flight ends on the delegate it began with; the next post meets the new one.
    QVERIFY(first.waitFor(1));
    QVERIFY(first.replacedInTime);
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    QVERIFY(second.waitFor(1));
    // The old delegate got the one callback it had begun and nothing from the second post.
    QVERIFY(!first.waitFor(2, 200));
}

void TestManager::replaceDelegateWhileCallbacksRun()
{
    // A host thread swaps the delegate while outcomes are delivered on the SDK's threads,
    // with nothing else ordering the two (scripts/test-tsan runs this under ThreadSanitizer):
    // every post is answered once, on one delegate or the other.
    constexpr int posts = 200;
    TestDelegate a, b;
    ManagerHandle h;
    h.m->initWithDelegate(&a);
    std::atomic<bool> stop{false};
    // Swaps without a pause for as long as posts are made and answered, so deliveries meet the
    // change at many different points.
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            h.m->initWithDelegate(&b);
            h.m->initWithDelegate(&a);
        }
    });
    QByteArray json = voidRequest();
    for (int i = 0; i < posts; ++i)
        h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    const bool answered = QTest::qWaitFor([&] { return a.count() + b.count() >= posts; }, 20000);
    stop = true;
    // The thread is stopped and joined before the first check. A failing QVERIFY returns from the
    // test, and destroying a std::thread that is still joinable ends the program.
    swapper.join();
    QVERIFY(answered);
    // The wait above ends at 200 answers or more; this pause gives a request answered twice the
    // time to push the sum past 200.
    QTest::qWait(100);
    QCOMPARE(a.count() + b.count(), posts);
    for (const Callback &c : a.calls() + b.calls())
        QCOMPARE(c.kind, Callback::Data);
}

// The one card sale here that uses the real terminal, as init sets no maker for it. With no pinpad
// in the settings to reach, the sale must end with an error, not hang.
void TestManager::cardSaleWithoutReachablePinpadEndsWith150()
{
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    QByteArray json = kCardSale;
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    QVERIFY(d.waitFor(1));
    QCOMPARE(d.calls()[0].kind, Callback::IcmError);
    QCOMPARE(d.calls()[0].code, 150);
}

void TestManager::requestThatWouldMoveTheWrongMoneyIsRefused_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // Every row has the trace number 9, which the refusal must give back so that the host can tell
    // which request it belongs to.
    const QByteArray account = R"({"GMID":"m","GTID":"t","GMPW":"p","SourceTraceNum":"9",)";
    // The amount is a JSON number instead of a string. It is refused by name and not passed over,
    // since a refund without its amount would no longer be the partial one that was asked for.
    QTest::newRow("partial refund as a number") << account + R"("TransType":"Refund","GTRC":"G1","MainAmt":1000})"
                                                << 182 << R"(Invalid request: "MainAmt" is not a JSON string)";
    QTest::newRow("misspelt void") << account + R"("TransType":"Voidd","GTRC":"G1","MainAmt":"1000"})" << 181
                                   << "Unknown TransType";
    QTest::newRow("void with a trailing blank")
        << account + R"("TransType":"Void ","GTRC":"G1"})" << 181 << "Unknown TransType";
    // The bytes D0 BE are the Cyrillic letter that looks like a Latin o, so the word reads as Void
    // but is a different text.
    QTest::newRow("void with a Cyrillic o")
        << account + "\"TransType\":\"V\xd0\xbeid\",\"GTRC\":\"G1\"}" << 181 << "Unknown TransType";
    QTest::newRow("misspelt card sale") << account + R"("TransType":"Sael","MainAmt":"1000"})" << 181
                                        << "Unknown TransType";
    QTest::newRow("1 MB reference") << account + R"("TransType":"Void","GTRC":")" + QByteArray(1000000, '7') + "\"}"
                                    << 183 << R"(Request too large: "GTRC" exceeds 524288 characters)";
    QByteArray keys = account + R"("TransType":"Void","GTRC":"G1")";
    // An entry takes at most ten bytes: the last number, 99999, is "255r" in base 36, and with its
    // comma, colon and four quotes that makes 4 + 6 = 10.
    keys.reserve(keys.size() + 100000 * 10); // appended in place, not copied each time
    for (int i = 0; i < 100000; ++i)
        keys += ",\"" + QByteArray::number(i, 36) + "\":\"\"";
    QTest::newRow("100,000 keys") << keys + '}' << 183 << "Request too large: more than 1000 keys";
    // In a raw string the escape reaches the JSON reader as written, so the NUL appears only when
    // the value is decoded.
    QTest::newRow("NUL in a value") << account + R"("TransType":"Void","GTRC":"G1\u0000"})" << 182
                                    << R"(Invalid request: "GTRC" holds a NUL character)";
    // The byte C0 cannot occur in valid UTF-8, so the request is refused as a whole and no single
    // key is named.
    QTest::newRow("invalid UTF-8 in a value") << account + "\"TransType\":\"Void\",\"GTRC\":\"G1\xc0\"}" << 182
                                              << "Invalid request: the text is not valid UTF-8";
    // The account number beside it does not help: a Void needs the reference to the earlier
    // transaction.
    QTest::newRow("void without its reference")
        << account + R"("TransType":"Void","GTRC":"","AccountNum":"4111111111111111"})" << 130 << "GTRC empty";
}

void TestManager::requestThatWouldMoveTheWrongMoneyIsRefused()
{
    // Refused with one callback, before the pinpad is asked or anything is sent.
    QFETCH(QByteArray, json);
    QFETCH(int, code);
    QFETCH(QString, text);
    FakeTerminal *terminal = nullptr;
    FakeConnector *connector = nullptr;
    nuv::NUVManagerImpl::setCollaboratorMakersForTesting([&terminal] { return terminal = new FakeTerminal; },
                                                         [&connector](const QString &) {
                                                             return connector = new FakeConnector;
                                                         });
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    QVERIFY(d.waitFor(1));
    QVERIFY(!d.waitFor(2, 200));
    const Callback c = d.calls()[0];
    QCOMPARE(c.kind, Callback::IcmError);
    QCOMPARE(c.code, code);
    const TransactionRecord r = parse(c.data);
    QCOMPARE(r.value("ErrorCode"), QString::number(code));
    QCOMPARE(r.value("ErrorText"), text);
    QCOMPARE(r.value("Status"), QStringLiteral("fail"));
    QCOMPARE(r.value("SourceTraceNum"), QStringLiteral("9"));
    QVERIFY(c.data.size() < 4096); // nothing of the oversized request comes back
    // Both fakes must have been made for this manager, otherwise the counts of zero below would
    // prove nothing.
    QVERIFY(terminal && connector);
    QCOMPARE(terminal->runCount(), 0);
    QCOMPARE(connector->postCount(), 0);
}

// Sends a Void that has its reference and also carries card data. The request must succeed, with
// the card data neither posted to the gateway nor written to the log.
void TestManager::followUpLeavesItsCardDataBehind()
{
    FakeConnector *connector = nullptr;
    nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [&connector](const QString &) {
        return connector = new FakeConnector;
    });
    ManagerHandle h;
    TestDelegate d;
    h.m->initWithDelegate(&d);
    QByteArray json =
        R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"G7","AccountNum":"4111111111111111",)"
        R"("ExpDate":"1230","Track2":"4111111111111111=30121010000","CVVNum":"737"})";
    h.m->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
    QVERIFY(d.waitFor(1));
    QCOMPARE(d.calls()[0].kind, Callback::Data);
    QVERIFY(connector);
    QCOMPARE(connector->postCount(), 1);
    const TransactionRecord sent = connector->lastPosted;
    QCOMPARE(sent.value("GTRC"), QStringLiteral("G7"));
    QCOMPARE(sent.value("TransType"), QStringLiteral("Void"));
    // CVCNum is not in the request; it is listed to make sure that it is not added on the way
    // either.
    for (const char *key : {"AccountNum", "ExpDate", "Track2", "CVVNum", "CVCNum"})
        QVERIFY2(!sent.contains(key), key);
    // One warning names the keys; no line holds their values.
    const QStringList warned = logLinesStartingWith("tid 1: a Void refers to an earlier transaction");
    QCOMPARE(warned.size(), 1);
    QVERIFY(warned.first().contains("AccountNum") && warned.first().contains("Track2"));
    // Held over the whole loop, because the SDK's threads may still add lines. The search is for
    // bare digits, so a log line that happened to contain 737 or 1230 for another reason would
    // fail it as well.
    QMutexLocker lock(&g_logMutex);
    for (const QString &line : qAsConst(g_log))
        QVERIFY2(!line.contains("4111111111111111") && !line.contains("737") && !line.contains("1230"),
                 "a log line holds card data");
}

QTEST_GUILESS_MAIN(TestManager)
#include "tst_manager.moc"
