// Hosts that end while a transaction runs: at every progress step and at the callback, by
// returning from main, exit() on the main thread or on another, or unloading the library;
// with and without destroying the manager first. Each host is a process of its own (exithost)
// against the simulators of this one. Every run must end with status 0, nothing on standard
// error (no crash, no sanitizer report, no Qt teardown warning, no SDK line), and a reversal
// that had begun must have reached the gateway's ledger.
#include "e2erig.h"
#include "sdklifetime.h"

#include <QProcess>
#include <algorithm>
#include <memory>
#include <vector>
#include <QtTest>

namespace {

constexpr int kHostWaitMs = 120000;
// Hosts of one case that run at once, each against the same simulators.
constexpr int kHostsAtOnce = 4;
// Beyond the hold for host code that never returns: the host's start and its transaction up
// to the stuck step.
constexpr int kStuckMarginMs = 4000;
// A burst at its end: a manager's 8 running and 1,000 more waiting their turn.
constexpr int kBurstPosts = 1008;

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
    QByteArray exitOrder; // what the preloaded exitorder wrote down; empty under a sanitizer
};

// Exit handlers run last registered, first run: one of Qt's or the library's registered after
// the library's last end is destroyed at exit before the library's threads stop, under
// threads that may still use it; so is a post routine of a host's application added after
// the library's. Empty when there is none; otherwise what registered them.
QString lateExitHandlers(const HostRun &run)
{
#if defined(NUV_EXIT_SANITIZED)
    Q_UNUSED(run);
    return QString();
#else
    const QList<QByteArray> lines = run.exitOrder.split('\n');
    if (!lines.contains("end"))
        return QStringLiteral("the library registered no end at exit; ");
    // Each kind counts from the library's last end of that kind; post routines only once the
    // library added its end to those of a host's application.
    QString late;
    for (const QByteArray &kind : {QByteArray(), QByteArray("post ")}) {
        const int end = lines.lastIndexOf(kind + "end");
        if (end < 0)
            continue;
        for (int i = end + 1; i < lines.size(); ++i)
            if (lines.at(i).startsWith(kind + "late "))
                late += QString::fromUtf8(lines.at(i)) + QStringLiteral("; ");
    }
    if (lines.contains("post removed"))
        late += QStringLiteral("the library took its end out of the application's post routines; ");
    return late.isEmpty() ? QString() : QStringLiteral("exit handlers registered after the library's end: ") + late;
#endif
}

} // namespace

class ExitTest : public QObject
{
    Q_OBJECT
    std::unique_ptr<e2e::Rig> m_rig;

    HostRun runHost(const QString &program, const QStringList &arguments)
    {
        return runHosts(program, arguments, 1).first();
    }

    // `count` copies of one host at once, each a process of its own.
    QList<HostRun> runHosts(const QString &program, const QStringList &arguments, int count, bool leakCheck = true)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NUVSDK_APP_DIR"), m_rig->appDir());
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("LSAN_OPTIONS"),
                   QStringLiteral("print_suppressions=0:suppressions=" NUV_EXIT_LSAN_OPENSSL)
                       + (leakCheck ? QString() : QStringLiteral(":detect_leaks=0")));
        // Hosts that run at once each get an application directory of their own (the rig's
        // files linked in): one journal folder takes one process.
        QTemporaryDir own;
        std::vector<std::unique_ptr<QProcess>> hosts;
        for (int i = 0; i < count; ++i) {
#if !defined(NUV_EXIT_SANITIZED)
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(NUV_EXIT_ORDER));
            env.insert(QStringLiteral("NUV_EXIT_ORDER_LOG"), own.filePath(QStringLiteral("exit-order-%1").arg(i)));
#endif
            if (count > 1) {
                const QString dir = own.filePath(QString::number(i));
                QDir().mkpath(dir);
                const QDir rig(m_rig->appDir());
                for (const QString &name : rig.entryList(QDir::NoDotAndDotDot | QDir::AllEntries)) {
                    if (name != QLatin1String("journal"))
                        QFile::link(rig.filePath(name), dir + QLatin1Char('/') + name);
                }
                env.insert(QStringLiteral("NUVSDK_APP_DIR"), dir);
            }
            hosts.push_back(std::make_unique<QProcess>());
            hosts.back()->setProcessEnvironment(env);
            hosts.back()->start(program, arguments);
        }
        QList<HostRun> runs;
        for (const auto &host : hosts)
            host->waitForStarted(10000);
        // The simulators answer on this thread while the hosts run.
        e2e::waitUntil(
            [&] {
                return std::all_of(hosts.begin(), hosts.end(),
                                   [](const auto &host) { return host->state() == QProcess::NotRunning; });
            },
            kHostWaitMs);
        for (int i = 0; i < count; ++i) {
            const auto &host = hosts.at(size_t(i));
            HostRun run;
            run.finished = host->state() == QProcess::NotRunning && host->error() != QProcess::FailedToStart;
            if (!run.finished) {
                host->kill();
                host->waitForFinished(5000);
            }
            run.status = host->exitStatus();
            run.code = host->exitCode();
            run.out = host->readAllStandardOutput();
            run.err = host->readAllStandardError();
            QFile order(own.filePath(QStringLiteral("exit-order-%1").arg(i)));
            if (order.open(QIODevice::ReadOnly))
                run.exitOrder = order.readAll();
            runs << run;
        }
        return runs;
    }

    // The whole of a sanitizer's report fits: its stack is what tells a rare crash's cause.
    static QString described(int run, const HostRun &r)
    {
        return QStringLiteral("run %1: status %2, code %3, output: %4; standard error: %5")
            .arg(run)
            .arg(r.status == QProcess::NormalExit ? "normal" : "crashed")
            .arg(r.code)
            .arg(QString::fromUtf8(r.out.right(600)).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                 QString::fromUtf8(r.err.left(12000)));
    }

private slots:
    void initTestCase()
    {
        m_rig = std::make_unique<e2e::Rig>();
        QString error;
        QVERIFY2(m_rig->start(&error), qPrintable(error));
    }

    void cleanupTestCase()
    {
        m_rig.reset();
    }

    void hostEnds_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("destroy");

        // Every way of ending, spread over the steps of an approved swipe sale.
        const QStringList saleSteps{"posted",          "PinpadConnecting",   "PinpadConnected",
                                    "WaitingForCard",  "CardRead",           "SendingToGateway",
                                    "GatewayAnswered", "CompletingOnPinpad", "callback"};
        const QList<QPair<QString, QString>> ways{{"return", "before"},
                                                  {"return", "none"},
                                                  {"exit", "none"},
                                                  {"thread-exit", "before"},
                                                  {"unload", "before"}};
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
            QTest::addRow("reversal, Reversing, %s, destroy in-listener", how) << "scenario=emv-decline"
                                                                               << "Reversing" << how << "in-listener";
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
            const QString what = described(run, r);
            QVERIFY2(r.finished, qPrintable(what));
            QVERIFY2(r.status == QProcess::NormalExit && r.code == 0, qPrintable(what));
            QVERIFY2(r.err.isEmpty(), qPrintable(what));
            QVERIFY2(lateExitHandlers(r).isEmpty(), qPrintable(lateExitHandlers(r) + what));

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

    // The shapes of host that end with the SDK's work still going on another thread than the
    // one that ends the process: a host whose main thread never calls the SDK (the SDK driven
    // from a host thread, or from a thread of a Qt application that runs exec() on main), and
    // a burst of posts, some running and the rest waiting. Their end runs with nothing of the
    // main thread's own to start it: only the exit handler and, for the Qt application, its
    // post routine.
    void hostShapesEnd_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("pairs");
        QTest::addColumn<int>("posts");
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("destroy");

        const QString host = QString::fromUtf8(NUV_EXITHOST);
        const QString qtHost = QString::fromUtf8(NUV_EXITHOST_QT);
        const QStringList saleSteps{"PinpadConnecting", "PinpadConnected", "WaitingForCard",     "CardRead",
                                    "SendingToGateway", "GatewayAnswered", "CompletingOnPinpad", "callback"};
        const QList<QPair<QString, QString>> ways{{"return", "none"},
                                                  {"exit", "none"},
                                                  {"thread-exit", "before"},
                                                  {"quick-exit", "none"}};
        for (const QString &when : saleSteps)
            for (const auto &way : ways) {
                QTest::addRow("host thread, sale, %s, %s, destroy %s", qPrintable(when), qPrintable(way.first),
                              qPrintable(way.second))
                    << host << "host-thread" << QString() << 1 << when << way.first << way.second;
                QTest::addRow("Qt host, sale, %s, %s, destroy %s", qPrintable(when), qPrintable(way.first),
                              qPrintable(way.second))
                    << qtHost << "host-thread" << QString() << 1 << when << way.first << way.second;
            }

        // Unloaded by a host whose main thread never called the SDK: nothing of the main thread
        // keeps the library loaded, so its threads must stop as it goes.
        const QString unloader = QString::fromUtf8(NUV_EXITHOST_DL);
        for (const char *when :
             {"PinpadConnecting", "WaitingForCard", "SendingToGateway", "CompletingOnPinpad", "callback"})
            QTest::addRow("host thread, sale, %s, unload, destroy before", when)
                << unloader << "host-thread" << QString() << 1 << when << "unload"
                << "before";
        // A host whose own static is made after everything of the SDK, just before it ends:
        // that static goes first among the statics, so the SDK must have ended before it.
        for (const char *when : {"PinpadConnecting", "CardRead", "SendingToGateway"})
            for (const char *how : {"return", "exit"})
                QTest::addRow("late static, sale, %s, %s", when, how)
                    << host << "late-static" << QString() << 1 << when << how << "none";

        // A Qt application that makes a manager and posts nothing: its loop runs what Qt's
        // network layer, first used on another thread, left it to do, and only then the
        // application ends.
        for (const char *how : {"return", "exit", "thread-exit"})
            QTest::addRow("Qt host, no post, %s", how)
                << qtHost << "host-thread" << QString() << 0 << "posted" << how << "none";

        // Requests that need no card, so that all eight places run and the rest wait.
        const QString noCard = QStringLiteral("TransType=Void;GTRC=123;MainAmt=");
        for (const char *when : {"posted", "SendingToGateway", "callback"})
            for (const char *how : {"return", "exit", "thread-exit"}) {
                QTest::addRow("burst, main thread, %s, %s", when, how)
                    << host << "main" << noCard << kBurstPosts << when << how << "none";
                QTest::addRow("burst, host thread, %s, %s", when, how)
                    << host << "host-thread" << noCard << kBurstPosts << when << how << "none";
                QTest::addRow("burst, Qt host, %s, %s", when, how)
                    << qtHost << "host-thread" << noCard << kBurstPosts << when << how << "none";
            }
    }

    void hostShapesEnd()
    {
        QFETCH(QString, program);
        QFETCH(QString, shape);
        QFETCH(QString, pairs);
        QFETCH(int, posts);
        QFETCH(QString, when);
        QFETCH(QString, how);
        QFETCH(QString, destroy);
        QString error;
        QVERIFY2(m_rig->setScenario(QStringLiteral("scenario=clear-stripe"), &error), qPrintable(error));

        for (int round = 0; round < runsPerCase(); ++round) {
            m_rig->clearRecords();
            QString trace;
            const QByteArray request = m_rig->request(pairs, &trace);
            // Unloaded for real (nothing of the main thread holds the library), the library
            // leaves its process-wide state behind, a few kilobytes that it never frees, now
            // out of reach of the leak check's roots. Every other check of the sanitizers holds.
            const bool unloaded = how == QLatin1String("unload") && shape == QLatin1String("host-thread");
            const QList<HostRun> runs = runHosts(program,
                                                 {m_rig->gatewayUrl(), QString::fromUtf8(request), when, how, destroy,
                                                  shape, QString::number(posts)},
                                                 kHostsAtOnce, !unloaded);
            for (int i = 0; i < runs.size(); ++i) {
                const HostRun &r = runs.at(i);
                const QString what = described(round * kHostsAtOnce + i, r);
                QVERIFY2(r.finished, qPrintable(what));
                QVERIFY2(r.status == QProcess::NormalExit && r.code == 0, qPrintable(what));
                QVERIFY2(r.err.isEmpty(), qPrintable(what));
                QVERIFY2(lateExitHandlers(r).isEmpty(), qPrintable(lateExitHandlers(r) + what));
            }
        }
    }

    // A child made by fork() while the parent's manager runs a transaction: its post is
    // answered at once with its own code and nothing of it reaches the gateway, and it ends
    // by exit(), by returning from main, or by exit() after a failed exec, without hanging;
    // the parent ends as ever.
    void forkedChildEnds_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("how");
        for (const char *when : {"posted", "PinpadConnected", "SendingToGateway", "callback"})
            for (const char *how : {"return", "exit", "exec"})
                QTest::addRow("%s, %s", when, how) << when << how;
    }

    void forkedChildEnds()
    {
#if defined(NUV_EXIT_SANITIZED)
        QSKIP("the sanitizer's allocator is not safe to use in a child of a process with threads");
#endif
        QFETCH(QString, when);
        QFETCH(QString, how);
        QString error;
        QVERIFY2(m_rig->setScenario(QStringLiteral("scenario=clear-stripe"), &error), qPrintable(error));
        for (int round = 0; round < runsPerCase(); ++round) {
            m_rig->clearRecords();
            QString trace;
            const QByteArray request = m_rig->request(QString(), &trace);
            const QList<HostRun> runs =
                runHosts(QString::fromUtf8(NUV_EXITHOST),
                         {m_rig->gatewayUrl(), QString::fromUtf8(request), when, how, "none", "fork", "1"},
                         kHostsAtOnce);
            for (int i = 0; i < runs.size(); ++i) {
                const HostRun &r = runs.at(i);
                const QString what = described(round * kHostsAtOnce + i, r);
                QVERIFY2(r.finished, qPrintable(what));
                QVERIFY2(r.status == QProcess::NormalExit && r.code == 0, qPrintable(what));
                QVERIFY2(r.err.isEmpty(), qPrintable(what));
                QVERIFY2(lateExitHandlers(r).isEmpty(), qPrintable(lateExitHandlers(r) + what));
                QVERIFY2(r.out.contains(QByteArray("child callback ") + QByteArray::number(TAMRIX_ERR_FORKED_PROCESS)),
                         qPrintable(what));
            }
            for (const QJsonObject &posted : m_rig->gatewayRequests())
                QVERIFY(posted.value(QStringLiteral("SourceTraceNum")).toString() != QLatin1String("forked-child"));
        }
    }

    // The host's own code that never returns, inside a listener or a callback, holds the end
    // of the process no longer than nuvsdk.h says, and the process still ends cleanly.
    void stuckHostCodeHoldsTheEndAtMostItsFigure_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("how");
        for (const char *when : {"CardRead", "GatewayAnswered", "callback"})
            for (const char *how : {"return", "exit", "thread-exit"})
                QTest::addRow("%s, %s", when, how) << when << how;
    }

    void stuckHostCodeHoldsTheEndAtMostItsFigure()
    {
        QFETCH(QString, when);
        QFETCH(QString, how);
        QString error;
        QVERIFY2(m_rig->setScenario(QStringLiteral("scenario=clear-stripe"), &error), qPrintable(error));
        m_rig->clearRecords();
        QString trace;
        const QByteArray request = m_rig->request(QString(), &trace);
        QElapsedTimer clock;
        clock.start();
        const QList<HostRun> runs =
            runHosts(QString::fromUtf8(NUV_EXITHOST),
                     {m_rig->gatewayUrl(), QString::fromUtf8(request), when, how, "none", "stuck", "1"}, kHostsAtOnce);
        const qint64 elapsed = clock.elapsed();
        for (int i = 0; i < runs.size(); ++i) {
            const QString what = described(i, runs.at(i));
            QVERIFY2(runs.at(i).finished, qPrintable(what));
            QVERIFY2(runs.at(i).status == QProcess::NormalExit && runs.at(i).code == 0, qPrintable(what));
            QVERIFY2(runs.at(i).err.isEmpty(), qPrintable(what));
            QVERIFY2(lateExitHandlers(runs.at(i)).isEmpty(), qPrintable(lateExitHandlers(runs.at(i)) + what));
        }
        // The hold, and what the transaction took up to its stuck step and the process's start.
        QVERIFY2(elapsed < nuv::lifetime::kCallbackHoldMs + kStuckMarginMs,
                 qPrintable(QStringLiteral("the end was held %1 ms").arg(elapsed)));
    }
};

QTEST_MAIN(ExitTest)
#include "tst_exit.moc"
