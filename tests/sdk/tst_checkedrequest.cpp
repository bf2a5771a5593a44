// What the one check of a posted request finds, and that the transaction gives its refusals
// in the same order as ever although it no longer checks the request itself.
#include "checkedrequest.h"
#include "fakes.h"
#include "logcapture.h"
#include "paymentworker.h"
#include "requestchecks.h"
#include "tracenumbers.h"

#include <QtTest>

using nuv::TransactionRecord;

namespace {

// Lays the keys of a row over an account that is complete, so that a row names just what it is
// about: request({{"TransType", "Void"}}) has five keys. A key given in extra replaces the one set
// here. The values m, t and R1 are the ones refusalsComeInTheirOrder claims as a trace number, so
// they change together or the held-trace rows no longer collide with anything.
TransactionRecord request(const TransactionRecord &extra)
{
    TransactionRecord r{{"GMID", "m"}, {"GTID", "t"}, {"GMPW", "p"}, {"SourceTraceNum", "R1"}};
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        r.insert(it.key(), it.value());
    return r;
}

// Turns a record into the UTF-8 text a host would post, so that a row also goes through the
// parsing in fromText.
QByteArray jsonOf(const TransactionRecord &record)
{
    return nuv::TransactionRequestSerialize().saveUtf8(record);
}

// Runs a worker made from `checked` on a thread of its own, as the manager does; the error
// it ends with ("ErrorCode"), or "finished".
QString runToTheEnd(const nuv::CheckedRequest &checked, nuv::TerminalInterface *terminal,
                    nuv::PaymentConnectorInterface *connector)
{
    // Written on the worker's thread and read here after the wait, under the mutex below. It stays
    // empty if neither signal comes, which matches no expected outcome.
    QString outcome;
    QMutex mutex;
    auto *worker = new nuv::PaymentWorker(checked, "5", terminal, connector);
    QThread thread;
    worker->moveToThread(&thread);
    // The started signal is emitted on the new thread, so a direct call runs onProcess there.
    QObject::connect(&thread, &QThread::started, worker, &nuv::PaymentWorker::onProcess, Qt::DirectConnection);
    // Has to be direct: the QThread object belongs to the calling thread, which sits in wait()
    // without an event loop. A queued quit would never be delivered and the run would end as "no
    // end".
    QObject::connect(worker, &nuv::PaymentWorker::over, &thread, &QThread::quit, Qt::DirectConnection);
    // Qt still handles deferred deletion after finished is emitted, so the worker is gone by the
    // time wait() returns.
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
    QObject::connect(
        worker, &nuv::PaymentWorker::finished, worker,
        [&](const QString &, const QString &, const TransactionRecord &) {
            QMutexLocker lock(&mutex);
            outcome = QStringLiteral("finished");
        },
        Qt::DirectConnection);
    QObject::connect(
        worker, &nuv::PaymentWorker::error, worker,
        [&](const QString &, const QString &, const TransactionRecord &response) {
            QMutexLocker lock(&mutex);
            outcome = response.value("ErrorCode");
        },
        Qt::DirectConnection);
    thread.start();
    // A worker that hangs must fail the comparison, not the whole run: after five seconds the
    // thread's event loop is told to stop and the caller gets a text that no row expects.
    if (!thread.wait(5000)) {
        thread.quit();
        thread.wait(5000);
        return QStringLiteral("no end");
    }
    QMutexLocker lock(&mutex);
    return outcome;
}

} // namespace

// Looks at a request twice: whatTheCheckFinds reads the result of CheckedRequest alone, and
// refusalsComeInTheirOrder hands such a result to a worker and sees which refusal wins when
// several apply. The last test follows a dropped key from the check, which is silent, to the one
// warning of the worker.
class TestCheckedRequest : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each row. With the reference month fixed at June 2025, the date "0125" (January
    // 2025) is past and "1230" (December 2030) is ahead, whatever day the test runs. Trace numbers
    // claimed by an earlier row would otherwise make the next one end with 184.
    void init()
    {
        nuv::setExpiryReferenceDateForTesting(2025, 6);
        nuv::tracenumbers::clearForTesting();
    }
    // QtTest calls this after a failed row too, so a claim on R1 does not outlive a row that
    // stopped halfway.
    void cleanup()
    {
        nuv::setExpiryReferenceDateForTesting(0, 0);
        nuv::tracenumbers::clearForTesting();
    }

    void whatTheCheckFinds_data();
    void whatTheCheckFinds();
    void refusalsComeInTheirOrder_data();
    void refusalsComeInTheirOrder();
    void droppedCardDataIsLoggedOnce();
};

// The columns "code" and "gatewayCode" are separate verdicts. A request may pass the check and
// still be refused as one without a card: a Void with no GTRC has an empty code and the gateway
// code 130.
void TestCheckedRequest::whatTheCheckFinds_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<QString>("code"); // "ErrorCode" of the check; empty: it passed
    QTest::addColumn<QString>("type"); // the type found in the table; empty: none
    QTest::addColumn<bool>("movesMoney");
    QTest::addColumn<bool>("readsCard");
    QTest::addColumn<QString>("gatewayCode"); // of the checks of a request without a card; "-": not one
    QTest::addColumn<QStringList>("dropped"); // keys of the request that do not go to the gateway

    // Account number and expiry come with the request, so there is no card to read although it is
    // a sale.
    const TransactionRecord keyed = request({{"TransType", "Sale"},
                                             {"MainAmt", "100"},
                                             {"AccountNum", "4111111111111111"},
                                             {"ExpDate", "1230"},
                                             {"Medium", "Credit"}});
    // Differs from the good keyed sale in the date alone, so the 134 below can come from nothing
    // else.
    TransactionRecord expired = keyed;
    expired.insert("ExpDate", "0125");
    QTest::newRow("card sale") << request({{"TransType", "Sale"}, {"MainAmt", "100"}}) << ""
                               << "Sale" << true << true << "-" << QStringList();
    // The type is found whatever its case, and the name reported is the table's spelling.
    QTest::newRow("sale in small letters") << request({{"TransType", "sale"}, {"MainAmt", "100"}}) << ""
                                           << "Sale" << true << true << "-" << QStringList();
    QTest::newRow("keyed sale") << keyed << ""
                                << "Sale" << true << false << "" << QStringList();
    // GTRC makes this a follow-up of an earlier transaction; the track is left out of what goes to
    // the gateway, and the request stays valid.
    QTest::newRow("void with a track") << request({{"TransType", "Void"}, {"GTRC", "G1"}, {"Track2", "4111=3012"}})
                                       << ""
                                       << "Void" << false << false << "" << QStringList{"Track2"};
    QTest::newRow("void without a reference") << request({{"TransType", "Void"}}) << ""
                                              << "Void" << false << false << "130" << QStringList();
    QTest::newRow("refund without card or reference")
        << request({{"TransType", "Refund"}, {"MainAmt", "100"}, {"NeedSwipeCard", "N"}}) << ""
        << "Refund" << true << false << "130" << QStringList();
    // An unknown type has no table entry, yet counts as moving money: the cautious answer when
    // nothing is known about it.
    QTest::newRow("misspelt type") << request({{"TransType", "Sael"}}) << "181"
                                   << "" << true << false << "-" << QStringList();
    // Built without request(), so the account keys are absent. The type is still looked up
    // although the check fails.
    QTest::newRow("no merchant") << TransactionRecord{{"TransType", "Sale"}} << "101"
                                 << "Sale" << true << false << "-" << QStringList();
    QTest::newRow("card expired") << expired << "134"
                                  << "Sale" << true << false << "-" << QStringList();
    // Keys of an answer in a request decide nothing: they are not in what goes on.
    QTest::newRow("request claiming an answer")
        << request({{"TransType", "Void"}, {"GTRC", "G1"}, {"Status", "success"}, {"ErrorCode", "000"}}) << ""
        << "Void" << false << false << "" << QStringList{"ErrorCode", "Status"};
}

// Compares one row with both ways of making a CheckedRequest. The record for the gateway must be
// empty exactly when the row says "-", either because a card is to be read or because the check
// refused the request; the remaining comparisons apply only when there is such a record.
void TestCheckedRequest::whatTheCheckFinds()
{
    QFETCH(TransactionRecord, request);
    QFETCH(QString, code);
    QFETCH(QString, type);
    QFETCH(bool, movesMoney);
    QFETCH(bool, readsCard);
    QFETCH(QString, gatewayCode);
    QFETCH(QStringList, dropped);
    // From the posted text as from the record: the same result.
    for (const nuv::CheckedRequest &checked :
         {nuv::CheckedRequest(request), nuv::CheckedRequest::fromText(jsonOf(request))}) {
        QCOMPARE(checked.valid(), code.isEmpty());
        QCOMPARE(checked.record().value("ErrorCode"), code);
        // type() is null for an unknown type, which the row writes as an empty name.
        QCOMPARE(QString::fromLatin1(checked.type() ? checked.type()->name : ""), type);
        QCOMPARE(checked.movesMoney(), movesMoney);
        QCOMPARE(checked.readsCard(), readsCard);
        const bool noCard = gatewayCode != QLatin1String("-");
        QCOMPARE(!checked.gatewayRecord().isEmpty(), noCard);
        if (!noCard)
            continue;
        QCOMPARE(checked.gatewayRecordValid(), gatewayCode.isEmpty());
        QCOMPARE(checked.gatewayRecord().value("ErrorCode"), gatewayCode);
        // Collected in the order of request.keys(). Comparing string lists depends on order, so a
        // row has to name its dropped keys in that order too: "ErrorCode" before "Status".
        QStringList missing;
        for (const QString &key : request.keys()) {
            if (!checked.gatewayRecord().contains(key))
                missing << key;
        }
        QCOMPARE(missing, dropped);
    }
}

// The worker goes on with the check's result and gives each refusal where it always came:
// a request that fails the check before anything else; the journal, then the trace number
// of a money request, before the checks of a request that reads no card.
void TestCheckedRequest::refusalsComeInTheirOrder_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<bool>("traceHeld"); // another transaction holds "R1"
    QTest::addColumn<QString>("outcome");

    // A refund moves money, so its trace number is claimed before the missing reference is
    // noticed: 184 while R1 is held, 130 when it is free.
    const TransactionRecord refund = request({{"TransType", "Refund"}, {"MainAmt", "100"}, {"NeedSwipeCard", "N"}});
    QTest::newRow("refund without reference") << refund << false << "130";
    QTest::newRow("refund without reference, trace held") << refund << true << "184";
    const TransactionRecord expired = request({{"TransType", "Sale"},
                                               {"MainAmt", "100"},
                                               {"AccountNum", "4111111111111111"},
                                               {"ExpDate", "0125"},
                                               {"Medium", "Credit"}});
    // Fails the check itself, so 134 comes before the trace number is looked at.
    QTest::newRow("expired keyed sale, trace held") << expired << true << "134";
    // A Void moves no money, so the held trace number does not matter and the missing reference is
    // what is reported.
    const TransactionRecord voidWithout = request({{"TransType", "Void"}});
    QTest::newRow("void without reference, trace held") << voidWithout << true << "130";
    const TransactionRecord keyed = request({{"TransType", "Sale"},
                                             {"MainAmt", "100"},
                                             {"AccountNum", "4111111111111111"},
                                             {"ExpDate", "1230"},
                                             {"Medium", "Credit"}});
    QTest::newRow("keyed sale") << keyed << false << "finished";
    QTest::newRow("keyed sale, trace held") << keyed << true << "184";
}

void TestCheckedRequest::refusalsComeInTheirOrder()
{
    QFETCH(TransactionRecord, request);
    QFETCH(bool, traceHeld);
    QFETCH(QString, outcome);
    // The same account and trace number as in request(), held as if by another transaction.
    if (traceHeld)
        QVERIFY(nuv::tracenumbers::claim("m", "t", "R1"));
    FakeTerminal terminal;
    FakeConnector connector;
    QCOMPARE(runToTheEnd(nuv::CheckedRequest::fromText(jsonOf(request)), &terminal, &connector), outcome);
    // A refused request must not reach the gateway, and one that finishes is posted once. No row
    // here reads a card, so the terminal must not be run either.
    QCOMPARE(connector.postCount(), outcome == QLatin1String("finished") ? 1 : 0);
    QVERIFY(terminal.runIds.isEmpty());
}

void TestCheckedRequest::droppedCardDataIsLoggedOnce()
{
    nuvtest::LogCapture log(QStringLiteral("nuv.*.warning=true"));
    const nuv::CheckedRequest checked = nuv::CheckedRequest::fromText(
        jsonOf(request({{"TransType", "Void"}, {"GTRC", "G1"}, {"Track2", "4111=3012"}})));
    QCOMPARE(log.countStartingWith(QStringLiteral("tid ")), 0); // the check itself logs nothing
    FakeTerminal terminal;
    FakeConnector connector;
    QCOMPARE(runToTheEnd(checked, &terminal, &connector), QStringLiteral("finished"));
    QVERIFY(!connector.lastPosted.contains("Track2"));
    // Counts the warning instead of just looking for it: logging in both the check and the worker
    // would give two. The id 5 is the one runToTheEnd gives its worker, and "4111" is how the
    // track's value begins.
    int warnings = 0;
    for (const QString &line : log.lines()) {
        if (line.contains(QLatin1String("refers to an earlier transaction"))) {
            ++warnings;
            QVERIFY(line.contains(QLatin1String("tid 5:")));
            QVERIFY(line.contains(QLatin1String("Track2")));
            QVERIFY2(!line.contains(QLatin1String("4111")), "the warning shows the track");
        }
    }
    QCOMPARE(warnings, 1);
}

QTEST_GUILESS_MAIN(TestCheckedRequest)
#include "tst_checkedrequest.moc"
