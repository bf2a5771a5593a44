// nuvpos: posts requests through libnuvsdk.so, one after the other against one manager, and
// prints each response. See usageText() for the options, the request forms and the exit
// codes; standard output carries the responses alone.
#include "nuvsdk.h"
#include "reporter.h"
#include "requests.h"
#include "secrets.h"
#include "serve.h"
#include "removetree.h"
#include "servedirectory.h"
#include "simulators.h"
#include "stdoutwatch.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum ExitCode {
    ExitNormal = 0,
    ExitErrorCallback = 1,
    ExitNoAnswer = 2,
    ExitNoSimulators = 3,
    ExitUsage = 64,
    ExitBadRequest = 65,
};

const char kDefaultUrl[] = "https://127.0.0.1:8443/";
const char kDefaultScenario[] = "clear-stripe";
// Not a card: a chip sale against a gateway that answers too late, so that the SDK voids it
// by its trace number; the gateway's journal is shown at the end.
const char kTimeoutReversal[] = "timeout-reversal";
const int kDefaultTimeout = 180;

const char *usageText()
{
    return "usage: nuvpos [options] [REQUEST...]\n"
           "       nuvpos [options] --file PATH\n"
           "       ... | nuvpos [options] [-]\n"
           "\n"
           "Posts requests to the payment SDK, one after the other, through one manager, and\n"
           "prints each response.\n"
           "\n"
           "Options:\n"
           "  --url URL          the payment gateway, https only (default https://127.0.0.1:8443/;\n"
           "                     not with --simulate)\n"
           "  --app-dir DIR      the SDK's application directory, which must exist: conf/nuvsdk.ini,\n"
           "                     certificate/ (default: NUVSDK_APP_DIR, else the directory of\n"
           "                     libnuvsdk.so; not with --simulate)\n"
           "  --timeout SECONDS  how long to wait for each response (default 180)\n"
           "  --simulate         start the bundled pinpad and gateway simulators on loopback, in a\n"
           "                     temporary application directory, and use them; both stop and the\n"
           "                     directory goes when nuvpos ends, however it ends but by SIGKILL,\n"
           "                     which leaves the directory (the simulators still end)\n"
           "  --scenario NAME    the simulated card or fault (default clear-stripe; only with\n"
           "                     --simulate or --serve; pinpad-simulator --list-scenarios names them),\n"
           "                     or timeout-reversal: a chip card, a default sale the gateway answers\n"
           "                     too late (MainAmt 6009), and the gateway's journal at the end\n"
           "  --serve            with --app-dir DIR: a sandbox for your own host. Starts both simulators\n"
           "                     with fresh credentials in DIR (new or empty), writes DIR/conf/nuvsdk.ini\n"
           "                     and prints the lines to paste into your host's shell\n"
           "                     (export NUVSDK_APP_DIR=..., export NUVSDK_GATEWAY_URL=...); runs until\n"
           "                     Ctrl-C, then removes what it made, keys included (--scenario applies);\n"
           "                     after a SIGKILL the next --serve on DIR removes what was left\n"
           "  --verbose          show the SDK's whole log (every category, every level)\n"
           "  --show-secrets     show the gateway password (\"GMPW\") as it is; without it every\n"
           "                     \"GMPW\" on standard output and standard error reads \"***\"\n"
           "  --file PATH        read the requests from PATH ('-': standard input)\n"
           "  --receipt FILE     write a customer receipt to FILE (replaced) for each card\n"
           "                     transaction that was approved or declined\n"
           "  -h, --help         show this text\n"
           "\n"
           "Requests: flat JSON objects of strings, such as\n"
           "  {\"GMID\":\"...\",\"GTID\":\"...\",\"GMPW\":\"...\",\"TransType\":\"Sale\",\"MainAmt\":\"1000\"}\n"
           "Each argument is one request; a file or standard input holds one JSON object, or one\n"
           "object per line (blank lines and lines starting with # are skipped). With no request\n"
           "argument the requests come from standard input; when that is a terminal nuvpos prints\n"
           "this text and exits 64, except with --simulate, which then posts a sale of 10.00.\n"
           "A string value that is exactly \"@prev.KEY\" or \"@N.KEY\" is replaced by the value of KEY\n"
           "in the response to the previous request, or to request N of this run (counted from 1):\n"
           "  nuvpos --simulate '{...,\"TransType\":\"Sale\",\"MainAmt\":\"1000\"}' \\\n"
           "                    '{...,\"TransType\":\"Void\",\"GTRC\":\"@1.NewGTRC\"}'\n"
           "A reference to a key that response does not have stops the run (exit 65).\n"
           "\n"
           "Output: standard output carries each response, one JSON object per line (UTF-8), and\n"
           "nothing else. Standard error carries everything else: progress lines, waits (a line when\n"
           "the wait for the card or the gateway starts and every 10 s while it lasts), the\n"
           "callback of each response ([N] ICMErrorOccurredCallback (code 150)), the gateway's\n"
           "reason for a failure, the SDK's warnings, and with --verbose its whole log.\n"
           "\n"
           "Exit status:\n"
           "  0    every request ended with HttpsDataReceivedCallback\n"
           "  1    at least one ended with HttpsErrorOccurredCallback or ICMErrorOccurredCallback\n"
           "  2    a request had no answer within --timeout (the run stops there)\n"
           "  3    the simulators could not be started\n"
           "  64   usage error: an unknown option, an option that does not apply, a missing path\n"
           "  65   a request is not a JSON object, or refers to a key that is not there\n"
           "  74   standard output was closed (its reader went away): nothing more is posted, a\n"
           "       card transaction in progress is cancelled (the pinpad leaves its prompt), and\n"
           "       nuvpos ends once the request in progress is answered\n"
           "  130  stopped by SIGINT, 143 by SIGTERM, 129 by SIGHUP, 131 by SIGQUIT\n"
           "\n"
           "Ctrl-C (SIGINT) during a card transaction cancels it as a cashier would: the pinpad\n"
           "leaves its prompt, the response (code 151, User/Operator cancel) is printed on standard\n"
           "output and nuvpos exits 130. A second Ctrl-C, or one when there is no card transaction\n"
           "to cancel, stops at once.\n";
}

int usageError(const std::string &message)
{
    nuvpos::say("nuvpos: " + message);
    nuvpos::say("Try 'nuvpos --help'.");
    return ExitUsage;
}

std::string ownDirectory()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string dir(path);
    return dir.substr(0, dir.rfind('/'));
}

// What a stop signal must undo: the simulators nuvpos started and their folder with its keys.
struct Cleanup
{
    std::mutex mutex;
    Simulators *simulators = nullptr;
    nuvpos::GuardedTree *scratch = nullptr; // --simulate: its folder
    nuvpos::ServeDirectory served; // --serve: its folder, and what it made for it
    int exitOnStop = -1;           // --serve: a stop signal is its normal end (this status)

    void run()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (simulators)
            simulators->stop();
        if (scratch)
            scratch->remove();
        scratch = nullptr;
        nuvpos::removeServeDirectory(served);
        served = nuvpos::ServeDirectory();
    }
};
Cleanup g_cleanup;

// Any other signal that ends the process (a crash, SIGABRT, SIGUSR1, ...; SIGKILL cannot be
// caught) still takes the --simulate folder with it: the handler stops the simulators and
// runs rm on the folder, by whichever name it has (another thread may be removing it), with
// only the calls a signal handler may make, then ends the process by the same signal.
// Everything it reads is set before the handler is installed.
struct FatalCleanup
{
    const Simulators *simulators = nullptr;
};
FatalCleanup g_fatal;
nuvpos::GuardedTree g_scratch;

void cleanUpAndEnd(int signal)
{
    if (g_fatal.simulators) {
        for (const pid_t pid : {g_fatal.simulators->pinpadPid(), g_fatal.simulators->gatewayPid()}) {
            if (pid > 0 && kill(pid, SIGTERM) == 0)
                waitpid(pid, nullptr, 0);
        }
    }
    g_scratch.removeFromSignalHandler();
    raise(signal); // the default action again (SA_RESETHAND): the process ends by this signal
}

void cleanUpOnFatalSignals(const Simulators &simulators)
{
    g_fatal.simulators = &simulators;
    struct sigaction action
    {};
    action.sa_handler = cleanUpAndEnd;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    // Not SIGPROF or SIGVTALRM: a profiler run on nuvpos takes those for itself.
    for (const int fatal :
         {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ})
        sigaction(fatal, &action, nullptr);
}

// The manager a first Ctrl-C may cancel through, while the requests run.
struct Interrupt
{
    std::mutex mutex;
    nuv::iNUVManager *manager = nullptr; // under mutex
    // A Ctrl-C came: the run ends with 130 after the response in progress. Set before the
    // cancel, whose callback may come before cancelNUVTransaction has returned.
    std::atomic<bool> interrupted{false};

    void setManager(nuv::iNUVManager *m)
    {
        std::lock_guard<std::mutex> lock(mutex);
        manager = m;
    }
    // The card transaction that holds the pinpad, if any; true when the SDK took the cancel.
    bool cancel()
    {
        interrupted = true;
        return cancelCard();
    }
    // The same cancel, without ending the run as a Ctrl-C does.
    bool cancelCard()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return manager && cancelNUVTransaction(manager, nullptr) == 1;
    }
};
Interrupt g_interrupt;
// Standard output's reader has gone: nothing more is posted, the run ends with 74.
std::atomic<bool> g_outputClosed{false};
// The signal that stops the run: the main thread, which may be ending at the same moment
// (a transaction the stopped simulators cut short), exits with its status too.
std::atomic<int> g_stoppedBy{0};

// SIGINT and SIGTERM are blocked in every thread (the SDK's threads inherit the mask) and
// taken here, where cleaning up may lock and wait. The first SIGINT cancels a card
// transaction in progress, and the main thread ends the run once its response is printed;
// any other stop signal ends it here and now.
void watchStopSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int stop : kStopSignals)
        sigaddset(&stops, stop);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops] {
        for (;;) {
            int signal = 0;
            if (sigwait(&stops, &signal) != 0)
                return;
            if (signal == SIGINT && !g_interrupt.interrupted.load() && g_interrupt.cancel()) {
                nuvpos::say("nuvpos: interrupted; cancelling the card transaction (Ctrl-C again to stop at once)");
                continue;
            }
            g_stoppedBy = signal;
            nuvpos::say(std::string("nuvpos: ")
                        + (signal == SIGINT       ? "interrupted"
                               : signal == SIGHUP ? "hung up"
                                                  : "terminated")
                        + "; stopping the simulators");
            g_cleanup.run();
            int status = 128 + signal;
            {
                std::lock_guard<std::mutex> lock(g_cleanup.mutex);
                if (g_cleanup.exitOnStop >= 0)
                    status = g_cleanup.exitOnStop;
            }
            _exit(status);
        }
    }).detach();
}

bool readText(const QString &path, QString &text)
{
    QFile file;
    if (path == QLatin1String("-")) {
        if (!file.open(stdin, QIODevice::ReadOnly))
            return false;
    } else {
        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
    }
    text = QString::fromUtf8(file.readAll());
    return true;
}

QString defaultSale(const QString &amount)
{
    return QStringLiteral(R"({"GMID":"sim-merchant","GTID":"sim-terminal","GMPW":"sim-password",)"
                          R"("TransType":"Sale","MainAmt":"%1","SourceTraceNum":"1"})")
        .arg(amount);
}

// What the gateway simulator read and how it answered, one line per request, from its
// journal (which holds no card data).
void showGatewayJournal(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return;
    nuvpos::say("nuvpos: the gateway's journal:");
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.isEmpty())
            continue;
        const QJsonObject values = entry.value(QStringLiteral("values")).toObject();
        QString text = QStringLiteral("  [%1] %2")
                           .arg(entry.value(QStringLiteral("seq")).toInt())
                           .arg(values.value(QStringLiteral("TransType")).toString());
        for (const char *key : {"MainAmt", "GTRC", "SourceTraceNum"})
            if (values.contains(QLatin1String(key)))
                text += QStringLiteral(" %1 %2").arg(QLatin1String(key), values.value(QLatin1String(key)).toString());
        text += QStringLiteral(": ") + entry.value(QStringLiteral("scenario")).toString();
        const QString code = entry.value(QStringLiteral("responseCode")).toString();
        text += code.isEmpty() ? QStringLiteral(", not processed") : QStringLiteral(", result ") + code;
        nuvpos::say(text.toStdString());
    }
}

} // namespace

int main(int argc, char **argv)
{
    watchStopSignals();

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser cli;
    cli.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption urlOption(QStringLiteral("url"), QString(), QStringLiteral("URL"));
    const QCommandLineOption appDirOption(QStringLiteral("app-dir"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"), QString(), QStringLiteral("SECONDS"));
    const QCommandLineOption simulateOption(QStringLiteral("simulate"));
    const QCommandLineOption scenarioOption(QStringLiteral("scenario"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"));
    const QCommandLineOption fileOption(QStringLiteral("file"), QString(), QStringLiteral("PATH"));
    const QCommandLineOption receiptOption(QStringLiteral("receipt"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption serveOption(QStringLiteral("serve"));
    const QCommandLineOption showSecretsOption(QStringLiteral("show-secrets"));
    cli.addOptions({help, urlOption, appDirOption, timeoutOption, simulateOption, scenarioOption, verboseOption,
                    fileOption, receiptOption, serveOption, showSecretsOption});
    if (!cli.parse(arguments))
        return usageError(cli.errorText().toStdString());
    if (cli.isSet(help)) {
        std::fputs(usageText(), stdout);
        return ExitNormal;
    }

    const bool simulate = cli.isSet(simulateOption);
    const bool verbose = cli.isSet(verboseOption);
    nuvpos::setShowSecrets(cli.isSet(showSecretsOption));
    if (cli.isSet(serveOption)) {
        for (const QCommandLineOption *other :
             {&urlOption, &simulateOption, &timeoutOption, &fileOption, &receiptOption}) {
            if (cli.isSet(*other))
                return usageError("--" + other->names().constLast().toStdString() + " does not apply with --serve");
        }
        if (!cli.positionalArguments().isEmpty())
            return usageError("--serve posts nothing; post from your own host, or run nuvpos with requests beside it");
        if (!cli.isSet(appDirOption) || cli.values(appDirOption).size() > 1 || cli.values(scenarioOption).size() > 1)
            return usageError("--serve needs one --app-dir DIR (and at most one --scenario)");
        // Absolute and clean ("a/./b/", "a/c/../b" name "a/b"), so that what is made and removed
        // is named once.
        const std::string given = QDir::cleanPath(QFileInfo(cli.value(appDirOption)).absoluteFilePath()).toStdString();
        nuvpos::ServeDirectory place;
        std::string problem;
        // Held from here to the end: a stop signal now removes whatever was made.
        std::unique_lock<std::mutex> held(g_cleanup.mutex);
        if (!nuvpos::openServeDirectory(given, place, problem))
            return usageError(problem);
        const std::string dir = place.path;
        if (!place.note.empty())
            nuvpos::say("nuvpos: " + place.note);
        if (!getenv("QT_LOGGING_RULES"))
            setenv("QT_LOGGING_RULES", verbose ? "nuv.*=true;pinpad.*=true" : "nuv.gateway.debug=true", 1);
        static Simulators served;
        g_cleanup.simulators = &served;
        g_cleanup.served = place;
        g_cleanup.exitOnStop = ExitNormal;
        held.unlock();
        nuvpos::watchStandardOutput([] {
            nuvpos::say("nuvpos: standard output was closed; stopping the simulators");
            g_cleanup.run();
            _exit(nuvpos::ExitOutputClosed);
        });
        const std::string scenario =
            cli.isSet(scenarioOption) ? cli.value(scenarioOption).toStdString() : std::string(kDefaultScenario);
        const int status = nuvpos::serve(ownDirectory(), dir, scenario, served, [] { g_cleanup.run(); });
        std::fflush(stdout);
        _exit(status);
    }
    if (!simulate && cli.isSet(scenarioOption))
        return usageError("--scenario applies only with --simulate");
    if (simulate && cli.isSet(urlOption))
        return usageError("--url does not apply with --simulate, which uses the gateway simulator");
    if (simulate && cli.isSet(appDirOption))
        return usageError("--app-dir does not apply with --simulate, which makes its own application directory");
    for (const QCommandLineOption *repeatable :
         {&urlOption, &appDirOption, &timeoutOption, &scenarioOption, &fileOption, &receiptOption}) {
        if (cli.values(*repeatable).size() > 1)
            return usageError("--" + repeatable->names().constLast().toStdString() + " given more than once");
    }
    int timeout = kDefaultTimeout;
    if (cli.isSet(timeoutOption)) {
        bool ok = false;
        timeout = cli.value(timeoutOption).toInt(&ok);
        if (!ok || timeout <= 0)
            return usageError("--timeout needs a positive whole number of seconds");
    }
    const std::string appDirArg = cli.value(appDirOption).toStdString();
    if (!appDirArg.empty() && !QFileInfo(cli.value(appDirOption)).isDir())
        return usageError("--app-dir " + appDirArg + ": no such directory");

    // The requests: arguments, a file, or standard input.
    QStringList positional = cli.positionalArguments();
    QString input = cli.value(fileOption);
    if (positional == QStringList{QStringLiteral("-")}) {
        if (!input.isEmpty())
            return usageError("give the requests either with --file or on standard input, not both");
        input = QStringLiteral("-");
        positional.clear();
    }
    if (!positional.isEmpty() && !input.isEmpty())
        return usageError("give the requests either as arguments or with --file, not both");
    if (positional.contains(QStringLiteral("-")))
        return usageError("'-' (standard input) cannot be mixed with request arguments");
    if (!input.isEmpty() && input != QLatin1String("-") && !QFileInfo(input).isFile())
        return usageError("--file " + input.toStdString() + ": no such file");

    QVector<QJsonObject> requests;
    QString error;
    if (!positional.isEmpty()) {
        for (int i = 0; i < positional.size(); ++i) {
            if (!nuvpos::readRequests(positional.at(i), QStringLiteral("argument %1").arg(i + 1), requests, error)
                || requests.size() != i + 1) {
                nuvpos::say(
                    "nuvpos: argument " + std::to_string(i + 1)
                    + ": a request is one JSON object, such as {\"TransType\":\"Sale\",\"MainAmt\":\"1000\",...}");
                return ExitBadRequest;
            }
        }
    } else {
        if (input.isEmpty() && isatty(STDIN_FILENO)) {
            if (!simulate) {
                std::fputs(usageText(), stderr);
                return ExitUsage;
            }
            nuvpos::readRequests(defaultSale(cli.value(scenarioOption) == QLatin1String(kTimeoutReversal)
                                                 ? QStringLiteral("6009")
                                                 : QStringLiteral("1000")),
                                 QStringLiteral("the default sale"), requests, error);
        } else {
            const QString path = input.isEmpty() ? QStringLiteral("-") : input;
            QString text;
            if (!readText(path, text))
                return usageError("cannot read "
                                  + (path == QLatin1String("-") ? std::string("standard input") : path.toStdString()));
            const QString origin = path == QLatin1String("-") ? QStringLiteral("standard input") : path;
            if (!nuvpos::readRequests(text, origin, requests, error)) {
                nuvpos::say("nuvpos: " + error.toStdString());
                return ExitBadRequest;
            }
        }
    }
    if (!nuvpos::checkReferences(requests, error)) {
        nuvpos::say("nuvpos: " + error.toStdString());
        return ExitBadRequest;
    }
    QFile receipts(cli.value(receiptOption));
    if (cli.isSet(receiptOption) && !receipts.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return usageError("--receipt " + receipts.fileName().toStdString() + ": "
                          + receipts.errorString().toStdString());
    for (const QJsonObject &request : qAsConst(requests))
        nuvpos::addSecret(request.value(QLatin1String(_GMPW_)).toString().toStdString());
    // The reader of the responses went away: post nothing more, and cancel the card
    // transaction that holds the pinpad, so that the pinpad leaves its prompt; the run ends
    // with 74 once the request in progress is answered (the SDK bounds that wait). Called on
    // the watcher's thread, or inside a callback whose response could not be written: it
    // only notes and asks, never waits.
    nuvpos::watchStandardOutput([] {
        g_outputClosed = true;
        if (g_interrupt.cancelCard())
            nuvpos::say("nuvpos: standard output was closed; cancelling the card transaction, posting nothing more");
        else
            nuvpos::say("nuvpos: standard output was closed; posting nothing more");
    });

    // The SDK's categories say nothing below warning unless asked. nuvpos asks for the
    // gateway's debug lines, which name the reason of a failure (the steps come as progress
    // events); rules the user set in QT_LOGGING_RULES are kept.
    if (!getenv("QT_LOGGING_RULES"))
        setenv("QT_LOGGING_RULES", verbose ? "nuv.*=true;pinpad.*=true" : "nuv.gateway.debug=true", 1);
    nuvpos::WaitReminder reminder;
    nuvpos::installLogHandler(verbose);

    Simulators simulators;
    bool showJournal = false;
    std::string appDir = appDirArg;
    std::string url = cli.isSet(urlOption) ? cli.value(urlOption).toStdString() : std::string(kDefaultUrl);
    if (simulate) {
        const char *tmp = getenv("TMPDIR");
        std::string scratchTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/nuvpos-XXXXXX";
        char *scratch = &scratchTemplate[0];
        const bool made = mkdtemp(scratch) != nullptr;
        if (!made || !g_scratch.set(scratch)) {
            if (made)
                rmdir(scratch);
            nuvpos::say("nuvpos: cannot create a temporary application directory");
            return ExitNoSimulators;
        }
        appDir = scratch;
        {
            std::lock_guard<std::mutex> lock(g_cleanup.mutex);
            g_cleanup.simulators = &simulators;
            g_cleanup.scratch = &g_scratch;
        }
        cleanUpOnFatalSignals(simulators);
        std::string scenario =
            cli.isSet(scenarioOption) ? cli.value(scenarioOption).toStdString() : std::string(kDefaultScenario);
        if (scenario == kTimeoutReversal) {
            showJournal = true;
            scenario = "emv-contact";
            nuvpos::say("nuvpos: the gateway answers a sale of MainAmt 6009 after 65 s, too late for the SDK's 60 s: "
                        "watch it reverse the sale by its trace number");
        }
        nuvpos::say("nuvpos: starting the pinpad simulator (scenario " + scenario + ") and the gateway simulator in "
                    + appDir);
        std::string startError;
        if (!simulators.start(ownDirectory(), appDir, scenario, 30, startError)) {
            nuvpos::say("nuvpos: " + startError);
            g_cleanup.run();
            return ExitNoSimulators;
        }
        url = simulators.gatewayUrl();
        nuvpos::say("nuvpos: pinpad simulator (pid " + std::to_string(simulators.pinpadPid())
                    + ") on 127.0.0.1:" + std::to_string(simulators.pinpadPort()) + " (TLS), gateway simulator (pid "
                    + std::to_string(simulators.gatewayPid()) + ") at " + url);
    }
    if (!appDir.empty())
        setenv("NUVSDK_APP_DIR", appDir.c_str(), 1);

    nuvpos::ResponsePrinter printer(reminder);
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&printer);
    nuvpos::ProgressPrinter progress(reminder);
    setNUVManagerProgressDelegate(manager, &progress);
    g_interrupt.setManager(manager);

    int status = ExitNormal;
    QVector<QJsonObject> responses;
    for (int i = 0; i < requests.size(); ++i) {
        if (g_outputClosed.load()) {
            status = nuvpos::ExitOutputClosed;
            break;
        }
        QJsonObject request = requests.at(i);
        if (!nuvpos::resolveReferences(request, i, responses, error)) {
            nuvpos::say("nuvpos: " + error.toStdString());
            status = ExitBadRequest;
            break;
        }
        // The request itself may hold card data (a keyed sale): only its type is shown.
        const QString type = request.value(QStringLiteral("TransType")).toString();
        nuvpos::say(
            "nuvpos: [" + std::to_string(i + 1) + "] posting "
            + (type.isEmpty() ? std::string("a request without TransType") : "TransType " + type.toStdString()));
        QByteArray json = QJsonDocument(request).toJson(QJsonDocument::Compact);
        QByteArray target = QByteArray::fromStdString(url);
        printer.expect(i + 1);
        progress.forgetCardRead();
        manager->postTransactionToUrl(target.data(), json.data());
        const nuvpos::ResponsePrinter::Outcome outcome = printer.wait(timeout);
        reminder.end();
        if (outcome == nuvpos::ResponsePrinter::NoAnswer) {
            nuvpos::say("nuvpos: [" + std::to_string(i + 1) + "] no answer within " + std::to_string(timeout)
                        + " seconds");
            status = ExitNoAnswer;
            break;
        }
        if (outcome == nuvpos::ResponsePrinter::Error) {
            status = ExitErrorCallback;
            if (printer.code() == TAMRIX_ERR_PINPAD_CONNECT_FAIL && !simulate)
                nuvpos::say(
                    "nuvpos: the pinpad could not be reached; check pinpad/link, pinpad/host and pinpad/port in "
                    + (appDir.empty() ? std::string("<app dir>") : appDir) + "/conf/nuvsdk.ini, or try --simulate");
        }
        responses.append(QJsonDocument::fromJson(QString::fromLatin1(printer.response().c_str()).toUtf8()).object());
        if (receipts.isOpen()) {
            const std::string receipt = nuvpos::customerReceipt(request, responses.last(), printer.code(),
                                                                progress.cardRead(), QDateTime::currentDateTime());
            receipts.write(receipt.data(), qint64(receipt.size()));
            receipts.flush();
        }
        if (g_interrupt.interrupted.load()) {
            // The cancelled transaction's response is out: the run ends as a Ctrl-C ends it.
            status = 128 + SIGINT;
            break;
        }
        if (g_outputClosed.load()) {
            status = nuvpos::ExitOutputClosed;
            break;
        }
    }
    g_interrupt.setManager(nullptr);
    setNUVManagerProgressDelegate(manager, nullptr);
    destroyNUVManager(manager);
    if (showJournal)
        showGatewayJournal(simulators.gatewayJournal());
    g_cleanup.run();
    // Transactions the manager no longer reports may still be ending on the SDK's threads,
    // and log through the handler that uses this function's objects: leave without running
    // any destructor under them.
    std::fflush(stdout);
    std::fflush(stderr);
    if (const int signal = g_stoppedBy.load())
        status = 128 + signal;
    _exit(status);
}
