// pinpad-simulator: a TLS pinpad on the desk. Listens for the SDK's TLS link, requires its
// client certificate, and answers every pinpad message as the chosen scenario says.
#include "credentials.h"
#include "scenario.h"
#include "simlogging.h"
#include "simulatedpinpad.h"
#include "tlspinpadserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>

#include <cstdio>

using namespace pinpadsim;

namespace {

// Flushed line by line because standard output is fully buffered when it goes to a file. nuvpos
// polls such a file for the "listening on" line and would time out if that stayed in the buffer.
void say(const QString &line)
{
    std::fprintf(stdout, "pinpad-simulator: %s\n", qPrintable(line));
    std::fflush(stdout);
}

// Returns the exit code, so that main() can report and leave in one statement. The text goes to
// standard error, apart from the lines say() prints.
int fail(const QString &line)
{
    std::fprintf(stderr, "pinpad-simulator: %s\n", qPrintable(line));
    return 2;
}

// Keeps each received file in `dir` under its own name (path parts stripped).
void keepFiles(SimulatedPinpad *device, const QString &dir)
{
    // The device is also the context object, so the connection ends with it and the captured
    // pointer is not used after its deletion.
    QObject::connect(device, &SimulatedPinpad::fileReceived, device, [device, dir](const QString &name) {
        // "a/b/table.dat" is kept as "table.dat", and a name ending in a slash leaves nothing and
        // is skipped. The contents are still looked up under the full name as received.
        const QString safe = QFileInfo(name).fileName();
        if (safe.isEmpty())
            return;
        // Names with the same last part share one file, and the later one replaces the earlier.
        QFile f(QDir(dir).filePath(safe));
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(device->receivedFiles().value(name));
        else
            qCWarning(lcSimulator, "cannot keep %s: %s", qPrintable(f.fileName()), qPrintable(f.errorString()));
    });
}

} // namespace

// Settles the scenario, then the credentials, then the folder for received files, and opens the
// port last, so a mistake in the options ends the program before anyone can connect. Failures
// found here return 2 through fail().
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pinpad-simulator"));

    QCommandLineParser cli;
    cli.setApplicationDescription(
        QStringLiteral("Simulated pinpad for the SDK's TLS pinpad link. Every card value it plays is a test value."));
    cli.addHelpOption();
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                    QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("TCP port (default 0: any free port, printed)."),
                                  QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("Server certificate (PEM)."),
                                  QStringLiteral("file"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Server private key (PEM, no pass phrase)."),
                                 QStringLiteral("file"));
    const QCommandLineOption clientCa(QStringLiteral("client-ca"),
                                      QStringLiteral("CA certificates (PEM) a client certificate must chain to."),
                                      QStringLiteral("file"));
    const QCommandLineOption generate(
        QStringLiteral("generate"),
        QStringLiteral("Make test credentials with openssl in <dir> (CA, server, client) and use them."),
        QStringLiteral("dir"));
    const QCommandLineOption hostName(QStringLiteral("host-name"),
                                      QStringLiteral(
                                          "Extra name or address for the generated server certificate (repeatable)."),
                                      QStringLiteral("name"));
    const QCommandLineOption scenario(QStringLiteral("scenario"),
                                      QStringLiteral("Named scenario (repeatable; see --list-scenarios)."),
                                      QStringLiteral("name"));
    const QCommandLineOption scenarioFile(QStringLiteral("scenario-file"),
                                          QStringLiteral("Scenario file of key = value lines."),
                                          QStringLiteral("file"));
    const QCommandLineOption set(QStringLiteral("set"), QStringLiteral("One scenario setting, key=value (repeatable)."),
                                 QStringLiteral("key=value"));
    const QCommandLineOption filesDir(QStringLiteral("files-dir"),
                                      QStringLiteral("Keep files received by message 62 in <dir>."),
                                      QStringLiteral("dir"));
    const QCommandLineOption debug(QStringLiteral("debug"),
                                   QStringLiteral("Log full message texts (they hold test card data)."));
    const QCommandLineOption list(QStringLiteral("list-scenarios"),
                                  QStringLiteral("Print the scenario names and exit."));
    cli.addOptions(
        {listen, port, cert, key, clientCa, generate, hostName, scenario, scenarioFile, set, filesDir, debug, list});
    // Does not return for --help or an unknown option: Qt prints its text and exits the process
    // itself.
    cli.process(app);

    // Handled before the credential checks, so the names can be listed without giving --generate
    // or certificate files.
    if (cli.isSet(list)) {
        const QStringList names = Scenario::names();
        for (const QString &n : names)
            std::fprintf(stdout, "%s\n", qPrintable(n));
        return 0;
    }

    // All three kinds of option work on this one object in a fixed order: the file, then the named
    // scenarios, then the single settings. Where the options stand on the command line matters
    // only among those of the same kind.
    Scenario sc;
    QString error;
    if (cli.isSet(scenarioFile) && !sc.applyFile(cli.value(scenarioFile), &error))
        return fail(error);
    const QStringList names = cli.values(scenario);
    for (const QString &n : names)
        if (!sc.applyName(n, &error))
            return fail(error);
    const QStringList settings = cli.values(set);
    for (const QString &s : settings) {
        const int eq = s.indexOf(QLatin1Char('='));
        // Refuses both a missing sign (-1) and an empty key (0). The split is at the first sign,
        // so "a=b=c" sets "a" to "b=c", and "a=" passes an empty value.
        if (eq <= 0)
            return fail(QStringLiteral("--set needs key=value: %1").arg(s));
        if (!sc.apply(s.left(eq), s.mid(eq + 1), &error))
            return fail(error);
    }

    TlsPinpadServer server;
    server.setScenario(sc);
    server.setDebugText(cli.isSet(debug));

    // True when even one of the three is given, so that a lone --cert is reported as incomplete
    // further down and not as having no credentials.
    const bool haveFiles = cli.isSet(cert) || cli.isSet(key) || cli.isSet(clientCa);
    if (haveFiles && cli.isSet(generate))
        return fail(QStringLiteral("give either --cert/--key/--client-ca or --generate, not both"));
    if (cli.isSet(generate)) {
        Credentials c;
        if (!Credentials::generate(cli.value(generate), cli.values(hostName), &c, &error))
            return fail(error);
        // The generated CA serves as the client CA, since it also signed the client certificate
        // made in the same run.
        if (!server.loadCredentials(c.serverCertificate, c.serverKey, c.caCertificate, &error))
            return fail(error);
        // QDir is used here only to turn a file path into an absolute one. With a relative
        // --generate folder, the printed paths can then be used from any working directory.
        say(QStringLiteral("CA for pinpad/caCertificates: %1").arg(QDir(c.caCertificate).absolutePath()));
        say(QStringLiteral("client certificate (CLIENT_CERT.PEM): %1").arg(QDir(c.clientCertificate).absolutePath()));
        say(QStringLiteral("client key (CLIENT_KEY.PEM): %1").arg(QDir(c.clientKey).absolutePath()));
    } else if (haveFiles) {
        if (!cli.isSet(cert) || !cli.isSet(key) || !cli.isSet(clientCa))
            return fail(QStringLiteral("--cert, --key and --client-ca go together"));
        if (!server.loadCredentials(cli.value(cert), cli.value(key), cli.value(clientCa), &error))
            return fail(error);
    } else {
        return fail(
            QStringLiteral("no credentials: give --cert, --key and --client-ca, or --generate <dir> (see --help)"));
    }

    if (cli.isSet(filesDir)) {
        const QString dir = cli.value(filesDir);
        if (!QDir().mkpath(dir))
            return fail(QStringLiteral("cannot create %1").arg(dir));
        // Connected before listen(), so that the first device is not missed. The folder is
        // captured by value because the handler runs long after this block has ended.
        QObject::connect(&server, &TlsPinpadServer::deviceConnected, &server,
                         [dir](SimulatedPinpad *device) { keepFiles(device, dir); });
    }

    bool portOk = false;
    const uint portNumber = cli.value(port).toUInt(&portOk);
    // Takes an address literal only and looks up no names, so "localhost" gives a null address and
    // is refused below.
    const QHostAddress address(cli.value(listen));
    // The range must be checked before the cast to quint16: 65536 would wrap to 0 and quietly mean
    // any free port. toUInt() already fails for text and negative numbers.
    if (!portOk || portNumber > 65535)
        return fail(QStringLiteral("bad port: %1").arg(cli.value(port)));
    if (address.isNull())
        return fail(QStringLiteral("bad address: %1").arg(cli.value(listen)));
    if (!server.listen(address, quint16(portNumber)))
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(address.toString())
                        .arg(portNumber)
                        .arg(server.errorString()));

    // Printed only once the port is open, with the port really in use, which matters when 0 was
    // asked for. nuvpos waits for the words "listening on " and reads the number after the next
    // colon, so a change to this wording or order must be made in Simulators::start() too. That
    // reading relies on an IPv4 address, as an IPv6 one has colons of its own.
    say(QStringLiteral("listening on %1:%2 (TLS, client certificate required)")
            .arg(server.serverAddress().toString())
            .arg(server.serverPort()));
    // Connections are served from this event loop, so the server above must stay in scope until it
    // returns.
    return app.exec();
}
