// The threads a transaction costs, by name, against both simulators: a card sale, a
// follow-up that needs no card, and eight follow-ups at once. Every exchange runs on the one
// gateway thread; the exchanges add no thread of their own.
#include "e2erig.h"

#include "countedthread.h"
#include "paymentworker.h"
#include "waits.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {

constexpr int kCallbackWaitMs = 60000;

// Live threads of this process by name (/proc/self/task/<id>/comm).
QMap<QString, int> threadsByName()
{
    QMap<QString, int> names;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly))
            ++names[QString::fromUtf8(comm.readAll()).trimmed()];
    }
    return names;
}

int total(const QMap<QString, int> &names)
{
    int n = 0;
    for (int v : names)
        n += v;
    return n;
}

// A new thread carries the name of the thread that made it until it names itself.
const QStringList kGatewayNames{QStringLiteral("nuvsdk-gateway"), QStringLiteral("QNetworkAccessM")};

// The most of each name seen at once while sampling, and of the gateway's names together.
void keepPeak(QMap<QString, int> *peak, int *peakTotal, int *peakGateway)
{
    const QMap<QString, int> now = threadsByName();
    for (auto it = now.begin(); it != now.end(); ++it)
        (*peak)[it.key()] = qMax(peak->value(it.key()), it.value());
    *peakTotal = qMax(*peakTotal, total(now));
    int gateway = 0;
    for (const QString &name : kGatewayNames)
        gateway += now.value(name);
    *peakGateway = qMax(*peakGateway, gateway);
}

QString describe(const QMap<QString, int> &names)
{
    QStringList parts;
    for (auto it = names.begin(); it != names.end(); ++it)
        parts << QStringLiteral("%1 x%2").arg(it.key()).arg(it.value());
    return parts.join(QStringLiteral(", "));
}

} // namespace

class GatewayThreadsTest : public QObject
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
        nuv::waits::setTestDivisor(10);
    }

    void cleanupTestCase()
    {
        nuv::waits::setTestDivisor(1);
        m_rig.reset();
        qInstallMessageHandler(m_previous);
    }

    void threadsOfATransaction_data()
    {
        QTest::addColumn<QString>("pairs"); // the request's changes to the base card sale
        QTest::addColumn<int>("posts");     // posted at once
        QTest::newRow("card sale") << QString() << 1;
        QTest::newRow("follow-up") << QStringLiteral("TransType=Void;GTRC=123;MainAmt=") << 1;
        QTest::newRow("eight follow-ups at once") << QStringLiteral("TransType=Void;GTRC=123;MainAmt=") << 8;
        QTest::newRow("card sale beside follow-ups") << QString() << 1;
    }

    void threadsOfATransaction()
    {
        QFETCH(QString, pairs);
        QFETCH(int, posts);
        const bool withFollowUps = QString::fromLatin1(QTest::currentDataTag()).contains(QLatin1String("beside"));
        e2e::Delegate delegate;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        std::unique_ptr<nuv::iNUVManager, void (*)(nuv::iNUVManager *)> owner(manager, &destroyNUVManager);

        QMap<QString, int> peak;
        int peakTotal = 0;
        int peakCounted = 0; // the SDK's per-transaction threads, counted by the SDK itself
        int peakGateway = 0;
        int expected = 0;
        const QString url = m_rig->gatewayUrl();
        auto postAll = [&](const QString &p, int n) {
            for (int i = 0; i < n; ++i) {
                QString trace;
                e2e::Rig::post(manager, url, m_rig->request(p, &trace));
                ++expected;
            }
        };
        postAll(pairs, posts);
        if (withFollowUps)
            postAll(QStringLiteral("TransType=Void;GTRC=123;MainAmt="), 7);
        QVERIFY(e2e::waitUntil(
            [&] {
                keepPeak(&peak, &peakTotal, &peakGateway);
                peakCounted = qMax(peakCounted, nuv::CountedThread::liveCount());
                return delegate.count() >= expected;
            },
            kCallbackWaitMs));
        QVERIFY(
            e2e::waitUntil([] { return nuv::PaymentWorker::liveCount() == 0 && nuv::CountedThread::liveCount() == 0; },
                           kCallbackWaitMs));
        QCOMPARE(delegate.count(), expected);
        // Names and counts only: the log itself is kept out of the output.
        std::printf("%s: at most %d threads at once; by name at most: %s\n", QTest::currentDataTag(), peakTotal,
                    qPrintable(describe(peak)));

        // One gateway thread for every exchange, and no more of Qt's HTTP threads (one per
        // network access manager in use, cut to 15 bytes of "QNetworkAccessManager thread")
        // than exchanges in flight and the one connection the manager's connector keeps
        // ready; no thread of an exchange's own.
        QVERIFY2(peak.value(QStringLiteral("nuvsdk-gateway")) >= 1, qPrintable(describe(peak)));
        QVERIFY2(peakGateway <= 1 + expected + 1, qPrintable(describe(peak)));
        // The manager's transactions share one flow thread, however many are in flight; a card
        // transaction adds the terminal's.
        const int ownThreads = 1 + (pairs.isEmpty() ? 1 : 0);
        // Counted, not told by name: a thread that another one starts carries that one's name
        // until it names itself.
        QVERIFY2(peakCounted <= ownThreads, qPrintable(describe(peak)));
    }
};

QTEST_GUILESS_MAIN(GatewayThreadsTest)
#include "tst_gateway_threads.moc"
