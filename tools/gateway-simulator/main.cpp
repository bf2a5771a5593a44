// gateway-simulator: a stand-alone HTTPS sandbox gateway for integrators, tests and the demo.
// See README.md for the options and the amounts that trigger each scenario.

#include "httpsserver.h"
#include "sandboxgateway.h"
#include "throwawaytls.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QSslKey>

#include <cstdio>

namespace {

void say(const QString &line)
{
    std::fprintf(stdout, "gateway-simulator: %s\n", qPrintable(line));
    // Flushed line by line: a piped stdout is block buffered, and a program waiting for the
    // "listening on" line would not see it.
    std::fflush(stdout);
}

int fail(const QString &line)
{
    std::fprintf(stderr, "gateway-simulator: %s\n", qPrintable(line));
    return 2;
}

// Only ever clears `ok`, so one flag serves a row of calls and is checked once after the last.
// Text that is no number yields 0, so the value must not be used before that check.
int intOption(const QCommandLineParser &parser, const QString &name, int fallback, bool *ok)
{
    if (!parser.isSet(name))
        return fallback;
    bool valid = false;
    const int value = parser.value(name).toInt(&valid);
    if (!valid || value < 0)
        *ok = false;
    return value;
}

} // namespace

// Options, certificate and journal are dealt with before the server listens, so a failure in any
// of them ends the run with no client connected.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gateway-simulator"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("HTTPS sandbox payment gateway (loopback by default)."));
    parser.addHelpOption();
    const QList<QCommandLineOption> options = {
        {QStringLiteral("host"), QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"),
         QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), QStringLiteral("Port to listen on; 0 picks a free one (default 0)."),
         QStringLiteral("port"), QStringLiteral("0")},
        {QStringLiteral("cert"), QStringLiteral("PEM server certificate (with --key)."), QStringLiteral("file")},
        {QStringLiteral("key"), QStringLiteral("PEM private key of --cert."), QStringLiteral("file")},
        {QStringLiteral("ca-out"),
         QStringLiteral("Where to write the throw-away CA certificate when no --cert is given "
                        "(default: gateway-simulator-ca.pem in the temporary directory)."),
         QStringLiteral("file")},
        {QStringLiteral("journal"), QStringLiteral("Append one JSON line per request to this file."),
         QStringLiteral("file")},
        {QStringLiteral("slow-ms"), QStringLiteral("Pause before a slow reply (default 3000)."), QStringLiteral("ms")},
        {QStringLiteral("pieces"), QStringLiteral("Pieces of a split reply (default 3)."), QStringLiteral("n")},
        {QStringLiteral("pause-ms"), QStringLiteral("Pause between pieces of a split reply (default 200)."),
         QStringLiteral("ms")},
        {QStringLiteral("late-ms"), QStringLiteral("Pause before a late reply (default 65000, past the SDK's 60 s)."),
         QStringLiteral("ms")},
    };
    parser.addOptions(options);
    // Ends the process itself on --help or an unknown option, so the code below need not deal with
    // either.
    parser.process(app);

    QHostAddress address;
    // Takes a literal IPv4 or IPv6 address only; names such as "localhost" are not looked up and
    // are refused.
    if (!address.setAddress(parser.value(QStringLiteral("host"))))
        return fail(QStringLiteral("--host must be an IP address"));
    bool ok = true;
    const int port = intOption(parser, QStringLiteral("port"), 0, &ok);
    gatewaysim::SandboxGateway::Options gatewayOptions;
    // The structure's own default is handed in as the fallback, so an option left out changes
    // nothing.
    gatewayOptions.slowMs = intOption(parser, QStringLiteral("slow-ms"), gatewayOptions.slowMs, &ok);
    gatewayOptions.pieces = intOption(parser, QStringLiteral("pieces"), gatewayOptions.pieces, &ok);
    gatewayOptions.pauseMs = intOption(parser, QStringLiteral("pause-ms"), gatewayOptions.pauseMs, &ok);
    gatewayOptions.lateMs = intOption(parser, QStringLiteral("late-ms"), gatewayOptions.lateMs, &ok);
    gatewayOptions.journalPath = parser.value(QStringLiteral("journal"));
    // The upper bound matters because the port is later cast to 16 bits: 65536 would become 0 and
    // silently pick any free port.
    if (!ok || port > 65535)
        return fail(QStringLiteral("numeric options take whole numbers (port up to 65535)"));

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    const bool haveCert = parser.isSet(QStringLiteral("cert"));
    if (haveCert != parser.isSet(QStringLiteral("key")))
        return fail(QStringLiteral("--cert and --key go together"));
    if (haveCert) {
        QFile certFile(parser.value(QStringLiteral("cert")));
        QFile keyFile(parser.value(QStringLiteral("key")));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read --cert or --key"));
        const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
        const QByteArray keyPem = keyFile.readAll();
        // QSslKey must be told the algorithm and is null when the PEM holds another kind, hence
        // RSA first and EC second. The file was read into `keyPem` beforehand because a second
        // readAll() would start at its end and return nothing.
        QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
        if (chain.isEmpty() || key.isNull())
            return fail(QStringLiteral("--cert or --key holds no usable PEM certificate or key"));
        // File order is kept, and Qt expects the server's own certificate first, followed by its
        // issuers.
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(key);
    } else {
        const gatewaysim::ThrowAwayTls made =
            gatewaysim::makeThrowAwayTls({QStringLiteral("localhost")},
                                         {QHostAddress(QHostAddress::LocalHost),
                                          QHostAddress(QHostAddress::LocalHostIPv6), address});
        if (!made.error.isEmpty())
            return fail(QStringLiteral("cannot make a certificate: ") + made.error);
        const QString caPath = parser.isSet(QStringLiteral("ca-out"))
            ? parser.value(QStringLiteral("ca-out"))
            : QDir::temp().filePath(QStringLiteral("gateway-simulator-ca.pem"));
        QFile caFile(caPath);
        if (!caFile.open(QIODevice::WriteOnly | QIODevice::Truncate) || caFile.write(made.caCertificate.toPem()) < 0)
            return fail(QStringLiteral("cannot write the CA certificate to ") + caPath);
        // Closed before the line below is printed, so that whoever waits for that line finds the
        // file complete.
        caFile.close();
        tls.setLocalCertificateChain({made.certificate, made.caCertificate});
        tls.setPrivateKey(made.key);
        say(QStringLiteral("CA certificate written to ") + QFileInfo(caPath).absoluteFilePath());
    }

    // Declared before the server, whose handler holds a reference to it: locals are destroyed in
    // reverse order, so the gateway outlives the server.
    gatewaysim::SandboxGateway gateway(gatewayOptions);
    QString journalError;
    if (!gateway.openJournal(&journalError))
        return fail(QStringLiteral("cannot open the journal: ") + journalError);

    gatewaysim::HttpsServer server(tls, [&gateway](const gatewaysim::HttpRequest &r) { return gateway.answer(r); });
    if (!server.start(address, quint16(port)))
        return fail(QStringLiteral("cannot listen: ") + server.errorString());
    // Printed after start(), since with port 0 the number is not known until the socket listens.
    say(QStringLiteral("listening on ") + server.url());
    return app.exec();
}
