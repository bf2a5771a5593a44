// What a till prints and reconciles, through the public API against both simulators: the
// receipt keys of every simulated card road, exactly, and the batch keys of a batch close
// over what the gateway's ledger holds. Everything runs under a log capture that must never
// see the simulator's card values, nor the card's cryptograms.
#include "e2erig.h"

#include "countedthread.h"
#include "ledger.h"
#include "paymentworker.h"
#include "waits.h"

#include <QtTest>

#include <memory>

using e2e::Outcome;

namespace {

constexpr int kCallbackWaitMs = 30000;
constexpr int kWaitDivisor = 10;

const QString kKeyed = QStringLiteral("AccountNum=4111111111111111;ExpDate=1230;Medium=Credit");

// The response's keys that start with `prefix`.
QMap<QString, QString> keysStartingWith(const QMap<QString, QString> &response, const QString &prefix)
{
    QMap<QString, QString> out;
    for (auto it = response.cbegin(); it != response.cend(); ++it)
        if (it.key().startsWith(prefix))
            out.insert(it.key(), it.value());
    return out;
}

// A map's keys and values for a failure message: these are receipt and batch values, which
// a receipt prints; never called on anything that may hold card data.
QString shown(const QMap<QString, QString> &map)
{
    QStringList out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out << it.key() + QLatin1Char('=') + it.value();
    return out.join(QLatin1Char(';'));
}

} // namespace

class ReceiptsTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<e2e::LogCapture> m_log;
    std::unique_ptr<e2e::Rig> m_rig;

    // Posts one request on a manager of its own and waits for its one callback.
    bool postAndWait(const QString &pairs, Outcome *outcome)
    {
        e2e::Delegate delegate;
        nuv::iNUVManager *manager = createNUVManager();
        manager->initWithDelegate(&delegate);
        QString trace;
        e2e::Rig::post(manager, m_rig->gatewayUrl(), m_rig->request(pairs, &trace));
        const bool called = e2e::waitUntil([&] { return !delegate.withTrace(trace).isEmpty(); }, kCallbackWaitMs);
        QTest::qWait(20); // anything late would show up in the count
        destroyNUVManager(manager);
        if (!called || delegate.count() != 1)
            return false;
        *outcome = delegate.withTrace(trace).first();
        return true;
    }

    // No line logged so far holds card data or one of the card's cryptograms.
    void checkLogs()
    {
        const QStringList lines = m_log->lines();
        QString which;
        const int at = e2e::firstWithCardData(lines, true, &which);
        QVERIFY2(at < 0, qPrintable(QStringLiteral("log line %1 holds the %2").arg(at).arg(which)));
        for (const char *cryptogram : {"1122334455667788", "99AABBCCDDEEFF00"})
            QVERIFY2(lines.filter(QLatin1String(cryptogram)).isEmpty(), "a log line holds a cryptogram of the card");
    }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<e2e::LogCapture>();
        m_rig = std::make_unique<e2e::Rig>();
        QString error;
        QVERIFY2(m_rig->start(&error), qPrintable(error));
        nuv::waits::setTestDivisor(kWaitDivisor);
    }

    void cleanupTestCase()
    {
        nuv::waits::setTestDivisor(1);
        m_rig.reset();
        m_log.reset();
    }

    void cleanup()
    {
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentWorker::liveCount(), 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 10000);
    }

    void cardReceipt_data()
    {
        QTest::addColumn<QString>("scenario"); // pinpad simulator settings
        QTest::addColumn<QString>("request");  // changes to the base sale
        QTest::addColumn<int>("code");         // of the callback; -1 HttpsDataReceivedCallback
        QTest::addColumn<QString>("receipt");  // the response's receipt keys, exactly ("k=v;k=v")

        // The simulated card's application; the cryptogram is the one of the card's last word.
        const QString contact = QStringLiteral("ReceiptAID=A0000000031010;ReceiptAppLabel=SIM BANK VISA;"
                                               "ReceiptCryptogram=99AABBCCDDEEFF00;");
        const QString approvedContact = contact + "ReceiptCryptogramType=TC;ReceiptTSI=F800;";
        QTest::newRow("chip with PIN") << "scenario=emv-pin"
                                       << "" << -1 << approvedContact + "ReceiptTVR=0000008000;ReceiptVerification=PIN";
        QTest::newRow("chip with online PIN")
            << "scenario=emv-contact;emvPin=1"
            << "" << -1 << approvedContact + "ReceiptTVR=0000048000;ReceiptVerification=PIN";
        QTest::newRow("chip with signature")
            << "scenario=emv-signature"
            << "" << -1 << approvedContact + "ReceiptTVR=0000008000;ReceiptVerification=Signature";
        QTest::newRow("chip with no CVM") << "scenario=emv-no-cvm"
                                          << "" << -1
                                          << contact
                + "ReceiptCryptogramType=TC;ReceiptTSI=B800;ReceiptTVR=0000008000;"
                  "ReceiptVerification=None";
        QTest::newRow("contactless")
            << "scenario=emv-contactless"
            << "" << -1
            << "ReceiptAID=A0000000031010;ReceiptAppLabel=TEST VISA;ReceiptCryptogram=99AABBCCDDEEFF00;"
               "ReceiptCryptogramType=TC;ReceiptTSI=0000;ReceiptTVR=0000000000;ReceiptVerification=None";
        QTest::newRow("declined by the card") << "scenario=emv-decline"
                                              << "" << 155
                                              << contact
                + "ReceiptCryptogramType=AAC;ReceiptTSI=F800;ReceiptTVR=0000008000;"
                  "ReceiptVerification=Signature";
        QTest::newRow("declined by the processor") << "scenario=emv-contact"
                                                   << "MainAmt=5005" << 5
                                                   << contact
                + "ReceiptCryptogramType=AAC;ReceiptTSI=F800;"
                  "ReceiptTVR=0000008000;ReceiptVerification=Signature";
        QTest::newRow("verification failed")
            << "scenario=emv-contact;cvm=failed"
            << "" << -1 << approvedContact + "ReceiptTVR=0000808000;ReceiptVerification=Failed";
        QTest::newRow("fallback to stripe") << "scenario=fallback-swipe"
                                            << "" << -1 << "";
        QTest::newRow("stripe") << "scenario=clear-stripe"
                                << "" << -1 << "";
        QTest::newRow("declined stripe") << "scenario=clear-stripe"
                                         << "MainAmt=5051" << 51 << "";
        QTest::newRow("contactless stripe") << "scenario=contactless-stripe"
                                            << "" << -1 << "";
    }

    void cardReceipt()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, request);
        QFETCH(int, code);
        QFETCH(QString, receipt);
        QString error;
        QVERIFY2(m_rig->setScenario(scenario, &error), qPrintable(error));
        m_rig->clearRecords();
        Outcome o;
        QVERIFY2(postAndWait(request, &o), "not exactly one callback");
        QVERIFY(o.wellFormed);
        QCOMPARE(o.kind == Outcome::Data ? -1 : o.code, code);
        QCOMPARE(o.response.value(QStringLiteral("AccountNum")), QStringLiteral("411111******1111"));

        const QMap<QString, QString> got = keysStartingWith(o.response, QStringLiteral("Receipt"));
        const QMap<QString, QString> expected = e2e::pairsOf(receipt);
        QVERIFY2(got == expected, qPrintable(QStringLiteral("receipt keys: ") + shown(got)));
        // Nothing of the card beyond its masked number, and no EMV tag as such.
        QString which;
        QVERIFY2(e2e::firstWithCardData({QString::fromLatin1(o.json)}, false, &which) < 0,
                 qPrintable(QStringLiteral("the response holds the ") + which));
        QVERIFY(keysStartingWith(o.response, QStringLiteral("EMV")).isEmpty());
        checkLogs();
    }

    // A batch close after the day's sales: its keys are the ledger's count and total of the
    // open batch, and its number; with nothing to batch there are none.
    void batchClose_data()
    {
        QTest::addColumn<QStringList>("before"); // the day's requests (changes to the base sale)
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<int>("count"); // -1: no batch keys
        QTest::addColumn<qint64>("total");

        QTest::newRow("0GB, two sales") << QStringList{kKeyed, kKeyed + ";MainAmt=2550"} << "0GB" << 2 << qint64(3550);
        QTest::newRow("0GB, a sale and a refund")
            << QStringList{kKeyed + ";MainAmt=4000", kKeyed + ";TransType=Refund;MainAmt=1500"} << "0GB" << 2
            << qint64(2500);
        QTest::newRow("0GB, a voided sale does not count")
            << QStringList{kKeyed + ";MainAmt=700", kKeyed + ";MainAmt=300", "TransType=Void;MainAmt=;GTRC=$last"}
            << "0GB" << 1 << qint64(700);
        QTest::newRow("0NB, nothing to batch") << QStringList{} << "0NB" << -1 << qint64(0);
        QTest::newRow("0NB, only a declined sale") << QStringList{kKeyed + ";MainAmt=5051"} << "0NB" << -1 << qint64(0);
    }

    void batchClose()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, errorCode);
        QFETCH(int, count);
        QFETCH(qint64, total);
        m_rig->clearRecords();
        Outcome o;
        // Whatever earlier rows left in the open batch is closed first.
        QVERIFY(postAndWait(QStringLiteral("TransType=Batch;MainAmt="), &o));
        QString last;
        for (const QString &pairs : before) {
            QVERIFY2(postAndWait(QString(pairs).replace(QStringLiteral("$last"), last), &o),
                     "a post of the day got no callback");
            last = o.response.value(QStringLiteral("NewGTRC"));
        }
        const int batch =
            m_rig->gatewayLedger().currentBatch(QStringLiteral("e2e-merchant"), QStringLiteral("e2e-terminal"));
        QVERIFY(postAndWait(QStringLiteral("TransType=Batch;MainAmt="), &o));
        QCOMPARE(o.response.value(QStringLiteral("ErrorCode")), errorCode);
        const QMap<QString, QString> got = keysStartingWith(o.response, QStringLiteral("Batch"));
        QMap<QString, QString> expected;
        if (count >= 0)
            expected = {{QStringLiteral("BatchNum"), QString::number(batch)},
                        {QStringLiteral("BatchCount"), QString::number(count)},
                        {QStringLiteral("BatchAmt"), QString::number(total)}};
        QVERIFY2(got == expected, qPrintable(QStringLiteral("batch keys: ") + shown(got)));
        QCOMPARE(int(o.kind), int(count >= 0 ? Outcome::Data : Outcome::IcmError));
        QVERIFY(keysStartingWith(o.response, QStringLiteral("Receipt")).isEmpty());
        // The next batch is a new one.
        QCOMPARE(m_rig->gatewayLedger().currentBatch(QStringLiteral("e2e-merchant"), QStringLiteral("e2e-terminal")),
                 batch + (count >= 0 ? 1 : 0));
        checkLogs();
    }

    // Runs last: the capture saw the transactions with their card values in flight.
    void logCaptureSawTheCards()
    {
        const QStringList lines = m_log->lines();
        QVERIFY(lines.size() > 50);
        QVERIFY(lines.filter(QStringLiteral("411111******1111")).size() > 0);
        checkLogs();
    }
};

QTEST_GUILESS_MAIN(ReceiptsTest)
#include "tst_receipts.moc"
