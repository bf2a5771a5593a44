// The gateway simulator, run as its own process, answering the real connector.

#include "countedthread.h"
#include "factories.h"
#include "gatewayfixture.h"
#include "paymentconnectorimpl.h"
#include "paymentconnectorinterface.h"
#include "paymentconnectorworker.h"
#include "testrecords.h"
#include "transactionrecord.h"
#include "waits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

using gatewaytest::Outcome;
using gatewaytest::OutcomeRecorder;
using nuv::TransactionRecord;
using nuvtest::record;

namespace {

// Fields are text, the amount too. The simulator picks its behaviour by MainAmt, so the amount
// chooses the test case: "1500" is approved, "5051" is declined with code 051.
TransactionRecord sale(const QString &amount, const TransactionRecord &extra = {})
{
    TransactionRecord r = record(
        {{"GMID", "M100"}, {"GTID", "T200"}, {"SourceTraceNum", "ST42"}, {"TransType", "Sale"}, {"MainAmt", amount}});
    // Goes in after the defaults, so a key given in extra replaces the default of the same name;
    // journalWithoutCardData and the chip rows add their keys this way.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r.insert(it.key(), it.value());
    return r;
}

// One simulator process; its URL is read from the line it prints.
class Simulator
{
public:
    // A test that fails early still takes its simulator down; ownCertificate relies on this for
    // its local one.
    ~Simulator() { stop(); }
    // Returns true once the URL has been read, so url() can be used from then on. On false, *error
    // says why; after a timeout the process may still be running, and stop() or the destructor
    // ends it.
    bool start(const QStringList &args, QString *error)
    {
        // The macro has to be a string literal set by the build, as QStringLiteral takes nothing
        // else.
        m_process.setProgram(QStringLiteral(GATEWAY_SIMULATOR_PATH));
        m_process.setArguments(args);
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            *error = m_process.errorString();
            return false;
        }
        QElapsedTimer clock;
        clock.start();
        // Captures the URL up to the next white space, so the line end that readLine() keeps does
        // not get into it.
        static const QRegularExpression listening(QStringLiteral("listening on (https://\\S+)"));
        // The deadline is looked at between reads, so the loop can run over it by about one 500 ms
        // wait.
        while (clock.elapsed() < 20000) {
            // canReadLine() comes first because a line may already sit in the buffer, while
            // waitForReadyRead() waits for new data and would leave it lying there.
            if (m_process.canReadLine() || m_process.waitForReadyRead(500)) {
                // New data need not end in a line break. An incomplete line stays in the buffer
                // until a later round brings the rest of it.
                while (m_process.canReadLine()) {
                    const QString line = QString::fromUtf8(m_process.readLine());
                    // Kept for the error text below and for output(). Reading ends with the URL
                    // line, so what the simulator prints later does not appear here.
                    m_output += line;
                    const QRegularExpressionMatch m = listening.match(line);
                    if (m.hasMatch()) {
                        m_url = m.captured(1);
                        return true;
                    }
                }
            }
            // A process that has quit will print nothing more, and waitForReadyRead() would then
            // return at once, turning the loop into a busy one until the deadline. The check comes
            // after the reading, so lines already received get into the error text.
            if (m_process.state() == QProcess::NotRunning)
                break;
        }
        *error = QStringLiteral("simulator did not start: ") + m_output
            + QString::fromUtf8(m_process.readAllStandardError());
        return false;
    }
    // Kills rather than asks, then waits so that the process is really gone. A second call finds
    // nothing running and does nothing, which lets cleanupTestCase and the destructor both call
    // it.
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    QString url() const { return m_url; }
    QString output() const { return m_output; }

private:
    QProcess m_process;
    // Empty until start() has succeeded.
    QString m_url;
    QString m_output;
};

} // namespace

// One simulator process answers nearly all tests, and its ledger and journal carry over from one
// row to the next. Rows therefore use trace numbers or terminals of their own, or close the batch
// first, where leftovers would change an answer. The posts run strictly one after another, which
// is what makes the last journal line belong to the latest post.
class TstGatewaySimulator : public QObject
{
    Q_OBJECT

private:
    // Holds the CA file and the journal. It is declared before m_simulator, so it is destroyed
    // after it: the process is gone before its directory is removed.
    QTemporaryDir m_dir;
    // Created in initTestCase once the CA file's path is confirmed; ownCertificate uses it to
    // change the trusted CA for a while.
    std::unique_ptr<gatewaytest::TestAppDir> m_app;
    Simulator m_simulator;

    // Must outlast the connector's own reply wait, or the "no reply" row would fail here before
    // the connector reports. A reply wait of 6000 ms would give 2 * 6000 + 15000 = 27000 ms. It is
    // worked out at each call, not stored, so it is not fixed before initTestCase sets the
    // divisor.
    static int outcomeBoundMs() { return nuv::waits::ms(nuv::waits::kGatewayReplyMs) * 2 + 15000; }
    QString caPath() const { return m_dir.filePath(QStringLiteral("simulator-ca.pem")); }
    QString journalPath() const { return m_dir.filePath(QStringLiteral("journal.jsonl")); }

    // Runs one transaction from start to end on a connector of its own. A failing QTRY macro
    // returns from this method alone and leaves *outcomes as it was, so a caller that passed an
    // empty list sees a size of 0; the check for exactly 1 catches that as well as a doubled
    // outcome.
    void post(const QString &url, const TransactionRecord &request, QList<Outcome> *outcomes)
    {
        // One exchange, nothing kept ready after it: once it is released no outcome can follow.
        nuv::PaymentConnectorInterface *connector = new nuv::PaymentConnectorImpl(url, false);
        // Has to watch before run_transaction() is called, or an early outcome could be missed. It
        // outlives the connector, which is destroyed explicitly at the end.
        OutcomeRecorder recorder;
        recorder.watch(connector);
        QString id = QStringLiteral("S-1");
        connector->run_transaction(request, id);
        // The QTRY macros keep the event loop running while they wait, which lets signals queued
        // from other threads arrive.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.count() > 0, outcomeBoundMs());
        // Once the exchange has released its worker and thread no outcome can follow.
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentConnectorWorker::liveCount(), 0, outcomeBoundMs());
        // The live counts cover the whole process, so reaching 0 requires that no other connector
        // is at work; posts must not overlap. The outcomes are copied after both waits, so a late
        // second one would be in the list and fail the caller's size check.
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, outcomeBoundMs());
        *outcomes = recorder.outcomes();
        nuv::destroyPaymentConnectorObject(connector); // held until its exchange has ended
    }

    // Reads the file afresh at each call, one JSON object per line. A file that cannot be opened
    // gives an empty list, and a line that does not parse gives an empty object. Callers that use
    // last() need at least one earlier post.
    QList<QJsonObject> journal() const
    {
        QFile file(journalPath());
        QList<QJsonObject> lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        // The line break at the end of the file makes split() return a last empty piece, which is
        // skipped.
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                lines << QJsonDocument::fromJson(line).object();
        return lines;
    }

private slots:
    // The order matters: the divisor comes before the reply wait is read, and the simulator starts
    // before its CA is handed to the connector's settings.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        nuv::waits::setTestDivisor(nuvtest::kGatewayWaitDivisor);
        QLoggingCategory::setFilterRules(QStringLiteral("nuv.gateway.debug=false"));
        QString error;
        // The simulator's two delays are derived from the connector's wait so that they stay below
        // it: for a wait of 6000 ms they are 2000 and 1000 ms. Fixed values could exceed a
        // shortened wait and turn the slow rows into errors.
        const int replyWait = nuv::waits::ms(nuv::waits::kGatewayReplyMs);
        QVERIFY2(m_simulator.start({QStringLiteral("--ca-out"), caPath(), QStringLiteral("--journal"), journalPath(),
                                    QStringLiteral("--slow-ms"), QString::number(replyWait / 3),
                                    QStringLiteral("--pause-ms"), QString::number(replyWait / 6)},
                                   &error),
                 qPrintable(error));
        // output() ends with the URL line, so the simulator has to name the CA file no later than
        // that line.
        QVERIFY(m_simulator.output().contains(caPath()));
        m_app = std::make_unique<gatewaytest::TestAppDir>();
        m_app->setGatewayCa(caPath());
    }

    // Each trigger and the answer the connector hands on. "present" lists keys and values
    // that must be in the answer ("*" any non-empty value); "absent" keys that must not be.
    void scenario_data()
    {
        // The column names and types must match the QFETCH lines in scenario(); a mismatch shows
        // up when the test runs, not when it is compiled.
        QTest::addColumn<TransactionRecord>("request");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<TransactionRecord>("present");
        QTest::addColumn<QStringList>("absent");

        // The last three values repeat what sale() sends, so these rows also prove that the answer
        // echoes the request's merchant, terminal and trace number.
        const TransactionRecord approvedKeys = record({{"Status", "success"},
                                                       {"ResponseCode", "000"},
                                                       {"ResponseText", "*"},
                                                       {"AuthCode", "*"},
                                                       {"NewGTRC", "*"},
                                                       {"GMID", "M100"},
                                                       {"GTID", "T200"},
                                                       {"SourceTraceNum", "ST42"}});
        // A decline is still a finished exchange with a reference of its own, which the ledger row
        // about a declined sale uses.
        auto declined = [](const char *code) {
            return record({{"Status", "fail"},
                           {"ResponseCode", QString::fromLatin1(code)},
                           {"ResponseText", "*"},
                           {"NewGTRC", "*"},
                           {"GMID", "M100"},
                           {"SourceTraceNum", "ST42"}});
        };
        // A sale without an EntryModel must come back without chip fields; the chip rows below
        // expect them.
        const QStringList noEmv = {QStringLiteral("EMV8A"), QStringLiteral("EMV91")};

        // In the rows with amounts of the form 5xxx the last three digits are the response code:
        // 5005 gives 005, 5010 gives 010, 5085 gives 085.
        QTest::newRow("approval") << sale(QStringLiteral("1500")) << "finished" << approvedKeys << noEmv;
        QTest::newRow("decline 005") << sale(QStringLiteral("5005")) << "finished" << declined("005")
                                     << QStringList{QStringLiteral("AuthCode")};
        QTest::newRow("decline 051") << sale(QStringLiteral("5051")) << "finished" << declined("051")
                                     << QStringList{QStringLiteral("AuthCode")};
        QTest::newRow("decline 054") << sale(QStringLiteral("5054")) << "finished" << declined("054")
                                     << QStringList{QStringLiteral("AuthCode")};
        // Half of the requested amount is approved: 5010 / 2 = 2505. The status is still success,
        // so a till has to compare AuthAmt with what it asked for.
        QTest::newRow("partial approval 010")
            << sale(QStringLiteral("5010")) << "finished"
            << record({{"Status", "success"}, {"ResponseCode", "010"}, {"AuthCode", "*"}, {"AuthAmt", "2505"}})
            << QStringList();
        QTest::newRow("card OK 085") << sale(QStringLiteral("5085")) << "finished"
                                     << record({{"Status", "success"}, {"ResponseCode", "085"}}) << QStringList();
        QTest::newRow("chip approval") << sale(QStringLiteral("1500"),
                                               record({{"EntryModel", "ChipContact"}, {"EMV9F26", "0123456789ABCDEF"}}))
                                       << "finished" << record({{"Status", "success"}, {"EMV8A", "00"}, {"EMV91", "*"}})
                                       << QStringList();
        // The same amount as in "decline 051", now with a chip entry: EMV8A carries 51 instead of
        // the 00 of an approval, and EMV91 is sent for a decline too.
        QTest::newRow("contactless decline")
            << sale(QStringLiteral("5051"), record({{"EntryModel", "ChipContactless"}})) << "finished"
            << record({{"Status", "fail"}, {"EMV8A", "51"}, {"EMV91", "*"}}) << QStringList();
        // This row and the next two change how the reply is delivered, not what it says, so they
        // expect the same keys as a plain approval.
        QTest::newRow("reply split in pieces") << sale(QStringLiteral("6004")) << "finished" << approvedKeys << noEmv;
        QTest::newRow("chunked reply") << sale(QStringLiteral("6006")) << "finished" << approvedKeys << noEmv;
        QTest::newRow("slow reply") << sale(QStringLiteral("6005")) << "finished" << approvedKeys << noEmv;
        // No JSON object with "Status": no answer, in doubt.
        QTest::newRow("HTML error page") << sale(QStringLiteral("6002")) << "error" << record({{"ErrorCode", "118"}})
                                         << QStringList{QStringLiteral("Status")};
        // The gateway had the request and gave no result: in doubt, not unreachable.
        QTest::newRow("HTTP 500") << sale(QStringLiteral("6003")) << "error" << record({{"ErrorCode", "118"}})
                                  << QStringList();
        // Here nothing but the connector's own wait ends the exchange. The error is the same 118
        // as for HTTP 500, since in both cases the sale may have been made.
        QTest::newRow("no reply") << sale(QStringLiteral("6001")) << "error" << record({{"ErrorCode", "118"}})
                                  << QStringList();
    }

    void scenario()
    {
        QFETCH(TransactionRecord, request);
        QFETCH(QString, kind);
        QFETCH(TransactionRecord, present);
        QFETCH(QStringList, absent);

        QList<Outcome> outcomes;
        post(m_simulator.url(), request, &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, kind);
        const TransactionRecord &answer = outcomes.at(0).record;
        // Presence is checked before the value, because value() gives an empty string for a
        // missing key and the failure would not show which of the two it was.
        for (auto it = present.begin(); it != present.end(); ++it) {
            QVERIFY2(answer.contains(it.key()), qPrintable(it.key()));
            if (it.value() == QLatin1String("*"))
                QVERIFY2(!answer.value(it.key()).isEmpty(), qPrintable(it.key()));
            else
                QCOMPARE(answer.value(it.key()), it.value());
        }
        for (const QString &key : absent)
            QVERIFY2(!answer.contains(key), qPrintable(key));
        // Whole bytes in upper-case hex: "1F2E" passes, "1F2" and "1f2e" do not. Rows without chip
        // data skip the check.
        if (answer.contains(QStringLiteral("EMV91")))
            QVERIFY(QRegularExpression(QStringLiteral("^([0-9A-F]{2})+$"))
                        .match(answer.value(QStringLiteral("EMV91")))
                        .hasMatch());
    }

    // Follow-ups answered from what the simulator approved in this run. Each row is a day's
    // sequence of posts, "request => answer": in the request "$n" is the NewGTRC and "@n"
    // the CardToken of the n-th answer of the row; in the answer "k=v", "k=*" (present, not
    // empty) and "!k" (absent). A row that closes a batch closes the one before first.
    void ledger_data()
    {
        QTest::addColumn<QStringList>("steps");
        // This local string hides the function sale() for the rest of the method. It puts an
        // approved 1000 on record, and its answer is $1 where it is the first step.
        const QString sale = QStringLiteral("TransType=Sale;MainAmt=1000 => Status=success;ResponseCode=000;NewGTRC=*");
        const QString ok = QStringLiteral(
            "Status=success;ResponseCode=000;ResponseText=APPROVAL;NewGTRC=*;GMID=M100;SourceTraceNum=ST42");
        // References are resolved in the expected part as well, so ";GTRC=$1" demands that the
        // answer repeats the sale's own reference.
        QTest::newRow("void once, then already reversed")
            << QStringList{sale, "TransType=Void;GTRC=$1 => " + ok + ";GTRC=$1",
                           "TransType=Void;GTRC=$1 => Status=fail;ResponseCode=079;ResponseText=ALREADY REVERSED"};
        // The lower-case "void" also shows that the case of the operation's name does not matter.
        QTest::newRow("reverse is a void")
            << QStringList{sale, "TransType=Reverse;GTRC=$1 => " + ok, "TransType=void;GTRC=$1 => ResponseCode=079"};
        QTest::newRow("void of an unknown reference") << QStringList{
            "TransType=Void;GTRC=NOSUCHREF => Status=fail;ResponseCode=012;ResponseText=INVALID TRANSACTION"};
        // The declined sale does return a reference, so $1 is a real value here; the 012 comes
        // from the sale not being recorded.
        QTest::newRow("a declined sale is not on record")
            << QStringList{"TransType=Sale;MainAmt=5051 => Status=fail;ResponseCode=051",
                           "TransType=Void;GTRC=$1 => ResponseCode=012"};
        // After 600 of 1000 are refunded 400 remain: 401 is refused, a refund without an amount
        // takes the remaining 400, and then even 1 is too much.
        QTest::newRow("refund up to the approved amount") << QStringList{
            sale, "TransType=Refund;GTRC=$1;MainAmt=600 => " + ok + ";AuthAmt=600",
            "TransType=Refund;GTRC=$1;MainAmt=401 => Status=fail;ResponseCode=013;ResponseText=INVALID AMOUNT",
            "TransType=Refund;GTRC=$1 => ResponseCode=000;AuthAmt=400",
            "TransType=Refund;GTRC=$1;MainAmt=1 => ResponseCode=013"};
        // $2 is the refund's own reference, so the void undoes the refund and not the sale, and
        // the full 1000 can be refunded again.
        QTest::newRow("voiding a refund gives its amount back")
            << QStringList{sale, "TransType=Refund;GTRC=$1;MainAmt=1000 => ResponseCode=000",
                           "TransType=Void;GTRC=$2 => ResponseCode=000",
                           "TransType=Refund;GTRC=$1;MainAmt=1000 => ResponseCode=000"};
        QTest::newRow("refund of a voided sale") << QStringList{sale, "TransType=Void;GTRC=$1 => ResponseCode=000",
                                                                "TransType=Refund;GTRC=$1 => ResponseCode=079"};
        QTest::newRow("tip raises what can be refunded")
            << QStringList{sale, "TransType=AddTip;GTRC=$1;TipAmt=200 => " + ok + ";AuthAmt=1200",
                           "TransType=Refund;GTRC=$1;MainAmt=1200 => ResponseCode=000"};
        QTest::newRow("tip without an amount") << QStringList{sale, "TransType=AddTip;GTRC=$1 => ResponseCode=013"};
        // The amount goes from 1000 to 700, so 701 can't be refunded. Adjust and TxnEdit act on
        // the same record: 900 replaces the amount, and a tip of 50 on top gives 950.
        QTest::newRow("modify changes the amount on record")
            << QStringList{sale, "TransType=Modify;GTRC=$1;MainAmt=700 => " + ok + ";AuthAmt=700",
                           "TransType=Refund;GTRC=$1;MainAmt=701 => ResponseCode=013",
                           "TransType=Adjust;GTRC=$1;MainAmt=900 => AuthAmt=900",
                           "TransType=TxnEdit;GTRC=$1;TipAmt=50 => AuthAmt=950"};
        QTest::newRow("finalize an authorization once")
            << QStringList{"TransType=Auth;MainAmt=1000 => ResponseCode=000",
                           "TransType=Finalize;GTRC=$1;MainAmt=800 => " + ok + ";AuthAmt=800",
                           "TransType=Finalize;GTRC=$1 => ResponseCode=012",
                           "TransType=Finalize;GTRC=NOSUCHREF => ResponseCode=012"};
        // The first Batch accepts a full or an empty batch, as it is there to clear what earlier
        // rows left. Counting from it, $2 and $3 are the sales of 1000 and 2500 and $5 is the one
        // of 999. The total is 1000 + 150 + 2500 - 500 = 3150 in 3 entries: two sales and the
        // refund. The voided sale and the open authorization do not count.
        QTest::newRow("batch: count and total of the day, then a new batch") << QStringList{
            "TransType=Batch => NewGTRC=*",
            sale,
            "TransType=Sale;MainAmt=2500 => ResponseCode=000",
            "TransType=AddTip;GTRC=$2;TipAmt=150 => ResponseCode=000",
            "TransType=Sale;MainAmt=999 => ResponseCode=000",
            "TransType=Void;GTRC=$5 => ResponseCode=000",
            "TransType=Refund;GTRC=$3;MainAmt=500 => ResponseCode=000",
            "TransType=Auth;MainAmt=300 => ResponseCode=000",
            "TransType=Batch => Status=success;ResponseCode=0GB;ResponseText=Good Batch;BatchCount=3;BatchAmt=3150",
            "TransType=Batch => Status=fail;ResponseCode=0NB;ResponseText=No Finalized Transactions to "
            "Batch;!BatchCount"};
        QTest::newRow("token: create, sell with it, delete")
            << QStringList{"TransType=CreateCardToken;AccountNum=4111111111111111;ExpDate=1230 => " + ok
                               + ";CardToken=*",
                           "TransType=Sale;MainAmt=1000;CardToken=@1 => ResponseCode=000;AuthCode=*",
                           "TransType=UpdateCardTokenInfo;CardToken=@1;CustomerZipCode=12345 => ResponseCode=000",
                           "TransType=DeleteCardToken;CardToken=@1 => ResponseCode=000",
                           "TransType=Sale;MainAmt=1000;CardToken=@1 => Status=fail;ResponseCode=014;!AuthCode",
                           "TransType=DeleteCardToken;CardToken=@1 => ResponseCode=014"};
        QTest::newRow("token creation without a card")
            << QStringList{"TransType=CreateCardToken => ResponseCode=014;!CardToken"};
        // A timeout reversal names the transaction by its trace number (each row its own, as
        // the simulator's ledger outlives the rows).
        QTest::newRow("void by trace number") << QStringList{
            "TransType=Sale;MainAmt=1000;SourceTraceNum=VT1 => ResponseCode=000",
            "TransType=Void;SourceTraceNum=VT1 => Status=success;ResponseCode=000;SourceTraceNum=VT1;!GTRC",
            "TransType=Void;SourceTraceNum=VT1 => Status=fail;ResponseCode=079",
            "TransType=Void;GTRC=$1;SourceTraceNum=X => ResponseCode=079"};
        // The void by trace takes the sale of 2000. Asking by reference proves it: $2 is already
        // reversed, while $1 can still be voided.
        QTest::newRow("void by trace number: the newest of that trace")
            << QStringList{"TransType=Sale;MainAmt=1000;SourceTraceNum=VT2 => ResponseCode=000",
                           "TransType=Sale;MainAmt=2000;SourceTraceNum=VT2 => ResponseCode=000",
                           "TransType=Void;SourceTraceNum=VT2 => ResponseCode=000",
                           "TransType=Void;GTRC=$2;SourceTraceNum=X => ResponseCode=079",
                           "TransType=Void;GTRC=$1;SourceTraceNum=X => ResponseCode=000"};
        // A trace number is looked up within the asking terminal, so T200 does not find the sale
        // made as OTHER. The last step shows that the sale was left alone, and that a reference
        // works across terminals.
        QTest::newRow("void by trace number: another terminal's is not touched") << QStringList{
            "TransType=Sale;MainAmt=1000;SourceTraceNum=VT3;GTID=OTHER => ResponseCode=000",
            "TransType=Void;SourceTraceNum=VT3 => Status=fail;ResponseCode=012;ResponseText=INVALID TRANSACTION",
            "TransType=Void;GTRC=$1;SourceTraceNum=X => ResponseCode=000"};
        QTest::newRow("void by trace number of nothing on record")
            << QStringList{"TransType=Sale;MainAmt=5051;SourceTraceNum=VT4 => ResponseCode=051",
                           "TransType=Void;SourceTraceNum=VT4 => ResponseCode=012"};
        // Amount 6010 records the sale and then gives no answer, the case a timeout reversal
        // exists for. The row below is its counterpart, where nothing was recorded and the void
        // finds nothing.
        QTest::newRow("an answer lost in flight: the sale is on record")
            << QStringList{"TransType=Sale;MainAmt=6010;SourceTraceNum=VT5 => (no answer)",
                           "TransType=Void;SourceTraceNum=VT5 => ResponseCode=000"};
        QTest::newRow("closed after reading: nothing on record")
            << QStringList{"TransType=Sale;MainAmt=6007;SourceTraceNum=VT6 => (no answer)",
                           "TransType=Sale;MainAmt=6008;SourceTraceNum=VT6 => (no answer)",
                           "TransType=Void;SourceTraceNum=VT6 => ResponseCode=012"};
        QTest::newRow("delivery triggers apply to follow-ups")
            << QStringList{sale, "TransType=Void;GTRC=$1;MainAmt=6005 => ResponseCode=000"};
        // A follow-up's "NewGTRC" names the transaction it changed, as the sale's own does:
        // a till that keeps the newest reference of a sale can refund, tip or void with it.
        QTest::newRow("a tip's or a modify's reference names the sale")
            << QStringList{sale,
                           "TransType=AddTip;GTRC=$1;TipAmt=200 => ResponseCode=000;AuthAmt=1200",
                           "TransType=Refund;GTRC=$2;MainAmt=400 => ResponseCode=000;AuthAmt=400",
                           "TransType=Modify;GTRC=$2;MainAmt=1100 => ResponseCode=000;AuthAmt=1300",
                           "TransType=Refund;GTRC=$4;MainAmt=901 => ResponseCode=013",
                           "TransType=Refund;GTRC=$4 => ResponseCode=000;AuthAmt=900",
                           "TransType=AddTip;GTRC=$3;TipAmt=1 => ResponseCode=012"};
        // The code is 079 and not 012, which shows that the void's reference leads to a known but
        // reversed sale.
        QTest::newRow("a void's reference names the voided sale")
            << QStringList{sale, "TransType=Void;GTRC=$1 => ResponseCode=000",
                           "TransType=Refund;GTRC=$2 => ResponseCode=079",
                           "TransType=Void;GTRC=$2 => ResponseCode=079"};
        // AuthAmt in an increment's answer is that step's 500, not the new sum. The references $1,
        // $2 and $3 name the same authorization, which is finalized at 1000 + 500 + 250 = 1750 and
        // takes no more increments after that.
        QTest::newRow("incremental authorization raises the authorization it names") << QStringList{
            "TransType=Auth;MainAmt=1000 => ResponseCode=000",
            "TransType=IncrementalAuth;GTRC=$1;MainAmt=500 => Status=success;ResponseCode=000;AuthAmt=500",
            "TransType=IncrementalAuth;GTRC=$2;MainAmt=250 => ResponseCode=000",
            "TransType=Finalize;GTRC=$3 => ResponseCode=000;AuthAmt=1750",
            "TransType=IncrementalAuth;GTRC=$1;MainAmt=100 => ResponseCode=012"};
        // $2 is the sale, because the refused first step takes number 1. A sale is on record but
        // is not an open authorization, so it is refused like an unknown reference.
        QTest::newRow("incremental authorization of no open authorization")
            << QStringList{"TransType=IncrementalAuth;GTRC=NOSUCHREF;MainAmt=500 => Status=fail;ResponseCode=012;"
                           "ResponseText=INVALID TRANSACTION;!AuthCode;!AuthAmt",
                           sale, "TransType=IncrementalAuth;GTRC=$2;MainAmt=500 => ResponseCode=012"};
        // Each merchant and terminal has a batch of its own.
        QTest::newRow("batch per merchant and terminal")
            << QStringList{"TransType=Sale;MainAmt=1000;GTID=TA => ResponseCode=000",
                           "TransType=Sale;MainAmt=700;GMID=MB;GTID=TA => ResponseCode=000",
                           "TransType=Sale;MainAmt=300;GTID=TB => ResponseCode=000",
                           "TransType=Batch;GMID=MB;GTID=TA => ResponseCode=0GB;BatchNum=1;BatchCount=1;BatchAmt=700",
                           "TransType=Batch;GMID=MB;GTID=TA => ResponseCode=0NB",
                           "TransType=Batch;GTID=TA => ResponseCode=0GB;BatchNum=1;BatchCount=1;BatchAmt=1000",
                           "TransType=Batch;GTID=TB => ResponseCode=0GB;BatchNum=1;BatchCount=1;BatchAmt=300"};
        // A refund counts in the batch open when it was made, against the total.
        QTest::newRow("a batch of refunds only is negative") << QStringList{
            "TransType=Sale;MainAmt=1000;GTID=TN => ResponseCode=000",
            "TransType=Batch;GTID=TN => ResponseCode=0GB;BatchNum=1;BatchAmt=1000",
            "TransType=Refund;GTRC=$1;MainAmt=400;GTID=TN => ResponseCode=000",
            "TransType=Batch;GTID=TN => Status=success;ResponseCode=0GB;BatchNum=2;BatchCount=1;BatchAmt=-400"};
    }

    // Adds exactly one entry to answers per step, which keeps "$n" and "@n" in line with the step
    // numbers. A failed check ends the row, since later steps build on earlier ones.
    void ledger()
    {
        QFETCH(QStringList, steps);
        QList<TransactionRecord> answers;
        for (const QString &step : steps) {
            // The separator includes its spaces, so the "=" inside the pairs does not split a
            // step.
            const QString request = step.section(QStringLiteral(" => "), 0, 0);
            const QString expected = step.section(QStringLiteral(" => "), 1);
            // "$2" becomes the NewGTRC of answers[1], "@1" the CardToken of answers[0]. A number
            // beyond the answers so far gives an empty string, and other values pass through
            // unchanged.
            auto resolve = [&answers](QString value) {
                if (value.size() > 1 && (value.at(0) == QLatin1Char('$') || value.at(0) == QLatin1Char('@'))) {
                    const TransactionRecord earlier = answers.value(value.mid(1).toInt() - 1);
                    value = earlier.value(value.at(0) == QLatin1Char('$') ? QStringLiteral("NewGTRC")
                                                                          : QStringLiteral("CardToken"));
                }
                return value;
            };
            // Defaults for what a step leaves out; a pair in the step, such as GTID=OTHER,
            // replaces them.
            TransactionRecord r =
                record({{"GMID", "M100"}, {"GTID", "T200"}, {"GMPW", "pw"}, {"SourceTraceNum", "ST42"}});
            for (const QString &pair : request.split(QLatin1Char(';'), Qt::SkipEmptyParts))
                r.insert(pair.section(QLatin1Char('='), 0, 0), resolve(pair.section(QLatin1Char('='), 1)));
            QList<Outcome> outcomes;
            post(m_simulator.url(), r, &outcomes);
            QCOMPARE(outcomes.size(), 1);
            if (expected == QLatin1String("(no answer)")) {
                // Read whole, not answered: in doubt.
                QCOMPARE(outcomes.at(0).record, record({{"ErrorCode", "118"}}));
                // An empty placeholder, so that the steps after an unanswered one keep their
                // numbers.
                answers << TransactionRecord();
                continue;
            }
            QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
            const TransactionRecord answer = outcomes.at(0).record;
            // Stored before the expected part is resolved, so that part could also refer to the
            // step's own answer.
            answers << answer;
            for (const QString &pair : expected.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
                const QString key = pair.section(QLatin1Char('='), 0, 0);
                const QString value = resolve(pair.section(QLatin1Char('='), 1));
                const QString where =
                    step + QStringLiteral(": ") + key + QStringLiteral(" is \"") + answer.value(key) + QLatin1Char('"');
                if (key.startsWith(QLatin1Char('!')))
                    QVERIFY2(!answer.contains(key.mid(1)), qPrintable(where));
                else if (value == QLatin1String("*"))
                    QVERIFY2(!answer.value(key).isEmpty(), qPrintable(where));
                else
                    QVERIFY2(answer.contains(key) && answer.value(key) == value, qPrintable(where));
            }
        }
    }

    void freshReferenceForEveryApproval()
    {
        QList<Outcome> first, second;
        post(m_simulator.url(), sale(QStringLiteral("100")), &first);
        post(m_simulator.url(), sale(QStringLiteral("100")), &second);
        QCOMPARE(first.size(), 1);
        QCOMPARE(second.size(), 1);
        const QString a = first.at(0).record.value(QStringLiteral("NewGTRC"));
        const QString b = second.at(0).record.value(QStringLiteral("NewGTRC"));
        // Without this, an empty first reference would count as different from a filled second
        // one.
        QVERIFY(!a.isEmpty());
        QVERIFY(a != b);
    }

    // The journal names every key and the post's headers, and never a card data value.
    void journalWithoutCardData()
    {
        // Serves twice: as extra fields of the sale, and as the list of keys whose values must be
        // masked.
        const TransactionRecord cardData = record({{"AccountNum", "4761739001010119"},
                                                   {"Track2", "4761739001010119=25122011143804400000"},
                                                   {"ExpDate", "1225"},
                                                   {"PinBlock", "A1B2C3D4E5F60718"},
                                                   {"KSN", "FFFF9876543210E00001"},
                                                   {"EMV9F26", "1F2E3D4C5B6A7988"},
                                                   {"CardToken", "TOK5544332211"},
                                                   {"GMPW", "merchant-secret"}});
        QList<Outcome> outcomes;
        post(m_simulator.url(), sale(QStringLiteral("777"), cardData), &outcomes);
        QCOMPARE(outcomes.size(), 1);

        const QList<QJsonObject> lines = journal();
        QVERIFY(!lines.isEmpty());
        const QJsonObject last = lines.last();
        QCOMPARE(last.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
        QCOMPARE(last.value(QStringLiteral("contentType")).toString(),
                 QStringLiteral("application/x-www-form-urlencoded"));
        // The header is journalled as text and the counted body size as a number, so both are
        // turned into integers before they are compared.
        QCOMPARE(last.value(QStringLiteral("contentLength")).toString().toInt(),
                 last.value(QStringLiteral("bodyBytes")).toInt());
        QCOMPARE(last.value(QStringLiteral("scenario")).toString(), QStringLiteral("approve"));
        const QJsonObject values = last.value(QStringLiteral("values")).toObject();
        // Amount and merchant stay readable, so the masking is shown to be selective.
        QCOMPARE(values.value(QStringLiteral("MainAmt")).toString(), QStringLiteral("777"));
        QCOMPARE(values.value(QStringLiteral("GMID")).toString(), QStringLiteral("M100"));
        QStringList keys;
        for (const QJsonValue &k : last.value(QStringLiteral("keys")).toArray())
            keys << k.toString();
        for (auto it = cardData.begin(); it != cardData.end(); ++it) {
            QVERIFY2(keys.contains(it.key()), qPrintable(it.key()));
            QCOMPARE(values.value(it.key()).toString(), QStringLiteral("***"));
        }

        // A follow-up is journalled as its operation, with the code it was answered.
        post(m_simulator.url(),
             record({{"GMID", "M100"}, {"GTID", "T200"}, {"TransType", "Void"}, {"GTRC", "NOSUCHREF"}}), &outcomes);
        // The journal is read again because lines was taken before this post.
        const QJsonObject followUp = journal().last();
        QCOMPARE(followUp.value(QStringLiteral("scenario")).toString(), QStringLiteral("void"));
        QCOMPARE(followUp.value(QStringLiteral("responseCode")).toString(), QStringLiteral("012"));
        QCOMPARE(followUp.value(QStringLiteral("values")).toObject().value(QStringLiteral("GTRC")).toString(),
                 QStringLiteral("NOSUCHREF"));

        // Searches the raw bytes and not the parsed fields, so a card value would be found in
        // whatever place or line of the journal it stood.
        QFile file(journalPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray all = file.readAll();
        for (auto it = cardData.begin(); it != cardData.end(); ++it)
            QVERIFY2(!all.contains(it.value().toUtf8()), qPrintable(QStringLiteral("value of ") + it.key()));
    }

    // One TLS context for the simulator's life: a later post resumes the session of an
    // earlier one, as a production gateway lets it.
    void resumesTlsSessions()
    {
        QList<Outcome> outcomes;
        // Sets up a session, so the test also works when run alone. Its own tlsResumed is not
        // checked, as it depends on the tests that ran before. Each post uses a new connector, so
        // what is needed to resume has to outlive the connector object.
        post(m_simulator.url(), sale(QStringLiteral("100")), &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
        for (int again = 0; again < 2; ++again) {
            post(m_simulator.url(), sale(QStringLiteral("100")), &outcomes);
            QCOMPARE(outcomes.size(), 1);
            QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
            QCOMPARE(journal().last().value(QStringLiteral("tlsResumed")).toBool(), true);
        }
    }

    // A deployment's own certificate and key instead of the throw-away ones.
    void ownCertificate()
    {
        gatewaytest::TestPki pki;
        QString error;
        QVERIFY2(pki.make(&error), qPrintable(error));
        // Runs beside the shared simulator, without a journal option, and is killed when the test
        // returns.
        Simulator own;
        QVERIFY2(own.start({QStringLiteral("--cert"), pki.path(QStringLiteral("server")), QStringLiteral("--key"),
                            pki.keyPath(QStringLiteral("server"))},
                           &error),
                 qPrintable(error));
        QList<Outcome> outcomes;
        post(own.url(), sale(QStringLiteral("100")), &outcomes); // simulator CA: not trusted for this one
        // An untrusted certificate has its own code, distinct from the 118 of a request whose
        // result is in doubt.
        QCOMPARE(outcomes.at(0).record.value(QStringLiteral("ErrorCode")), QStringLiteral("160"));
        m_app->setGatewayCa(pki.path(QStringLiteral("ca")));
        post(own.url(), sale(QStringLiteral("100")), &outcomes);
        // Restored before the checks: a failed QCOMPARE returns at once, and later posts to the
        // shared simulator would then trust the wrong CA.
        m_app->setGatewayCa(caPath());
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
        QCOMPARE(outcomes.at(0).record.value(QStringLiteral("Status")), QStringLiteral("success"));
    }

    void badOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("cert without key") << QStringList{QStringLiteral("--cert"), QStringLiteral("/nonexistent.pem")};
        // Ports end at 65535.
        QTest::newRow("port out of range") << QStringList{QStringLiteral("--port"), QStringLiteral("70000")};
        QTest::newRow("host not an address") << QStringList{QStringLiteral("--host"), QStringLiteral("example")};
    }

    void badOptions()
    {
        QFETCH(QStringList, args);
        QProcess p;
        p.start(QStringLiteral(GATEWAY_SIMULATOR_PATH), args);
        // A simulator that accepted the bad option would go on serving and fail this wait.
        QVERIFY(p.waitForFinished(20000));
        // The exit code means something only after a normal exit, so a crash is ruled out first.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
    }

    void cleanupTestCase() { m_simulator.stop(); }
};

QTEST_MAIN(TstGatewaySimulator)
#include "tst_gateway_simulator.moc"
