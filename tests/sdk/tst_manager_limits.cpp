// What a host may do to a manager without bringing it down: post far more than it runs at
// once (the rest wait in order, a full line is refused at once), throw from its callbacks and
// listener, and call the manager back from inside them.
#include "countedthread.h"
#include "fakes.h"
#include "logcapture.h"
#include "nuvmanagerimpl.h"
#include "paymentworker.h"
#include "refusalreport.h"
#include "sdklifetime.h"
#include "testdelegate.h"
#include "tracenumbers.h"
#include "transactionqueue.h"

#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using nuv::TransactionRecord;

namespace {

// A card number the tests put into what they throw: it must never reach the log.
const char kThrownCardNumber[] = "4111111111111111";

QByteArray voidRequest(int trace, const QByteArray &note = QByteArray())
{
    const QByteArray noted = note.isEmpty() ? QByteArray() : R"("Note":")" + note + "\",";
    return R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"123",)" + noted + R"("SourceTraceNum":")"
        + QByteArray::number(trace) + "\"}";
}

const QByteArray kCardSale =
    R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Sale","MainAmt":"1000","SourceTraceNum":"1"})";

TransactionRecord parse(const QByteArray &latin1)
{
    TransactionRecord r;
    nuv::TransactionResponseSerialize().load(QString::fromLatin1(latin1), r);
    return r;
}

// Keeps every post unanswered until the test lets it go, and tells how many it holds.
class HoldingConnector : public nuv::PaymentConnectorInterface
{
public:
    int run_transaction(nuv::TransactionRecord record, QString &transaction_id) override
    {
        QMutexLocker lock(&m_mutex);
        m_held << transaction_id;
        m_traces << record.value("SourceTraceNum");
        m_most = qMax(m_most, m_held.size());
        return 0;
    }
    // Approves the oldest post still held; false when none is.
    bool releaseOne()
    {
        QString id;
        {
            QMutexLocker lock(&m_mutex);
            if (m_held.isEmpty())
                return false;
            id = m_held.takeFirst();
        }
        emit finished(id, {{"Status", "success"}, {"ResponseCode", "000"}, {"NewGTRC", "G"}});
        return true;
    }
    int held()
    {
        QMutexLocker lock(&m_mutex);
        return m_held.size();
    }
    int mostHeld()
    {
        QMutexLocker lock(&m_mutex);
        return m_most;
    }
    QStringList traces()
    {
        QMutexLocker lock(&m_mutex);
        return m_traces;
    }

private:
    QMutex m_mutex;
    QStringList m_held;
    QStringList m_traces;
    int m_most = 0;
};

// A host whose callbacks and listener run what the test gives them.
class ScriptedHost : public TestDelegate, public nuv::iNUVManagerProgressNotify
{
public:
    std::function<void(const Callback &)> onCallback;
    std::function<void(const QString &step)> onStep;
    std::function<void(const TransactionRecord &event)> onEvent;

    void HttpsDataReceivedCallback(char *data) override { call({Callback::Data, 0, QByteArray(data)}); }
    void HttpsErrorOccurredCallback(int code, char *data) override
    {
        call({Callback::HttpsError, code, QByteArray(data)});
    }
    void ICMErrorOccurredCallback(int code, char *data) override { call({Callback::IcmError, code, QByteArray(data)}); }
    void TransactionProgress(char *json) override
    {
        const TransactionRecord event = parse(QByteArray(json));
        if (onEvent)
            onEvent(event);
        const QString step = event.value("Step");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_steps << step;
        }
        if (onStep)
            onStep(step);
    }
    QStringList steps()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_steps;
    }
    QList<Qt::HANDLE> callbackThreads()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    void call(const Callback &c)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_threads << QThread::currentThreadId();
        }
        // Recorded first: a throwing script must not hide the callback from the test.
        if (c.kind == Callback::Data)
            TestDelegate::HttpsDataReceivedCallback(const_cast<char *>(c.data.constData()));
        else if (c.kind == Callback::HttpsError)
            TestDelegate::HttpsErrorOccurredCallback(c.code, const_cast<char *>(c.data.constData()));
        else
            TestDelegate::ICMErrorOccurredCallback(c.code, const_cast<char *>(c.data.constData()));
        if (onCallback)
            onCallback(c);
    }
    std::mutex m_mutex;
    QStringList m_steps;
    QList<Qt::HANDLE> m_threads;
};

char kUrl[] = "https://gw.example.test/pay";

void post(nuv::iNUVManager *manager, QByteArray json)
{
    manager->postTransactionToUrl(kUrl, json.data());
}

// Every descriptor the process may still open, taken for the object's life.
class DescriptorsTaken
{
public:
    DescriptorsTaken()
    {
        for (;;) {
            const int fd = ::dup(STDERR_FILENO);
            if (fd < 0) {
                m_all = errno == EMFILE;
                break;
            }
            m_taken.push_back(fd);
        }
    }
    ~DescriptorsTaken()
    {
        for (const int fd : m_taken)
            ::close(fd);
    }
    bool all() const { return m_all; }

private:
    std::vector<int> m_taken;
    bool m_all = false;
};

} // namespace

class TestManagerLimits : public QObject
{
    Q_OBJECT
    QTemporaryDir m_appDir;
    HoldingConnector *m_holding = nullptr;
    std::unique_ptr<nuvtest::LogCapture> m_log;

private slots:
    void initTestCase()
    {
        // A limit low enough to take every descriptor left in a moment.
        rlimit limit{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        QVERIFY(m_appDir.isValid());
        qputenv("NUVSDK_APP_DIR", m_appDir.path().toLocal8Bit());
        m_log = std::make_unique<nuvtest::LogCapture>(QString());
    }

    void init()
    {
        m_log->clear();
        nuv::tracenumbers::clearForTesting(); // an earlier case's approval holds its number
    }

    void cleanup()
    {
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, {});
        nuv::TransactionQueue::setLimitsForTesting(0, 0);
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 10000);
    }

    // The transactions in flight of a manager run on one thread of the SDK, however many
    // there are: their steps and their callbacks; it goes once the last has ended.
    void transactionsInFlightShareOneThread()
    {
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [this](const QString &) {
            return m_holding = new HoldingConnector;
        });
        ScriptedHost host;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&host);
        const int posts = nuv::TransactionQueue::kMostRunning;
        for (int i = 1; i <= posts; ++i)
            post(manager, voidRequest(i));
        QTRY_COMPARE_WITH_TIMEOUT(m_holding->held(), posts, 10000);
        QCOMPARE(nuv::CountedThread::liveCount(), 1);
        for (int i = 0; i < posts; ++i)
            QVERIFY(m_holding->releaseOne());
        QVERIFY(host.waitFor(posts));
        const QList<Qt::HANDLE> threads = host.callbackThreads();
        QCOMPARE(threads.size(), posts);
        QCOMPARE(threads.count(threads.first()), posts);
        QVERIFY(threads.first() != QThread::currentThreadId());
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 10000);
        destroyNUVManager(manager);
    }

    // Far more posts than run at once: never more than the bound reach the gateway at a time,
    // each waiting one starts as a place comes free, in the order posted, and each is answered
    // once.
    void postsBeyondTheBoundWaitTheirTurnInOrder()
    {
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [this](const QString &) {
            return m_holding = new HoldingConnector;
        });
        const int posts = 3 * nuv::TransactionQueue::kMostRunning + 2;
        ScriptedHost host;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&host);
        for (int i = 1; i <= posts; ++i)
            post(manager, voidRequest(i));

        QTRY_COMPARE_WITH_TIMEOUT(m_holding->held(), nuv::TransactionQueue::kMostRunning, 10000);
        int answered = 0;
        while (answered < posts) {
            // The bound holds whatever the load: nothing beyond it has reached the gateway.
            QCOMPARE(m_holding->held(), qMin(nuv::TransactionQueue::kMostRunning, posts - answered));
            QVERIFY(m_holding->releaseOne());
            ++answered;
            QVERIFY(host.waitFor(answered));
            if (answered < posts)
                QTRY_COMPARE_WITH_TIMEOUT(m_holding->held(),
                                          qMin(nuv::TransactionQueue::kMostRunning, posts - answered), 10000);
        }
        QCOMPARE(m_holding->mostHeld(), nuv::TransactionQueue::kMostRunning);
        // The first places are taken at once and their threads race to the gateway; every
        // later post starts alone, as the place it waited for comes free.
        QStringList inOrder;
        for (int i = 1; i <= posts; ++i)
            inOrder << QString::number(i);
        QStringList seen = m_holding->traces();
        std::sort(seen.begin(), seen.begin() + nuv::TransactionQueue::kMostRunning,
                  [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
        QCOMPARE(seen, inOrder);
        QTest::qWait(50); // anything late would show here
        QCOMPARE(host.count(), posts);
        for (const Callback &c : host.calls())
            QCOMPARE(c.kind, Callback::Data);
        destroyNUVManager(manager);
    }

    // A line that is full refuses at once, on an SDK thread, with its own code and text and
    // the request's identifiers; nothing of the refused post reaches the gateway, and what
    // waits still runs. Full by the number of posts waiting, or by the size of their requests
    // counted as the UTF-8 bytes posted (three of them fill the line; counted as the decoded
    // text, or in UTF-16, fewer or more would wait).
    void fullLineRefusesAtOnceAndSendsNothing_data()
    {
        QTest::addColumn<int>("mostWaiting");
        QTest::addColumn<qint64>("mostWaitingBytes");
        QTest::addColumn<QByteArray>("note");
        QTest::newRow("three posts waiting") << 3 << qint64(0) << QByteArray();
        QTest::newRow("three requests' bytes waiting") << 100 << qint64(3 * voidRequest(1).size()) << QByteArray();
        const QByteArray euros = QString(20, QChar(0x20AC)).toUtf8(); // 3 bytes each in UTF-8, 2 in UTF-16
        QTest::newRow("three requests' bytes waiting, three-byte letters")
            << 100 << qint64(3 * voidRequest(1, euros).size()) << euros;
    }

    void fullLineRefusesAtOnceAndSendsNothing()
    {
        QFETCH(int, mostWaiting);
        QFETCH(qint64, mostWaitingBytes);
        QFETCH(QByteArray, note);
        nuv::TransactionQueue::setLimitsForTesting(2, mostWaiting, mostWaitingBytes);
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [this](const QString &) {
            return m_holding = new HoldingConnector;
        });
        ScriptedHost host;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&host);
        for (int i = 1; i <= 7; ++i)
            post(manager, voidRequest(i, note));

        // Two run (held), three wait: the sixth and seventh are refused with nothing released.
        QVERIFY(host.waitFor(2));
        const QList<Callback> refusals = host.calls();
        QCOMPARE(refusals.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const Callback &c = refusals.at(i);
            QCOMPARE(c.kind, Callback::IcmError);
            QCOMPARE(c.code, TAMRIX_ERR_QUEUE_FULL);
            const TransactionRecord r = parse(c.data);
            QCOMPARE(r.value("ErrorCode"), QStringLiteral("192"));
            QCOMPARE(r.value("ErrorText"), QStringLiteral("Too many transactions waiting, please try later."));
            QCOMPARE(r.value("Status"), QStringLiteral("fail"));
            QCOMPARE(r.value("GMID"), QStringLiteral("m"));
            QCOMPARE(r.value("SourceTraceNum"), QString::number(6 + i));
        }
        QVERIFY(!host.callbackThreads().contains(QThread::currentThreadId()));
        QTRY_COMPARE_WITH_TIMEOUT(m_holding->held(), 2, 10000);
        QStringList running = m_holding->traces();
        std::sort(running.begin(), running.end());
        QCOMPARE(running, (QStringList{"1", "2"}));

        for (int released = 0; released < 5; ++released) {
            QTRY_VERIFY_WITH_TIMEOUT(m_holding->held() > 0, 10000);
            QVERIFY(m_holding->releaseOne());
        }
        QVERIFY(host.waitFor(7));
        QStringList waited = m_holding->traces().mid(2); // two places: their order may cross
        std::sort(waited.begin(), waited.end());
        QCOMPARE(waited, (QStringList{"3", "4", "5"}));
        QTest::qWait(50);
        QCOMPARE(host.count(), 7);
        destroyNUVManager(manager);
    }

    // A burst far past a full line, from several threads: each refused post is answered, and
    // the log has one warning for the burst that counts them, not a line per post.
    void refusedBurstLogsOneWarningWithItsCount()
    {
        nuv::TransactionQueue::setLimitsForTesting(1, 1);
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [this](const QString &) {
            return m_holding = new HoldingConnector;
        });
        // Refusals of the tests before belong to a burst of their own.
        QTest::qWait(2 * nuv::refusals::kQuietMs);
        m_log->clear();
        ScriptedHost host;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&host);
        constexpr int kThreads = 4;
        constexpr int kPostsEach = 100;
        post(manager, voidRequest(0)); // runs, held
        QTRY_COMPARE_WITH_TIMEOUT(m_holding->held(), 1, 10000);
        post(manager, voidRequest(0)); // waits
        std::vector<std::thread> posters;
        for (int t = 0; t < kThreads; ++t)
            posters.emplace_back([manager] {
                for (int i = 1; i <= kPostsEach; ++i)
                    post(manager, voidRequest(i));
            });
        for (std::thread &poster : posters)
            poster.join();
        constexpr int kRefused = kThreads * kPostsEach;
        QVERIFY(host.waitFor(kRefused));
        for (const Callback &c : host.calls())
            QCOMPARE(c.code, TAMRIX_ERR_QUEUE_FULL);
        auto warnings = [this] {
            QStringList found;
            for (const QString &line : m_log->lines())
                if (line.contains(QLatin1String("refused")))
                    found << line;
            return found;
        };
        QTRY_COMPARE_WITH_TIMEOUT(warnings().size(), 1, 10000);
        QTest::qWait(2 * nuv::refusals::kQuietMs); // a second line would show here
        QCOMPARE(warnings().size(), 1);
        QVERIFY2(warnings().first().contains(QStringLiteral("%1 post(s) refused").arg(kRefused)),
                 qPrintable(warnings().first()));

        // The next burst gets a warning of its own.
        post(manager, voidRequest(1));
        QVERIFY(host.waitFor(kRefused + 1));
        QTRY_COMPARE_WITH_TIMEOUT(warnings().size(), 2, 10000);
        QVERIFY2(warnings().last().contains(QStringLiteral("1 post(s) refused")), qPrintable(warnings().last()));
        QVERIFY(m_holding->releaseOne());
        QVERIFY(host.waitFor(kRefused + 2));
        QTRY_COMPARE_WITH_TIMEOUT(m_holding->held(), 1, 10000); // the one that waited
        QVERIFY(m_holding->releaseOne());
        QVERIFY(host.waitFor(kRefused + 3));
        destroyNUVManager(manager);
    }

    // What nuvsdk.h promises a host is what the code does: a figure changed on one side only
    // fails here. The header's prose, its comment marks and line breaks taken out.
    void publicHeaderStatesTheCodesFigures_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<qint64>("figure");
        QTest::newRow("transactions running at once")
            << R"(one manager runs at most (\d+) transactions at once)" << qint64(nuv::TransactionQueue::kMostRunning);
        QTest::newRow("posts waiting") << R"(up to ([\d,]+) of them)" << qint64(nuv::TransactionQueue::kMostWaiting);
        QTest::newRow("bytes waiting, MiB") << R"(and (\d+) MiB of their requests' UTF-8 text)"
                                            << nuv::TransactionQueue::kMostWaitingBytes / (1024 * 1024);
        QTest::newRow("the end's hold for a reversal, s")
            << R"(hold up the end of the process by at most (\d+) seconds)"
            << qint64(nuv::lifetime::longestReversalHoldMs() / 1000);
        QTest::newRow("the end's hold for the host's code, s")
            << R"(plus up to (\d+) s for a callback of yours)" << qint64(nuv::lifetime::kCallbackHoldMs / 1000);
    }

    void publicHeaderStatesTheCodesFigures()
    {
        QFETCH(QString, pattern);
        QFETCH(qint64, figure);
        QFile header(QStringLiteral(NUV_PUBLIC_HEADER));
        QVERIFY(header.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(header.readAll());
        text.replace(QRegularExpression(QStringLiteral(R"(\n\s*\*\s?)")), QStringLiteral(" "));
        text.replace(QRegularExpression(QStringLiteral(R"(\s+)")), QStringLiteral(" "));
        const QRegularExpressionMatch match = QRegularExpression(pattern).match(text);
        QVERIFY2(match.hasMatch(), qPrintable(QStringLiteral("nuvsdk.h no longer says: ") + pattern));
        QCOMPARE(match.captured(1).remove(QLatin1Char(',')).toLongLong(), figure);
        // The same figure is not stated twice, perhaps differently.
        QVERIFY(!QRegularExpression(pattern).match(text, match.capturedEnd()).hasMatch());
    }

    // A process with no descriptor left: each post is answered with its own code, nothing is
    // started (a thread's event loop would have GLib abort the process), one warning says
    // what ran out; with descriptors free again, posts run as ever.
    void outOfDescriptorsAnswersEachPostWithItsCode()
    {
        FakeConnector *connector = nullptr;
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [&connector](const QString &) {
            return connector = new FakeConnector;
        });
        ScriptedHost host;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&host);
        post(manager, voidRequest(1));
        QVERIFY(host.waitFor(1));
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 10000);
        m_log->clear();

        constexpr int kPosts = 3;
        {
            DescriptorsTaken taken;
            QVERIFY(taken.all());
            for (int i = 2; i < 2 + kPosts; ++i)
                post(manager, voidRequest(i));
            QVERIFY(host.waitFor(1 + kPosts));
        }
        const QList<Callback> calls = host.calls();
        QStringList answered; // each on a thread of its own: in any order
        for (int i = 1; i <= kPosts; ++i) {
            QCOMPARE(calls.at(i).kind, Callback::IcmError);
            QCOMPARE(calls.at(i).code, TAMRIX_ERR_OUT_OF_RESOURCES);
            answered << parse(calls.at(i).data).value("SourceTraceNum");
        }
        answered.sort();
        QCOMPARE(answered, (QStringList{"2", "3", "4"}));
        QCOMPARE(connector->ids.size(), 1); // nothing of them reached the gateway
        QCOMPARE(m_log->countStartingWith(QStringLiteral("NUVManagerImpl: the process is out of file descriptors")), 1);
        for (const QString &line : m_log->lines())
            QVERIFY2(!line.contains(QLatin1String("cannot be read")), qPrintable(line));

        post(manager, voidRequest(9));
        QVERIFY(host.waitFor(2 + kPosts));
        QCOMPARE(host.calls().last().kind, Callback::Data);
        destroyNUVManager(manager);
    }

    // Posts still waiting when the manager goes are dropped unsent; nothing follows.
    void destroyDropsWhatWaits()
    {
        nuv::TransactionQueue::setLimitsForTesting(1, 10);
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [this](const QString &) {
            return m_holding = new HoldingConnector;
        });
        ScriptedHost host;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&host);
        for (int i = 1; i <= 4; ++i)
            post(manager, voidRequest(i));
        QTRY_COMPARE_WITH_TIMEOUT(m_holding->held(), 1, 10000);
        HoldingConnector *connector = m_holding;
        destroyNUVManager(manager);
        QVERIFY(connector->releaseOne());
        const QStringList sent = connector->traces(); // the connector goes with the last worker
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
        QTest::qWait(50); // a waiting post started late would show here
        QCOMPARE(sent, QStringList{"1"});
        QCOMPARE(nuv::CountedThread::liveCount(), 0);
        QCOMPARE(host.count(), 0);
    }

    // Host code that throws: the SDK catches at the call, warns without the exception's text,
    // and the transaction ends as if the call had returned; the next one is not lost.
    void throwingHostCodeStopsAtTheCall_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("standard");
        QTest::newRow("listener at GatewayAnswered, std::exception") << "GatewayAnswered" << true;
        QTest::newRow("listener at GatewayAnswered, not an exception class") << "GatewayAnswered" << false;
        QTest::newRow("listener at CardRead") << "CardRead" << true;
        QTest::newRow("callback, std::exception") << "callback" << true;
        QTest::newRow("callback, not an exception class") << "callback" << false;
    }

    void throwingHostCodeStopsAtTheCall()
    {
        QFETCH(QString, where);
        QFETCH(bool, standard);
        auto *terminal = new FakeTerminal; // a chip-like sale: card data, gateway, completion
        FakeConnector *connector = nullptr;
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting([terminal] { return terminal; },
                                                             [&connector](const QString &) {
                                                                 return connector = new FakeConnector;
                                                             });
        auto raise = [standard] {
            if (standard)
                throw std::runtime_error(std::string("card ") + kThrownCardNumber);
            throw 42;
        };
        ScriptedHost host;
        std::atomic<int> thrown{0};
        host.onStep = [&](const QString &step) {
            if (step == where) {
                thrown.fetch_add(1);
                raise();
            }
        };
        host.onCallback = [&](const Callback &) {
            if (where == QLatin1String("callback")) {
                thrown.fetch_add(1);
                raise();
            }
        };
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&host);
        setNUVManagerProgressDelegate(manager, &host);

        post(manager, kCardSale);
        QVERIFY(host.waitFor(1));
        // The terminal is free again: the next sale (a number of its own) runs as well.
        post(manager, QByteArray(kCardSale).replace(R"("SourceTraceNum":"1")", R"("SourceTraceNum":"2")"));
        QVERIFY(host.waitFor(2));
        QTest::qWait(50);
        const int finalized = terminal->finalizeIds.size();
        const int sent = connector->postCount();
        destroyNUVManager(manager);

        QCOMPARE(thrown.load(), 2);
        const QList<Callback> calls = host.calls();
        QCOMPARE(calls.size(), 2);
        for (const Callback &c : calls) {
            // Approved and completed on the pinpad: no reversal, one gateway post each.
            QCOMPARE(c.kind, Callback::Data);
            QCOMPARE(parse(c.data).value("Status"), QStringLiteral("success"));
        }
        QCOMPARE(finalized, 2);
        QCOMPARE(sent, 2);
        const QStringList steps = host.steps();
        QCOMPARE(steps.count("CompletingOnPinpad"), 2);
        QCOMPARE(steps.count("Reversing"), 0);

        const QString what = where == QLatin1String("callback") ? "HttpsDataReceivedCallback" : "progress listener";
        int warnings = 0;
        for (const QString &line : m_log->lines()) {
            QVERIFY2(!line.contains(QLatin1String(kThrownCardNumber)), "the exception's text reached the log");
            if (line.startsWith(QStringLiteral("The application's %1 threw").arg(what)))
                ++warnings;
        }
        QCOMPARE(warnings, 2);
    }

    // Host code runs with no lock of the SDK held: a listener that takes its time holds up
    // no other transaction's exchange with the gateway, only the host calls after it (one
    // at a time per manager).
    void slowListenerHoldsNoOtherTransactionsExchange()
    {
        std::atomic<FakeConnector *> made{nullptr};
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [&made](const QString &) {
            auto *connector = new FakeConnector;
            connector->hold = true;
            made = connector;
            return connector;
        });
        ScriptedHost host;
        QSemaphore inside, release;
        host.onEvent = [&](const TransactionRecord &event) {
            if (event.value("Step") == QLatin1String("GatewayAnswered") && event.value("SourceTraceNum") == "2") {
                inside.release();
                release.tryAcquire(1, 10000);
            }
        };
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&host);
        setNUVManagerProgressDelegate(manager, &host);
        // Both at the gateway; the second's answer comes first and its listener takes its time.
        post(manager, voidRequest(1));
        QTRY_COMPARE_WITH_TIMEOUT(made.load()->postCount(), 1, 5000);
        post(manager, voidRequest(2));
        QTRY_COMPARE_WITH_TIMEOUT(made.load()->postCount(), 2, 5000);
        FakeConnector *connector = made.load();
        // From threads of their own, as gateway exchanges answer.
        std::thread second([connector] { connector->releaseHeldOf(QStringLiteral("2")); });
        QVERIFY(inside.tryAcquire(1, 5000));
        std::thread first([connector] { connector->releaseHeldOf(QStringLiteral("1")); });
        // The first answer is handed over while the second's listener still runs.
        QTRY_COMPARE_WITH_TIMEOUT(connector->answersHandedOver.load(), 2, 5000);
        QTest::qWait(50);
        QCOMPARE(host.count(), 0);
        release.release();
        second.join();
        first.join();
        QVERIFY(host.waitFor(2));
        QCOMPARE(host.steps().count("GatewayAnswered"), 2);
        destroyNUVManager(manager);
    }

    // Calling the manager back from inside its own callbacks and listener.
    void reentrantCalls_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("call");
        QTest::newRow("post from a callback") << "callback"
                                              << "post";
        QTest::newRow("post from the listener") << "GatewayAnswered"
                                                << "post";
        QTest::newRow("destroy from a callback") << "callback"
                                                 << "destroy";
        QTest::newRow("destroy from the listener") << "SendingToGateway"
                                                   << "destroy";
    }

    void reentrantCalls()
    {
        QFETCH(QString, from);
        QFETCH(QString, call);
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [](const QString &) { return new FakeConnector; });
        ScriptedHost host;
        nuv::iNUVManager *manager = createNUVManager();
        std::atomic<nuv::iNUVManager *> live{manager};
        std::atomic<bool> done{false};
        auto act = [&] {
            if (done.exchange(true))
                return;
            if (call == QLatin1String("post"))
                post(live.load(), voidRequest(2));
            else
                destroyNUVManager(live.exchange(nullptr));
        };
        host.onCallback = [&](const Callback &) {
            if (from == QLatin1String("callback"))
                act();
        };
        host.onStep = [&](const QString &step) {
            if (step == from)
                act();
        };
        manager->initWithDelegate(&host);
        setNUVManagerProgressDelegate(manager, &host);
        post(manager, voidRequest(1));

        if (call == QLatin1String("post")) {
            QVERIFY(host.waitFor(2));
            QTest::qWait(50);
            QCOMPARE(host.count(), 2);
            QStringList traces;
            for (const Callback &c : host.calls()) {
                QCOMPARE(c.kind, Callback::Data);
                traces << parse(c.data).value("SourceTraceNum");
            }
            QCOMPARE(traces, (QStringList{"1", "2"}));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
            QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
            // From a callback: that callback was the last; from the listener: none at all.
            QCOMPARE(host.count(), from == QLatin1String("callback") ? 1 : 0);
            QVERIFY(!host.steps().contains(QStringLiteral("GatewayAnswered"))
                    || from != QLatin1String("SendingToGateway"));
        }
        if (nuv::iNUVManager *left = live.exchange(nullptr))
            destroyNUVManager(left);
    }
};

QTEST_GUILESS_MAIN(TestManagerLimits)
#include "tst_manager_limits.moc"
