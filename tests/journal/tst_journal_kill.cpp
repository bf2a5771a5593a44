// Hosts killed with SIGKILL at every progress step of a chip sale, a keyed sale, a refund and
// a reversal, against the simulators of this process; then a new process posts a sale for the
// same merchant and terminal and asks the journal what it settled. Afterwards the gateway's
// ledger holds an approval of the killed transaction exactly when the application was told it
// was approved (by the killed host's callback, or by the journal's report, which has the last
// word), the journal holds nothing more, and no file of it ever held card data or the password.
#include "e2erig.h"
#include "testcards.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

namespace {

constexpr int kHostWaitMs = 120000;
const char kMerchant[] = "e2e-merchant";
const char kTerminal[] = "e2e-terminal";

int runsPerCase()
{
    const int runs = qEnvironmentVariableIntValue("NUV_JOURNAL_KILL_RUNS");
    return runs > 0 ? runs : 2;
}

struct HostRun
{
    bool finished = false;
    bool killed = false;
    QByteArray out;
};

} // namespace

class JournalKillTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<e2e::Rig> m_rig;
    QStringList m_secrets;

    // Runs a host posting `requests`; with `killAt` set, kills it (SIGKILL) `delayMs` after its
    // output first shows that line.
    HostRun runHost(const QList<QByteArray> &requests, const QByteArray &killAt = QByteArray(), int delayMs = 0)
    {
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NUVSDK_APP_DIR"), m_rig->appDir());
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        host.setProcessEnvironment(env);
        QStringList arguments{m_rig->gatewayUrl()};
        for (const QByteArray &r : requests)
            arguments << QString::fromUtf8(r);
        host.start(QStringLiteral(NUV_JOURNALHOST), arguments);
        HostRun run;
        if (!host.waitForStarted(10000))
            return run;
        QElapsedTimer seen;
        // The simulators answer on this thread while the host runs.
        run.finished = e2e::waitUntil(
            [&] {
                run.out += host.readAllStandardOutput();
                if (!killAt.isEmpty() && !run.killed && run.out.contains(killAt)) {
                    if (!seen.isValid())
                        seen.start();
                    if (seen.elapsed() >= delayMs) {
                        host.kill(); // SIGKILL
                        run.killed = true;
                    }
                }
                return host.state() == QProcess::NotRunning;
            },
            kHostWaitMs);
        if (!run.finished) {
            host.kill();
            host.waitForFinished(5000);
        }
        run.out += host.readAllStandardOutput();
        return run;
    }

    // Every file of the journal's folder, whatever its name: none holds a secret.
    void checkJournalFiles(const QString &where)
    {
        const QString folder = m_rig->appDir() + QStringLiteral("/journal");
        for (const QFileInfo &fi : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
            QFile f(fi.filePath());
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            for (const QString &secret : qAsConst(m_secrets))
                QVERIFY2(!bytes.contains(secret.toLatin1()),
                         qPrintable(
                             QStringLiteral("%1 holds card data or the password; %2").arg(fi.fileName(), where)));
        }
    }

private slots:
    void initTestCase()
    {
        m_rig = std::make_unique<e2e::Rig>();
        QString error;
        QVERIFY2(m_rig->start(&error), qPrintable(error));
        // The answer comes in pieces: the host is also killed while the gateway answers.
        m_rig->setSaleReply(QStringLiteral("trickle"), 3, 40);
        m_secrets = QStringList{QString::fromLatin1(pinpadsim::cards::kPan),
                                QStringLiteral("e2e-password"),
                                QString::fromLatin1(pinpadsim::cards::kPinBlock),
                                QString::fromLatin1(pinpadsim::cards::kKsn),
                                QString::fromLatin1(pinpadsim::cards::kEncryptedBlock),
                                QString::fromLatin1(pinpadsim::cards::track2("101")),
                                QString::fromLatin1(pinpadsim::cards::track2("201"))};
    }
    void cleanupTestCase() { m_rig.reset(); }

    void killedAtEveryStep_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("pairs");
        QTest::addColumn<QString>("killAt");

        const QStringList cardSteps{"PinpadConnecting", "PinpadConnected", "WaitingForCard",     "CardRead",
                                    "SendingToGateway", "GatewayAnswered", "CompletingOnPinpad", "callback 1"};
        for (const QString &step : cardSteps) {
            QTest::addRow("chip sale, %s", qPrintable(step)) << "scenario=emv-contact"
                                                             << "" << step;
            QTest::addRow("refund, %s", qPrintable(step)) << "scenario=clear-stripe"
                                                          << "TransType=Refund" << step;
        }
        const QString keyed =
            QStringLiteral("AccountNum=%1;ExpDate=1230;Medium=Credit").arg(QString::fromLatin1(pinpadsim::cards::kPan));
        for (const QString &step :
             {QStringLiteral("SendingToGateway"), QStringLiteral("GatewayAnswered"), QStringLiteral("callback 1")})
            QTest::addRow("keyed sale, %s", qPrintable(step)) << "scenario=no-card" << keyed << step;
        // The card declines what the gateway approved: the approval is being reversed.
        for (const QString &step : {QStringLiteral("GatewayAnswered"), QStringLiteral("CompletingOnPinpad"),
                                    QStringLiteral("Reversing"), QStringLiteral("callback 1")})
            QTest::addRow("reversal, %s", qPrintable(step)) << "scenario=emv-decline"
                                                            << "" << step;
    }

    void killedAtEveryStep()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, pairs);
        QFETCH(QString, killAt);
        QString error;
        const QString keyed =
            QStringLiteral("AccountNum=%1;ExpDate=1230;Medium=Credit").arg(QString::fromLatin1(pinpadsim::cards::kPan));
        const QByteArray inquiry = QByteArray("{\"GMID\":\"") + kMerchant + "\",\"GTID\":\"" + kTerminal
            + "\",\"TransType\":\"JournalInquiry\"}";
        const QByteArray line = killAt.startsWith(QLatin1String("callback"))
            ? QByteArray(killAt.toUtf8() + '\n')
            : QByteArray("\"Step\":\"" + killAt.toUtf8() + '"');

        for (int run = 0; run < runsPerCase(); ++run) {
            QVERIFY2(m_rig->setScenario(scenario, &error), qPrintable(error));
            m_rig->clearRecords();
            QString trace;
            const QByteArray request = m_rig->request(pairs, &trace);
            // At the step, or a little after it: the kill lands anywhere in the step's stretch.
            const HostRun killed = runHost({request}, line, run * 25);
            const QString where =
                QStringLiteral("run %1, output: %2").arg(run).arg(QString::fromUtf8(killed.out).replace('\n', ' '));
            QVERIFY2(killed.finished, qPrintable(where));
            QVERIFY2(killed.killed || killed.out.contains("callback 1"), qPrintable(where));
            const bool toldApproved = killed.out.contains("callback 1 -1\n");
            checkJournalFiles(where);

            // A new process: a keyed sale for the same merchant and terminal, then the inquiry.
            QVERIFY2(m_rig->setScenario(QStringLiteral("scenario=no-card"), &error), qPrintable(error));
            const int requestsBefore = m_rig->gatewayRequests().size();
            QString nextTrace;
            const QByteArray next = m_rig->request(keyed, &nextTrace);
            const HostRun after = runHost({next, inquiry});
            const QString afterWhere =
                where + QStringLiteral("; then: ") + QString::fromUtf8(after.out).replace('\n', ' ');
            QVERIFY2(after.finished && after.out.contains("callback 1 -1\n") && after.out.contains("callback 2 -1\n"),
                     qPrintable(afterWhere));
            checkJournalFiles(afterWhere);

            QJsonObject answer;
            for (const QByteArray &l : after.out.split('\n')) {
                if (l.startsWith("answer 2 "))
                    answer = QJsonDocument::fromJson(l.mid(9)).object();
            }
            const QJsonArray settled =
                QJsonDocument::fromJson(answer.value(QStringLiteral("JournalSettled")).toString().toUtf8()).array();
            const QJsonArray held =
                QJsonDocument::fromJson(answer.value(QStringLiteral("JournalHeld")).toString().toUtf8()).array();
            QVERIFY2(held.isEmpty(), qPrintable(afterWhere));
            QString settledState;
            for (const QJsonValue &v : settled) {
                const QJsonObject o = v.toObject();
                QVERIFY2(o.value(QStringLiteral("SourceTraceNum")).toString() == trace, qPrintable(afterWhere));
                settledState = o.value(QStringLiteral("JournalState")).toString();
            }
            // The journal's report is the last word on the killed transaction.
            const bool approvedAsTold =
                settledState.isEmpty() ? toldApproved : settledState == QLatin1String("completed");

            const gatewaysim::Ledger &ledger = m_rig->gatewayLedger();
            const gatewaysim::Ledger::Entry *entry = ledger.entry(
                ledger.referenceByTrace(QString::fromLatin1(kMerchant), QString::fromLatin1(kTerminal), trace));
            const bool stands = entry && !entry->voided;
            QVERIFY2(stands == approvedAsTold,
                     qPrintable(
                         QStringLiteral("ledger: %1, told: %2 (%3); %4")
                             .arg(stands ? "stands" : "nothing stands", approvedAsTold ? "approved" : "not approved",
                                  settledState.isEmpty() ? QStringLiteral("callback") : settledState, afterWhere)));
            const gatewaysim::Ledger::Entry *nextEntry = ledger.entry(
                ledger.referenceByTrace(QString::fromLatin1(kMerchant), QString::fromLatin1(kTerminal), nextTrace));
            QVERIFY2(nextEntry && !nextEntry->voided, qPrintable(afterWhere));

            // Whatever settling sent went out before the new sale.
            const QList<QJsonObject> posted = m_rig->gatewayRequests();
            bool saleSeen = false;
            for (int i = requestsBefore; i < posted.size(); ++i) {
                const QJsonObject &p = posted.at(i);
                if (p.value(QStringLiteral("SourceTraceNum")).toString() == nextTrace)
                    saleSeen = true;
                else
                    QVERIFY2(!saleSeen, qPrintable(QStringLiteral("a Void after the new sale; ") + afterWhere));
            }
        }
    }
};

QTEST_MAIN(JournalKillTest)
#include "tst_journal_kill.moc"
