#include "zpinpaderrorcode.h"
#include "countedthread.h"
#include "fakepinpadservice.h"
#include "logcapture.h"
#include "terminalimpl.h"
#include "terminalworker.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using nuv::TransactionRecord;

namespace {

struct Event
{
    QString kind; // cardData, finished, error, status
    QString id;
    TransactionRecord record;
    QString status;
};

// Collects the terminal's signals from whatever thread emits them.
class Probe
{
public:
    explicit Probe(nuv::TerminalImpl &terminal)
    {
        QObject::connect(
            &terminal, &nuv::TerminalInterface::cardData, &terminal,
            [this](QString id, const TransactionRecord &r) {
                add({"cardData", id, r, {}});
            },
            Qt::DirectConnection);
        QObject::connect(
            &terminal, &nuv::TerminalInterface::finished, &terminal,
            [this](QString id, const TransactionRecord &r) {
                add({"finished", id, r, {}});
            },
            Qt::DirectConnection);
        QObject::connect(
            &terminal, &nuv::TerminalInterface::error, &terminal,
            [this](QString id, const TransactionRecord &r) {
                add({"error", id, r, {}});
            },
            Qt::DirectConnection);
        QObject::connect(
            &terminal, &nuv::TerminalInterface::display_status, &terminal,
            [this](const QString &id, const QString &s) {
                add({"status", id, {}, s});
            },
            Qt::DirectConnection);
    }
    QList<Event> events()
    {
        QMutexLocker lock(&m_mutex);
        return m_events;
    }
    // The outcome events (everything but status texts).
    QList<Event> outcomes()
    {
        QList<Event> out;
        for (const Event &e : events())
            if (e.kind != QLatin1String("status"))
                out << e;
        return out;
    }
    int outcomeCount() { return outcomes().size(); }
    QStringList statuses()
    {
        QStringList out;
        for (const Event &e : events())
            if (e.kind == QLatin1String("status"))
                out << e.status;
        return out;
    }

private:
    void add(const Event &e)
    {
        QMutexLocker lock(&m_mutex);
        m_events << e;
    }
    QMutex m_mutex;
    QList<Event> m_events;
};

TransactionRecord sale()
{
    return {{"GMID", "m"}, {"GTID", "t"}, {"GMPW", "p"}, {"TransType", "Sale"}, {"MainAmt", "1000"}};
}

// Completes a transaction whose card was read, as the payment worker would once the gateway
// has approved, and waits for its end.
bool approveAndWait(nuv::TerminalImpl &terminal, Probe &probe, QString id)
{
    const int before = probe.outcomeCount();
    TransactionRecord record = sale();
    record.insert("Status", "success");
    terminal.finalize_transaction(record, id);
    return QTest::qWaitFor([&] { return probe.outcomeCount() > before; }, 5000)
        && probe.outcomes().last().kind == QLatin1String("finished");
}

// What every case starts from: a terminal, a probe on its signals and a sale to post.
struct TerminalRig
{
    nuv::TerminalImpl terminal;
    Probe probe{terminal};
    TransactionRecord request = sale();

    // Posts the sale under `id` and waits until `outcomes` outcomes have been seen in all;
    // false when the terminal refused the post or the count is not reached or is passed.
    bool post(QString id, int outcomes = 1)
    {
        return terminal.run_transaction(request, id) == 0 && waitForOutcomes(outcomes);
    }
    bool waitForOutcomes(int outcomes)
    {
        return QTest::qWaitFor([&] { return probe.outcomeCount() >= outcomes; }, 5000)
            && probe.outcomeCount() == outcomes;
    }
    bool approve(const QString &id) { return approveAndWait(terminal, probe, id); }
    Event outcome(int i) { return probe.outcomes().value(i); }
};

} // namespace

class TestTerminal : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cardStep_data();
    void cardStep();
    void statusTextsComeBeforeCardData();
    void finalization_data();
    void finalization();
    void repeatedAuthorizationExchangeIsBounded();
    void secondAnswerDuringTheCompletionIsNotGivenToThePinpad();
    void answerBeforeTheCardIsReadIsNotGivenToThePinpad();
    void busyRefusalIsSynchronousAndLeavesFirstAlone();
    void receiverOfFinishedIsRefused();
    void postFromAnotherThreadDuringTheLastSignalIsAdmitted();
    void linkErrorAfterCardData();
    void cancelDuringTheCardStep_data();
    void cancelDuringTheCardStep();
    void cancelOnceTheCardIsHandedOver();
    void cancelRacingTheCardStepIsDecidedOnce();
    void isOpenAsksTheService();
    void errorInsideAStepEndsTheTransactionOnce_data();
    void errorInsideAStepEndsTheTransactionOnce();
    void repeatedErrorInsideAStepGivesOneOutcome_data();
    void repeatedErrorInsideAStepGivesOneOutcome();
    void errorBeforeTheGatewaysAnswerIsHandledFirst();
    void errorInsideTheLastCompletionStepIsTheOutcome_data();
    void errorInsideTheLastCompletionStepIsTheOutcome();
    void linkThatCannotConnect();
    void workerDeletedWithoutItsLastSignalIsForgottenFirst();
    void terminalReleasedInsideItsLastSignalGoesWhenTheSignalReturns();
    void noWorker();
    void finalizeForAnotherTransaction();
    void networkLink_data();
    void networkLink();

private:
    void useSettings(const QString &ini);
    // Hands the terminal the gateway's approval, with the pinpad set to report a link error
    // inside the EMV completion.
    void finalizeApprovedWithLinkErrorInEmv(TerminalRig &rig, QString &id);
    std::shared_ptr<PinpadScript> m_script;
    QTemporaryDir m_appDir;
};

void TestTerminal::finalizeApprovedWithLinkErrorInEmv(TerminalRig &rig, QString &id)
{
    {
        QMutexLocker lock(&m_script->mutex);
        m_script->errorInsideEmvResponse = true;
    }
    TransactionRecord record = rig.request;
    record.insert("Status", "success");
    rig.terminal.finalize_transaction(record, id);
}

void TestTerminal::initTestCase()
{
    QVERIFY(m_appDir.isValid());
    qputenv("NUVSDK_APP_DIR", m_appDir.path().toLocal8Bit());
    QDir(m_appDir.path()).mkpath("conf");
}

void TestTerminal::useSettings(const QString &ini)
{
    QFile f(m_appDir.filePath("conf/nuvsdk.ini"));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(ini.toUtf8());
}

void TestTerminal::init()
{
    useSettings(QString());
    m_script = std::make_shared<PinpadScript>();
    auto script = m_script;
    nuv::TerminalWorker::setServiceMakerForTesting([script](int channel) {
        {
            QMutexLocker lock(&script->mutex);
            script->channelType = channel;
        }
        return new FakePinpadService(script);
    });
}

void TestTerminal::cleanup()
{
    nuv::TerminalWorker::setServiceMakerForTesting({});
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
}

void TestTerminal::cardStep_data()
{
    QTest::addColumn<int>("test"); // second communicateTest answer
    QTest::addColumn<int>("deviceResult");
    QTest::addColumn<QString>("emv1010"); // hexadecimal status code in the answer, if any
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("deviceCalled");

    QTest::newRow("card read") << 1 << 0 << ""
                               << "cardData"
                               << "" << true;
    QTest::newRow("no answer") << 0 << 0 << ""
                               << "error"
                               << "150" << false;
    QTest::newRow("serial number not defined") << -1 << 0 << ""
                                               << "error"
                                               << "150" << false;
    QTest::newRow("pinpad busy") << -2 << 0 << ""
                                 << "error"
                                 << "149" << false;
    QTest::newRow("other answer") << -3 << 0 << ""
                                  << "error"
                                  << "150" << false;
    QTest::newRow("cancelled") << 1 << -2 << ""
                               << "error"
                               << "151" << true;
    QTest::newRow("timed out") << 1 << -3 << ""
                               << "error"
                               << "152" << true;
    QTest::newRow("link closed") << 1 << -4 << ""
                                 << "error"
                                 << "153" << true;
    QTest::newRow("failed") << 1 << -1 << ""
                            << "error"
                            << "154" << true;
    QTest::newRow("failed with status code") << 1 << -1 << "41525254"
                                             << "error"
                                             << "154" << true;
    QTest::newRow("failed with garbled status code") << 1 << -1 << "4x15-252 54"
                                                     << "error"
                                                     << "154" << true;
}

void TestTerminal::cardStep()
{
    QFETCH(int, test);
    QFETCH(int, deviceResult);
    QFETCH(QString, emv1010);
    QFETCH(QString, kind);
    QFETCH(QString, code);
    QFETCH(bool, deviceCalled);
    m_script->tests = {0, test};
    m_script->deviceResult = deviceResult;
    if (!emv1010.isEmpty())
        m_script->deviceAnswer.insert("EMV1010", emv1010);

    TerminalRig rig;
    QString id = "11";
    QCOMPARE(rig.terminal.run_transaction(rig.request, id), 0);
    QVERIFY(rig.waitForOutcomes(1));
    const Event e = rig.outcome(0);
    QCOMPARE(e.kind, kind);
    QCOMPARE(e.id, id);
    QCOMPARE(e.record.value("ErrorCode"), code);
    QCOMPARE(m_script->deviceCalls, deviceCalled ? 1 : 0);
    QCOMPARE(m_script->channelType, 3);
    if (kind == QLatin1String("cardData")) {
        QCOMPARE(e.record, m_script->deviceAnswer);
        QVERIFY(rig.terminal.isOpen());
        QVERIFY(rig.approve(id));
    }
    if (!emv1010.isEmpty())
        QCOMPARE(e.record.value("ResponseText"), pinpad::ZPinPadErrorCode::getErrorByCode("ARRT"));
    else if (kind == QLatin1String("error"))
        QVERIFY(!e.record.contains("ResponseText"));
    QVERIFY(!pinpad::ZPinPadErrorCode::getErrorByCode("ARRT").isEmpty());

    if (kind == QLatin1String("error")) {
        // The terminal is free again.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.terminal.isOpen(), 5000);
        m_script->tests = {0, 1};
        m_script->testCalls = 0;
        m_script->deviceResult = 0;
        QString next = "12";
        QVERIFY(rig.post(next, 2));
        QCOMPARE(rig.outcome(1).id, next);
        QVERIFY(rig.approve(next));
    }
}

void TestTerminal::cancelDuringTheCardStep_data()
{
    QTest::addColumn<bool>("neverConnected");   // the Bluetooth link never comes up
    QTest::addColumn<bool>("open");             // the session is still open when the service returns
    QTest::addColumn<bool>("errorInsideClose"); // the link fails as the session is closed
    QTest::addColumn<int>("closeCalls");
    QTest::addColumn<int>("deviceCalls");
    QTest::newRow("waiting for the card, session open") << false << true << false << 1 << 1;
    QTest::newRow("waiting for the card, session ended by the service") << false << false << false << 0 << 1;
    QTest::newRow("waiting for the Bluetooth link") << true << false << false << 0 << 0;
    // The cancel was taken: a link that then fails does not turn it into a link error.
    QTest::newRow("waiting for the card, link fails as the session closes") << false << true << true << 1 << 1;
}

// An operator's cancel from another thread while the card step waits in its local event loop:
// the service hears Cancel() on the worker's thread, the wait ends long before its own end,
// an open session is closed (the offline message), and the one outcome is 151.
void TestTerminal::cancelDuringTheCardStep()
{
    QFETCH(bool, neverConnected);
    QFETCH(bool, open);
    QFETCH(bool, errorInsideClose);
    QFETCH(int, closeCalls);
    QFETCH(int, deviceCalls);
    const auto script = [this](const std::function<void(PinpadScript &)> &f) {
        QMutexLocker lock(&m_script->mutex);
        f(*m_script);
    };
    const auto count = [this](int PinpadScript::*field) {
        QMutexLocker lock(&m_script->mutex);
        return (*m_script).*field;
    };
    script([&](PinpadScript &s) {
        s.holdCardStep = true;
        s.neverConnected = neverConnected;
        s.open = open;
        s.errorInsideClose = errorInsideClose;
    });

    TerminalRig rig;
    QString id = "21";
    QCOMPARE(rig.terminal.run_transaction(rig.request, id), 0);
    if (neverConnected)
        QTRY_VERIFY_WITH_TIMEOUT(count(&PinpadScript::testCalls) >= 1, 5000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(count(&PinpadScript::holding) >= 1, 5000);
    // From a host thread, as a till's cancel button would.
    std::atomic<bool> taken{false};
    std::unique_ptr<QThread> host(QThread::create([&] { taken = rig.terminal.cancel(id); }));
    host->start();
    QVERIFY(host->wait(5000));
    QVERIFY(taken);
    QVERIFY(rig.waitForOutcomes(1)); // well before the 20 s hold
    const Event e = rig.outcome(0);
    QCOMPARE(e.kind, QStringLiteral("error"));
    QCOMPARE(e.id, id);
    QCOMPARE(e.record.value("ErrorCode"), QStringLiteral("151"));
    QCOMPARE(count(&PinpadScript::cancels), 1);
    QCOMPARE(count(&PinpadScript::closeCalls), closeCalls);
    QCOMPARE(count(&PinpadScript::deviceCalls), deviceCalls);
    QVERIFY(!rig.terminal.cancel(id)); // over

    // The terminal takes the next transaction.
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
    script([](PinpadScript &s) {
        s.holdCardStep = false;
        s.neverConnected = false;
        s.open = true;
        s.errorInsideClose = false;
        s.testCalls = 0;
    });
    QString next = "22";
    QVERIFY(rig.post(next, 2));
    QCOMPARE(rig.outcome(1).kind, QStringLiteral("cardData"));
    QVERIFY(rig.approve(next));
}

// Once the card data is out, the pinpad side is not the cancel's to end: the payment worker
// declines it through the finalization instead.
void TestTerminal::cancelOnceTheCardIsHandedOver()
{
    TerminalRig rig;
    QString id = "23";
    QVERIFY(!rig.terminal.cancel(id)); // not held yet
    QVERIFY(rig.post(id));
    QCOMPARE(rig.outcome(0).kind, QStringLiteral("cardData"));
    QVERIFY(!rig.terminal.cancel(id));
    QVERIFY(!rig.terminal.cancel(QStringLiteral("another")));
    QVERIFY(rig.approve(id));
    QCOMPARE(m_script->cancels, 0);
    QCOMPARE(m_script->closeCalls, 0);
}

// A host thread cancels while the card step runs on, at whatever point the scheduler puts it:
// a cancel that was taken is the one outcome (151, no card data); one that was not leaves the
// card data as the outcome and the transaction completes.
void TestTerminal::cancelRacingTheCardStepIsDecidedOnce()
{
    TerminalRig rig;
    for (int i = 0; i < 40; ++i) {
        {
            QMutexLocker lock(&m_script->mutex);
            m_script->testCalls = 0;
        }
        const QString id = QString::number(100 + i);
        const int before = rig.probe.outcomeCount();
        std::atomic<bool> stop{false};
        std::atomic<bool> taken{false};
        std::unique_ptr<QThread> host(QThread::create([&, i] {
            // From once the link is being started, after a pause that differs per round.
            while (!stop && [this] {
                QMutexLocker lock(&m_script->mutex);
                return m_script->testCalls == 0;
            }())
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 6)));
            while (!stop && !taken)
                taken = rig.terminal.cancel(id);
        }));
        host->start();
        QString tid = id;
        QCOMPARE(rig.terminal.run_transaction(rig.request, tid), 0);
        QVERIFY(rig.waitForOutcomes(before + 1));
        stop = true;
        QVERIFY(host->wait(5000));
        const Event first = rig.outcome(before);
        QCOMPARE(first.id, id);
        if (taken) {
            QCOMPARE(first.kind, QStringLiteral("error"));
            QCOMPARE(first.record.value("ErrorCode"), QStringLiteral("151"));
        } else {
            QCOMPARE(first.kind, QStringLiteral("cardData"));
            QVERIFY(rig.approve(id));
        }
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
        QCOMPARE(rig.probe.outcomeCount(), before + (taken ? 1 : 2));
    }
}

void TestTerminal::statusTextsComeBeforeCardData()
{
    TerminalRig rig;
    QVERIFY(rig.post("1"));
    const QList<Event> events = rig.probe.events();
    QStringList order;
    for (const Event &e : events)
        order << (e.kind == QLatin1String("status") ? e.status : e.kind);
    QCOMPARE(order,
             (QStringList{"Connecting to the Bluetooth terminal00:11:22:33:44:55", "display message: pinpad connected",
                          "cardData"}));
    QCOMPARE(m_script->testCalls, 2);
    QVERIFY(rig.approve("1"));
}

void TestTerminal::finalization_data()
{
    QTest::addColumn<TransactionRecord>("extra"); // gateway answer merged into the sale
    QTest::addColumn<QList<int>>("results");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("emv8a"); // what the pinpad was given

    const TransactionRecord approved{{"Status", "success"}, {"ResponseCode", "000"}, {"AuthCode", "A1"}};
    QTest::newRow("swipe approved") << approved << QList<int>{1} << "finished"
                                    << ""
                                    << "";
    QTest::newRow("swipe declined by processor")
        << TransactionRecord{{"Status", "fail"}, {"ErrorCode", "051"}} << QList<int>{1} << "error"
        << "051"
        << "";
    // "none": the error carries no ErrorCode of the pinpad's, only the gateway's ResponseCode.
    QTest::newRow("swipe declined, response code only")
        << TransactionRecord{{"Status", "fail"}, {"ResponseCode", "05"}} << QList<int>{1} << "error"
        << "none"
        << "";
    QTest::newRow("swipe declined without a code") << TransactionRecord{{"Status", "fail"}} << QList<int>{1} << "error"
                                                   << "155"
                                                   << "";
    QTest::newRow("chip approved") << approved << QList<int>{2} << "finished"
                                   << ""
                                   << "";
    QTest::newRow("chip declined by both")
        << TransactionRecord{{"Status", "fail"}, {"ErrorCode", "005"}} << QList<int>{3} << "error"
        << "005"
        << "";
    QTest::newRow("card refused an approval") << approved << QList<int>{4} << "error"
                                              << "155"
                                              << "";
    QTest::newRow("second exchange") << approved << QList<int>{5, 2} << "finished"
                                     << ""
                                     << "";
    QTest::newRow("link closed") << approved << QList<int>{-4} << "error"
                                 << "153"
                                 << "";
    QTest::newRow("undefined result") << approved << QList<int>{0} << "error"
                                      << "155"
                                      << "";
    QTest::newRow("gateway unreachable") << TransactionRecord{{"ErrorCode", "160"}} << QList<int>{1} << "error"
                                         << "160"
                                         << "";
    QTest::newRow("gateway time-out") << TransactionRecord{{"ErrorCode", "118"}} << QList<int>{-4} << "error"
                                      << "118"
                                      << "";
    QTest::newRow("device request, closed by design")
        << TransactionRecord{{"Status", "success"}, {"PinPadSignalMessageRequest", "PinPadSignalMessageRequest"}}
        << QList<int>{-4} << "finished"
        << ""
        << "";
    QTest::newRow("device request failed")
        << TransactionRecord{{"Status", "fail"},
                             {"ErrorCode", "175"},
                             {"PinPadSignalMessageRequest", "PinPadSignalMessageRequest"}}
        << QList<int>{-4} << "error"
        << "175"
        << "";
    QTest::newRow("offline approval gets 8A")
        << TransactionRecord{{"Status", "success"}, {"IsOffline", "y"}} << QList<int>{1} << "finished"
        << ""
        << "00";
    QTest::newRow("offline approval keeps its 8A")
        << TransactionRecord{{"Status", "success"}, {"IsOffline", "Y"}, {"EMV8A", "3030"}} << QList<int>{1}
        << "finished"
        << ""
        << "3030";
    QTest::newRow("inquiry gets 8A") << TransactionRecord{{"Status", "success"}, {"TransType", "Inquiry"}}
                                     << QList<int>{1} << "finished"
                                     << ""
                                     << "00";
    QTest::newRow("declined offline gets no 8A")
        << TransactionRecord{{"Status", "fail"}, {"IsOffline", "Y"}, {"ErrorCode", "005"}} << QList<int>{1} << "error"
        << "005"
        << "";
}

void TestTerminal::finalization()
{
    QFETCH(TransactionRecord, extra);
    QFETCH(QList<int>, results);
    QFETCH(QString, kind);
    QFETCH(QString, code);
    QFETCH(QString, emv8a);
    m_script->emvResults = results;

    TerminalRig rig;
    QString id = "21";
    QVERIFY(rig.post(id));
    QCOMPARE(rig.outcome(0).kind, QStringLiteral("cardData"));

    TransactionRecord record = rig.request;
    nuv::mergeRecord(record, rig.outcome(0).record);
    nuv::mergeRecord(record, extra);
    const TransactionRecord given = record;
    QCOMPARE(rig.terminal.finalize_transaction(record, id), 0);
    QCOMPARE(record, given); // the caller's record is not changed
    QVERIFY(rig.waitForOutcomes(2));
    const Event e = rig.outcome(1);
    QCOMPARE(e.kind, kind);
    QCOMPARE(e.id, id);
    if (code == QLatin1String("none")) {
        QVERIFY(!e.record.contains("ErrorCode"));
        QCOMPARE(e.record.value("ResponseCode"), extra.value("ResponseCode"));
    } else if (!code.isEmpty())
        QCOMPARE(e.record.value("ErrorCode"), code);
    else if (extra.contains("ErrorCode"))
        QCOMPARE(e.record.value("ErrorCode"), extra.value("ErrorCode"));
    QCOMPARE(m_script->emvCalls, results.size());
    QCOMPARE(m_script->emvRecords.first().value("EMV8A"), emv8a);
    if (results.size() > 1) // the answer of the first exchange went into the second
        QCOMPARE(m_script->emvRecords[1].value("EMV1003"), QStringLiteral("41"));
    // Once the worker's thread has ended nothing more can come.
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
    QCOMPARE(rig.probe.outcomeCount(), 2);
    QVERIFY(!rig.terminal.isOpen());
}

void TestTerminal::repeatedAuthorizationExchangeIsBounded()
{
    m_script->emvResults = {5};
    TerminalRig rig;
    QString id = "5";
    QVERIFY(rig.post(id));
    TransactionRecord record = rig.request;
    record.insert("Status", "success");
    rig.terminal.finalize_transaction(record, id);
    QVERIFY(rig.waitForOutcomes(2));
    QCOMPARE(rig.outcome(1).kind, QStringLiteral("error"));
    QCOMPARE(rig.outcome(1).record.value("ErrorCode"), QStringLiteral("155"));
    QCOMPARE(m_script->emvCalls, 16); // at most 16 authorization exchanges
}

// The gateway's answer and a decline can both reach the terminal; while the pinpad completes
// the first, the second arrives inside the completion's wait and must not start a completion
// of its own in the middle of the first.
void TestTerminal::secondAnswerDuringTheCompletionIsNotGivenToThePinpad()
{
    m_script->holdEmv = true;
    TerminalRig rig;
    QString id = "41";
    QVERIFY(rig.post(id));
    QCOMPARE(rig.outcome(0).kind, QStringLiteral("cardData"));
    TransactionRecord approved = rig.request;
    approved.insert("Status", "success");
    rig.terminal.finalize_transaction(approved, id);
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            QMutexLocker lock(&m_script->mutex);
            return m_script->emvHolding == 1;
        }(),
        5000);
    TransactionRecord declined = rig.request;
    declined.insert("Status", "fail");
    declined.insert("ErrorCode", "151");
    rig.terminal.finalize_transaction(declined, id);
    // Queued to the worker's thread behind the second answer: the hold ends only once that
    // answer has been handed to the worker.
    QObject *service = nullptr;
    {
        QMutexLocker lock(&m_script->mutex);
        service = m_script->service;
    }
    QVERIFY(service);
    auto *fake = static_cast<FakePinpadService *>(service);
    QMetaObject::invokeMethod(
        fake, [fake] { fake->releaseHold(); }, Qt::QueuedConnection);
    QVERIFY(rig.waitForOutcomes(2));
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
    QCOMPARE(rig.probe.outcomeCount(), 2);
    QCOMPARE(rig.outcome(1).kind, QStringLiteral("finished"));
    QCOMPARE(m_script->emvCalls, 1);
    QCOMPARE(m_script->emvRecords.value(0).value("Status"), QStringLiteral("success"));
}

// An answer for the transaction while the card is still being read (it can only be a stray
// one) is not given to the pinpad in the middle of the card step; the card step ends as it
// would have without it.
void TestTerminal::answerBeforeTheCardIsReadIsNotGivenToThePinpad()
{
    m_script->holdCardStep = true;
    TerminalRig rig;
    QString id = "45";
    QCOMPARE(rig.terminal.run_transaction(rig.request, id), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            QMutexLocker lock(&m_script->mutex);
            return m_script->holding == 1;
        }(),
        5000);
    TransactionRecord approved = rig.request;
    approved.insert("Status", "success");
    QCOMPARE(rig.terminal.finalize_transaction(approved, id), 0);
    // Queued to the worker behind the answer: ends the card step's wait once the answer has
    // been handed over.
    QVERIFY(rig.terminal.cancel(id));
    QVERIFY(rig.waitForOutcomes(1));
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
    QCOMPARE(rig.probe.outcomeCount(), 1);
    QCOMPARE(rig.outcome(0).kind, QStringLiteral("error"));
    QCOMPARE(rig.outcome(0).record.value("ErrorCode"), QStringLiteral("151"));
    QCOMPARE(m_script->emvCalls, 0);
}

void TestTerminal::busyRefusalIsSynchronousAndLeavesFirstAlone()
{
    TerminalRig rig;
    QString first = "1", second = "2";
    QCOMPARE(rig.terminal.run_transaction(rig.request, first), 0);
    QCOMPARE(rig.terminal.run_transaction(rig.request, second), -1);
    // Emitted before run_transaction returned.
    const QList<Event> afterRefusal = rig.probe.outcomes();
    QVERIFY(!afterRefusal.isEmpty());
    QCOMPARE(afterRefusal.last().kind, QStringLiteral("error"));
    QCOMPARE(afterRefusal.last().id, second);
    QCOMPARE(afterRefusal.last().record, (TransactionRecord{{"ErrorCode", "149"}}));

    QVERIFY(rig.waitForOutcomes(2));
    Event card;
    for (const Event &e : rig.probe.outcomes())
        if (e.id == first)
            card = e;
    QCOMPARE(card.kind, QStringLiteral("cardData"));
    QVERIFY(rig.approve(first));
    QCOMPARE(rig.probe.outcomes().last().id, first);
}

void TestTerminal::receiverOfFinishedIsRefused()
{
    TerminalRig rig;
    nuv::TerminalImpl &terminal = rig.terminal;
    std::atomic<int> insideResult{0};
    QObject::connect(
        &terminal, &nuv::TerminalInterface::finished, &terminal,
        [&](QString, const TransactionRecord &) {
            TransactionRecord r = sale();
            QString id = "inside";
            insideResult = terminal.run_transaction(r, id);
        },
        Qt::DirectConnection);
    QString id = "1";
    QVERIFY(rig.post(id));
    TransactionRecord record = rig.request;
    record.insert("Status", "success");
    terminal.finalize_transaction(record, id);
    QTRY_COMPARE_WITH_TIMEOUT(insideResult.load(), -1, 5000);
    // The first transaction's thread has ended: the terminal has been released.
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
    QVERIFY(!terminal.isOpen());
    QString after = "after";
    m_script->testCalls = 0;
    QCOMPARE(terminal.run_transaction(rig.request, after), 0);
    QTRY_VERIFY_WITH_TIMEOUT(rig.probe.outcomes().last().id == after, 5000);
    QObject::disconnect(&terminal, &nuv::TerminalInterface::finished, &terminal, nullptr);
    Probe again(terminal);
    QVERIFY(approveAndWait(terminal, again, after));
}

void TestTerminal::postFromAnotherThreadDuringTheLastSignalIsAdmitted()
{
    // A host gets its answer inside the terminal's last signal and posts the next sale at once
    // from its own thread: that sale must find the terminal free, not busy.
    TerminalRig rig;
    nuv::TerminalImpl &terminal = rig.terminal;
    std::atomic<int> otherResult{1};
    // Made by the handler on the terminal's thread, awaited here.
    std::atomic<std::thread *> other{nullptr};
    QObject::connect(
        &terminal, &nuv::TerminalInterface::finished, &terminal,
        [&](QString id, const TransactionRecord &) {
            if (id != QLatin1String("1"))
                return;
            {
                QMutexLocker lock(&m_script->mutex);
                m_script->testCalls = 0; // the next worker connects afresh
            }
            other = new std::thread([&] {
                TransactionRecord r = sale();
                QString next = "2";
                otherResult = terminal.run_transaction(r, next);
            });
            // The handler is still running when the post comes: it returns once the post
            // has been answered (refused, were the terminal taken as busy) or has been
            // kept waiting for 100 ms.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            while (otherResult.load() == 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        Qt::DirectConnection);
    QString id = "1";
    QVERIFY(rig.post(id));
    QVERIFY(rig.approve(id));
    QTRY_VERIFY_WITH_TIMEOUT(other.load() != nullptr, 5000);
    const std::unique_ptr<std::thread> poster(other.load());
    poster->join();
    QCOMPARE(otherResult.load(), 0);
    QVERIFY(rig.waitForOutcomes(3));
    QCOMPARE(rig.outcome(2).id, QStringLiteral("2"));
    QCOMPARE(rig.outcome(2).kind, QStringLiteral("cardData"));
    QVERIFY(rig.approve("2"));
}

void TestTerminal::linkErrorAfterCardData()
{
    m_script->errorAfterCardData = true;
    TerminalRig rig;
    QString id = "7";
    QVERIFY(rig.post(id, 2));
    QCOMPARE(rig.outcome(0).kind, QStringLiteral("cardData"));
    QCOMPARE(rig.outcome(1).kind, QStringLiteral("error"));
    QCOMPARE(rig.outcome(1).record.value("ErrorCode"), QStringLiteral("150"));
    QVERIFY(!rig.terminal.isOpen());
    // The finalization that comes later meets no worker: 153 for that transaction.
    TransactionRecord record = rig.request;
    rig.terminal.finalize_transaction(record, id);
    QVERIFY(rig.waitForOutcomes(3));
    QCOMPARE(rig.outcome(2).record.value("ErrorCode"), QStringLiteral("153"));
    QString next = "8";
    m_script->errorAfterCardData = false;
    m_script->testCalls = 0;
    QVERIFY(rig.post(next, 4));
    QVERIFY(rig.approve(next));
}

void TestTerminal::errorInsideAStepEndsTheTransactionOnce_data()
{
    // The link's Error() arrives while the worker is inside a step, which then returns a
    // result that would carry the transaction on; the worker has ended and must not act on it.
    // Where: "test" (the card step's link test), "connect" (a Bluetooth link that fails and
    // then reports Connected()), "device" (the card step), else the authorization exchange.
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("emvResult");
    QTest::newRow("link test passes") << "test" << 1;
    QTest::newRow("connected after the failure") << "connect" << 1;
    QTest::newRow("card step returns card data") << "device" << 1;
    QTest::newRow("exchange asks for more") << "exchange" << 5;
    QTest::newRow("exchange approves") << "exchange" << 2;
}

void TestTerminal::errorInsideAStepEndsTheTransactionOnce()
{
    QFETCH(QString, where);
    QFETCH(int, emvResult);
    const bool inDeviceRequest = where != QLatin1String("exchange"); // ends before card data
    m_script->emvResults = {emvResult};
    m_script->errorInsideTest = where == QLatin1String("test");
    m_script->connectFails = m_script->connectedAfterError = where == QLatin1String("connect");
    m_script->errorInsideDeviceRequest = where == QLatin1String("device");
    TerminalRig rig;
    QString id = "1";
    QVERIFY(rig.post(id));
    if (!inDeviceRequest) {
        QCOMPARE(rig.outcome(0).kind, QStringLiteral("cardData"));
        finalizeApprovedWithLinkErrorInEmv(rig, id);
        QVERIFY(rig.waitForOutcomes(2));
    }
    const Event end = rig.probe.outcomes().last();
    QCOMPARE(end.kind, QStringLiteral("error"));
    QCOMPARE(end.record.value("ErrorCode"), QStringLiteral("150"));
    // Nothing follows the end, and the pinpad is asked nothing more: once the worker's
    // thread has ended nothing can.
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
    QCOMPARE(rig.probe.outcomeCount(), inDeviceRequest ? 1 : 2);
    QCOMPARE(m_script->emvCalls, inDeviceRequest ? 0 : 1);
    QCOMPARE(m_script->deviceCalls, where == QLatin1String("test") || where == QLatin1String("connect") ? 0 : 1);
    QCOMPARE(m_script->testCalls, where == QLatin1String("connect") ? 1 : 2);
    // One transaction at a time still: the next is admitted, and one beside it is refused.
    {
        QMutexLocker lock(&m_script->mutex);
        m_script->errorInsideDeviceRequest = false;
        m_script->errorInsideEmvResponse = false;
        m_script->errorInsideTest = false;
        m_script->connectFails = m_script->connectedAfterError = false;
        m_script->deviceCalls = 0;
        m_script->emvResults = {1};
        m_script->testCalls = 0;
    }
    const int before = rig.probe.outcomeCount();
    QString next = "2", beside = "3";
    QCOMPARE(rig.terminal.run_transaction(rig.request, next), 0);
    QCOMPARE(rig.terminal.run_transaction(rig.request, beside), -1);
    QVERIFY(rig.waitForOutcomes(before + 2));
    QVERIFY(rig.approve(next));
}

void TestTerminal::repeatedErrorInsideAStepGivesOneOutcome_data()
{
    QTest::addColumn<QString>("where"); // as in errorInsideAStepEndsTheTransactionOnce
    QTest::newRow("link test") << "test";
    QTest::newRow("card step") << "device";
    QTest::newRow("authorization exchange") << "exchange";
}

void TestTerminal::repeatedErrorInsideAStepGivesOneOutcome()
{
    // A failing link may say so more than once inside one call: the first ends the
    // transaction, the second finds it ended.
    QFETCH(QString, where);
    m_script->errorsInside = 2;
    m_script->errorInsideTest = where == QLatin1String("test");
    m_script->errorInsideDeviceRequest = where == QLatin1String("device");
    m_script->emvResults = {2};
    TerminalRig rig;
    QString id = "1";
    QVERIFY(rig.post(id));
    const bool exchange = where == QLatin1String("exchange");
    if (exchange) {
        QCOMPARE(rig.outcome(0).kind, QStringLiteral("cardData"));
        finalizeApprovedWithLinkErrorInEmv(rig, id);
        QVERIFY(rig.waitForOutcomes(2));
    }
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
    QCOMPARE(rig.probe.outcomeCount(), exchange ? 2 : 1);
    QCOMPARE(rig.probe.outcomes().last().kind, QStringLiteral("error"));
    QCOMPARE(rig.probe.outcomes().last().record.value("ErrorCode"), QStringLiteral("150"));
}

void TestTerminal::errorBeforeTheGatewaysAnswerIsHandledFirst()
{
    // The link fails after the card data, and the gateway's answer comes while that failure
    // still waits to be handled: the failure is the outcome, and the pinpad is not asked to
    // complete a transaction that has ended.
    m_script->errorAfterCardData = true; // posted to the worker's thread inside the card step
    TerminalRig rig;
    QString id = "4";
    // On the worker's thread as the card data is emitted: the answer is queued behind the failure.
    QObject::connect(
        &rig.terminal, &nuv::TerminalInterface::cardData, &rig.terminal,
        [&rig](QString transaction_id, const TransactionRecord &) {
            TransactionRecord record = rig.request;
            record.insert("Status", "success");
            rig.terminal.finalize_transaction(record, transaction_id);
        },
        Qt::DirectConnection);
    QVERIFY(rig.post(id, 2));
    QCOMPARE(rig.outcome(0).kind, QStringLiteral("cardData"));
    QCOMPARE(rig.outcome(1).kind, QStringLiteral("error"));
    QCOMPARE(rig.outcome(1).record.value("ErrorCode"), QStringLiteral("150"));
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
    QCOMPARE(rig.probe.outcomeCount(), 2);
    QCOMPARE(m_script->emvCalls, 0);
}

void TestTerminal::errorInsideTheLastCompletionStepIsTheOutcome_data()
{
    QTest::addColumn<int>("emvResult"); // what the step returns after its Error()
    QTest::newRow("approved") << 2;
    QTest::newRow("asks for another exchange") << 5;
    QTest::newRow("link closed") << -4;
    QTest::newRow("card refused") << 4;
}

void TestTerminal::errorInsideTheLastCompletionStepIsTheOutcome()
{
    // Error() inside the completion step ends the transaction: what the step then returns
    // is neither an outcome nor a reason for a warning (which would name a cause that is
    // not the one).
    QFETCH(int, emvResult);
    m_script->emvResults = {emvResult};
    TerminalRig rig;
    QString id = "6";
    QVERIFY(rig.post(id));
    nuvtest::LogCapture log(QStringLiteral("nuv.terminal.warning=true"));
    finalizeApprovedWithLinkErrorInEmv(rig, id);
    QVERIFY(rig.waitForOutcomes(2));
    QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, 5000);
    QCOMPARE(rig.probe.outcomeCount(), 2);
    QCOMPARE(rig.outcome(1).kind, QStringLiteral("error"));
    QCOMPARE(rig.outcome(1).record.value("ErrorCode"), QStringLiteral("150"));
    QCOMPARE(m_script->emvCalls, 1);
    QCOMPARE(log.countStartingWith(QStringLiteral("TerminalWorker::onFinalizeTransaction")), 0);
}

void TestTerminal::isOpenAsksTheService()
{
    // The link closes while the gateway works, and nothing tells the worker: the terminal
    // must still report it closed, from the gateway's thread.
    TerminalRig rig;
    nuv::TerminalImpl &terminal = rig.terminal;
    QString id = "1";
    QVERIFY(rig.post(id));
    QCOMPARE(rig.outcome(0).kind, QStringLiteral("cardData"));
    bool openOnGatewayThread = false;
    std::thread([&] { openOnGatewayThread = terminal.isOpen(); }).join();
    QVERIFY(openOnGatewayThread);
    {
        QMutexLocker lock(&m_script->mutex);
        m_script->open = false;
    }
    std::thread([&] { openOnGatewayThread = terminal.isOpen(); }).join();
    QVERIFY(!openOnGatewayThread);
    QVERIFY(!terminal.isOpen());
    QVERIFY(rig.approve(id));
}

void TestTerminal::linkThatCannotConnect()
{
    m_script->connectFails = true;
    TerminalRig rig;
    QVERIFY(rig.post("9"));
    QCOMPARE(rig.outcome(0).kind, QStringLiteral("error"));
    QCOMPARE(rig.outcome(0).record.value("ErrorCode"), QStringLiteral("150"));
    QVERIFY(!rig.probe.statuses().contains("display message: pinpad connected"));
    QCOMPARE(m_script->deviceCalls, 0);
}

// A worker whose thread is stopped, as at the end of the process, goes without its last
// signal. The terminal forgets it as its destructor begins, so a cancel arriving while its
// members go (here from inside the service's deletion) finds no worker to reach.
void TestTerminal::workerDeletedWithoutItsLastSignalIsForgottenFirst()
{
    {
        QMutexLocker lock(&m_script->mutex);
        m_script->neverConnected = true; // the worker waits in its thread's event loop
    }
    TerminalRig rig;
    QString id = "G1";
    QCOMPARE(rig.terminal.run_transaction(rig.request, id), 0);
    QThread *workerThread = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((workerThread =
                                  [this] {
                                      QMutexLocker lock(&m_script->mutex);
                                      return m_script->workerThread;
                                  }())
                                 != nullptr,
                             5000);
    std::atomic<int> cancelInsideDeletion{-1};
    {
        QMutexLocker lock(&m_script->mutex);
        m_script->onServiceDeleted = [&rig, &cancelInsideDeletion] {
            cancelInsideDeletion.store(rig.terminal.cancel(QStringLiteral("G1")) ? 1 : 0);
        };
    }
    workerThread->quit();
    QTRY_VERIFY_WITH_TIMEOUT(cancelInsideDeletion.load() >= 0, 5000);
    {
        QMutexLocker lock(&m_script->mutex);
        m_script->onServiceDeleted = nullptr;
    }
    QCOMPARE(cancelInsideDeletion.load(), 0);
    QVERIFY(!rig.terminal.cancel(QStringLiteral("G1")));
    QVERIFY(!rig.terminal.isOpen());
    QCOMPARE(rig.probe.outcomeCount(), 0);
}

// The last signal of a transaction may release the last reference to the terminal: its
// deletion, on the terminal's own thread, waits for the forwarding slot on the worker's thread
// to leave, and that slot's end wakes the wait (its deadline is a minute away).
void TestTerminal::terminalReleasedInsideItsLastSignalGoesWhenTheSignalReturns()
{
    m_script->tests = {0, 0}; // the pinpad does not answer: the card step ends with an error
    QThread home;             // the terminal's thread, as the core loop is in the SDK
    home.start();
    const auto stopHome = qScopeGuard([&home] {
        home.quit();
        home.wait();
    });
    auto *terminal = new nuv::TerminalImpl;
    terminal->moveToThread(&home);
    std::atomic<bool> waiting{false};
    nuv::TerminalImpl::setForwardingWaitHookForTesting([&waiting] { waiting = true; });
    const auto noHook = qScopeGuard([] { nuv::TerminalImpl::setForwardingWaitHookForTesting({}); });
    std::atomic<int> ends{0};
    QObject::connect(
        terminal, &nuv::TerminalInterface::error, terminal,
        [terminal, &waiting, &ends](QString, const TransactionRecord &) {
            ++ends;
            terminal->deleteLater(); // the last reference goes, inside the signal
            // Stay in the signal until the deletion waits for it (bounded).
            QDeadlineTimer until(5000);
            while (!waiting && !until.hasExpired())
                QThread::msleep(1);
        },
        Qt::DirectConnection);
    TransactionRecord request = sale();
    QString id = "51";
    QCOMPARE(terminal->run_transaction(request, id), 0);
    QTRY_COMPARE_WITH_TIMEOUT(nuv::TerminalImpl::liveCount(), 0, 5000);
    QVERIFY(waiting); // the deletion did wait for the slot
    QCOMPARE(ends.load(), 1);
}

void TestTerminal::noWorker()
{
    TerminalRig rig;
    QVERIFY(!rig.terminal.isOpen());
    TransactionRecord record = rig.request;
    QString id = "3";
    QCOMPARE(rig.terminal.finalize_transaction(record, id), -1);
    QCOMPARE(rig.probe.outcomeCount(), 1);
    QCOMPARE(rig.outcome(0).kind, QStringLiteral("error"));
    QCOMPARE(rig.outcome(0).id, id);
    QCOMPARE(rig.outcome(0).record.value("ErrorCode"), QStringLiteral("153"));
}

void TestTerminal::finalizeForAnotherTransaction()
{
    TerminalRig rig;
    QString id = "1";
    QVERIFY(rig.post(id));
    TransactionRecord record = rig.request;
    record.insert("Status", "success");
    QString other = "2";
    rig.terminal.finalize_transaction(record, other);
    QCOMPARE(rig.probe.outcomes().last().id, other);
    QCOMPARE(rig.probe.outcomes().last().record.value("ErrorCode"), QStringLiteral("153"));
    QCOMPARE(m_script->emvCalls, 0); // the live worker was not handed another's record
    QVERIFY(rig.terminal.isOpen());
    QVERIFY(rig.approve(id));
}

void TestTerminal::networkLink_data()
{
    QTest::addColumn<int>("test");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("code");
    QTest::newRow("connected") << 1 << "cardData"
                               << "";
    QTest::newRow("cannot connect") << 0 << "error"
                                    << "150";
    QTest::newRow("busy") << -2 << "error"
                          << "149";
}

void TestTerminal::networkLink()
{
    QFETCH(int, test);
    QFETCH(QString, kind);
    QFETCH(QString, code);
    useSettings("[pinpad]\nlink=tls\nhost=127.0.0.1\nport=9443\n");
    m_script->connects = false; // connects inside the first test and signals nothing
    m_script->tests = {test};
    TerminalRig rig;
    QString id = "31";
    QVERIFY(rig.post(id));
    QCOMPARE(rig.outcome(0).kind, kind);
    QCOMPARE(rig.outcome(0).record.value("ErrorCode"), code);
    QCOMPARE(m_script->channelType, 0);
    QCOMPARE(m_script->ethernetHost, QStringLiteral("127.0.0.1"));
    QCOMPARE(m_script->ethernetPort, QStringLiteral("9443"));
    QCOMPARE(m_script->testCalls, 1); // one application test, as over Bluetooth
    QCOMPARE(rig.probe.statuses().value(0), QStringLiteral("Connecting to the TLS terminal 127.0.0.1:9443"));
    QCOMPARE(rig.probe.statuses().contains("display message: pinpad connected"), test != 0);
    if (kind == QLatin1String("cardData"))
        QVERIFY(rig.approve(id));
}

QTEST_GUILESS_MAIN(TestTerminal)
#include "tst_terminal.moc"
