#include "fakes.h"
#include "paymentworker.h"

#include <QtTest>

#include <memory>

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
        QObject::connect(worker, &nuv::PaymentWorker::finished, worker,
                         [this](const QString &i, const QString &r, const TransactionRecord &d) { add("finished", i, r, d); },
                         Qt::DirectConnection);
        QObject::connect(worker, &nuv::PaymentWorker::error, worker,
                         [this](const QString &i, const QString &r, const TransactionRecord &d) { add("error", i, r, d); },
                         Qt::DirectConnection);
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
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

    nuv::PaymentWorker *worker;
    QThread *thread;

private:
    void add(const QString &kind, const QString &id, const QString &ref, const TransactionRecord &data)
    {
        QMutexLocker lock(&mutex);
        list << Outcome{kind, id, ref, data};
    }
    QMutex mutex;
    QList<Outcome> list;
};

TransactionRecord cardSale()
{
    return {{"GMID", "m"}, {"GTID", "t"}, {"GMPW", "p"}, {"TransType", "Sale"}, {"MainAmt", "1000"}};
}

int notImplementedLines = 0;
QtMessageHandler previousHandler = nullptr;
void countingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message == QLatin1String("Not implemented"))
        ++notImplementedLines;
    previousHandler(type, context, message);
}

} // namespace

class TestPaymentWorker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        previousHandler = qInstallMessageHandler(countingHandler);
        // The SDK's categories start at warning level; "Not implemented" is a debug line.
        QLoggingCategory::setFilterRules(QStringLiteral("nuv.*.debug=true"));
    }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }
    void init() { notImplementedLines = 0; }

    void requestCheckFailsWithoutTouchingCollaborators();
    void noCardRequestIsAnsweredFromTheRequest();
    void noCardRequestCheckFails();
    void cardSaleRunsTheWholeRoad();
    void gatewayFailureIsFinalizedOnTheTerminal_data();
    void gatewayFailureIsFinalizedOnTheTerminal();
    void terminalErrorAfterApprovalWithdrawsIt();
    void closedLinkAfterAnswerIsLoggedAndFinalized();
    void answerWithoutNewGtrc();
    void busyTerminalRefusesSecondTransactionOnly();
    void workerIsDeletedWithItsThread();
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
    QCOMPARE(out[0].response, (TransactionRecord{{"ErrorCode", "101"}, {"ErrorText", "Invalid GMID"},
                                                 {"ResponseText", "Invalid GMID"}, {"ResponseCode", "01"},
                                                 {"Status", "fail"}, {"NewGTRC", ""}}));
    QVERIFY(terminal.runIds.isEmpty());
    QVERIFY(connector.ids.isEmpty());
}

void TestPaymentWorker::noCardRequestIsAnsweredFromTheRequest()
{
    FakeTerminal terminal;
    FakeConnector connector;
    TransactionRecord request = cardSale();
    request.insert("TransType", "Void");
    request.insert("GTRC", "123");
    request.insert("Track2", "4111111111111111=3012"); // stays inside
    WorkerRun run(request, "1", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    const auto out = run.outcomes();
    QCOMPARE(out.size(), 1);
    QCOMPARE(out[0].kind, QStringLiteral("finished"));
    const TransactionRecord &r = out[0].response;
    QCOMPARE(r.value("GTRC"), QStringLiteral("123"));
    QCOMPARE(r.value("EntryMode"), QStringLiteral("Swipe"));
    QCOMPARE(r.value("ErrorCode"), QStringLiteral("999"));
    QCOMPARE(r.value("ErrorText"), QStringLiteral("#undefined#"));
    QCOMPARE(r.value("ResponseCode"), QStringLiteral("99"));
    QCOMPARE(r.value("Status"), QStringLiteral("fail"));
    QVERIFY(r.contains("NewGTRC"));
    QVERIFY(!r.contains("Track2"));
    QVERIFY(!r.contains("EntryModel"));
    QVERIFY(terminal.runIds.isEmpty());
    QVERIFY(connector.ids.isEmpty());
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
    FakeConnector connector;
    WorkerRun run(cardSale(), "3", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    QCOMPARE(terminal.runIds, QStringList{"3"});
    QCOMPARE(connector.ids, QStringList{"3"});
    QCOMPARE(terminal.finalizeIds, QStringList{"3"});
    // The gateway got the request with the card data; the terminal the gateway's answer too.
    QCOMPARE(connector.lastPosted.value("Track2"), terminal.cardRecord.value("Track2"));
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
    QCOMPARE(notImplementedLines, 0);
}

void TestPaymentWorker::gatewayFailureIsFinalizedOnTheTerminal_data()
{
    QTest::addColumn<QString>("code");
    QTest::newRow("unreachable") << "160";
    QTest::newRow("time-out") << "118";
}

void TestPaymentWorker::gatewayFailureIsFinalizedOnTheTerminal()
{
    QFETCH(QString, code);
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
    QCOMPARE(notImplementedLines, 1);
}

void TestPaymentWorker::closedLinkAfterAnswerIsLoggedAndFinalized()
{
    FakeTerminal terminal;
    terminal.open = false;
    FakeConnector connector;
    WorkerRun run(cardSale(), "6", &terminal, &connector);
    run.start();
    QVERIFY(run.waitForEnd());
    QCOMPARE(terminal.finalizeIds, QStringList{"6"});
    QCOMPARE(notImplementedLines, 1);
    QCOMPARE(run.outcomes().size(), 1);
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
    WorkerRun b(cardSale(), "2", &terminal, &connector);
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

QTEST_GUILESS_MAIN(TestPaymentWorker)
#include "tst_paymentworker.moc"
