#include "fakes.h"
#include "paymentworker.h"
#include "tracenumbers.h"

#include "waits.h"

#include <QtTest>

#include <memory>
#include <thread>

using nuv::TransactionRecord;

namespace {

struct Outcome
{
    QString kind; // "finished" or "error"
    QString id;
    QString reference;
    TransactionRecord response;
};

// Runs one worker on a thread of its own, as the manager does, and collects its outcomes.
class WorkerRun
{
public:
    WorkerRun(const TransactionRecord &request, const QString &id, nuv::TerminalInterface *terminal,
              nuv::PaymentConnectorInterface *connector)
    {
        worker = new nuv::PaymentWorker(request, id, terminal, connector);
        thread = new QThread;
        worker->moveToThread(thread);
        QObject::connect(thread, &QThread::started, worker, &nuv::PaymentWorker::onProcess, Qt::DirectConnection);
        QObject::connect(
            worker, &nuv::PaymentWorker::finished, worker,
            [this](const QString &i, const QString &r, const TransactionRecord &d) { add("finished", i, r, d); },
            Qt::DirectConnection);
        QObject::connect(
            worker, &nuv::PaymentWorker::error, worker,
            [this](const QString &i, const QString &r, const TransactionRecord &d) { add("error", i, r, d); },
            Qt::DirectConnection);
        QObject::connect(worker, &nuv::PaymentWorker::over, thread, &QThread::quit, Qt::DirectConnection);
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
        QObject::connect(
            worker, &nuv::PaymentWorker::progress, worker,
            [this](const QString &, const TransactionRecord &event) {
                QMutexLocker lock(&mutex);
                eventTraces << event.value("SourceTraceNum");
            },
            Qt::DirectConnection);
    }
    ~WorkerRun()
    {
        thread->quit();
        thread->wait(5000);
        delete thread;
    }
    void start() { thread->start(); }
    bool waitForEnd() { return thread->wait(5000); }
    QList<Outcome> outcomes()
    {
        QMutexLocker lock(&mutex);
        return list;
    }
    // The "SourceTraceNum" of each progress event.
    QStringList progressTraces()
    {
        QMutexLocker lock(&mutex);
        return eventTraces;
    }

    // The thread the last outcome was reported on.
    QThread *outcomeThread()
    {
        QMutexLocker lock(&mutex);
        return endedOn;
    }

    nuv::PaymentWorker *worker;
    QThread *thread;

private:
    void add(const QString &kind, const QString &id, const QString &ref, const TransactionRecord &data)
    {
        QMutexLocker lock(&mutex);
        list << Outcome{kind, id, ref, data};
        endedOn = QThread::currentThread();
    }
    QMutex mutex;
    QList<Outcome> list;
    QStringList eventTraces;
    QThread *endedOn = nullptr;
};

TransactionRecord cardSale()
{
    return {{"GMID", "m"},         {"GTID", "t"},       {"GMPW", "p"},
            {"TransType", "Sale"}, {"MainAmt", "1000"}, {"SourceTraceNum", "77"}};
}

// "k=v;k=v" over the card sale (an empty value removes the key).
TransactionRecord saleWith(const QString &pairs, TransactionRecord base = cardSale())
{
    for (const QString &item : pairs.split(';', Qt::SkipEmptyParts)) {
        const QString key = item.section('=', 0, 0), value = item.section('=', 1);
        if (value.isEmpty())
            base.remove(key);
        else
            base.insert(key, value);
    }
    return base;
}

// Queues the answers of the posts after the first: "a|b|c", each "k=v;..." (an answer, an
// empty one included) or "160" / "118" (the post fails with that code).
void queueLater(FakeConnector &connector, const QString &answers)
{
    for (const QString &a : answers.split('|')) {
        if (a == "160" || a == "118")
            connector.later << qMakePair(TransactionRecord(), a);
        else
            connector.later << qMakePair(saleWith(a, {}), QString());
    }
}

// Every reversal attempt had a time-out of its own, the rest of one gateway time-out from
// the first attempt: positive, never more than the whole, never more than the one before.
void checkReversalDeadlines(const QList<int> &timeouts)
{
    QVERIFY(!timeouts.isEmpty());
    QCOMPARE(timeouts.first(), 0); // the transaction's own post: the gateway's whole time-out
    for (int i = 1; i < timeouts.size(); ++i) {
        QVERIFY2(timeouts.at(i) > 0, qPrintable(QString::number(i)));
        QVERIFY(timeouts.at(i) <= nuv::waits::ms(nuv::waits::kGatewayReplyMs));
        if (i > 1)
            QVERIFY(timeouts.at(i) <= timeouts.at(i - 1));
    }
}

// A gateway exchange that takes its time: each post after the first (the reversal's
// attempts) holds for its share of `holds`, or until the time-out it was given, whichever
// comes first, as a real exchange would, and then fails as the fake is told. Records when
// each attempt began, counted from the first.
class SlowConnector : public FakeConnector
{
public:
    QList<int> holds;
    QList<qint64> starts;

    int run_transaction_within(nuv::TransactionRecord record, QString &transaction_id, int timeoutMs) override
    {
        if (!m_clock.isValid())
            m_clock.start();
        starts << m_clock.elapsed();
        QThread::msleep(ulong(qMin(holds.value(starts.size() - 1), timeoutMs)));
        return FakeConnector::run_transaction_within(record, transaction_id, timeoutMs);
    }

private:
    QElapsedTimer m_clock;
};

QMutex warningsMutex;
QStringList warnings;
QtMessageHandler previousHandler = nullptr;
void warningHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg) {
        QMutexLocker lock(&warningsMutex);
        warnings << message;
    }
    previousHandler(type, context, message);
}

QStringList reversalWarnings()
{
    QMutexLocker lock(&warningsMutex);
    return warnings.filter("automatic reversal");
}

} // namespace

class TestPaymentWorker : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> appDir;
private slots:
    void initTestCase() { previousHandler = qInstallMessageHandler(warningHandler); }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }
    void init()
    {
        // Each case starts with no trace number taken by an earlier one.
        nuv::tracenumbers::clearForTesting();
        QMutexLocker lock(&warningsMutex);
        warnings.clear();
        // A journal of its own: a reversal an earlier case left failed would be retried here.
        appDir = std::make_unique<QTemporaryDir>();
        qputenv("NUVSDK_APP_DIR", QFile::encodeName(appDir->path()));
    }

    void requestCheckFailsWithoutTouchingCollaborators();
    void noCardRequestGoesToTheGateway_data();
    void noCardRequestGoesToTheGateway();
    void noCardRequestCheckFails();
    void cardSaleRunsTheWholeRoad();
    void cardDataAfterTheTerminalsErrorIsIgnored();
    void gatewayFailureIsFinalizedOnTheTerminal_data();
    void gatewayFailureIsFinalizedOnTheTerminal();
    void terminalErrorAfterApprovalWithdrawsIt();
    void requestClaimingSuccessIsNotReversed_data();
    void requestClaimingSuccessIsNotReversed();
    void approvalThatCannotCompleteIsReversed_data();
    void approvalThatCannotCompleteIsReversed();
    void inDoubtIsReversedByTraceNumber_data();
    void inDoubtIsReversedByTraceNumber();
    void traceNumberAfterAnEarlierTransaction_data();
    void traceNumberAfterAnEarlierTransaction();
    void traceNumberInFlightIsRefused();
    void reversalAttemptsShareOneWindow_data();
    void reversalAttemptsShareOneWindow();
    void closedLinkWithCompletedTransactionIsNotReversed();
    void answerWithoutNewGtrc();
    void busyTerminalRefusesSecondTransactionOnly();
    void workerIsDeletedWithItsThread();
    void collaboratorSignalsReachTheWorkerOnItsOwnThread_data();
    void collaboratorSignalsReachTheWorkerOnItsOwnThread();
    void signalsDuringTheWorkersDeletionAreDropped();
    void postUnderWayHoldsTheWorkersDeletion();
    void cancelReachesTheTerminal();
    void cancelOnceTheRequestIsOutLeavesTheCardStep();
    void pinpadLostWhileTheGatewayIsAsked_data();
    void pinpadLostWhileTheGatewayIsAsked();
    void gatewayOutcomeGoesToThePinpadWithoutAskingItsLink_data();
    void gatewayOutcomeGoesToThePinpadWithoutAskingItsLink();
};

void TestPaymentWorker::requestCheckFailsWithoutTouchingCollaborators()
{
    FakeTerminal terminal;
    FakeConnector connector;
    WorkerRun run(TransactionRecord{{"TransType", "Sale"}}, "7", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    QCOMPARE(out[0].id, QStringLiteral("7"));
    QCOMPARE(out[0].response,
             (TransactionRecord{{"ErrorCode", "101"},
                                {"ErrorText", "Invalid GMID"},
                                {"ResponseText", "Invalid GMID"},
                                {"ResponseCode", "01"},
                                {"Status", "fail"},
                                {"NewGTRC", ""}}));
    QVERIFY(terminal.runIds.isEmpty());
    QVERIFY(connector.ids.isEmpty());
}

void TestPaymentWorker::noCardRequestGoesToTheGateway_data()
{
    QTest::addColumn<QString>("request"); // changes to the card sale
    QTest::addColumn<QString>("answer");  // the gateway's answer, "k=v;..."; "160" / "118" fail the post
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("errorCode");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("cardSent"); // the request's track goes to the gateway

    const QString approved = "Status=success;ResponseCode=000;ResponseText=APPROVAL;NewGTRC=G2";
    QTest::newRow("void approved") << "TransType=Void;GTRC=123;MainAmt=" << approved << "finished"
                                   << "000"
                                   << "success" << false;
    QTest::newRow("void already reversed") << "TransType=Void;GTRC=123;MainAmt="
                                           << "Status=fail;ResponseCode=079;ResponseText=ALREADY REVERSED"
                                           << "error"
                                           << "079"
                                           << "fail" << false;
    QTest::newRow("refund by reference") << "TransType=Refund;GTRC=123" << approved << "finished"
                                         << "000"
                                         << "success" << false;
    QTest::newRow("tip adjustment") << "TransType=AddTip;GTRC=123;TipAmt=200" << approved << "finished"
                                    << "000"
                                    << "success" << false;
    QTest::newRow("batch close") << "TransType=Batch;MainAmt="
                                 << "Status=success;ResponseCode=0GB;ResponseText=Good Batch"
                                 << "finished"
                                 << "0GB"
                                 << "success" << false;
    QTest::newRow("token sale") << "CardToken=TOK1" << approved << "finished"
                                << "000"
                                << "success" << true;
    QTest::newRow("token creation from keyed card")
        << "TransType=CreateCardToken;AccountNum=4111111111111111;ExpDate=1230;MainAmt=" << approved + ";CardToken=TOK2"
        << "finished"
        << "000"
        << "success" << true;
    QTest::newRow("keyed sale") << "AccountNum=4111111111111111;ExpDate=1230;Medium=Credit" << approved << "finished"
                                << "000"
                                << "success" << true;
    QTest::newRow("keyed sale declined") << "AccountNum=4111111111111111;ExpDate=1230;Medium=Credit"
                                         << "Status=fail;ResponseCode=051;ResponseText=INSUFFICIENT FUNDS"
                                         << "error"
                                         << "051"
                                         << "fail" << true;
    QTest::newRow("answer without a result (HTML)") << "TransType=Void;GTRC=123"
                                                    << ""
                                                    << "error"
                                                    << "999"
                                                    << "fail" << false;
    QTest::newRow("gateway unreachable") << "TransType=Void;GTRC=123"
                                         << "160"
                                         << "error"
                                         << "160"
                                         << "fail" << false;
    QTest::newRow("gateway time-out") << "TransType=Void;GTRC=123"
                                      << "118"
                                      << "error"
                                      << "118"
                                      << "timeOut" << false;
}

void TestPaymentWorker::noCardRequestGoesToTheGateway()
{
    QFETCH(QString, request);
    QFETCH(QString, answer);
    QFETCH(QString, kind);
    QFETCH(QString, errorCode);
    QFETCH(QString, status);
    QFETCH(bool, cardSent);
    FakeTerminal terminal;
    FakeConnector connector;
    if (answer == "160" || answer == "118")
        connector.errorCode = answer;
    else
        connector.answer = saleWith(answer, {});
    const TransactionRecord sent = saleWith(request + ";Track1=B4111111111111111^X^3012");
    WorkerRun run(sent, "1", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());

    // The request as checked went to the gateway, once; the terminal was never asked. A
    // transaction that refers to an earlier one leaves its card data behind.
    QCOMPARE(connector.ids, QStringList{"1"});
    // By key only: the values include card data, which a failure must not print.
    for (auto it = sent.begin(); it != sent.end(); ++it) {
        if (it.key() == QLatin1String("Track1") && !cardSent)
            QVERIFY2(!connector.lastPosted.contains(it.key()), "card data of a follow-up went to the gateway");
        else
            QVERIFY2(connector.lastPosted.value(it.key()) == it.value(), qPrintable(it.key()));
    }
    QVERIFY(terminal.runIds.isEmpty());
    QVERIFY(terminal.finalizeIds.isEmpty());
    QCOMPARE(connector.steps, QStringList{"post"}); // no card step to open a connection during
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, kind);
    const TransactionRecord &r = out[0].response;
    QCOMPARE(r.value("ErrorCode"), errorCode);
    QCOMPARE(r.value("Status"), status);
    QCOMPARE(out[0].reference, connector.errorCode.isEmpty() ? connector.answer.value("NewGTRC") : QString());
    QVERIFY(r.contains("NewGTRC"));
    QVERIFY(!r.contains("Track1"));
    QVERIFY(!r.contains("EntryModel"));
    QVERIFY(!r.contains("ReversalStatus"));
    if (r.contains("AccountNum"))
        QVERIFY2(r.value("AccountNum") == QStringLiteral("411111******1111"), "the account number is not masked");
}

void TestPaymentWorker::noCardRequestCheckFails()
{
    FakeTerminal terminal;
    FakeConnector connector;
    TransactionRecord request = cardSale();
    request.insert("TransType", "Void");
    WorkerRun run(request, "1", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    QCOMPARE(out[0].response.value("ErrorCode"), QStringLiteral("130"));
    QCOMPARE(out[0].response.value("ErrorText"), QStringLiteral("GTRC empty"));
}

void TestPaymentWorker::cardSaleRunsTheWholeRoad()
{
    FakeTerminal terminal;
    terminal.reportsCardWait = true;
    FakeConnector connector;
    WorkerRun run(cardSale(), "3", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    QCOMPARE(terminal.runIds, QStringList{"3"});
    QCOMPARE(connector.ids, QStringList{"3"});
    // The connection was asked for while the card was read, before the card data came.
    QCOMPARE(connector.steps, (QStringList{"prepare", "post"}));
    QCOMPARE(terminal.finalizeIds, QStringList{"3"});
    // The gateway got the request with the card data; the terminal the gateway's answer too.
    QVERIFY2(connector.lastPosted.value("Track2") == terminal.cardRecord.value("Track2"),
             "the track did not reach the gateway");
    QCOMPARE(connector.lastPosted.value("MainAmt"), QStringLiteral("1000"));
    QCOMPARE(terminal.lastFinalizeRecord.value("AuthCode"), QStringLiteral("A1"));
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("finished"));
    QCOMPARE(out[0].reference, QStringLiteral("G1"));
    QCOMPARE(out[0].response.value("Status"), QStringLiteral("success"));
    QCOMPARE(out[0].response.value("ErrorCode"), QStringLiteral("000"));
    QCOMPARE(out[0].response.value("AuthCode"), QStringLiteral("A1"));
    QVERIFY(!out[0].response.contains("Track2"));
    QCOMPARE(connector.postCount(), 1);
}

void TestPaymentWorker::cardDataAfterTheTerminalsErrorIsIgnored()
{
    // The worker has ended with the terminal's error: a card read that follows for its own
    // transaction reaches neither the gateway nor the application.
    FakeTerminal terminal;
    terminal.onRun = FakeTerminal::OnRun::ErrorThenCardData;
    terminal.reportsCardWait = true;
    FakeConnector connector;
    WorkerRun run(cardSale(), "4", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    QCOMPARE(out[0].response.value("ErrorCode"), QStringLiteral("150"));
    QCOMPARE(connector.postCount(), 0);
    // The connection opened for the card step is given back with it.
    QCOMPARE(connector.steps, (QStringList{"prepare", "release"}));
    QVERIFY(terminal.finalizeIds.isEmpty());
}

void TestPaymentWorker::gatewayFailureIsFinalizedOnTheTerminal_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("posts");
    QTest::addColumn<QString>("reversalStatus");
    QTest::newRow("unreachable") << "160" << 1 << "";
    // In doubt: voided by its trace number, each of the three attempts in doubt again.
    QTest::newRow("time-out") << "118" << 4 << "fail";
}

void TestPaymentWorker::gatewayFailureIsFinalizedOnTheTerminal()
{
    QFETCH(QString, code);
    QFETCH(int, posts);
    QFETCH(QString, reversalStatus);
    FakeTerminal terminal;
    terminal.finalizeErrorCode = code; // a terminal that reports the failure it was handed
    FakeConnector connector;
    connector.errorCode = code;
    WorkerRun run(cardSale(), "4", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    QCOMPARE(terminal.finalizeIds, QStringList{"4"});
    QCOMPARE(terminal.lastFinalizeRecord.value("ErrorCode"), code);
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    QCOMPARE(out[0].response.value("ErrorCode"), code);
    // Nothing was approved; only a request that may have reached the gateway is reversed.
    QCOMPARE(connector.postCount(), posts);
    QCOMPARE(out[0].response.value("ReversalStatus"), reversalStatus);
}

void TestPaymentWorker::requestClaimingSuccessIsNotReversed_data()
{
    QTest::addColumn<QString>("code"); // the card step's failure
    QTest::newRow("card not read") << "154";
    QTest::newRow("pinpad unreachable") << "150";
    QTest::newRow("cancelled") << "151";
}

void TestPaymentWorker::requestClaimingSuccessIsNotReversed()
{
    // The request's own "Status" "success" is no approval of the gateway's: a card step that
    // fails has nothing to withdraw.
    QFETCH(QString, code);
    FakeTerminal terminal;
    terminal.onRun = FakeTerminal::OnRun::Error;
    terminal.runErrorCode = code;
    FakeConnector connector;
    WorkerRun run(saleWith("Status=success"), "3", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    QCOMPARE(out[0].response.value("ErrorCode"), code);
    QCOMPARE(out[0].response.value("Status"), QStringLiteral("fail"));
    QVERIFY(!out[0].response.contains("ReversalStatus"));
    QCOMPARE(connector.postCount(), 0);
    QVERIFY(reversalWarnings().isEmpty());
}

void TestPaymentWorker::terminalErrorAfterApprovalWithdrawsIt()
{
    FakeTerminal terminal;
    terminal.finalizeErrorCode = "155";
    FakeConnector connector;
    WorkerRun run(cardSale(), "5", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    const TransactionRecord &r = out[0].response;
    QCOMPARE(r.value("ErrorCode"), QStringLiteral("155"));
    QCOMPARE(r.value("ErrorText"), QStringLiteral("PinPad declined"));
    QCOMPARE(r.value("ResponseText"), QStringLiteral("PinPad declined"));
    QCOMPARE(r.value("Status"), QStringLiteral("fail"));
    QVERIFY(!r.contains("AuthCode"));
    QCOMPARE(r.value("NewGTRC"), QStringLiteral("G1"));
    QCOMPARE(out[0].reference, QStringLiteral("G1"));
}

void TestPaymentWorker::approvalThatCannotCompleteIsReversed_data()
{
    QTest::addColumn<QString>("terminalCode"); // the terminal's error after the approval
    QTest::addColumn<bool>("linkOpen");        // the link as found after the gateway's answer
    QTest::addColumn<QString>("approval");     // changes to the fake's approval
    QTest::addColumn<QString>("reversal");     // the Voids' answers, see queueLater
    QTest::addColumn<QString>("reference");    // the Void's GTRC; empty: no Void is sent
    QTest::addColumn<int>("voids");
    QTest::addColumn<QString>("reversalStatus");
    QTest::addColumn<QString>("reversalText"); // with "fail": why

    const QString confirmed = "Status=success;ResponseCode=000;NewGTRC=V1";
    const QString done = "Status=fail;ResponseCode=079;ResponseText=ALREADY REVERSED";
    QTest::newRow("card declines, reversal confirmed") << "155" << true << "" << confirmed << "G1" << 1 << "success"
                                                       << "";
    QTest::newRow("link lost after the answer, reversal confirmed")
        << "153" << false << "" << confirmed << "G1" << 1 << "success"
        << "";
    QTest::newRow("already reversed counts as done") << "155" << true << "" << done << "G1" << 1 << "success"
                                                     << "";
    QTest::newRow("answer lost, the next attempt finds it done") << "155" << true << ""
                                                                 << "118|" + done << "G1" << 2 << "success"
                                                                 << "";
    QTest::newRow("unreachable, then confirmed") << "153" << false << ""
                                                 << "160|" + confirmed << "G1" << 2 << "success"
                                                 << "";
    // One row per kind of failure, each with its reason.
    QTest::newRow("reversal refused") << "155" << true << ""
                                      << "Status=fail;ResponseCode=012;ResponseText=Invalid Transaction"
                                      << "G1" << 1 << "fail"
                                      << "012 Invalid Transaction";
    QTest::newRow("reversal answer without result") << "155" << true << ""
                                                    << ""
                                                    << "G1" << 1 << "fail"
                                                    << "answer without a result";
    QTest::newRow("gateway unreachable for the reversal") << "153" << false << ""
                                                          << "160|160|160"
                                                          << "G1" << 3 << "fail"
                                                          << "gateway unreachable";
    QTest::newRow("no answer to the reversal") << "155" << true << ""
                                               << "118|118|118"
                                               << "G1" << 3 << "fail"
                                               << "no answer";
    QTest::newRow("approval with GTRC only")
        << "155" << true << "NewGTRC=;GTRC=G0" << confirmed << "G0" << 1 << "success"
        << "";
    QTest::newRow("approval without a reference") << "155" << true << "NewGTRC=" << confirmed << "" << 0 << "fail"
                                                  << "no reference to reverse by";
}

void TestPaymentWorker::approvalThatCannotCompleteIsReversed()
{
    QFETCH(QString, terminalCode);
    QFETCH(bool, linkOpen);
    QFETCH(QString, approval);
    QFETCH(QString, reversal);
    QFETCH(QString, reference);
    QFETCH(int, voids);
    QFETCH(QString, reversalStatus);
    QFETCH(QString, reversalText);
    FakeTerminal terminal;
    terminal.finalizeErrorCode = terminalCode;
    terminal.open = linkOpen;
    FakeConnector connector;
    connector.answer = saleWith(approval, connector.answer);
    queueLater(connector, reversal);
    const TransactionRecord sale = saleWith("Track2=4111111111111111=3012;PinBlock=ABCD;KSN=FFFF");
    WorkerRun run(sale, "5", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());

    QCOMPARE(terminal.finalizeIds, QStringList{"5"});
    // Each attempt one Void: the original account keys and trace, the approval's
    // reference, nothing else (no card data, no amounts).
    QCOMPARE(connector.postCount(), 1 + voids);
    for (int i = 1; i <= voids; ++i)
        QCOMPARE(connector.posted.at(i),
                 (TransactionRecord{{"GMID", "m"},
                                    {"GTID", "t"},
                                    {"GMPW", "p"},
                                    {"SourceTraceNum", "77"},
                                    {"TransType", "Void"},
                                    {"GTRC", reference}}));
    checkReversalDeadlines(connector.timeouts);
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    const TransactionRecord &r = out[0].response;
    // The original outcome, the approval withdrawn, nothing of the Void's answer.
    QCOMPARE(r.value("ErrorCode"), terminalCode);
    QCOMPARE(r.value("Status"), QStringLiteral("fail"));
    QVERIFY(!r.contains("AuthCode"));
    QVERIFY(!r.contains("AuthAmt"));
    QVERIFY(r.value("NewGTRC") != QStringLiteral("V1"));
    QCOMPARE(r.value("ReversalStatus"), reversalStatus);
    QCOMPARE(r.contains("ReversalText"), !reversalText.isEmpty());
    QCOMPARE(r.value("ReversalText"), reversalText);
    const QStringList warned = reversalWarnings();
    QCOMPARE(warned.size(), reversalStatus == "fail" ? 1 : 0);
    if (!warned.isEmpty()) {
        if (!reference.isEmpty())
            QVERIFY2(warned.first().contains(reference), qPrintable(warned.first()));
        for (const char *card : {"4111111111111111", "ABCD", "FFFF", "3012"})
            QVERIFY(!warned.first().contains(QLatin1String(card)));
    }
}

void TestPaymentWorker::inDoubtIsReversedByTraceNumber_data()
{
    QTest::addColumn<QString>("request");  // changes to the card sale
    QTest::addColumn<bool>("cardRead");    // the terminal reads a card
    QTest::addColumn<QString>("reversal"); // the Voids' answers, see queueLater
    QTest::addColumn<QString>("setting");  // conf/nuvsdk.ini
    QTest::addColumn<int>("voids");
    QTest::addColumn<QString>("reversalStatus"); // empty: not reversed
    QTest::addColumn<QString>("reversalText");

    const QString confirmed = "Status=success;ResponseCode=000;NewGTRC=V1";
    const QString keyed = "AccountNum=4111111111111111;ExpDate=1230;Medium=Credit";
    QTest::newRow("chip sale") << "" << true << confirmed << "" << 1 << "success"
                               << "";
    QTest::newRow("keyed sale") << keyed << false << confirmed << "" << 1 << "success"
                                << "";
    QTest::newRow("sale with a token") << "CardToken=TOK1" << false << confirmed << "" << 1 << "success"
                                       << "";
    QTest::newRow("authorization") << "TransType=Auth;" + keyed << false << confirmed << "" << 1 << "success"
                                   << "";
    QTest::newRow("force") << "TransType=Force;AuthCode=123456;" + keyed << false << confirmed << "" << 1 << "success"
                           << "";
    QTest::newRow("incremental authorization")
        << "TransType=IncrementalAuth;" + keyed << false << confirmed << "" << 1 << "success"
        << "";
    QTest::newRow("refund by reference") << "TransType=Refund;GTRC=123" << false << confirmed << "" << 1 << "success"
                                         << "";
    QTest::newRow("answer lost, already reversed counts as done")
        << "" << true << "118|Status=fail;ResponseCode=079;ResponseText=ALREADY REVERSED"
        << "" << 2 << "success"
        << "";
    QTest::newRow("unreachable twice, then confirmed")
        << keyed << false << "160|160|" + confirmed << "" << 3 << "success"
        << "";
    // Moves no money of its own: "timeOut" only.
    QTest::newRow("void") << "TransType=Void;GTRC=123;MainAmt=" << false << confirmed << "" << 0 << ""
                          << "";
    QTest::newRow("tip") << "TransType=AddTip;GTRC=123;TipAmt=200" << false << confirmed << "" << 0 << ""
                         << "";
    QTest::newRow("batch") << "TransType=Batch;MainAmt=" << false << confirmed << "" << 0 << ""
                           << "";
    QTest::newRow("token creation") << "TransType=CreateCardToken;MainAmt=;" + keyed << false << confirmed << "" << 0
                                    << ""
                                    << "";
    // Not voided: the response says the sale may stand, never that nothing was charged.
    QTest::newRow("turned off by the deployment") << "" << true << confirmed << "[gateway]\nreverseInDoubt=false\n"
                                                  << 0 << "none" << nuv::PaymentWorker::kNotReversedText;
    QTest::newRow("turned off, keyed sale") << keyed << false << confirmed << "[gateway]\nreverseInDoubt=false\n"
                                            << 0 << "none" << nuv::PaymentWorker::kNotReversedText;
    // One row per kind of failure, each with its reason.
    QTest::newRow("no answer to any attempt") << "" << true << "118|118|118"
                                              << "" << 3 << "fail"
                                              << "no answer";
    QTest::newRow("gateway unreachable for every attempt") << keyed << false << "160|160|160"
                                                           << "" << 3 << "fail"
                                                           << "gateway unreachable";
    QTest::newRow("nothing of that trace at the gateway")
        << "" << true << "Status=fail;ResponseCode=012;ResponseText=Invalid Transaction"
        << "" << 1 << "fail"
        << "012 Invalid Transaction";
    QTest::newRow("answer without a result") << keyed << false << ""
                                             << "" << 1 << "fail"
                                             << "answer without a result";
    // A request's own result keys are no answer: the sale is in doubt and voided, and none
    // of them reaches the gateway or the response.
    const QString claims = ";Status=success;ErrorCode=000;ResponseCode=000;ResponseText=APPROVED;ErrorText=No Error;"
                           "NewGTRC=X1;AuthAmt=1000";
    QTest::newRow("keyed sale claiming an approval") << keyed + claims << false << confirmed << "" << 1 << "success"
                                                     << "";
    QTest::newRow("card sale claiming an approval") << claims.mid(1) << true << confirmed << "" << 1 << "success"
                                                    << "";
    // The SDK's own trace number goes out with the sale, and the Void names it.
    QTest::newRow("no trace number from the application")
        << "SourceTraceNum=" << true << confirmed << "" << 1 << "success"
        << "";
    QTest::newRow("keyed, no trace number from the application")
        << "SourceTraceNum=;" + keyed << false << confirmed << "" << 1 << "success"
        << "";
}

void TestPaymentWorker::inDoubtIsReversedByTraceNumber()
{
    QFETCH(QString, request);
    QFETCH(bool, cardRead);
    QFETCH(QString, reversal);
    QFETCH(QString, setting);
    QFETCH(int, voids);
    QFETCH(QString, reversalStatus);
    QFETCH(QString, reversalText);
    QTemporaryDir app;
    QVERIFY(QDir(app.path()).mkpath("conf"));
    QFile ini(app.filePath("conf/nuvsdk.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(setting.toUtf8());
    ini.close();
    qputenv("NUVSDK_APP_DIR", QFile::encodeName(app.path()));

    FakeTerminal terminal;
    terminal.finalizeErrorCode = "118";
    FakeConnector connector;
    connector.errorCode = "118"; // the transaction's own post: written, never answered
    queueLater(connector, reversal);
    const TransactionRecord sale = saleWith(request);
    WorkerRun run(sale, "9", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    qputenv("NUVSDK_APP_DIR", QFile::encodeName(appDir->path()));

    QCOMPARE(terminal.finalizeIds, cardRead ? QStringList{"9"} : QStringList());
    // The original once, then each attempt one Void: the account keys and the trace number,
    // no reference (none came back), no card data, no amounts.
    QCOMPARE(connector.postCount(), 1 + voids);
    for (const char *key : {"Status", "ErrorCode", "ResponseCode", "ResponseText", "ErrorText", "NewGTRC", "AuthAmt"})
        QVERIFY2(!connector.posted.at(0).contains(key), key);
    const QString trace = connector.posted.at(0).value("SourceTraceNum");
    QVERIFY(!trace.isEmpty());
    QCOMPARE(trace == QLatin1String("77"), sale.value("SourceTraceNum") == QLatin1String("77"));
    for (int i = 1; i <= voids; ++i)
        QCOMPARE(connector.posted.at(i),
                 (TransactionRecord{
                     {"GMID", "m"}, {"GTID", "t"}, {"GMPW", "p"}, {"SourceTraceNum", trace}, {"TransType", "Void"}}));
    checkReversalDeadlines(connector.timeouts);
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    const TransactionRecord &r = out[0].response;
    QCOMPARE(r.value("ErrorCode"), QStringLiteral("118"));
    QCOMPARE(r.value("Status"), QStringLiteral("timeOut"));
    QCOMPARE(r.value("NewGTRC"), QString());
    QVERIFY(!r.contains("AuthCode"));
    QVERIFY(!r.contains("AuthAmt"));
    QCOMPARE(r.contains("ReversalStatus"), !reversalStatus.isEmpty());
    QCOMPARE(r.value("ReversalStatus"), reversalStatus);
    QCOMPARE(r.contains("ReversalText"), !reversalText.isEmpty());
    QCOMPARE(r.value("ReversalText"), reversalText);
    for (const QString &v : r.values())
        QVERIFY2(!v.contains("4111111111111111"), "a published value holds the card number");
    for (const QString &line : reversalWarnings())
        QVERIFY2(!line.contains("4111111111111111") && !line.contains("1230"), "a warning holds card data");
}

void TestPaymentWorker::traceNumberAfterAnEarlierTransaction_data()
{
    QTest::addColumn<QString>("first");   // the first request, over the card sale
    QTest::addColumn<QString>("outcome"); // its gateway's answer: "approve", "decline", "118", "160"
    QTest::addColumn<QString>("second");  // the second request, over the card sale
    QTest::addColumn<bool>("refused");    // the second ends 184 before anything is read or sent

    const QString keyed = "AccountNum=4111111111111111;ExpDate=1230;Medium=Credit";
    QTest::newRow("card sale after an approval") << ""
                                                 << "approve"
                                                 << "" << true;
    QTest::newRow("keyed sale after an approval") << keyed << "approve" << keyed << true;
    QTest::newRow("refund after an approval") << keyed << "approve"
                                              << "TransType=Refund;" + keyed << true;
    QTest::newRow("sale after one left in doubt") << keyed << "118" << keyed << true;
    QTest::newRow("sale after a decline") << keyed << "decline" << keyed << false;
    QTest::newRow("sale after one not delivered") << keyed << "160" << keyed << false;
    QTest::newRow("void of the approval by its trace number") << keyed << "approve"
                                                              << "TransType=Void;GTRC=G1;MainAmt=" << false;
    QTest::newRow("tip on the approval") << keyed << "approve"
                                         << "TransType=AddTip;GTRC=G1;TipAmt=100" << false;
    QTest::newRow("same number, another terminal") << keyed << "approve"
                                                   << "GTID=t2;" + keyed << false;
    QTest::newRow("same number, another merchant") << keyed << "approve"
                                                   << "GMID=m2;" + keyed << false;
    // Without a number from the application each sale gets one of its own.
    QTest::newRow("no number, twice") << "SourceTraceNum=;" + keyed << "approve"
                                      << "SourceTraceNum=;" + keyed << false;
}

void TestPaymentWorker::traceNumberAfterAnEarlierTransaction()
{
    QFETCH(QString, first);
    QFETCH(QString, outcome);
    QFETCH(QString, second);
    QFETCH(bool, refused);

    QString firstTrace;
    {
        FakeTerminal terminal;
        FakeConnector connector;
        if (outcome == "decline")
            connector.answer = {{"Status", "fail"}, {"ResponseCode", "051"}, {"ResponseText", "INSUFFICIENT FUNDS"}};
        else if (outcome != "approve")
            connector.errorCode = outcome;
        if (outcome == "118")
            queueLater(connector, "Status=success;ResponseCode=000"); // the Void, confirmed
        WorkerRun run(saleWith(first), "1", &terminal, &connector);
        run.start();
        QVERIFY(run.waitForEnd());
        QCOMPARE(run.outcomes().size(), 1);
        QCOMPARE(run.outcomes()[0].kind, QString(outcome == "approve" ? "finished" : "error"));
        QCOMPARE(connector.postCount(), outcome == "118" ? 2 : 1); // in doubt: the Void follows
        firstTrace = connector.posted.at(0).value("SourceTraceNum");
        QCOMPARE(run.outcomes()[0].response.value("SourceTraceNum"), firstTrace);
        // The progress events carry the number that went to the gateway, also the SDK's own.
        QVERIFY(!run.progressTraces().isEmpty());
        for (const QString &t : run.progressTraces())
            QCOMPARE(t, firstTrace);
    }
    // A number the SDK made: printable ASCII, at most 32 characters.
    QVERIFY(!firstTrace.isEmpty());
    QVERIFY(firstTrace.size() <= 32);
    for (const QChar c : firstTrace)
        QVERIFY2(c.unicode() > 0x20 && c.unicode() < 0x7f, qPrintable(firstTrace));

    FakeTerminal terminal;
    FakeConnector connector;
    WorkerRun run(saleWith(second), "2", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    if (refused) {
        QCOMPARE(out[0].kind, QStringLiteral("error"));
        QCOMPARE(out[0].response.value("ErrorCode"), QStringLiteral("184"));
        QCOMPARE(out[0].response.value("Status"), QStringLiteral("fail"));
        QVERIFY(out[0].response.value("ErrorText").contains("\"SourceTraceNum\""));
        QCOMPARE(out[0].response.value("SourceTraceNum"), firstTrace);
        QCOMPARE(connector.postCount(), 0);
        QVERIFY(terminal.runIds.isEmpty());
        return;
    }
    QCOMPARE(out[0].kind, QStringLiteral("finished"));
    QCOMPARE(connector.postCount(), 1);
    if (second.startsWith("SourceTraceNum=;"))
        QVERIFY(connector.posted.at(0).value("SourceTraceNum") != firstTrace);
}

void TestPaymentWorker::traceNumberInFlightIsRefused()
{
    // Two sales with one trace number at once: the second is refused at once, and its
    // refusal leaves the number to the first.
    FakeTerminal terminal;
    terminal.onRun = FakeTerminal::OnRun::Hold;
    FakeConnector connector;
    WorkerRun a(cardSale(), "1", &terminal, &connector);
    a.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.runCount(), 1, 5000);

    const QString keyed = "AccountNum=4111111111111111;ExpDate=1230;Medium=Credit";
    for (const QString &id : {QStringLiteral("2"), QStringLiteral("3")}) {
        FakeConnector other;
        WorkerRun b(saleWith(keyed), id, &terminal, &other);
        b.start();
        QVERIFY(b.waitForEnd());
        QCOMPARE(b.outcomes().size(), 1);
        QCOMPARE(b.outcomes()[0].response.value("ErrorCode"), QStringLiteral("184"));
        QCOMPARE(other.postCount(), 0);
    }
    QCOMPARE(terminal.runCount(), 1);

    terminal.deliverHeldCard();
    QVERIFY(a.waitForEnd());
    QCOMPARE(a.outcomes().size(), 1);
    QCOMPARE(a.outcomes()[0].kind, QStringLiteral("finished"));
    QCOMPARE(connector.ids, QStringList{"1"});
}

// Every attempt of a reversal ends within one gateway time-out from the first: it is given
// what is left of that window, however long the attempts before it took, and the window is
// not started again at each attempt.
void TestPaymentWorker::reversalAttemptsShareOneWindow_data()
{
    QTest::addColumn<QList<double>>("holds"); // each attempt's hold, as a share of the window
    QTest::newRow("first attempt uses most of the window") << QList<double>{0.8, 0.8, 0.8};
    QTest::newRow("attempts that would overrun it") << QList<double>{0.45, 0.45, 0.45};
}

void TestPaymentWorker::reversalAttemptsShareOneWindow()
{
    QFETCH(QList<double>, holds);
    nuv::waits::setTestDivisor(20);
    const int window = nuv::waits::ms(nuv::waits::kGatewayReplyMs);
    FakeTerminal terminal;
    terminal.finalizeErrorCode = "155"; // the card declines after the approval
    SlowConnector connector;
    for (double share : holds)
        connector.holds << int(share * window);
    queueLater(connector, "118|118|118");
    WorkerRun run(cardSale(), "4", &terminal, &connector);
    run.start();
    const bool ended = run.thread->wait(ulong(window) * 4);
    nuv::waits::setTestDivisor(1);
    QVERIFY(ended);

    QVERIFY(connector.starts.size() >= 1);
    // The worker's window opens before the fake's clock starts at the first attempt, so no
    // attempt may be given more than what is left of the window as the fake saw it. Both
    // clocks count whole milliseconds, each cut short: they may disagree by 2 ms.
    constexpr qint64 kClockGrainMs = 2;
    for (int i = 0; i < connector.starts.size(); ++i) {
        const qint64 end = connector.starts.at(i) + connector.timeouts.at(i + 1);
        QVERIFY2(end <= window + kClockGrainMs,
                 qPrintable(
                     QStringLiteral("attempt %1 given until %2 ms of a %3 ms window").arg(i + 1).arg(end).arg(window)));
    }
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].response.value("ReversalStatus"), QStringLiteral("fail"));
    QCOMPARE(out[0].response.value("ReversalText"), QStringLiteral("no answer"));
}

void TestPaymentWorker::closedLinkWithCompletedTransactionIsNotReversed()
{
    // A device request closes its session before the gateway is asked; the terminal still
    // completes it, and nothing is reversed.
    FakeTerminal terminal;
    terminal.open = false;
    FakeConnector connector;
    WorkerRun run(cardSale(), "6", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    QCOMPARE(terminal.finalizeIds, QStringList{"6"});
    QCOMPARE(connector.postCount(), 1);
    QCOMPARE(run.outcomes().size(), 1);
    QCOMPARE(run.outcomes()[0].kind, QStringLiteral("finished"));
    QVERIFY(!run.outcomes()[0].response.contains("ReversalStatus"));
}

void TestPaymentWorker::answerWithoutNewGtrc()
{
    FakeTerminal terminal;
    FakeConnector connector;
    connector.answer.remove("NewGTRC");
    WorkerRun run(cardSale(), "8", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QVERIFY(out[0].response.contains("NewGTRC"));
    QCOMPARE(out[0].response.value("NewGTRC"), QString());
    QCOMPARE(out[0].reference, QString());
}

void TestPaymentWorker::busyTerminalRefusesSecondTransactionOnly()
{
    FakeTerminal terminal;
    terminal.onRun = FakeTerminal::OnRun::Hold;
    FakeConnector connector;
    WorkerRun a(cardSale(), "1", &terminal, &connector);
    a.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.runCount(), 1, 5000);

    // B's refusal reaches A too, since both are connected to the one terminal.
    WorkerRun b(saleWith("SourceTraceNum=78"), "2", &terminal, &connector);
    b.start();
    QVERIFY(b.waitForEnd());
    QCOMPARE(b.outcomes().size(), 1);
    QCOMPARE(b.outcomes()[0].kind, QStringLiteral("error"));
    QCOMPARE(b.outcomes()[0].id, QStringLiteral("2"));
    QCOMPARE(b.outcomes()[0].response.value("ErrorCode"), QStringLiteral("149"));
    QVERIFY(a.outcomes().isEmpty());

    terminal.deliverHeldCard();
    QVERIFY(a.waitForEnd());
    const auto out = a.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("finished"));
    QCOMPARE(out[0].id, QStringLiteral("1"));
    QCOMPARE(out[0].response.value("Status"), QStringLiteral("success"));
    QCOMPARE(connector.ids, QStringList{"1"});
    QCOMPARE(terminal.finalizeIds, QStringList{"1"});
}

void TestPaymentWorker::workerIsDeletedWithItsThread()
{
    const int before = nuv::PaymentWorker::liveCount();
    {
        FakeTerminal terminal;
        FakeConnector connector;
        WorkerRun run(cardSale(), "9", &terminal, &connector);
        run.start();
        QVERIFY(run.waitForEnd());
    }
    QCOMPARE(nuv::PaymentWorker::liveCount(), before);
}

void TestPaymentWorker::collaboratorSignalsReachTheWorkerOnItsOwnThread_data()
{
    // Which signal comes from a thread of the collaborator's own (the terminal worker's, a
    // gateway exchange's) rather than from inside the worker's call.
    QTest::addColumn<QString>("foreign");
    QTest::addColumn<bool>("finalizes");
    QTest::newRow("card data") << "card" << true;
    QTest::newRow("gateway answer") << "answer" << true;
    QTest::newRow("gateway failure") << "failure" << true;
    QTest::newRow("terminal error") << "terminal error" << false;
}

void TestPaymentWorker::collaboratorSignalsReachTheWorkerOnItsOwnThread()
{
    // Every step of a transaction runs on the worker's thread, whichever thread emitted the
    // signal that led to it: what it asks of the terminal and the connector, and the outcome.
    QFETCH(QString, foreign);
    QFETCH(bool, finalizes);
    FakeTerminal terminal;
    terminal.onRun = FakeTerminal::OnRun::Hold;
    FakeConnector connector;
    connector.hold = foreign == QLatin1String("answer") || foreign == QLatin1String("failure");
    if (foreign == QLatin1String("failure"))
        connector.errorCode = "160";
    std::atomic<QThread *> finalizedOn{nullptr}, postedOn{nullptr};
    terminal.afterFinalize = [&] { finalizedOn = QThread::currentThread(); };
    WorkerRun run(cardSale(), "15", &terminal, &connector);
    QObject::connect(
        &connector, &FakeConnector::postSeen, &connector, [&] { postedOn = QThread::currentThread(); },
        Qt::DirectConnection);
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.runCount(), 1, 5000);
    if (foreign == QLatin1String("terminal error")) {
        std::thread([&terminal] {
            terminal.release();
            emit terminal.error(QStringLiteral("15"), {{"ErrorCode", "150"}});
        }).join();
    } else {
        std::thread([&terminal] { terminal.deliverHeldCard(); }).join();
        if (connector.hold) {
            QTRY_COMPARE_WITH_TIMEOUT(connector.postCount(), 1, 5000);
            std::thread([&connector] { connector.releaseHeld(); }).join();
        }
    }
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(run.outcomeThread(), run.thread);
    if (foreign != QLatin1String("terminal error"))
        QCOMPARE(postedOn.load(), run.thread);
    QCOMPARE(finalizedOn.load(), finalizes ? run.thread : nullptr);
}

void TestPaymentWorker::signalsDuringTheWorkersDeletionAreDropped()
{
    // The terminal is shared: its statuses and steps keep coming from another thread while
    // the transaction ends and its worker is deleted. What is posted to the worker goes with
    // it; nothing reaches it afterwards (the sanitizer builds see a use after the deletion).
    FakeTerminal terminal;
    terminal.onRun = FakeTerminal::OnRun::Hold;
    FakeConnector connector;
    QSemaphore reachClosed;
    nuv::PaymentWorker::setDestructionHooksForTesting({}, [&reachClosed] { reachClosed.release(); });
    const auto restore = qScopeGuard([] { nuv::PaymentWorker::setDestructionHooksForTesting({}, {}); });
    const int before = nuv::PaymentWorker::liveCount();
    {
        WorkerRun run(cardSale(), "16", &terminal, &connector);
        run.start();
        QTRY_COMPARE_WITH_TIMEOUT(terminal.runCount(), 1, 5000);
        std::atomic<bool> stop{false};
        std::thread chatter([&] {
            while (!stop.load()) {
                emit terminal.display_status(QStringLiteral("16"), QStringLiteral("hold"));
                emit terminal.progress(QStringLiteral("16"), {{"Step", "WaitingForCard"}});
            }
        });
        QThread::msleep(20);
        std::thread([&terminal] {
            terminal.release();
            emit terminal.error(QStringLiteral("16"), {{"ErrorCode", "150"}});
        }).join();
        QVERIFY(reachClosed.tryAcquire(1, 5000));
        QThread::msleep(20); // more comes after the deletion began
        stop = true;
        chatter.join();
        QVERIFY(run.waitForEnd());
        const auto out = run.outcomes();
        QCOMPARE(out.size(), 1);
        QCOMPARE(out[0].kind, QStringLiteral("error"));
        QCOMPARE(out[0].response.value("ErrorCode"), QStringLiteral("150"));
    }
    QCOMPARE(nuv::PaymentWorker::liveCount(), before);
}

void TestPaymentWorker::postUnderWayHoldsTheWorkersDeletion()
{
    // A status of the shared terminal is being posted to the worker from another thread while
    // the transaction ends and the worker's thread deletes the worker (and, as the thread ends,
    // its event dispatcher). The deletion must wait until the post is done.
    FakeTerminal terminal;
    terminal.onRun = FakeTerminal::OnRun::Hold;
    FakeConnector connector;
    QSemaphore entered, reachClosed, inside;
    std::atomic<bool> deletionBegan{false}, closedDuringThePost{false};
    std::atomic<std::thread::id> statusThread{};
    nuv::PaymentWorker::setDestructionHooksForTesting(
        [&entered] { entered.release(); }, [&reachClosed] { reachClosed.release(); },
        [&] {
            if (std::this_thread::get_id() != statusThread.load())
                return;
            inside.release();
            deletionBegan = entered.tryAcquire(1, 5000);
            closedDuringThePost = reachClosed.tryAcquire(1, 300);
        });
    const auto restore = qScopeGuard([] { nuv::PaymentWorker::setDestructionHooksForTesting({}, {}, {}); });
    WorkerRun run(cardSale(), "17", &terminal, &connector);
    // The worker's thread waits inside a progress event until the status is being posted,
    // with the terminal's error already in its queue.
    QObject::connect(
        run.worker, &nuv::PaymentWorker::progress, run.worker, [&inside] { inside.tryAcquire(1, 5000); },
        Qt::DirectConnection);
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.runCount(), 1, 5000);
    std::thread([&terminal] {
        emit terminal.progress(QStringLiteral("17"), {{"Step", "WaitingForCard"}});
        terminal.release();
        emit terminal.error(QStringLiteral("17"), {{"ErrorCode", "150"}});
    }).join();
    std::thread status([&] {
        statusThread = std::this_thread::get_id();
        emit terminal.display_status(QStringLiteral("17"), QStringLiteral("hold"));
    });
    status.join();
    QVERIFY(deletionBegan.load());
    QVERIFY2(!closedDuringThePost.load(), "the worker was deleted while a post to it was under way");
    QVERIFY(reachClosed.tryAcquire(1, 5000));
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].response.value("ErrorCode"), QStringLiteral("150"));
}

void TestPaymentWorker::cancelReachesTheTerminal()
{
    // Whatever terminal the worker was given, a cancel during the card step goes to it, and
    // the card step it ends is the transaction's outcome; the gateway is never asked.
    FakeTerminal terminal;
    terminal.onRun = FakeTerminal::OnRun::Hold;
    terminal.endsCardStepOnCancel = true;
    FakeConnector connector;
    WorkerRun run(cardSale(), "15", &terminal, &connector);
    run.start();
    QTRY_COMPARE_WITH_TIMEOUT(terminal.runCount(), 1, 5000);
    QVERIFY(run.worker->cancel());
    QCOMPARE(terminal.cancels(), QStringList{QStringLiteral("15")});
    QTRY_COMPARE_WITH_TIMEOUT(run.outcomes().size(), 1, 5000);
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    QCOMPARE(out[0].response.value("ErrorCode"), QStringLiteral("151"));
    QCOMPARE(connector.postCount(), 0);
}

void TestPaymentWorker::cancelOnceTheRequestIsOutLeavesTheCardStep()
{
    // The operator cancels once the request has gone, before the terminal's call that began
    // the card step has returned: the card step is not ended under the request (its end
    // would pass for the outcome while the gateway may approve). The pinpad hears a decline
    // after the gateway's answer, and the approval is voided.
    struct CancellingConnector : FakeConnector
    {
        nuv::PaymentWorker *worker = nullptr;
        int run_transaction(nuv::TransactionRecord record, QString &transaction_id) override
        {
            const int r = FakeConnector::run_transaction(record, transaction_id);
            if (worker && postCount() == 1)
                cancelTaken = worker->cancel();
            return r;
        }
        std::atomic<bool> cancelTaken{false};
    };
    FakeTerminal terminal; // hands the card over inside run_transaction
    terminal.endsCardStepOnCancel = true;
    CancellingConnector connector;
    connector.hold = true;
    queueLater(connector, "Status=success;ResponseCode=000;NewGTRC=V1");
    WorkerRun run(cardSale(), "23", &terminal, &connector);
    connector.worker = run.worker;
    run.start();
    QTRY_COMPARE(connector.postCount(), 1);
    // The terminal's call has returned (or the card step was told to end).
    QTRY_VERIFY(run.worker->holdsPinpad() || !terminal.cancels().isEmpty());
    QTRY_VERIFY(connector.cancelTaken.load());
    QTest::qWait(50); // a card step ended by a cancel would answer meanwhile (on this thread)
    QVERIFY(terminal.cancels().isEmpty());
    QVERIFY(run.outcomes().isEmpty());
    connector.hold = false;
    connector.releaseHeld();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].response.value("ErrorCode"), QStringLiteral("151"));
    QCOMPARE(out[0].response.value("ReversalStatus"), QStringLiteral("success"));
    QCOMPARE(terminal.finalizeIds, QStringList{"23"});
    QCOMPARE(terminal.lastFinalizeRecord.value("ErrorCode"), QStringLiteral("151"));
    QCOMPARE(connector.postCount(), 2);
    QCOMPARE(connector.posted.at(1).value("GTRC"), QStringLiteral("G1"));
}

void TestPaymentWorker::pinpadLostWhileTheGatewayIsAsked_data()
{
    QTest::addColumn<QString>("answer"); // the sale's: "k=v;..." or "118" (written, never answered)
    QTest::addColumn<bool>("cancel");    // the operator cancels before the pinpad ends
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("voided"); // the Void's "GTRC", "-" for none sent
    QTest::addColumn<QString>("reversalStatus");

    const QString approved = "Status=success;ResponseCode=000;AuthCode=A1;NewGTRC=G1";
    QTest::newRow("approved meanwhile: voided") << approved << false << "153"
                                                << "G1"
                                                << "success";
    QTest::newRow("declined meanwhile") << "Status=fail;ResponseCode=051;ResponseText=DECLINED" << false << "153"
                                        << "-"
                                        << "";
    QTest::newRow("no answer: voided by trace number") << "118" << false << "153"
                                                       << ""
                                                       << "success";
    QTest::newRow("cancelled, then approved: voided") << approved << true << "151"
                                                      << "G1"
                                                      << "success";
    QTest::newRow("cancelled, then declined") << "Status=fail;ResponseCode=051" << true << "151"
                                              << "-"
                                              << "";
}

void TestPaymentWorker::pinpadLostWhileTheGatewayIsAsked()
{
    // The pinpad's link fails after it handed the card over, while the gateway is still
    // asked: the transaction waits for the gateway's outcome, so that an approval given
    // meanwhile does not stand unseen.
    QFETCH(QString, answer);
    QFETCH(bool, cancel);
    QFETCH(QString, code);
    QFETCH(QString, voided);
    QFETCH(QString, reversalStatus);
    FakeTerminal terminal;
    FakeConnector connector;
    connector.hold = true;
    if (answer == "118")
        connector.errorCode = answer;
    else
        connector.answer = saleWith(answer, {});
    queueLater(connector, "Status=success;ResponseCode=000;NewGTRC=V1");
    WorkerRun run(cardSale(), "21", &terminal, &connector);
    run.start();
    QTRY_COMPARE(connector.postCount(), 1);
    QTRY_VERIFY(run.worker->holdsPinpad()); // the card step's call has returned
    if (cancel)
        QVERIFY(run.worker->cancel());
    // From this thread, as the terminal emits from its own.
    emit terminal.error("21", {{"ErrorCode", "153"}});
    // The pinpad is free for the next transaction: a cancel of "the one on the pinpad" is
    // not this one's any more.
    QTRY_VERIFY(!run.worker->holdsPinpad());
    QVERIFY(run.outcomes().isEmpty());
    connector.hold = false;
    connector.releaseHeld();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("error"));
    QCOMPARE(out[0].response.value("ErrorCode"), code);
    QCOMPARE(out[0].response.value("ReversalStatus"), reversalStatus);
    QVERIFY(!out[0].response.contains("AuthCode"));
    QCOMPARE(connector.postCount(), voided == "-" ? 1 : 2);
    if (voided != "-") {
        QCOMPARE(connector.posted.at(1).value("TransType"), QStringLiteral("Void"));
        QCOMPARE(connector.posted.at(1).value("GTRC"), voided);
        QCOMPARE(connector.posted.at(1).value("SourceTraceNum"), QStringLiteral("77"));
    }
    // The pinpad had ended: it is not asked to complete anything.
    QVERIFY(terminal.finalizeIds.isEmpty());
}

void TestPaymentWorker::gatewayOutcomeGoesToThePinpadWithoutAskingItsLink_data()
{
    QTest::addColumn<QString>("answer"); // "k=v;..." or an error code of the post
    QTest::addColumn<bool>("open");      // what the link would say
    QTest::newRow("approved, link open") << "Status=success;ResponseCode=000;NewGTRC=G1" << true;
    QTest::newRow("approved, link closed") << "Status=success;ResponseCode=000;NewGTRC=G1" << false;
    QTest::newRow("declined") << "Status=fail;ResponseCode=051" << true;
    QTest::newRow("not answered") << "118" << true;
}

void TestPaymentWorker::gatewayOutcomeGoesToThePinpadWithoutAskingItsLink()
{
    // Asking the terminal whether its link is open is a hop to its thread that may wait
    // seconds, on the gateway's thread: the completion goes to the pinpad, which answers
    // for a closed link itself.
    QFETCH(QString, answer);
    QFETCH(bool, open);
    FakeTerminal terminal;
    terminal.open = open;
    FakeConnector connector;
    if (answer.contains('='))
        connector.answer = saleWith(answer, {});
    else
        connector.errorCode = answer;
    queueLater(connector, "Status=success;ResponseCode=000");
    WorkerRun run(cardSale(), "22", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    QCOMPARE(terminal.finalizeIds, QStringList{"22"});
    QCOMPARE(run.outcomes().size(), 1);
    QCOMPARE(terminal.isOpenCalls.load(), 0);
}

QTEST_GUILESS_MAIN(TestPaymentWorker)
#include "tst_paymentworker.moc"
