// Requests whose JSON repeats a key that first holds an array or an object, posted through
// the public API: each is answered as if only the key's last value had been there, and
// under LeakSanitizer nothing is lost on the way (Qt 5.15's parser would lose the earlier
// value of each such key).
#include "countedthread.h"
#include "fakes.h"
#include "nuvmanagerimpl.h"
#include "paymentworker.h"
#include "testdelegate.h"

#include "nuvsdk.h"

#include <QtTest>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

class TestRequestLeaks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_appDir.isValid());
        qputenv("NUVSDK_APP_DIR", m_appDir.path().toLocal8Bit());
        // The voids posted here go to a gateway that approves them.
        nuv::NUVManagerImpl::setCollaboratorMakersForTesting({}, [](const QString &) { return new FakeConnector; });
    }

    void repeatedKeysThroughThePublicApi()
    {
        const QList<QByteArray> requests{
            R"({"GMID":["x",["y"]],"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"123"})",
            R"({"GMID":"m","GTID":{"a":[1,2,3]},"GTID":"t","GMPW":"p","TransType":"Void","GTRC":"123"})",
            R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"123","x":{"k":[1],"k":{"j":[],"j":2}},"x":"y"})",
            R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","\u0047TRC":[1],"GTRC":"123"})",
        };
        TestDelegate delegate;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        for (int round = 0; round < 25; ++round) {
            for (QByteArray json : requests)
                manager->postTransactionToUrl(const_cast<char *>("https://gw.example.test/pay"), json.data());
        }
        const int posts = 25 * requests.size();
        QVERIFY(delegate.waitFor(posts));
        for (const Callback &c : delegate.calls()) {
            QCOMPARE(c.kind, Callback::Data);
            nuv::TransactionRecord response;
            QCOMPARE(nuv::TransactionResponseSerialize().load(QString::fromLatin1(c.data), response), 0);
            QCOMPARE(response.value("GMID"), QStringLiteral("m"));
            QCOMPARE(response.value("GTID"), QStringLiteral("t"));
            QCOMPARE(response.value("GTRC"), QStringLiteral("123"));
            QVERIFY(!c.data.contains("repeated key"));
        }
        destroyNUVManager(manager);
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 10000);
#if defined(__SANITIZE_ADDRESS__)
        QCOMPARE(__lsan_do_recoverable_leak_check(), 0);
#endif
    }

private:
    QTemporaryDir m_appDir;
};

QTEST_GUILESS_MAIN(TestRequestLeaks)
#include "tst_requestleaks.moc"
