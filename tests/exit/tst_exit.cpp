// Hosts that end while a transaction runs: at every progress step and at the callback, by
// returning from main, exit() on the main thread or on another, or unloading the library;
// with and without destroying the manager first. Each host is a process of its own (exithost)
// against the simulators of this one. Every run must end with status 0, nothing on standard
// error (no crash, no sanitizer report, no Qt teardown warning, no SDK line), and a reversal
// that had begun must have reached the gateway's ledger.
#include "e2erig.h"

#include <QProcess>
#include <QtTest>

namespace {

constexpr int kHostWaitMs = 120000;

int runsPerCase()
{
    const int runs = qEnvironmentVariableIntValue("NUV_EXIT_RUNS");
    return runs > 0 ? runs : 1;
}

struct HostRun
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::NormalExit;
    int code = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

class ExitTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<e2e::Rig> m_rig;

    HostRun runHost(const QString &program, const QStringList &arguments)
    {
        QProcess host;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NUVSDK_APP_DIR"), m_rig->appDir());
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("print_suppressions=0:suppressions=" NUV_EXIT_LSAN_OPENSSL));
        host.setProcessEnvironment(env);
        host.start(program, arguments);
        HostRun run;
        if (!host.waitForStarted(10000))
            return run;
        // The simulators answer on this thread while the host runs.
        run.finished = e2e::waitUntil([&] { return host.state() == QProcess::NotRunning; }, kHostWaitMs);
        if (!run.finished) {
            host.kill();
            host.waitForFinished(5000);
        }
        run.status = host.exitStatus();
        run.code = host.exitCode();
        run.out = host.readAllStandardOutput();
        run.err = host.readAllStandardError();
        return run;
    }

private slots:
    void initTestCase()
    {
        m_rig = std::make_unique<e2e::Rig>();
        QString error;
        QVERIFY2(m_rig->start(&error), qPrintable(error));
    }

    void cleanupTestCase() { m_rig.reset(); }

    void hostEnds_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("destroy");

        // Every way of ending, spread over the steps of an approved swipe sale.
        const QStringList saleSteps{"posted", "PinpadConnecting", "PinpadConnected", "WaitingForCard", "CardRead",
                                    "SendingToGateway", "GatewayAnswered", "CompletingOnPinpad", "callback"};
        const QList<QPair<QString, QString>> ways{{"return", "before"}, {"return", "none"}, {"exit", "none"},
                                                  {"thread-exit", "before"}, {"unload", "before"}};
        for (const QString &when : saleSteps)
            for (const auto &way : ways)
                QTest::addRow("sale, %s, %s, destroy %s", qPrintable(when), qPrintable(way.first),
                              qPrintable(way.second))
                    << "scenario=clear-stripe" << when << way.first << way.second;

        // The card declines what the gateway approved: the approval is reversed, and a host
        // that ends once the reversal has begun must still find it in the gateway's ledger.
        const QStringList reversalSteps{"GatewayAnswered", "CompletingOnPinpad", "Reversing", "callback"};
        for (const QString &when : reversalSteps)
            for (const auto &way : ways)
                QTest::addRow("reversal, %s, %s, destroy %s", qPrintable(when), qPrintable(way.first),
                              qPrintable(way.second))
                    << "scenario=emv-decline" << when << way.first << way.second;
        // As a host that gives up on the transaction: destroyed inside the listener, then gone.
        for (const char *how : {"return", "exit", "thread-exit", "unload"})
            QTest::addRow("reversal, Reversing, %s, destroy in-listener", how)
                << "scenario=emv-decline" << "Reversing" << how << "in-listener";
    }

    void hostEnds()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, when);
        QFETCH(QString, how);
        QFETCH(QString, destroy);
        QString error;
        QVERIFY2(m_rig->setScenario(scenario, &error), qPrintable(error));
        const QString program = QString::fromUtf8(how == QLatin1String("unload") ? NUV_EXITHOST_DL : NUV_EXITHOST);

        for (int run = 0; run < runsPerCase(); ++run) {
            m_rig->clearRecords();
            QString trace;
            const QByteArray request = m_rig->request(QString(), &trace);
            const HostRun r = runHost(program, {m_rig->gatewayUrl(), QString::fromUtf8(request), when, how, destroy});
            const QString what = QStringLiteral("run %1: status %2, code %3, output: %4; standard error: %5")
                                     .arg(run)
                                     .arg(r.status == QProcess::NormalExit ? "normal" : "crashed")
                                     .arg(r.code)
                                     .arg(QString::fromUtf8(r.out).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                                          QString::fromUtf8(r.err.left(2000)));
            QVERIFY2(r.finished, qPrintable(what));
            QVERIFY2(r.status == QProcess::NormalExit && r.code == 0, qPrintable(what));
            QVERIFY2(r.err.isEmpty(), qPrintable(what));

            // Once the reversal has begun, the Void reached the gateway and the approval is gone.
            if (r.out.contains("step Reversing")) {
                QString reference;
                for (const QJsonObject &posted : m_rig->gatewayRequests())
                    if (posted.value(QStringLiteral("TransType")).toString() == QLatin1String("Void"))
                        reference = posted.value(QStringLiteral("GTRC")).toString();
                QVERIFY2(!reference.isEmpty(), qPrintable(QStringLiteral("no Void reached the gateway; ") + what));
                const gatewaysim::Ledger::Entry *entry = m_rig->gatewayLedger().entry(reference);
                QVERIFY2(entry && entry->voided, qPrintable(QStringLiteral("the approval still stands; ") + what));
            }
        }
    }
};

QTEST_MAIN(ExitTest)
#include "tst_exit.moc"
