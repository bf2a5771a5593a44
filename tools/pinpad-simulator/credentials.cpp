/*
 * Makes a throwaway certificate authority and two certificates signed by it, one for the server
 * and one for its client, by running the openssl command step by step. generate() creates the
 * folders and the CA, then calls issue() once for each certificate, which makes a key, a signing
 * request, an extensions file and the signed certificate in that order. The steps hand their
 * results on as files, so the order matters and the first failure ends the run. The error text is
 * set by the step that failed and passed up unchanged.
 */
#include "credentials.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>

namespace pinpadsim {

namespace {

// Applies to starting and to finishing separately, and anew for each openssl command.
constexpr int kOpensslWaitMs = 60000;

// Blocks the calling thread until openssl ends. Output and error streams are merged, so that the
// message for a failed command includes what openssl wrote to standard error.
bool runOpenssl(const QStringList &args, QString *error)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(kOpensslWaitMs)) {
        *error = QStringLiteral("cannot run openssl: %1").arg(p.errorString());
        return false;
    }
    // A command that hangs is killed, then given a second to go, so that the QProcess is not
    // destroyed while its process still runs.
    if (!p.waitForFinished(kOpensslWaitMs)) {
        p.kill();
        p.waitForFinished(1000);
        *error = QStringLiteral("openssl %1 did not finish").arg(args.value(0));
        return false;
    }
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error =
            QStringLiteral("openssl %1 failed: %2").arg(args.value(0), QString::fromLocal8Bit(p.readAll()).trimmed());
        return false;
    }
    return true;
}

// A short write counts as a failure too, since openssl would otherwise read a cut-off extensions
// file.
bool writeText(const QString &path, const QByteArray &text, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
        return false;
    }
    return true;
}

// Key pair and certificate signed by the CA, with the given extensions.
bool issue(const QString &dir, const QString &name, const QString &subject, const QByteArray &extensions,
           const QString &keyOut, const QString &certOut, const QString &caCert, const QString &caKey, QString *error)
{
    const QString csr = dir + QLatin1Char('/') + name + QStringLiteral(".csr");
    const QString ext = dir + QLatin1Char('/') + name + QStringLiteral(".ext");
    // Each command reads what the one before wrote. The serial number is random, so no serial file
    // is needed; the shift drops one bit and leaves a 63-bit value, at most 16 hex digits. The
    // extensions come from a file because x509 -req does not take them from the request by
    // default. On failure the .csr and .ext files stay behind.
    if (!runOpenssl({QStringLiteral("genrsa"), QStringLiteral("-traditional"), QStringLiteral("-out"), keyOut,
                     QStringLiteral("2048")},
                    error)
        || !runOpenssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), keyOut,
                        QStringLiteral("-subj"), subject, QStringLiteral("-out"), csr},
                       error)
        || !writeText(ext, extensions, error)
        || !runOpenssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr,
                        QStringLiteral("-CA"), caCert, QStringLiteral("-CAkey"), caKey, QStringLiteral("-set_serial"),
                        QStringLiteral("0x") + QString::number(QRandomGenerator::global()->generate64() >> 1, 16),
                        QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-sha256"),
                        QStringLiteral("-extfile"), ext, QStringLiteral("-out"), certOut},
                       error))
        return false;
    QFile::remove(csr);
    QFile::remove(ext);
    return true;
}

} // namespace

// Writes to *out only when everything succeeded; files made before a failure remain on disk. Each
// run makes a new CA, so certificates from an earlier run in the same directory no longer chain to
// it.
bool Credentials::generate(const QString &directory, const QStringList &hostNames, Credentials *out, QString *error)
{
    const QDir root(directory);
    for (const char *sub : {"ca", "client", "simulator"}) {
        if (!root.mkpath(QLatin1String(sub))) {
            *error = QStringLiteral("cannot create %1").arg(root.filePath(QLatin1String(sub)));
            return false;
        }
    }
    const QString simDir = root.filePath(QStringLiteral("simulator"));
    Credentials c;
    c.caCertificate = root.filePath(QStringLiteral("ca/CA_CERT.PEM"));
    c.clientCertificate = root.filePath(QStringLiteral("client/CLIENT_CERT.PEM"));
    c.clientKey = root.filePath(QStringLiteral("client/CLIENT_KEY.PEM"));
    c.serverCertificate = root.filePath(QStringLiteral("simulator/SERVER_CERT.PEM"));
    c.serverKey = root.filePath(QStringLiteral("simulator/SERVER_KEY.PEM"));
    // The CA key is needed here only to sign, so its path is not part of the result, though the
    // file stays in the simulator folder.
    const QString caKey = root.filePath(QStringLiteral("simulator/CA_KEY.PEM"));

    // -nodes leaves the key without a pass phrase, so the signing commands below do not stop to
    // ask for one. CA:TRUE and keyCertSign are what let verifiers accept certificates signed by
    // it.
    if (!runOpenssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                     QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), caKey,
                     QStringLiteral("-out"), c.caCertificate, QStringLiteral("-days"), QStringLiteral("30"),
                     QStringLiteral("-sha256"), QStringLiteral("-subj"),
                     QStringLiteral("/O=nuvsdk test/CN=Pinpad simulator test CA"), QStringLiteral("-addext"),
                     QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                     QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                    error))
        return false;

    // TLS clients compare the host they connect to with these entries, so a simulator reached
    // under another name needs that name in hostNames.
    QStringList alt{QStringLiteral("DNS:localhost"), QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:::1")};
    for (const QString &h : hostNames) {
        const QString name = h.trimmed();
        if (name.isEmpty())
            continue;
        alt << (QHostAddress(name).isNull() ? QStringLiteral("DNS:") : QStringLiteral("IP:")) + name;
    }
    const QByteArray serverExt = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                                 "extendedKeyUsage=serverAuth\nsubjectAltName="
        + alt.join(QLatin1Char(',')).toLatin1() + '\n';
    const QByteArray clientExt = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                                 "extendedKeyUsage=clientAuth\n";
    // The two differ in extendedKeyUsage: serverAuth for the simulator's end, clientAuth for the
    // connecting end. Swapped, they would be turned down in the handshake by peers that check the
    // purpose.
    if (!issue(simDir, QStringLiteral("server"), QStringLiteral("/O=nuvsdk test/CN=localhost"), serverExt, c.serverKey,
               c.serverCertificate, c.caCertificate, caKey, error)
        || !issue(simDir, QStringLiteral("client"), QStringLiteral("/O=nuvsdk test/CN=Pinpad simulator test client"),
                  clientExt, c.clientKey, c.clientCertificate, c.caCertificate, caKey, error))
        return false;
    *out = c;
    return true;
}

} // namespace pinpadsim
