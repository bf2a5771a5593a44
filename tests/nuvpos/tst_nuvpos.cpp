// nuvpos run as its user runs it. The card values are the simulators' test values; no
// output of nuvpos is printed by a failing check beyond what it says on standard error
// about its options.
#include <QtTest>

#include <csignal>
#include <memory>
#include <tuple>
#include <utility>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The folder comes from the build as a macro. It holds nuvpos and both simulators, because
// runNuvpos, startServe and SimulatorPair all start their programs from it.
const QString kBin = QStringLiteral(NUVPOS_BIN_DIR);
// The account members come without the surrounding braces, so that request() can set further
// members beside them. The password here is the text passwordHidden searches both outputs for;
// change it in both places together.
const QString kAccount = QStringLiteral(R"("GMID":"t-merchant","GTID":"t-terminal","GMPW":"t-password")");

// Builds one request from raw JSON members given without braces: "TransType":"Batch" becomes one
// object with the three account members first. The fields must not be empty, or the comma before
// them would leave invalid JSON. The result has no line break as long as the fields have none, so
// it serves both as a command argument and as one line of standard input.
QString request(const QString &fields)
{
    return QLatin1Char('{') + kAccount + QLatin1Char(',') + fields + QLatin1Char('}');
}

// The outcome of one finished nuvpos. An exit code of -1 covers a program that did not start, one
// that ran out of time and one that ended by a signal, so a comparison with a real exit status
// fails for all three.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QString err;
};

// Runs nuvpos to its end and collects its outputs. It blocks the test, but QProcess keeps emptying
// both pipes while it waits, so long output cannot stall nuvpos on a full pipe. With the default
// input, nuvpos finds its standard input at its end straight away.
Run runNuvpos(const QStringList &args, const QByteArray &input = QByteArray(), const QString &appDir = QString())
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Logging rules inherited from the developer's shell could add or silence log lines on
    // standard error, and several tests check that text for lines that must or must not be there.
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    // Without a folder of its own the run keeps whatever NUVSDK_APP_DIR the test was started with;
    // only a given folder replaces it.
    if (!appDir.isEmpty())
        env.insert(QStringLiteral("NUVSDK_APP_DIR"), appDir);
    p.setProcessEnvironment(env);
    p.start(kBin + QStringLiteral("/nuvpos"), args);
    if (!p.waitForStarted(10000))
        return Run();
    p.write(input);
    // The channel closes once the pending input is written. Without this, a nuvpos that reads its
    // requests up to the end of the input would wait until the time limit.
    p.closeWriteChannel();
    Run run;
    if (!p.waitForFinished(90000)) {
        // Killed, it may leave its folder: the test fails on the exit status, and says why here.
        qWarning("nuvpos did not end within 90 s; killed");
        p.kill();
        p.waitForFinished(5000);
        return run;
    }
    // QProcess has a meaningful exit code only after a normal end, so an end by a signal is mapped
    // to -1 here instead of passing on a number that could look like a status.
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput();
    run.err = QString::fromUtf8(p.readAllStandardError());
    return run;
}

// Runs nuvpos with a terminal as its standard input and nothing else on it.
Run runOnTerminal(const QStringList &args)
{
    Run run;
    // Opens the controlling side of a pseudo-terminal; the child gets the other side as its
    // standard input and so sees a real terminal there. O_NOCTTY keeps it from becoming the
    // controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return run;
    // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied,
    // and copied before the fork so that the child only has to read it.
    const QByteArray slave = ptsname(master);
    int errPipe[2];
    if (pipe(errPipe) != 0)
        return run;
    // Everything that allocates memory is prepared before fork. In the child of a process with
    // several threads, another thread may have held the allocator's lock at the fork, so the child
    // below keeps to open, dup2, execv and _exit.
    const QByteArray program = (kBin + QStringLiteral("/nuvpos")).toLocal8Bit();
    QList<QByteArray> argBytes;
    for (const QString &a : args)
        argBytes << a.toLocal8Bit();
    std::vector<char *> argv{const_cast<char *>(program.constData())};
    // The pointers lead into the buffers of argBytes, so that list must stay alive and unchanged
    // until execv has been called. The loop takes references, because a copy's buffer would be
    // gone after each round.
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int tty = open(slave.constData(), O_RDWR);
        dup2(tty, STDIN_FILENO);
        // Both outputs of the child go into the one pipe, so for a run on a terminal the err text
        // holds standard output as well and out stays empty.
        dup2(errPipe[1], STDERR_FILENO);
        dup2(errPipe[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and output buffers copied
        // from the test process, which would otherwise run or be written a second time. The status
        // 127 differs from the 64 the test expects, so a missing program cannot pass as a usage
        // error.
        _exit(127);
    }
    // The parent's copy of the write end has to go first: read() reports the end only when no
    // writer is left, so the loop below would otherwise wait for ever.
    close(errPipe[1]);
    QByteArray err;
    char buffer[4096];
    ssize_t n;
    // Reads until the end of the pipe before waiting for the process. The other order could lock
    // up, with the child blocked on a full pipe and the parent in waitpid.
    while ((n = read(errPipe[0], buffer, sizeof buffer)) > 0)
        err.append(buffer, int(n));
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The controlling side stays open until the child has ended. Closing it earlier would hang up
    // the terminal, and nuvpos would then see an end of input instead of a silent keyboard.
    close(master);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = QString::fromUtf8(err);
    return run;
}

// Turns standard output into one object per non-empty line. A line that is not a JSON object
// becomes a stand-alone object with the key "not JSON", so it still counts: stray text makes the
// size checks fail, and a lookup of Status in it gives an empty string.
QList<QJsonObject> responses(const QByteArray &out)
{
    QList<QJsonObject> list;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        list << (doc.isObject() ? doc.object() : QJsonObject{{QStringLiteral("not JSON"), QString()}});
    }
    return list;
}

// Signal 0 delivers nothing and only asks whether the process exists. Just ESRCH counts as gone; a
// process that may not be signalled still exists, and so does one that has ended but has not been
// waited for by its parent. The caller must pass a real id, since 0 would address the test's own
// process group.
bool processGone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// What `p` writes on standard error, read until it holds `marker` (or 30 s have passed).
QString errorUntil(QProcess &p, const QString &marker)
{
    QString err;
    QElapsedTimer timer;
    timer.start();
    // The loop also ends when the process does, so the returned text may lack the marker and
    // callers have to check it. The search covers only what this call reads, not text an earlier
    // call returned. The wait itself is for standard output, QProcess's default read channel; its
    // limit of 200 ms is what brings the loop round to standard error regularly.
    while (!err.contains(marker) && timer.elapsed() < 30000 && p.state() == QProcess::Running) {
        p.waitForReadyRead(200);
        err += QString::fromUtf8(p.readAllStandardError());
    }
    return err + QString::fromUtf8(p.readAllStandardError());
}

// The process ids of the simulators, from nuvpos's line that names them; 0 when it is not there.
std::pair<pid_t, pid_t> simulatorPids(const QString &err)
{
    // A dot does not match a line break here, so both simulators must be named on one line, the
    // pinpad first. Without a match the captures are empty and convert to 0, which callers rule
    // out with a check for > 0 before they use the ids.
    const QRegularExpressionMatch pids =
        QRegularExpression(QStringLiteral("pinpad simulator \\(pid (\\d+)\\).*gateway simulator \\(pid (\\d+)\\)"))
            .match(err);
    return {pid_t(pids.captured(1).toInt()), pid_t(pids.captured(2).toInt())};
}

// nuvpos --serve started on `dir`, up to the lines to paste; its simulators' process ids.
struct Served
{
    // The pointer lets a Served be returned and moved, which a QProcess itself does not allow.
    // Destroying it kills a nuvpos that still runs, so a test that wants the clean-up to happen
    // must end the process and wait for it first.
    std::unique_ptr<QProcess> process;
    QString err;
    QByteArray out;
    pid_t pinpad = 0, gateway = 0;
    // Two complete lines are needed because --serve prints two export lines, one for the folder
    // and one for the gateway URL. Counting line breaks leaves out a line that has arrived only in
    // part.
    bool ok() const { return pinpad > 0 && gateway > 0 && out.count('\n') >= 2; }
};

Served startServe(const QString &dir)
{
    Served s;
    s.process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_LOGGING_RULES"));
    // The folder must come from --app-dir alone; an inherited variable could point to another one.
    env.remove(QStringLiteral("NUVSDK_APP_DIR"));
    s.process->setProcessEnvironment(env);
    s.process->start(kBin + QStringLiteral("/nuvpos"), {QStringLiteral("--serve"), QStringLiteral("--app-dir"), dir});
    if (!s.process->waitForStarted(10000))
        return s;
    QElapsedTimer timer;
    timer.start();
    // Returns as soon as the second line is complete, after 30 s, or when nuvpos ends early. In
    // the last two cases ok() is false and err holds what nuvpos said, which the tests print.
    while (s.out.count('\n') < 2 && timer.elapsed() < 30000 && s.process->state() == QProcess::Running) {
        s.process->waitForReadyRead(200);
        s.out += s.process->readAllStandardOutput();
        s.err += QString::fromUtf8(s.process->readAllStandardError());
    }
    s.err += QString::fromUtf8(s.process->readAllStandardError());
    std::tie(s.pinpad, s.gateway) = simulatorPids(s.err);
    return s;
}

// Whether both processes are gone within a few seconds (a simulator ends on a signal the
// kernel sends it once nuvpos has gone).
bool bothGone(pid_t a, pid_t b)
{
    // Polls, because the simulators are children of nuvpos and not of the test, which therefore
    // cannot wait for them. After nuvpos has gone they also count as present until the system has
    // collected their exit status.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        if (processGone(a) && processGone(b))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// Hidden entries are included for names with a leading dot, such as the folder nuvpos moves aside
// while removing it, and System for special files and broken links. QDir sorts by name by default,
// so the result can be compared with a fixed list.
QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Both simulators, started here, for the runs that name their own gateway URL.
class SimulatorPair
{
public:
    // Prepares an application folder and starts both simulators on it. With trustGateway false the
    // settings leave out the gateway's CA certificate, so a client using the folder meets a
    // certificate it does not trust. False means that a simulator did not report its address in
    // time or that the settings could not be written.
    bool start(const QString &appDir, bool trustGateway)
    {
        // The folders have to exist before the simulators start, since one is told to generate its
        // files in the certificate folder and the other to write its CA certificate next to it.
        QDir().mkpath(appDir + QStringLiteral("/conf"));
        QDir().mkpath(appDir + QStringLiteral("/certificate/PinPad"));
        // With both outputs in one stream, waitForLine finds the address line whichever of the two
        // a simulator prints it on.
        m_pinpad.setProcessChannelMode(QProcess::MergedChannels);
        m_gateway.setProcessChannelMode(QProcess::MergedChannels);
        // Port 0 lets the system choose a free port, so parallel test runs do not collide. The
        // real number is known only from the line the simulator prints.
        m_pinpad.start(kBin + QStringLiteral("/pinpad-simulator"),
                       {QStringLiteral("--generate"), appDir + QStringLiteral("/certificate/PinPad"),
                        QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--scenario"),
                        QStringLiteral("clear-stripe")});
        const QString ca = appDir + QStringLiteral("/certificate/gateway-ca.pem");
        m_gateway.start(kBin + QStringLiteral("/gateway-simulator"), {QStringLiteral("--ca-out"), ca});
        // Both simulators are already starting up at this point, so the two waits overlap instead
        // of adding up.
        const QString pinpadLine = waitForLine(m_pinpad);
        const QString gatewayLine = waitForLine(m_gateway);
        const QRegularExpression port(QStringLiteral("listening on [^:]*:(\\d+)"));
        const QRegularExpression url(QStringLiteral("(https://\\S+)"));
        const QString pinpadPort = port.match(pinpadLine).captured(1);
        m_url = url.match(gatewayLine).captured(1);
        m_port = QUrl(m_url).port();
        if (pinpadPort.isEmpty() || m_url.isEmpty())
            return false;
        // Written only now because it needs the pinpad's port. The file is flushed and closed as
        // it leaves scope on return, so a nuvpos started afterwards reads it whole.
        QFile ini(appDir + QStringLiteral("/conf/nuvsdk.ini"));
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        QByteArray text = "[pinpad]\nlink=tls\nhost=127.0.0.1\nport=" + pinpadPort.toLatin1() + "\n";
        if (trustGateway)
            text += "[gateway]\ncaCertificates=" + ca.toLocal8Bit() + "\n";
        ini.write(text);
        return true;
    }
    // Asks each simulator to end with SIGTERM and kills it after 5 s. The last wait collects the
    // killed process, so no child is left when the QProcess members are destroyed. For a simulator
    // that never started, these calls have nothing to do.
    ~SimulatorPair()
    {
        for (QProcess *p : {&m_pinpad, &m_gateway}) {
            p->terminate();
            if (!p->waitForFinished(5000))
                p->kill();
            p->waitForFinished(5000);
        }
    }
    QString url() const { return m_url; }
    int port() const { return m_port; }

private:
    static QString waitForLine(QProcess &p)
    {
        QString seen;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            p.waitForReadyRead(200);
            seen += QString::fromUtf8(p.readAll());
            const int at = seen.indexOf(QLatin1String("listening on "));
            if (at >= 0 && seen.indexOf(QLatin1Char('\n'), at) > 0)
                return seen.mid(at, seen.indexOf(QLatin1Char('\n'), at) - at);
        }
        return QString();
    }
    QProcess m_pinpad, m_gateway;
    QString m_url;
    int m_port = 0;
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table of the slot
// named before it, which then runs once per row. The class has no members: each test starts its
// own processes and folders, so the tests do not depend on their order.
class TestNuvpos : public QObject
{
    Q_OBJECT
private slots:
    void help()
    {
        const Run run = runNuvpos({QStringLiteral("--help")});
        QCOMPARE(run.exitCode, 0);
        const QString text = QString::fromUtf8(run.out);
        // Looks for fragments, not the whole text, so the help can be reworded around them. They
        // include the exit statuses 65, 74, 130 and 143, which other tests here check in real
        // runs. A failure names only the missing fragment.
        for (const char *part : {"--url URL",
                                 "default https://127.0.0.1:8443/",
                                 "default 180",
                                 "default clear-stripe",
                                 "@prev.KEY",
                                 "@N.KEY",
                                 "object per line",
                                 "Exit status",
                                 "130",
                                 "143",
                                 "65",
                                 "carries each response",
                                 "--receipt FILE",
                                 "--show-secrets",
                                 "\"***\"",
                                 "74",
                                 "standard output was closed",
                                 "--serve",
                                 "NUVSDK_APP_DIR",
                                 "during a card transaction cancels it",
                                 "second Ctrl-C"})
            QVERIFY2(text.contains(QLatin1String(part)), part);
    }

    // Refused before anything starts: a message naming the problem and the exit status.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        // A well-formed request, so that a row using it can be refused only for its options and
        // not for the request itself.
        const QString sale = request(QStringLiteral(R"("TransType":"Sale","MainAmt":"100")"));
        QTest::newRow("-v") << QStringList{QStringLiteral("-v"), sale} << QByteArray() << 64 << "Unknown option 'v'";
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--fast"), sale} << QByteArray() << 64
                                        << "Unknown option 'fast'";
        QTest::newRow("--scenario without --simulate")
            << QStringList{QStringLiteral("--scenario"), QStringLiteral("busy"), sale} << QByteArray() << 64
            << "--scenario applies only with --simulate";
        QTest::newRow("--url with --simulate")
            << QStringList{QStringLiteral("--simulate"), QStringLiteral("--url"), QStringLiteral("https://x/"), sale}
            << QByteArray() << 64 << "--url does not apply with --simulate";
        QTest::newRow("--serve without --app-dir")
            << QStringList{QStringLiteral("--serve")} << QByteArray() << 64 << "--serve needs one --app-dir DIR";
        QTest::newRow("--serve with a request") << QStringList{QStringLiteral("--serve"), QStringLiteral("--app-dir"),
                                                               QStringLiteral("/nonexistent/x"), sale}
                                                << QByteArray() << 64 << "--serve posts nothing";
        QTest::newRow("--serve with --url")
            << QStringList{QStringLiteral("--serve"), QStringLiteral("--app-dir"), QStringLiteral("/nonexistent/x"),
                           QStringLiteral("--url"), QStringLiteral("https://x/")}
            << QByteArray() << 64 << "--url does not apply with --serve";
        QTest::newRow("--app-dir with --simulate")
            << QStringList{QStringLiteral("--simulate"), QStringLiteral("--app-dir"), QStringLiteral("/tmp"), sale}
            << QByteArray() << 64 << "--app-dir does not apply with --simulate";
        QTest::newRow("missing --app-dir")
            << QStringList{QStringLiteral("--app-dir"), QStringLiteral("/nonexistent/nuvpos-app"), sale} << QByteArray()
            << 64 << "--app-dir /nonexistent/nuvpos-app: no such directory";
        QTest::newRow("missing --file") << QStringList{QStringLiteral("--file"), QStringLiteral("/nonexistent/r.json")}
                                        << QByteArray() << 64 << "--file /nonexistent/r.json: no such file";
        QTest::newRow("--timeout 0") << QStringList{QStringLiteral("--timeout"), QStringLiteral("0"), sale}
                                     << QByteArray() << 64 << "--timeout needs a positive whole number";
        QTest::newRow("--timeout without value")
            << QStringList{QStringLiteral("--timeout")} << QByteArray() << 64 << "Missing value after '--timeout'";
        // A file that normally exists on Linux, so that the refusal is about giving requests in
        // two ways and not about a missing file.
        QTest::newRow("arguments and --file")
            << QStringList{QStringLiteral("--file"), QStringLiteral("/etc/hostname"), sale} << QByteArray() << 64
            << "either as arguments or with --file";
        QTest::newRow("--url twice") << QStringList{QStringLiteral("--url"), QStringLiteral("https://a/"),
                                                    QStringLiteral("--url"), QStringLiteral("https://b/"), sale}
                                     << QByteArray() << 64 << "--url given more than once";
        QTest::newRow("argument not JSON")
            << QStringList{QStringLiteral("Sale")} << QByteArray() << 65 << "argument 1: a request is one JSON object";
        // The first line is a good request and the second is not. As refusals() wants standard
        // output empty, the whole input has to be checked before the first line is posted.
        QTest::newRow("stdin line not JSON") << QStringList{} << QByteArray(sale.toUtf8() + "\nSale 100\n") << 65
                                             << "standard input, line 2: not a JSON object";
        // Blank lines are skipped, so an input made only of them holds no request and is refused
        // as bad data, 65, not as wrong usage, 64.
        QTest::newRow("empty stdin") << QStringList{QStringLiteral("-")} << QByteArray("\n\n") << 65
                                     << "standard input: no request in it";
        QTest::newRow("@prev in the first request")
            << QStringList{request(QStringLiteral(R"("TransType":"Void","GTRC":"@prev.NewGTRC")"))} << QByteArray()
            << 65 << "request 1: \"@prev.NewGTRC\" in GTRC does not name an earlier request";
        // The expected text stops after the colon, so whatever reason follows the path is not
        // compared.
        QTest::newRow("--receipt in a missing directory")
            << QStringList{QStringLiteral("--receipt"), QStringLiteral("/nonexistent/nuvpos/receipts.txt"), sale}
            << QByteArray() << 64 << "--receipt /nonexistent/nuvpos/receipts.txt: ";
        // Request 2 refers to itself; the only number it could name is 1. The fault can be seen
        // without any response, so it must be found before request 1 is posted.
        QTest::newRow("@N ahead of its request")
            << QStringList{sale, request(QStringLiteral(R"("TransType":"Void","GTRC":"@2.NewGTRC")"))} << QByteArray()
            << 65 << "request 2: \"@2.NewGTRC\" in GTRC does not name an earlier request";
    }

    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        const Run run = runNuvpos(args, input);
        // The message is checked before the exit status, so that a failure shows what nuvpos said
        // instead of two bare numbers.
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QCOMPARE(run.exitCode, exitCode);
        // An empty standard output shows that no request was answered: a response would be a line
        // here.
        QVERIFY(run.out.isEmpty());
    }

    // One receipt per card transaction that was approved or declined, from the responses;
    // none for a batch close or a transaction that never reached a decision.
    void receipts_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QStringList>("requests"); // fields of each request
        QTest::addColumn<QList<int>>("receiptOf"); // the request (from 0) each receipt is for
        // Per receipt, lines it holds; "!text" a text it does not hold.
        QTest::addColumn<QList<QStringList>>("expected");
        // Amounts are given without a decimal point and printed with two decimals: 1250 must
        // appear as 12.50 on the receipt, and 5005 below as 50.05.
        const QString sale = QStringLiteral(R"("TransType":"Sale","MainAmt":"1250","SourceTraceNum":"1")");
        const QString declined = QStringLiteral(R"("TransType":"Sale","MainAmt":"5005","SourceTraceNum":"2")");
        const QString batch = QStringLiteral(R"("TransType":"Batch","SourceTraceNum":"3")");
        // Lines expected at the head of every approved or declined sale. The card number shows its
        // first six and last four digits with six stars between them, which makes 16 characters
        // again.
        const QStringList head{"Merchant t-merchant  Terminal t-terminal", "SALE", "Card            411111******1111"};
        const QStringList chip = head
            + QStringList{"Entry           Chip", "Application     SIM BANK VISA", "AID             A0000000031010",
                          "Verification    Signature", "TVR 0000008000  TSI F800"};
        // Three requests but receipts for only 0 and 1: the batch close gets none. The declined
        // sale was verified by signature like the approved one, yet it must show neither an
        // approval code nor a line to sign on.
        QTest::newRow("chip: approved, declined by the processor, batch")
            << "emv-contact" << QStringList{sale, declined, batch} << QList<int>{0, 1}
            << QList<QStringList>{chip
                                      + QStringList{"Amount          12.50", "Approval code   @AuthCode",
                                                    "TC 99AABBCCDDEEFF00", "APPROVED",
                                                    "X______________________________"},
                                  chip
                                      + QStringList{"Amount          50.05", "AAC 99AABBCCDDEEFF00", "DECLINED",
                                                    "Reason          DECLINE", "!Approval code", "!X___"}};
        // The customer has already confirmed with the PIN, so an approved receipt must not have a
        // signature line.
        QTest::newRow("chip with PIN") << "emv-pin" << QStringList{sale} << QList<int>{0}
                                       << QList<QStringList>{head
                                                             + QStringList{"Verification    PIN", "APPROVED", "!X___"}};
        // Here the refusal comes from the card's side, so the reason differs from the processor's
        // DECLINE above and the receipt carries no approval code.
        QTest::newRow("declined by the card")
            << "emv-decline" << QStringList{sale} << QList<int>{0}
            << QList<QStringList>{head
                                  + QStringList{"AAC 99AABBCCDDEEFF00", "DECLINED", "Reason          PinPad declined",
                                                "Amount          12.50", "!Approval code"}};
        // A swiped card has no chip data, so the row checks that the chip's lines are absent as
        // well as that the sale's lines are there.
        QTest::newRow("stripe") << "clear-stripe" << QStringList{sale} << QList<int>{0}
                                << QList<QStringList>{head
                                                      + QStringList{"Entry           Swiped", "Amount          12.50",
                                                                    "APPROVED", "!Application", "!AID", "!TVR",
                                                                    "!Verification"}};
        QTest::newRow("pinpad busy: no receipt") << "busy" << QStringList{sale} << QList<int>{} << QList<QStringList>{};
    }

    void receipts()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, requests);
        QFETCH(QList<int>, receiptOf);
        QFETCH(QList<QStringList>, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("receipts.txt"));
        QStringList args{QStringLiteral("--simulate"), QStringLiteral("--scenario"), scenario,
                         QStringLiteral("--receipt"), path};
        for (const QString &fields : requests)
            args << request(fields);
        const Run run = runNuvpos(args);
        // Rows that contain a decline or a busy pinpad may end with 1. Any other status, such as
        // 65 for bad data or -1 for a run that was cut off, still fails.
        QVERIFY(run.exitCode == 0 || run.exitCode == 1);
        const QList<QJsonObject> lines = responses(run.out);
        QCOMPARE(lines.size(), requests.size());
        QFile file(path);
        // The row that expects no receipt passes through here too, so the file must exist even
        // when nothing was written to it.
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // The receipts hold the masked number only (no failure here shows the text).
        QVERIFY(!text.contains(QLatin1String("4111111111111111")));
        QVERIFY(!text.contains(QLatin1String("3012")));
        // Each receipt stands between two rules.
        const QString rule(40, QLatin1Char('-'));
        QList<QStringList> receipts;
        bool inside = false;
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            // A rule line opens a receipt or closes the open one: rule, three lines, rule gives
            // one receipt of three lines. An odd number of rules leaves `inside` set, and the
            // check after the loop catches that unfinished receipt.
            if (line == rule) {
                inside = !inside;
                if (inside)
                    receipts << QStringList();
            } else if (inside) {
                receipts.last() << line;
            }
        }
        QVERIFY(!inside);
        QCOMPARE(receipts.size(), expected.size());
        for (int i = 0; i < receipts.size(); ++i) {
            // Pairs receipt i with the response it was made from. Each row must therefore list as
            // many entries in receiptOf as in expected, or at() would run past the end of the
            // list.
            const QJsonObject response = lines.at(receiptOf.at(i));
            const QStringList &receipt = receipts.at(i);
            // Date and time of the transaction.
            QVERIFY(QDateTime::fromString(receipt.value(1), QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid());
            for (QString want : expected.at(i)) {
                // An unwanted text is compared with the start of each line, so "!Approval code"
                // rejects that line whatever code follows it. A wanted text, further down, has to
                // equal a whole line, spacing included.
                if (want.startsWith(QLatin1Char('!'))) {
                    for (const QString &line : receipt)
                        QVERIFY2(!line.startsWith(want.mid(1)),
                                 qPrintable(QStringLiteral("receipt %1 holds %2").arg(i).arg(want.mid(1))));
                    continue;
                }
                const int at = want.indexOf(QLatin1Char('@'));
                // Fills in a value known only from the response: in "Approval code   @AuthCode"
                // the @ is at position 16, so the first 16 characters stay and the response's
                // AuthCode follows them. This ties the receipt to its own response.
                if (at >= 0)
                    want = want.left(at) + response.value(want.mid(at + 1)).toString();
                QVERIFY2(receipt.contains(want),
                         qPrintable(QStringLiteral("receipt %1 lacks \"%2\"").arg(i).arg(want)));
            }
        }
    }

    // With no arguments and a terminal as input there is nobody piping requests, so nuvpos has to
    // explain itself and leave with 64 instead of waiting for typed lines.
    void usageOnATerminal()
    {
        const Run run = runOnTerminal({});
        QCOMPARE(run.exitCode, 64);
        QVERIFY2(run.err.contains(QLatin1String("usage: nuvpos")), qPrintable(run.err));
    }

    // One sale against the simulators: the response alone on stdout, the steps on stderr.
    void saleKeepsStdoutForTheResponse()
    {
        const Run run =
            runNuvpos({QStringLiteral("--simulate"), QStringLiteral("--scenario"), QStringLiteral("emv-contact"),
                       request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000","SourceTraceNum":"5")"))});
        QCOMPARE(run.exitCode, 0);
        const QList<QJsonObject> lines = responses(run.out);
        // Exactly one line, and that line a response: progress text that strayed to standard
        // output would raise the count and break a host that parses it.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().value(QStringLiteral("Status")).toString(), QStringLiteral("success"));
        QCOMPARE(lines.first().value(QStringLiteral("SourceTraceNum")).toString(), QStringLiteral("5"));
        QVERIFY(run.err.contains(QLatin1String("nuvpos: waiting for the card")));
        QVERIFY(run.err.contains(QLatin1String("nuvpos: waiting for the gateway")));
        QVERIFY(run.err.contains(QLatin1String("[1] HttpsDataReceivedCallback")));
        QVERIFY(run.err.contains(QLatin1String("Connecting to the TLS terminal 127.0.0.1:")));
        // Nothing of the SDK's debug log without --verbose.
        QVERIFY(!run.err.contains(QLatin1String("nuv.sdk:")));
        QVERIFY(!run.err.contains(QLatin1String("pinpad.link:")));
    }

    void simulateTakesThePipedRequest()
    {
        // Only --simulate is given, without the "-" argument that names standard input, so this
        // covers a piped request being picked up by itself. The trace number and amount are
        // checked to show that the response belongs to this very request.
        const QByteArray piped =
            request(QStringLiteral(R"("TransType":"Sale","MainAmt":"700","SourceTraceNum":"77")")).toUtf8() + "\n";
        const Run run = runNuvpos({QStringLiteral("--simulate")}, piped);
        QCOMPARE(run.exitCode, 0);
        const QList<QJsonObject> lines = responses(run.out);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().value(QStringLiteral("SourceTraceNum")).toString(), QStringLiteral("77"));
        QCOMPARE(lines.first().value(QStringLiteral("AuthAmt")).toString(), QStringLiteral("700"));
    }

    // Several requests in one run: a reference takes the earlier response's value.
    void referencesTakeEarlierResponses()
    {
        const QByteArray file =
            request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000","SourceTraceNum":"1")")).toUtf8()
            + "\n\n# the sale's reference, twice\n"
            + request(QStringLiteral(R"("TransType":"Void","GTRC":"@1.NewGTRC","SourceTraceNum":"2")")).toUtf8() + "\n"
            + request(QStringLiteral(R"("TransType":"Void","GTRC":"@prev.GTRC","SourceTraceNum":"@2.SourceTraceNum")"))
                  .toUtf8()
            + "\n";
        const Run run = runNuvpos({QStringLiteral("--simulate"), QStringLiteral("-")}, file);
        const QList<QJsonObject> lines = responses(run.out);
        QCOMPARE(lines.size(), 3);
        // The reference travels along a chain: the sale returns it as NewGTRC, request 2 takes it
        // from there and its response carries it as GTRC, and request 3 takes it from that
        // response through @prev. All three must be equal. It is checked for content first, since
        // three empty strings would be equal too.
        const QString reference = lines.at(0).value(QStringLiteral("NewGTRC")).toString();
        QVERIFY(!reference.isEmpty());
        QCOMPARE(lines.at(1).value(QStringLiteral("GTRC")).toString(), reference);
        QCOMPARE(lines.at(2).value(QStringLiteral("GTRC")).toString(), reference);
        QCOMPARE(lines.at(2).value(QStringLiteral("SourceTraceNum")).toString(), QStringLiteral("2"));
        QVERIFY(run.exitCode == 0 || run.exitCode == 1); // the follow-ups' own outcome
    }

    void missingReferenceStopsTheRun()
    {
        const Run run =
            runNuvpos({QStringLiteral("--simulate"),
                       request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000","SourceTraceNum":"1")")),
                       request(QStringLiteral(R"("TransType":"Void","GTRC":"@1.NoSuchKey","SourceTraceNum":"2")")),
                       request(QStringLiteral(R"("TransType":"Batch","SourceTraceNum":"3")"))});
        // The reference names an earlier request, so it passes the check made before posting; that
        // the key is missing shows only once response 1 is there. The sale is therefore posted and
        // answered, and the run ends with 65 before request 2, leaving the batch unposted as well.
        QCOMPARE(run.exitCode, 65);
        QCOMPARE(responses(run.out).size(), 1);
        QVERIFY2(run.err.contains(QLatin1String(
                     "request 2: \"@1.NoSuchKey\" in GTRC: the response to request 1 has no key NoSuchKey")),
                 qPrintable(run.err));
        QVERIFY(!run.err.contains(QLatin1String("[3] posting")));
    }

    // The timeout-reversal scenario: a chip sale whose answer never comes (here lost in
    // flight, 6010, which needs no minute of waiting) is voided by its trace number, and
    // the gateway's journal shows the sale and its void.
    void timeoutReversalScenario()
    {
        const Run run =
            runNuvpos({QStringLiteral("--simulate"), QStringLiteral("--scenario"), QStringLiteral("timeout-reversal"),
                       request(QStringLiteral(R"("TransType":"Sale","MainAmt":"6010","SourceTraceNum":"9")"))});
        QCOMPARE(run.exitCode, 1);
        const QList<QJsonObject> lines = responses(run.out);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().value(QStringLiteral("ErrorCode")).toString(), QStringLiteral("118"));
        QCOMPARE(lines.first().value(QStringLiteral("Status")).toString(), QStringLiteral("timeOut"));
        // The response reports two things: the sale itself timed out, and the void sent because of
        // it succeeded. The exit status is 1 all the same, since the sale was not approved.
        QCOMPARE(lines.first().value(QStringLiteral("ReversalStatus")).toString(), QStringLiteral("success"));
        QVERIFY2(run.err.contains(QLatin1String("the gateway's journal:")), qPrintable(run.err));
        // Both journal entries carry trace number 9. With its answer lost, the sale left no
        // gateway reference to void by, so the shared trace number is what ties the two together.
        QVERIFY2(run.err.contains(QLatin1String("[1] Sale MainAmt 6010 SourceTraceNum 9: lost, result 000")),
                 qPrintable(run.err));
        QVERIFY2(run.err.contains(QLatin1String("[2] Void SourceTraceNum 9: void, result 000")), qPrintable(run.err));
    }

    void unknownScenarioShowsTheSimulatorsWords()
    {
        const Run run = runNuvpos({QStringLiteral("--simulate"), QStringLiteral("--scenario"),
                                   QStringLiteral("no-such-card"), request(QStringLiteral(R"("TransType":"Sale")"))});
        QCOMPARE(run.exitCode, 3);
        QVERIFY2(run.err.contains(QLatin1String("unknown scenario: no-such-card")), qPrintable(run.err));
        QVERIFY2(run.err.contains(QLatin1String("--list-scenarios names the scenarios")), qPrintable(run.err));
        // Takes the path of the temporary folder from nuvpos's own message, so the test need not
        // know where it is made. The check that it is not empty has to come first: an empty path
        // does not exist either, and the check that the folder is gone would then pass without
        // having looked at one.
        const QString dir = QRegularExpression(QStringLiteral("(/\\S*/nuvpos-\\w+)")).match(run.err).captured(1);
        QVERIFY(!dir.isEmpty());
        QVERIFY(!QFileInfo::exists(dir));
    }

    // Without the openssl command the pinpad simulator cannot make its keys: nuvpos says so in
    // the simulator's words, with no hint about scenarios, and leaves no folder.
    void missingOpensslIsNamed()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        // nuvpos is started by its full path, so it still runs; what fails is the search for the
        // openssl command.
        env.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
        p.setProcessEnvironment(env);
        p.start(kBin + QStringLiteral("/nuvpos"),
                {QStringLiteral("--simulate"), request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000")"))});
        QVERIFY(p.waitForFinished(60000));
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), 3);
        QVERIFY2(err.contains(QLatin1String("cannot run openssl")), qPrintable(err));
        QVERIFY2(!err.contains(QLatin1String("--list-scenarios")), qPrintable(err));
        const QString dir = QRegularExpression(QStringLiteral("(/\\S*/nuvpos-\\w+)")).match(err).captured(1);
        QVERIFY(!dir.isEmpty());
        QVERIFY(!QFileInfo::exists(dir));
    }

    // Stopped while it waits for a card that never comes: both simulators end, their folder
    // and keys go, and the exit status names the signal. A first SIGINT during a card
    // transaction cancels it, and its response (151) is printed first; a second one, or one
    // with no card transaction to cancel (a keyed sale the gateway holds), stops at once.
    void stopSignalCleansUp_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stopAt");   // the line on stderr after which the signal comes
        QTest::addColumn<QString>("fields");   // of the request
        QTest::addColumn<bool>("twice");       // a second signal right after the first
        QTest::addColumn<QString>("response"); // the ErrorCode printed on stdout; empty: none
        const QString sale = QStringLiteral(R"("TransType":"Sale","MainAmt":"1000")");
        // The card number is in the request, so this sale needs no card on the pinpad and has no
        // card wait to cancel. It is the row that shows a first SIGINT stopping nuvpos at once.
        const QString held = QStringLiteral(
            R"("TransType":"Sale","MainAmt":"6001","AccountNum":"4111111111111111","ExpDate":"1230","Medium":"Credit")");
        // The marker is the complete reminder with its 10 s, so the signal comes well into the
        // wait, after nuvpos has been through its reminder, and not at the start as in the next
        // row.
        QTest::newRow("SIGINT after the first reminder: cancelled")
            << int(SIGINT) << 130
            << "nuvpos: still waiting for the card (insert, swipe, tap or key it on the pinpad), 10 s so far" << sale
            << false << "151";
        QTest::newRow("SIGINT during the card wait: cancelled")
            << int(SIGINT) << 130 << "nuvpos: waiting for the card" << sale << false << "151";
        QTest::newRow("SIGINT twice: at once")
            << int(SIGINT) << 130 << "nuvpos: waiting for the card" << sale << true << "";
        QTest::newRow("SIGINT without a card transaction: at once")
            << int(SIGINT) << 130 << "nuvpos: waiting for the gateway" << held << false << "";
        // SIGTERM does not cancel first: it is expected to stop at once, without a response, even
        // during a card wait. The statuses follow the shell's rule of 128 plus the signal number,
        // 143 for SIGTERM (15) and 130 for SIGINT (2).
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143 << "nuvpos: waiting for the card" << sale << false << "";
    }

    void stopSignalCleansUp()
    {
        QFETCH(int, signal);
        QFETCH(int, exitCode);
        QFETCH(QString, stopAt);
        QFETCH(QString, fields);
        QFETCH(bool, twice);
        QFETCH(QString, response);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        p.setProcessEnvironment(env);
        p.start(kBin + QStringLiteral("/nuvpos"),
                {QStringLiteral("--simulate"), QStringLiteral("--scenario"), QStringLiteral("no-card"),
                 request(fields)});
        QVERIFY(p.waitForStarted(10000));
        QString err;
        QElapsedTimer timer;
        timer.start();
        while (!err.contains(stopAt) && timer.elapsed() < 30000) {
            p.waitForReadyRead(200);
            err += QString::fromUtf8(p.readAllStandardError());
        }
        QVERIFY2(err.contains(stopAt), qPrintable(err));
        const QRegularExpressionMatch pids =
            QRegularExpression(QStringLiteral("pinpad simulator \\(pid (\\d+)\\).*gateway simulator \\(pid (\\d+)\\)"))
                .match(err);
        QVERIFY(pids.hasMatch());
        const QString dir = QRegularExpression(QStringLiteral("(/\\S*/nuvpos-\\w+)")).match(err).captured(1);
        // The folder must be there before the signal; only then does its absence at the end say
        // something about the clean-up.
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/certificate/PinPad")));

        // The signal goes to nuvpos alone, whereas Ctrl-C in a terminal reaches the whole
        // foreground group. The simulators do not receive it, so their end is nuvpos's doing.
        kill(pid_t(p.processId()), signal);
        // Two pending signals of the same kind can be merged into one, so nuvpos may see only a
        // single SIGINT. For that reason the row with two signals checks the exit status and the
        // clean-up but nothing about a cancel or a response.
        if (twice)
            kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(20000));
        // nuvpos is expected to handle the signal and exit with a status of its own; dying from
        // the signal would show as CrashExit here.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), exitCode);
        const QByteArray out = p.readAllStandardOutput();
        err += QString::fromUtf8(p.readAllStandardError());
        const QList<QJsonObject> printed = responses(out);
        if (response.isEmpty()) {
            // Stopped at once: nothing was cancelled (the stopped gateway may still have
            // answered a gateway-only request as nuvpos went).
            if (!twice) {
                QVERIFY2(!err.contains(QStringLiteral("cancelling the card transaction")), qPrintable(err));
                for (const QJsonObject &r : printed)
                    QVERIFY2(r.value(QStringLiteral("ErrorCode")).toString() != QLatin1String("151"), out.constData());
            }
        } else {
            QCOMPARE(printed.size(), 1);
            QCOMPARE(printed.first().value(QStringLiteral("ErrorCode")).toString(), response);
            QCOMPARE(printed.first().value(QStringLiteral("ErrorText")).toString(),
                     QStringLiteral("User/Operator cancel"));
            QVERIFY2(err.contains(QStringLiteral("cancelling the card transaction")), qPrintable(err));
        }
        // Checked once, without the patience of bothGone: nuvpos must have ended its simulators
        // and collected them before it exits itself, since even an ended but uncollected process
        // would still be found.
        QVERIFY(processGone(pid_t(pids.captured(1).toInt())));
        QVERIFY(processGone(pid_t(pids.captured(2).toInt())));
        QVERIFY(!QFileInfo::exists(dir));
    }

    // The gateway password reads "***" on both outputs, unless asked for; a later request's
    // reference to it still gets the real value.
    void passwordHidden_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("shown");
        // Both rows use --verbose, so the SDK's debug log is on standard error too and has to hide
        // the password as well.
        QTest::newRow("default") << QStringList{QStringLiteral("--verbose")} << false;
        QTest::newRow("--show-secrets") << QStringList{QStringLiteral("--verbose"), QStringLiteral("--show-secrets")}
                                        << true;
    }

    void passwordHidden()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, shown);
        // Request 2 carries request 1's password by reference: a bad password there would
        // be refused (101 to 103) and show that the reference got "***".
        const Run run = runNuvpos(
            options
            + QStringList{
                QStringLiteral("--simulate"),
                request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000","SourceTraceNum":"1")")),
                QStringLiteral(
                    R"({"GMID":"t-merchant","GTID":"t-terminal","GMPW":"@1.GMPW","TransType":"Void","GTRC":"@1.NewGTRC"})")});
        // Status 0 means that both requests succeeded, so the gateway accepted the password that
        // request 2 took by reference even though the printed response 1 may show stars in its
        // place.
        QCOMPARE(run.exitCode, 0);
        const QList<QJsonObject> out = responses(run.out);
        QCOMPARE(out.size(), 2);
        for (const QJsonObject &response : out)
            QCOMPARE(response.value(QStringLiteral("GMPW")).toString(),
                     shown ? QStringLiteral("t-password") : QStringLiteral("***"));
        // Searches the raw bytes of the whole output, so the password would be found in any field
        // and not just in GMPW.
        QCOMPARE(run.out.contains("t-password"), shown);
        if (!shown)
            QVERIFY(!run.err.contains(QLatin1String("t-password")));
        QVERIFY(run.err.contains(QLatin1String("[2] HttpsDataReceivedCallback")));
    }

    // Its reader gone while a request waits for a card: nuvpos posts nothing more, stops what
    // runs (the simulators end, their folder goes) and exits 74, well before the card wait ends.
    void closedStandardOutputStops()
    {
        // Standard output is a FIFO whose one reader is this test, so that closing it here is
        // the reader going away.
        QTemporaryDir scratch;
        const QByteArray fifo = (scratch.path() + QStringLiteral("/out")).toLocal8Bit();
        QCOMPARE(mkfifo(fifo.constData(), 0600), 0);
        // Must be opened before nuvpos starts, because opening a FIFO for writing blocks until it
        // has a reader; O_NONBLOCK lets this side open without a writer. O_CLOEXEC keeps nuvpos
        // and its simulators from inheriting the descriptor: a copy there would remain a reader
        // after the close below, and nuvpos would never find its output closed.
        const int reader = open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        p.setProcessEnvironment(env);
        p.setStandardOutputFile(QString::fromLocal8Bit(fifo));
        // A failing check leaves nuvpos running: SIGTERM lets it stop its simulators.
        const auto stop = qScopeGuard([&p] {
            if (p.state() != QProcess::NotRunning) {
                p.terminate();
                p.waitForFinished(10000);
            }
        });
        // The three requests have one part each: the Void needs no card and puts one response into
        // the FIFO, the sale then waits for a card that does not come, and the batch must never be
        // posted.
        p.start(kBin + QStringLiteral("/nuvpos"),
                {QStringLiteral("--simulate"), QStringLiteral("--scenario"), QStringLiteral("no-card"),
                 request(QStringLiteral(R"("TransType":"Void","GTRC":"NOSUCHREF")")),
                 request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000")")),
                 request(QStringLiteral(R"("TransType":"Batch")"))});
        QVERIFY(p.waitForStarted(10000));
        QString err;
        QElapsedTimer timer;
        timer.start();
        while (!err.contains(QLatin1String("nuvpos: waiting for the card")) && timer.elapsed() < 30000) {
            p.waitForReadyRead(200);
            err += QString::fromUtf8(p.readAllStandardError());
        }
        QVERIFY2(err.contains(QLatin1String("nuvpos: waiting for the card")), qPrintable(err));
        char first[4096];
        // The descriptor does not block, so this takes what is already there. The Void's response
        // is: requests run in order, and the sale has just been seen waiting for its card. One
        // line break means exactly one response.
        const ssize_t n = read(reader, first, sizeof first);
        QVERIFY(n > 0);
        QCOMPARE(QByteArray(first, int(n)).count('\n'), 1);
        const QString dir = QRegularExpression(QStringLiteral("(/\\S*/nuvpos-\\w+)")).match(err).captured(1);
        QVERIFY(QFileInfo::exists(dir));
        // From here on the FIFO has no reader. nuvpos has nothing to write during the card wait,
        // so it must notice this without a failed write of its own.
        close(reader);
        QVERIFY(p.waitForFinished(20000));
        err += QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 74);
        QVERIFY2(err.contains(QLatin1String("standard output was closed; cancelling the card transaction")),
                 qPrintable(err));
        // The cancel reached the pinpad: the sale ended as cancelled, not cut off.
        QVERIFY2(err.contains(QLatin1String("Cancelling")), qPrintable(err));
        // The third request is still outstanding when the output closes; posting it would run a
        // transaction whose result nobody could read.
        QVERIFY(!err.contains(QLatin1String("[3] posting")));
        QVERIFY(!QFileInfo::exists(dir));
    }

    // The sandbox for one's own host: the lines to paste, a host (here nuvpos itself, as any
    // host would) approved through them, and after Ctrl-C nothing left of what it made.
    void serveSandbox_data()
    {
        QTest::addColumn<bool>("existing"); // an empty folder given, or a new one
        QTest::newRow("new folder") << false;
        QTest::newRow("empty folder") << true;
    }

    void serveSandbox()
    {
        QFETCH(bool, existing);
        QTemporaryDir scratch;
        const QString dir = scratch.path() + QStringLiteral("/sandbox");
        if (existing)
            QVERIFY(QDir().mkpath(dir));
        QProcess serve;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        // The folder has to be taken from --app-dir, and the lines printed must name that folder,
        // not one from the environment of the test.
        env.remove(QStringLiteral("NUVSDK_APP_DIR"));
        serve.setProcessEnvironment(env);
        const auto stop = qScopeGuard([&serve] {
            if (serve.state() != QProcess::NotRunning) {
                serve.terminate();
                serve.waitForFinished(10000);
            }
        });
        serve.start(kBin + QStringLiteral("/nuvpos"), {QStringLiteral("--serve"), QStringLiteral("--app-dir"), dir});
        QVERIFY(serve.waitForStarted(10000));
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        while (out.count('\n') < 2 && timer.elapsed() < 30000) {
            serve.waitForReadyRead(200);
            out += serve.readAllStandardOutput();
        }
        // The trimming removes the last line break, which would otherwise give split() a third,
        // empty element.
        const QList<QByteArray> lines = out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), "export NUVSDK_APP_DIR=" + dir.toLocal8Bit());
        QVERIFY2(lines.at(1).startsWith("export NUVSDK_GATEWAY_URL=https://127.0.0.1:"), lines.at(1).constData());
        const QString url = QString::fromLatin1(lines.at(1).mid(int(strlen("export NUVSDK_GATEWAY_URL="))));
        // The settings and the pinpad's certificates must be in place by the time the lines are
        // printed, because a host may be started as soon as they can be pasted.
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/conf/nuvsdk.ini")));
        QVERIFY(!QDir(dir + QStringLiteral("/certificate/PinPad")).isEmpty());

        // This nuvpos plays the host: it gets the folder through NUVSDK_APP_DIR, as the first
        // printed line would set it, and the URL from the second line. It runs without --simulate,
        // so the approval comes from the simulators of the serving process.
        const Run run =
            runNuvpos({QStringLiteral("--url"), url, request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000")"))},
                      QByteArray(), dir);
        QCOMPARE(run.exitCode, 0);
        // value(0) gives an empty object when there is no response, so the comparison fails
        // cleanly instead of reading past the end of the list.
        QCOMPARE(responses(run.out).value(0).value(QStringLiteral("Status")).toString(), QStringLiteral("success"));
        // No settings warning: the file it wrote is complete and known.
        QVERIFY2(!run.err.contains(QLatin1String("nuv.sdk:")), qPrintable(run.err));

        kill(pid_t(serve.processId()), SIGINT);
        QVERIFY(serve.waitForFinished(20000));
        QCOMPARE(serve.exitStatus(), QProcess::NormalExit);
        // Ctrl-C is the ordinary way to end --serve, so the status is 0 and not the 130 of an
        // interrupted transaction run.
        QCOMPARE(serve.exitCode(), 0);
        // What existed before must exist afterwards: a folder nuvpos made is removed, while one it
        // was given stays and only loses its contents.
        QCOMPARE(QFileInfo::exists(dir), existing);
        if (existing)
            QVERIFY(QDir(dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }

    // A folder with something in it is never served from: nothing of it is changed.
    void serveRefusesAFolderInUse()
    {
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.path() + QStringLiteral("/conf")));
        QFile mine(dir.path() + QStringLiteral("/conf/nuvsdk.ini"));
        QVERIFY(mine.open(QIODevice::WriteOnly));
        // Settings a user might have written, pointing to another kind of pinpad link. Comparing
        // the exact bytes afterwards shows that the file was neither replaced nor added to.
        mine.write("[pinpad]\nlink=bluetooth\n");
        mine.close();
        const Run run = runNuvpos({QStringLiteral("--serve"), QStringLiteral("--app-dir"), dir.path()});
        QCOMPARE(run.exitCode, 64);
        QVERIFY2(run.err.contains(QLatin1String("is not empty")), qPrintable(run.err));
        QVERIFY(run.out.isEmpty());
        QVERIFY(mine.open(QIODevice::ReadOnly));
        QCOMPARE(mine.readAll(), QByteArray("[pinpad]\nlink=bluetooth\n"));
    }

    // --simulate ends cleanly however nuvpos ends: its simulators go, and so does its folder
    // with the keys, but after SIGKILL, which leaves the folder (and only the folder).
    void simulateCleansUpAfterAnyEnding_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("folderGoes");
        // Signals that ask for a stop end in a status of 128 plus their number, 129 for SIGHUP (1)
        // and 131 for SIGQUIT (3). After the others nuvpos still has to die from the signal
        // itself, so that its parent sees the real cause, and yet remove its folder first.
        QTest::addColumn<int>("exitCode"); // -1: it ends by the signal itself
        QTest::newRow("SIGHUP (terminal closed)") << int(SIGHUP) << true << 129;
        QTest::newRow("SIGQUIT") << int(SIGQUIT) << true << 131;
        QTest::newRow("SIGABRT") << int(SIGABRT) << true << -1;
        QTest::newRow("SIGSEGV") << int(SIGSEGV) << true << -1;
        QTest::newRow("SIGUSR1") << int(SIGUSR1) << true << -1;
        // SIGKILL cannot be caught, so nuvpos gets no chance to remove anything. The simulators
        // must go even then.
        QTest::newRow("SIGKILL") << int(SIGKILL) << false << -1;
    }

    void simulateCleansUpAfterAnyEnding()
    {
        QFETCH(int, signal);
        QFETCH(bool, folderGoes);
        QFETCH(int, exitCode);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        // The signal reaches nuvpos's own handler, not the sanitizer's; no core file is written.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   QStringLiteral("detect_leaks=1:disable_coredump=1:handle_segv=0:handle_abort=0"));
        p.setProcessEnvironment(env);
        struct rlimit noCore
        {};
        // The structure is zeroed, so both the soft and the hard limit become 0. The limit is set
        // on the test process and inherited by nuvpos; an unprivileged process cannot raise a hard
        // limit again, so it also holds for the tests that follow.
        setrlimit(RLIMIT_CORE, &noCore);
        p.start(kBin + QStringLiteral("/nuvpos"),
                {QStringLiteral("--simulate"), QStringLiteral("--scenario"), QStringLiteral("no-card"),
                 request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000")"))});
        QVERIFY(p.waitForStarted(10000));
        const QString err = errorUntil(p, QStringLiteral("nuvpos: waiting for the card"));
        const auto pids = simulatorPids(err);
        QVERIFY2(pids.first > 0 && pids.second > 0, qPrintable(err));
        const QString dir = QRegularExpression(QStringLiteral("(/\\S*/nuvpos-\\w+)")).match(err).captured(1);
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/certificate/PinPad")));
        // Removes the folder with its keys that the SIGKILL row leaves behind, also when a later
        // check fails. It stands after the check that the folder exists for a reason: with an
        // empty path QDir means the current directory, and the guard would empty that.
        const auto removeLeft = qScopeGuard([&dir] { QDir(dir).removeRecursively(); });

        kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(20000));
        // A stop signal is a clean end with its status; a crash while nuvpos cleans up after
        // one would end it by a signal instead.
        QCOMPARE(p.exitStatus(), exitCode < 0 ? QProcess::CrashExit : QProcess::NormalExit);
        if (exitCode >= 0)
            QCOMPARE(p.exitCode(), exitCode);
        // Waits here instead of checking once, because a nuvpos killed by SIGKILL or a crash
        // cannot wait for its simulators, and they may end a little after it.
        QVERIFY(bothGone(pids.first, pids.second));
        QCOMPARE(QFileInfo::exists(dir), !folderGoes);
    }

    // A fatal signal while nuvpos removes its --simulate folder (held, through the test seam,
    // after the folder has been moved aside and before it is walked): the folder goes under
    // either name, whichever thread takes the signal, and nothing is left in TMPDIR.
    void fatalSignalDuringCleanUp_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("stop");  // the signal that starts the clean-up; 0: the run's own end
        QTest::addColumn<int>("fatal"); // the one that comes while it runs
        // The card scenario follows from the second column: with 0 the sale has to complete so
        // that the run ends by itself, while a stop signal needs a run that is still waiting for a
        // card.
        QTest::newRow("the run's end, SIGABRT") << "clear-stripe" << 0 << int(SIGABRT);
        QTest::newRow("the run's end, SIGSEGV") << "clear-stripe" << 0 << int(SIGSEGV);
        QTest::newRow("SIGTERM's clean-up, SIGUSR1") << "no-card" << int(SIGTERM) << int(SIGUSR1);
        QTest::newRow("SIGHUP's clean-up, SIGABRT") << "no-card" << int(SIGHUP) << int(SIGABRT);
    }

    void fatalSignalDuringCleanUp()
    {
        QFETCH(QString, scenario);
        QFETCH(int, stop);
        QFETCH(int, fatal);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        // A temporary folder used by this run alone, so its complete listing shows what nuvpos has
        // made, moved or left.
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        env.insert(QStringLiteral("NUVPOS_TEST_HOLD_AFTER_MOVE"), QStringLiteral("60"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   QStringLiteral("detect_leaks=1:disable_coredump=1:handle_segv=0:handle_abort=0"));
        p.setProcessEnvironment(env);
        struct rlimit noCore
        {};
        setrlimit(RLIMIT_CORE, &noCore);
        // Declared after the process and the temporary folder, so it runs before both are
        // destroyed and a nuvpos held in its clean-up does not outlive the test. It kills instead
        // of asking, since a stop signal may be what nuvpos is already busy with.
        const auto end = qScopeGuard([&p] {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(10000);
            }
        });
        p.start(kBin + QStringLiteral("/nuvpos"),
                {QStringLiteral("--simulate"), QStringLiteral("--scenario"), scenario,
                 request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000")"))});
        QVERIFY(p.waitForStarted(10000));
        // Waits for the card wait when a stop signal is to follow, and otherwise for the sale's
        // callback, after which the run comes to its end without help.
        QString err = errorUntil(p, stop ? QStringLiteral("nuvpos: waiting for the card")
                                         : QStringLiteral("HttpsDataReceivedCallback"));
        const auto pids = simulatorPids(err);
        QVERIFY2(pids.first > 0 && pids.second > 0, qPrintable(err));
        if (stop)
            kill(pid_t(p.processId()), stop);
        // The new text is added to the earlier text, so the hold marker is found in err whichever
        // of the two reads it arrived in.
        err += errorUntil(p, QStringLiteral("nuvpos: test hold:"));
        QVERIFY2(err.contains(QLatin1String("nuvpos: test hold:")), qPrintable(err));
        // Moved aside, with everything still in it.
        const QStringList held = entriesOf(tmp.path());
        // Exactly one entry means the folder was renamed and not copied. At this moment only the
        // new, hidden name leads to the keys, so a clean-up that knew only the old name would
        // leave them behind.
        QCOMPARE(held.size(), 1);
        QVERIFY(held.first().startsWith(QLatin1String(".nuvpos-removing-")));
        QVERIFY(QFileInfo::exists(tmp.filePath(held.first()) + QStringLiteral("/certificate/PinPad")));

        kill(pid_t(p.processId()), fatal);
        QVERIFY2(p.waitForFinished(20000), "nuvpos did not end after the fatal signal");
        // By the signal, or by the end of the clean-up it interrupted, when the thread that ran
        // that clean-up (not the one the signal came to) finished first.
        QVERIFY2(p.exitStatus() == QProcess::CrashExit || p.exitCode() == (stop ? 128 + stop : 0),
                 qPrintable(QString::number(p.exitCode())));
        QVERIFY(bothGone(pids.first, pids.second));
        // The listing includes hidden names, so it catches the folder under its original name as
        // well as under the one it was moved to.
        QCOMPARE(entriesOf(tmp.path()), QStringList());
    }

    // --serve cleans up after every ending: a folder given through a symbolic link is
    // emptied where the link leads, parent folders it made go with it, and after SIGKILL
    // (its simulators end with it) the next --serve on the folder removes what was left and,
    // when it ends, what the first one had made.
    void serveCleansUpAfterEveryEnding_data()
    {
        QTest::addColumn<QString>("given");  // under the scratch folder
        QTest::addColumn<QString>("served"); // where it serves from, under the scratch folder
        QTest::addColumn<int>("signal");
        QTest::newRow("a link to an empty folder, SIGTERM") << "link"
                                                            << "empty" << int(SIGTERM);
        QTest::newRow("a link to an empty folder, SIGINT") << "link"
                                                           << "empty" << int(SIGINT);
        QTest::newRow("a new folder under new parents, SIGINT") << "a/b/sandbox"
                                                                << "a/b/sandbox" << int(SIGINT);
        // The new folders are made behind the link, so they appear under "empty" and both have to
        // go again, while "empty" and the link stay.
        QTest::newRow("a new folder under a link, SIGHUP") << "link/a/sandbox"
                                                           << "empty/a/sandbox" << int(SIGHUP);
        // The path reduces to a/b/sandbox: the dot and the trailing slash drop out, and c is
        // cancelled by the .. after it. As the listing at the end allows only "empty" and "link",
        // a folder c made on the way would be noticed too.
        QTest::newRow("a path with ., .. and a trailing slash, SIGTERM") << "a/./c/../b/sandbox/"
                                                                         << "a/b/sandbox" << int(SIGTERM);
        QTest::newRow("new parents, SIGKILL, then a second --serve") << "a/b/sandbox"
                                                                     << "a/b/sandbox" << int(SIGKILL);
        QTest::newRow("a link, SIGKILL, then a second --serve") << "link"
                                                                << "empty" << int(SIGKILL);
    }

    void serveCleansUpAfterEveryEnding()
    {
        QFETCH(QString, given);
        QFETCH(QString, served);
        QFETCH(int, signal);
        QTemporaryDir scratch;
        const QString root = scratch.path() + QLatin1Char('/');
        QVERIFY(QDir().mkpath(root + QStringLiteral("empty")));
        QVERIFY(QFile::link(root + QStringLiteral("empty"), root + QStringLiteral("link")));
        const QString dir = QFileInfo(root + served).absoluteFilePath();

        Served first = startServe(root + given);
        QVERIFY2(first.ok(), qPrintable(first.err));
        // The exported path must be the place the folder really is, with links and dots resolved,
        // and not the path as it was given.
        QVERIFY2(first.out.startsWith("export NUVSDK_APP_DIR=" + dir.toLocal8Bit() + '\n'), first.out.constData());
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/certificate/PinPad/simulator/CA_KEY.PEM")));
        kill(pid_t(first.process->processId()), signal);
        QVERIFY(first.process->waitForFinished(20000));
        QVERIFY(bothGone(first.pinpad, first.gateway));
        if (signal == SIGKILL) {
            // The keys are still there; a second --serve on the same folder takes it over.
            QVERIFY(QFileInfo::exists(dir + QStringLiteral("/certificate/PinPad/simulator/CA_KEY.PEM")));
            // Here a folder that is not empty is accepted, unlike in serveRefusesAFolderInUse: its
            // contents come from an earlier --serve that no longer runs. The message checked next
            // shows that the old contents were removed and not just written over.
            Served second = startServe(root + given);
            QVERIFY2(second.ok(), qPrintable(second.err));
            QVERIFY2(second.err.contains(QLatin1String("removed what an earlier nuvpos --serve left in ") + dir),
                     qPrintable(second.err));
            kill(pid_t(second.process->processId()), SIGTERM);
            QVERIFY(second.process->waitForFinished(20000));
            QCOMPARE(second.process->exitCode(), 0);
            // The second process must also remove the parents a and b. It did not make them
            // itself, so it has to know from what the first one left that they were not the
            // user's; the listing below fails if they stay.
            QVERIFY(bothGone(second.pinpad, second.gateway));
        } else {
            QCOMPARE(first.process->exitStatus(), QProcess::NormalExit);
            QCOMPARE(first.process->exitCode(), 0);
        }
        // Nothing of the sandbox is left: the link, the folder it leads to, emptied.
        QStringList expected{QStringLiteral("empty"), QStringLiteral("link")};
        QCOMPARE(entriesOf(root), expected);
        QCOMPARE(entriesOf(root + QStringLiteral("empty")), QStringList());
        // The link itself must survive as a link; removing it, or putting a real folder in its
        // place, would change something the user had made.
        QVERIFY(QFileInfo(root + QStringLiteral("link")).isSymLink());
    }

    // A folder another --serve is serving from is refused, and that one's files stay.
    void serveRefusesAFolderBeingServed()
    {
        QTemporaryDir scratch;
        const QString dir = scratch.path() + QStringLiteral("/sandbox");
        Served first = startServe(dir);
        QVERIFY2(first.ok(), qPrintable(first.err));
        const auto stop = qScopeGuard([&first] {
            if (first.process->state() != QProcess::NotRunning) {
                first.process->terminate();
                first.process->waitForFinished(10000);
            }
        });
        // Its contents alone would not tell this folder from one left by a killed --serve, which
        // is taken over in the test above; the difference is that its owner still runs. The
        // wording of the message is checked because 64 is also the status for a folder with
        // foreign files.
        const Run second = runNuvpos({QStringLiteral("--serve"), QStringLiteral("--app-dir"), dir});
        QCOMPARE(second.exitCode, 64);
        QVERIFY2(second.err.contains(QLatin1String("is in use by another nuvpos --serve")), qPrintable(second.err));
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/conf/nuvsdk.ini")));
        QCOMPARE(first.process->state(), QProcess::Running);
        // The first one ends as it should, waited for: one killed on its way out leaves its folder.
        first.process->terminate();
        QVERIFY2(first.process->waitForFinished(20000), "nuvpos --serve did not end after SIGTERM");
        QCOMPARE(first.process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.process->exitCode(), 0);
        // The refused second run must not have disturbed what the first knows about its folder: it
        // still removes it, as it does when undisturbed.
        QVERIFY(!QFileInfo::exists(dir));
    }

    // The reason of a gateway failure, without --verbose.
    void gatewayFailureReason_data()
    {
        QTest::addColumn<QString>("url"); // %1: the gateway simulator's port
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("reason");
        // Nothing is expected to listen on port 1, so the connection is refused at once and the
        // row needs no time limit to pass.
        QTest::newRow("refused") << "https://127.0.0.1:1/" << true << "gateway failure: connection refused";
        // Uses the port of the running gateway, so that the scheme is the only thing wrong with
        // the URL.
        QTest::newRow("not https") << "http://127.0.0.1:%1/" << true << "gateway failure: the URL is not https";
        QTest::newRow("certificate not trusted")
            << "https://127.0.0.1:%1/" << false
            << "gateway TLS check failed: The root certificate of the certificate chain is self-signed, and untrusted";
        // The top-level domain .invalid is reserved and never resolves, so the lookup fails
        // without depending on anybody's server.
        QTest::newRow("name not found") << "https://nuvpos-test.invalid:%1/" << true
                                        << "gateway failure: host name not found (DNS)";
    }

    void gatewayFailureReason()
    {
        QFETCH(QString, url);
        QFETCH(bool, trusted);
        QFETCH(QString, reason);
        // Declared before the simulators and therefore destroyed after them: they have stopped
        // before the folder with their files is removed.
        QTemporaryDir appDir;
        SimulatorPair simulators;
        QVERIFY(simulators.start(appDir.path(), trusted));
        // Only rows with a place for the port are filled in, since arg() on a string without one
        // prints a warning.
        if (url.contains(QLatin1String("%1")))
            url = url.arg(simulators.port());
        const Run run = runNuvpos({QStringLiteral("--url"), url, QStringLiteral("--app-dir"), appDir.path(),
                                   request(QStringLiteral(R"("TransType":"Sale","MainAmt":"1000")"))});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        QVERIFY(run.err.contains(QLatin1String("HttpsErrorOccurredCallback (code 160)")));
        // A gateway failure is still an answer: the application gets one response on standard
        // output besides the reason on standard error, and the run ends with 1.
        QCOMPARE(responses(run.out).size(), 1);
    }
};

// Runs the tests with a QCoreApplication and no GUI, so they need no display.
QTEST_GUILESS_MAIN(TestNuvpos)
#include "tst_nuvpos.moc"
