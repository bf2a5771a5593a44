/*
 * Turns each accepted TCP connection into a TLS session with its own simulated pinpad. Credentials
 * are loaded and checked first, then copied into the TLS configuration of each new socket. The
 * handshake runs asynchronously, and a pinpad is created only once it succeeds. Credentials,
 * scenario and debug flag are shared server state, so set them before clients connect.
 */
#include "tlspinpadserver.h"

#include "simlogging.h"
#include "simulatedpinpad.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>

namespace pinpadsim {

TlsPinpadServer::TlsPinpadServer(QObject *parent) : QTcpServer(parent) {}

TlsPinpadServer::~TlsPinpadServer() = default;

void TlsPinpadServer::setCredentials(const QSslCertificate &certificate, const QSslKey &key,
                                     const QList<QSslCertificate> &clientCas)
{
    m_certificate = certificate;
    m_key = key;
    m_clientCas = clientCas;
}

// Stores nothing until all three files have parsed, so a failed call leaves the earlier
// credentials in force. `error` is written through without a check and must not be null.
bool TlsPinpadServer::loadCredentials(const QString &certificateFile, const QString &keyFile,
                                      const QString &clientCaFile, QString *error)
{
    auto readAll = [error](const QString &path, QByteArray *out) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
            return false;
        }
        *out = f.readAll();
        return true;
    };
    QByteArray certPem, keyPem, caPem;
    // Short-circuits at the first unreadable file, so `error` names that one.
    if (!readAll(certificateFile, &certPem) || !readAll(keyFile, &keyPem) || !readAll(clientCaFile, &caPem))
        return false;
    const QList<QSslCertificate> certs = QSslCertificate::fromData(certPem, QSsl::Pem);
    if (certs.isEmpty()) {
        *error = QStringLiteral("no certificate in %1").arg(certificateFile);
        return false;
    }
    // QSslKey has to be told the algorithm and is null when the PEM doesn't fit it, hence RSA
    // first, then EC.
    QSslKey key(keyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        *error = QStringLiteral("no usable private key in %1 (RSA or EC, PEM, no pass phrase)").arg(keyFile);
        return false;
    }
    const QList<QSslCertificate> cas = QSslCertificate::fromData(caPem, QSsl::Pem);
    if (cas.isEmpty()) {
        *error = QStringLiteral("no CA certificate in %1").arg(clientCaFile);
        return false;
    }
    // Only the first certificate in the file is presented to clients, so the server's own must
    // come first.
    setCredentials(certs.first(), key, cas);
    return true;
}

QList<SimulatedPinpad *> TlsPinpadServer::devices() const
{
    QList<SimulatedPinpad *> out;
    // A QPointer turns null when its device is destroyed; skipping those keeps the rest in order
    // of connection.
    for (const auto &d : m_devices)
        if (d)
            out << d.data();
    return out;
}

void TlsPinpadServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    QSslConfiguration conf = socket->sslConfiguration();
    conf.setLocalCertificate(m_certificate);
    conf.setPrivateKey(m_key);
    // Replaces the default CA list, so the system's roots don't count for client certificates.
    conf.setCaCertificates(m_clientCas);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer); // a client without a trusted certificate is refused
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    socket->setSslConfiguration(conf);

    // Kept as text because the socket no longer knows its peer address after disconnecting.
    const QString peer = QStringLiteral("%1:%2").arg(socket->peerAddress().toString()).arg(socket->peerPort());
    // Only reports: as ignoreSslErrors() isn't called, Qt aborts the handshake.
    connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            [this, peer](const QList<QSslError> &errors) {
                QStringList texts;
                for (const QSslError &e : errors)
                    texts << e.errorString();
                qCWarning(lcSimulator, "TLS handshake with %s refused: %s", qPrintable(peer),
                          qPrintable(texts.join(QStringLiteral("; "))));
                emit handshakeFailed(texts.join(QStringLiteral("; ")));
            });
    connect(socket, &QSslSocket::encrypted, this, [this, socket, peer]() {
        qCInfo(lcSimulator, "client %s connected", qPrintable(peer));
        auto *device = new SimulatedPinpad(m_scenario, socket);
        // Read once per connection, so a later setDebugText() affects only devices created after
        // it.
        device->setDebugText(m_debugText);
        device->attach(socket);
        m_devices.append(device);
        emit deviceConnected(device);
    });
    connect(socket, &QSslSocket::disconnected, this, [socket, peer]() {
        qCInfo(lcSimulator, "client %s disconnected", qPrintable(peer));
        socket->deleteLater();
    });
    // A peer closing the connection is a normal end and isn't logged. Before encryption the socket
    // is discarded here; a second deleteLater() from the disconnected handler does no harm.
    connect(socket, &QAbstractSocket::errorOccurred, this, [socket, peer](QAbstractSocket::SocketError code) {
        if (code != QAbstractSocket::RemoteHostClosedError)
            qCInfo(lcSimulator, "connection %s: %s", qPrintable(peer), qPrintable(socket->errorString()));
        if (!socket->isEncrypted())
            socket->deleteLater();
    });
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); // small frames, answered one by one
    // Returns at once and reports through the signals, so configuration and handlers must be in
    // place first.
    socket->startServerEncryption();
}

} // namespace pinpadsim
