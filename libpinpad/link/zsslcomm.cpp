#include "zsslcomm.h"

#include "appdir.h"
#include "logging.h"
#include "settings.h"
#include "tlsfiles.h"
#include "waits.h"
#include "zframe.h"

#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

namespace pinpad {

ZSSLComm::ZSSLComm(QObject *parent) : ZCommunicationProtocolInterface(ExchangeStyle::tls(), parent) {}

ZSSLComm::~ZSSLComm()
{
    releaseSocket();
}

void ZSSLComm::setConf(const QString &host, const QString &port)
{
    m_host = host;
    m_port = port;
}

QSslConfiguration ZSSLComm::tlsConfiguration()
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // TLS 1.0 and 1.1 are refused whatever the system's OpenSSL would allow.
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);

    // Parsed once and again only when a file changes: PEM decoding is costly, and a
    // rotated certificate must still take effect.
    const QString clientDir = nuv::applicationDirectory() + QStringLiteral("/certificate/PinPad/client/");
    const QList<QSslCertificate> certs = nuv::tls::certificatesFromFile(clientDir + QStringLiteral("CLIENT_CERT.PEM"));
    const QSslKey key = nuv::tls::rsaKeyFromFile(clientDir + QStringLiteral("CLIENT_KEY.PEM"));
    if (certs.isEmpty() || key.isNull()) {
        qCWarning(lcPinpadLink, "pinpad client certificate or key missing or unreadable in %s", qPrintable(clientDir));
    } else {
        conf.setLocalCertificate(certs.first());
        conf.setPrivateKey(key);
    }

    // Only the pinpad CA bundle is trusted; without it no pinpad can be verified, and the
    // handshake fails rather than going on unverified.
    const QString caPath = nuv::Settings::load().pinpadCaCertificates;
    const QList<QSslCertificate> cas = nuv::tls::certificatesFromFile(caPath);
    if (cas.isEmpty())
        nuv::warnOnce(lcPinpadLink(),
                      QStringLiteral("no pinpad CA certificate in %1; the pinpad cannot be verified").arg(caPath));
    conf.setCaCertificates(cas);
    return conf;
}

bool ZSSLComm::connectToPinPad()
{
    dropReceiveBuffer();
    if (m_cancelled)
        return false;
    // A connected link is kept: the session opens it before every conversation.
    if (m_socket && m_linkState == LinkConnected && m_socket->state() == QAbstractSocket::ConnectedState
        && m_socket->isEncrypted())
        return true;

    releaseSocket();
    m_handshakeDone = false;
    m_socket = new QSslSocket(this);
    m_socket->setSslConfiguration(tlsConfiguration());
    connect(m_socket, &QSslSocket::encrypted, this, &ZSSLComm::socketConnected, Qt::DirectConnection);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &ZSSLComm::error, Qt::DirectConnection);
    connect(m_socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this, &ZSSLComm::sslErrors,
            Qt::DirectConnection);
    // The base watches the socket's data and its disconnection; a dropped connection is made
    // again by the next connectToPinPad.
    setDevice(m_socket);
    m_linkState = LinkDown;

    m_socket->connectToHostEncrypted(m_host, quint16(m_port.toUShort()), QIODevice::ReadWrite,
                                     QAbstractSocket::AnyIPProtocol);
    QElapsedTimer timer;
    timer.start();
    const int limit = nuv::waits::ms(nuv::waits::kPinpadTlsConnectMs);
    // The handshake's outcome ends the wait at once; the poll step is only the longest sleep.
    while (timer.elapsed() < limit && !stopRequested()) {
        waitingForEvent(qMin(nuv::waits::ms(nuv::waits::kPinpadTlsPollMs), int(limit - timer.elapsed())));
        if (m_cancelled)
            return false;
        if (m_linkState == LinkFailed)
            return false;
        if (m_linkState == LinkConnected)
            return true;
    }
    if (!stopRequested())
        qCWarning(lcPinpadLink, "TLS handshake with the pinpad at %s:%s timed out", qPrintable(m_host),
                  qPrintable(m_port));
    return false;
}

void ZSSLComm::disconnectFromPinPad()
{
    if (!m_socket)
        return;
    m_socket->disconnectFromHost();
    m_linkState = LinkDown;
}

bool ZSSLComm::isOpen()
{
    // A socket stays an open QIODevice after a refused connection or a disconnect; only a
    // connected one whose handshake is done is an open link (a frame written before the
    // handshake would only wait in the socket's buffer).
    return m_socket && m_socket->isOpen() && m_socket->state() == QAbstractSocket::ConnectedState
        && m_linkState == LinkConnected;
}

void ZSSLComm::socketConnected()
{
    // Frames and their ACKs are a few bytes each, sent one at a time and answered: without
    // this, Nagle's algorithm and the peer's delayed ACK add some 40 ms to every step.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_linkState = LinkConnected;
    m_handshakeDone = true;
    qCInfo(lcPinpadLink, "Connect to IPP320 successful");
    emit Stop(); // ends the connect wait
}

void ZSSLComm::sslErrors(const QList<QSslError> &errors)
{
    QString joined;
    for (const QSslError &e : errors)
        joined += e.errorString();
    qCWarning(lcPinpadLink, "%s", qPrintable(QStringLiteral("SSL Error %1").arg(joined)));
}

void ZSSLComm::error(QAbstractSocket::SocketError code)
{
    const bool connecting = !m_handshakeDone;
    m_linkState = LinkFailed;
    const QString text = QStringLiteral("Socket Error : [Error Code = %1] \n Error Detail = %2")
                             .arg(int(code))
                             .arg(m_socket ? m_socket->errorString() : QString());
    qCCritical(lcPinpadLink, "%s", qPrintable(text));
    // The line above is the socket's own; this one says which pinpad (pinpad/host and
    // pinpad/port) could not be reached. A link lost later is reported by its session.
    if (connecting)
        qCWarning(lcPinpadLink, "pinpad at %s:%s not reached: %s", qPrintable(m_host), qPrintable(m_port),
                  qPrintable(m_socket ? m_socket->errorString() : QString::number(int(code))));
    emit Stop(); // ends a wait in progress; the outcome is in the link state
}

void ZSSLComm::deviceDisconnected()
{
    if (m_linkState == LinkConnected)
        m_linkState = LinkDown;
}

void ZSSLComm::releaseSocket()
{
    if (!m_socket)
        return;
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->disconnectFromHost();
    m_socket->close();
    setDevice(nullptr);
    delete m_socket;
    m_socket = nullptr;
}

} // namespace pinpad
