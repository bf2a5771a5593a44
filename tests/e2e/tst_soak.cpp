// A thousand card transactions back to back through the public API, against the gateway and
// pinpad simulators over TLS: every one is called back exactly once, and the process ends
// with no more threads, descriptors or resident memory than it had after the first few.
// NUV_SOAK_COUNT lowers the count for local experiments; CI runs the default.
#include "e2erig.h"

#include "countedthread.h"
#include "paymentworker.h"
#include "waits.h"

#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QtTest>

#include <cstdio>

namespace {

constexpr int kDefaultCount = 1000;
constexpr int kWarmUp = 30;
constexpr int kCallbackWaitMs = 30000;
// Beyond these the process has kept something per transaction.
constexpr int kThreadSlack = 2; // Qt's own pools may hold a thread or two for a while
constexpr int kFdSlack = 4;
constexpr long kRssGrowthPerTransactionKiB = 2;

const char *const kCards[] = {"scenario=clear-stripe", "scenario=emv-contact", "scenario=pin-debit",
                              "scenario=emv-contactless", "scenario=encrypted-stripe"};

// Counts callbacks per SourceTraceNum; keeps nothing else, so the test itself does not grow.
class CountingDelegate : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *data) override { add(data, true); }
    void HttpsErrorOccurredCallback(int, char *data) override { add(data, false); }
    void ICMErrorOccurredCallback(int, char *data) override { add(data, false); }

    int callsFor(const QString &trace) const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls.value(trace);
    }
    int total() const
    {
        QMutexLocker lock(&m_mutex);
        return m_total;
    }
    int failures() const
    {
        QMutexLocker lock(&m_mutex);
        return m_failures;
    }
    // The first few failures: trace (T<n> is the n-th post, card n-1 of kCards in turn),
    // callback and result texts (responses hold no card data).
    QStringList failureNotes() const
    {
        QMutexLocker lock(&m_mutex);
        return m_notes;
    }
    QHash<QString, int> calls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_calls;
    }

private:
    static QString field(const QByteArray &json, const char *key)
    {
        const QByteArray marker = QByteArray("\"") + key + "\":\"";
        const int at = json.indexOf(marker);
        if (at < 0)
            return QString();
        const int from = at + marker.size();
        return QString::fromLatin1(json.mid(from, json.indexOf('"', from) - from));
    }

    void add(const char *data, bool ok)
    {
        // The response names its transaction by the SourceTraceNum the request gave.
        const QByteArray json(data);
        const QString trace = field(json, "SourceTraceNum");
        const bool success = ok && field(json, "Status") == QLatin1String("success");
        QMutexLocker lock(&m_mutex);
        ++m_calls[trace];
        ++m_total;
        if (!success && ++m_failures <= 5)
            m_notes << QStringLiteral("%1: %2, ErrorCode %3, ResponseText \"%4\"")
                           .arg(trace, QLatin1String(ok ? "data" : "error"), field(json, "ErrorCode"),
                                field(json, "ResponseText"));
    }
    mutable QMutex m_mutex;
    QHash<QString, int> m_calls;
    int m_total = 0;
    int m_failures = 0;
    QStringList m_notes;
};

} // namespace

class SoakTest : public QObject
{
    Q_OBJECT
public:
    // The run is longer than QtTest's default five minutes a function under the sanitizers.
    SoakTest()
    {
        if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
            qputenv("QTEST_FUNCTION_TIMEOUT", "1800000");
    }

private:
    std::unique_ptr<e2e::Rig> m_rig;
    QtMessageHandler m_previous = nullptr;
    int m_gatewayPosts = 0;

    // Runs `count` transactions one after another; false when one got no callback in time.
    bool run(nuv::iNUVManager *manager, CountingDelegate &delegate, int count, int &sequence)
    {
        for (int i = 0; i < count; ++i, ++sequence) {
            m_rig->setScenario(QString::fromLatin1(kCards[sequence % (sizeof kCards / sizeof *kCards)]), nullptr);
            QString trace;
            e2e::Rig::post(manager, m_rig->gatewayUrl(), m_rig->request(QString(), &trace));
            if (!e2e::waitUntil([&] { return delegate.callsFor(trace) > 0; }, kCallbackWaitMs)) {
                std::fprintf(stderr, "soak: transaction %d got no callback\n", sequence);
                return false;
            }
            // The terminal is freed only after the callback has returned (its busy lock is
            // released once the final signal's receivers are done), so a post made the moment
            // the callback is seen may still meet it busy: let the transaction wind down.
            if (!settle()) {
                std::fprintf(stderr, "soak: transaction %d left threads behind\n", sequence);
                return false;
            }
            // The simulators' records would grow with the run: count and drop them.
            m_gatewayPosts += m_rig->gatewayRequests().size();
            m_rig->clearRecords();
        }
        return true;
    }

    static bool settle()
    {
        return e2e::waitUntil(
            [] { return nuv::PaymentWorker::liveCount() == 0 && nuv::CountedThread::liveCount() == 0; }, 10000);
    }

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
        m_previous = qInstallMessageHandler(e2e::dropMessages);
        m_rig = std::make_unique<e2e::Rig>();
        QString error;
        QVERIFY2(m_rig->start(&error), qPrintable(error));
        // Nothing on this road waits for a time-out; shortened waits only bound a fault.
        nuv::waits::setTestDivisor(10);
    }

    void cleanupTestCase()
    {
        nuv::waits::setTestDivisor(1);
        m_rig.reset();
        qInstallMessageHandler(m_previous);
    }

    void thousandTransactions()
    {
        int count = kDefaultCount;
        if (qEnvironmentVariableIsSet("NUV_SOAK_COUNT"))
            count = qMax(40, qEnvironmentVariableIntValue("NUV_SOAK_COUNT"));

        CountingDelegate delegate;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        int sequence = 0;

        // The first transactions fill Qt's and OpenSSL's one-time state; measure after them.
        QVERIFY(run(manager, delegate, kWarmUp, sequence));
        QVERIFY(settle());
        const e2e::ProcessUsage base = e2e::processUsage();

        QElapsedTimer clock;
        clock.start();
        const int quarter = count / 4;
        QVERIFY(run(manager, delegate, quarter, sequence));
        QVERIFY(settle());
        const e2e::ProcessUsage early = e2e::processUsage();
        QVERIFY(run(manager, delegate, count - quarter, sequence));
        const qint64 elapsedMs = clock.elapsed();
        QVERIFY(settle());
        const e2e::ProcessUsage end = e2e::processUsage();

        // Nothing late: every transaction called back exactly once, and approved.
        QTest::qWait(100);
        destroyNUVManager(manager);
        QVERIFY(settle());

        std::fprintf(
            stderr,
            "soak: %d transactions in %lld ms (%.1f ms each); threads %d -> %d -> %d, descriptors %d -> %d -> %d, "
            "resident KiB %ld -> %ld -> %ld\n",
            count, static_cast<long long>(elapsedMs), double(elapsedMs) / count, base.tasks, early.tasks, end.tasks,
            base.fds, early.fds, end.fds, base.rssKiB, early.rssKiB, end.rssKiB);

        QCOMPARE(delegate.total(), kWarmUp + count);
        const QHash<QString, int> calls = delegate.calls();
        QCOMPARE(calls.size(), kWarmUp + count);
        for (auto it = calls.begin(); it != calls.end(); ++it)
            QVERIFY2(it.value() == 1,
                     qPrintable(QStringLiteral("%1 called back %2 times").arg(it.key()).arg(it.value())));
        QVERIFY2(delegate.failures() == 0,
                 qPrintable(QStringLiteral("%1 not approved: %2")
                                .arg(delegate.failures())
                                .arg(delegate.failureNotes().join(QStringLiteral("; ")))));
        QCOMPARE(m_gatewayPosts, kWarmUp + count);

        QVERIFY2(end.tasks <= base.tasks + kThreadSlack,
                 qPrintable(QStringLiteral("threads %1 -> %2").arg(base.tasks).arg(end.tasks)));
        QVERIFY2(end.fds <= base.fds + kFdSlack,
                 qPrintable(QStringLiteral("descriptors %1 -> %2").arg(base.fds).arg(end.fds)));
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's quarantine holds freed memory; its leak checker runs at exit instead.
        Q_UNUSED(early);
#else
        // Growth after the first quarter, per transaction: a per-transaction leak is linear.
        const long growth = end.rssKiB - early.rssKiB;
        QVERIFY2(growth <= kRssGrowthPerTransactionKiB * (count - quarter),
                 qPrintable(QStringLiteral("resident memory grew by %1 KiB over %2 transactions")
                                .arg(growth)
                                .arg(count - quarter)));
#endif
    }
};

QTEST_GUILESS_MAIN(SoakTest)
#include "tst_soak.moc"
