/*
 * Carries the pinpad exchange over a TLS socket. connectToPinPad builds the socket and waits while
 * the socket's signals, handled in slots here, move m_linkState to connected or failed. Received
 * bytes go into the base class's buffer, and the send and receive calls pass straight to the
 * base's exchange loops. setConf has to come before the first connect, since host and port are
 * read only there.
 */
#include "ZSSLComm.h"

#include "appdir.h"
#include "logging.h"
#include "settings.h"
#include "waits.h"
#include "zframe.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

namespace pinpad {

ZSSLComm::ZSSLComm(QObject *parent)
    : ZCommunicationProtocolInterface({/*dropBeforeLastAck*/ false, /*wakesOnData*/ false,
                                       /*showsUnknownResponse*/ false, "send:", "Unknown character"},
                                      parent)
{
}

ZSSLComm::~ZSSLComm()
{
    // Released here because a child socket left to QObject would be deleted only after this
    // class's own part is gone, with its slots still connected.
    releaseSocket();
}

void ZSSLComm::setConf(const QString &host, const QString &port)
{
    m_host = host;
    m_port = port;
}

QSslConfiguration ZSSLComm::tlsConfiguration() const
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setProtocol(QSsl::TlsV1_1OrLater);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);

    const QString clientDir = nuv::applicationDirectory() + QStringLiteral("/certificate/PinPad/client/");
    QFile certFile(clientDir + QStringLiteral("CLIENT_CERT.PEM"));
    QFile keyFile(clientDir + QStringLiteral("CLIENT_KEY.PEM"));
    // Without a usable pair the configuration goes on with no client certificate, and the pinpad
    // decides whether it accepts that.
    if (certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly)) {
        const QSslCertificate cert(&certFile, QSsl::Pem);
        // Read as an RSA key without a passphrase; a key of another kind comes back null and is
        // caught below.
        const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
        if (cert.isNull() || key.isNull()) {
            qCWarning(lcPinpadLink, "pinpad client certificate or key in %s cannot be read", qPrintable(clientDir));
        } else {
            conf.setLocalCertificate(cert);
            conf.setPrivateKey(key);
        }
    } else {
        qCWarning(lcPinpadLink, "pinpad client certificate or key missing in %s", qPrintable(clientDir));
    }

    // Only the pinpad CA bundle is trusted; without it no pinpad can be verified, and the
    // handshake fails rather than going on unverified.
    const QString caPath = nuv::Settings::load().pinpadCaCertificates;
    // FixedString takes the path literally, so characters such as * or [ in a folder name are not
    // read as a pattern.
    const QList<QSslCertificate> cas = QSslCertificate::fromPath(caPath, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (cas.isEmpty())
        qCWarning(lcPinpadLink, "no pinpad CA certificate in %s; the pinpad cannot be verified", qPrintable(caPath));
    // Set even when the list is empty, because this call replaces the system certificates the
    // default configuration may bring.
    conf.setCaCertificates(cas);
    return conf;
}

bool ZSSLComm::connectToPinPad()
{
    // Comes before the early return, so that a kept link also starts without bytes left over from
    // the last conversation.
    dropReceiveBuffer();
    // A connected link is kept: the session opens it before every conversation.
    if (m_socket && m_linkState == LinkConnected && m_socket->state() == QAbstractSocket::ConnectedState
        && m_socket->isEncrypted())
        return true;

    releaseSocket();
    m_socket = new QSslSocket(this);
    m_socket->setSslConfiguration(tlsConfiguration());
    // Connected before the connection is started, so that no early signal is missed.
    connect(m_socket, &QSslSocket::encrypted, this, &ZSSLComm::socketConnected, Qt::DirectConnection);
    connect(m_socket, &QSslSocket::readyRead, this, &ZSSLComm::socketReadyRead, Qt::DirectConnection);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &ZSSLComm::error, Qt::DirectConnection);
    connect(m_socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this, &ZSSLComm::sslErrors,
            Qt::DirectConnection);
    // Watched so that a dropped connection is made again by the next connectToPinPad.
    connect(m_socket, &QAbstractSocket::disconnected, this, &ZSSLComm::socketDisconnected, Qt::DirectConnection);
    setDevice(m_socket);
    m_linkState = LinkDown;

    // Returns before the handshake is done; the outcome arrives through the slots while the loop
    // below waits.
    m_socket->connectToHostEncrypted(m_host, quint16(m_port.toUShort()), QIODevice::ReadWrite,
                                     QAbstractSocket::AnyIPProtocol);
    QElapsedTimer timer;
    timer.start();
    const int limit = nuv::waits::ms(nuv::waits::kPinpadTlsConnectMs);
    while (timer.elapsed() < limit) {
        waitingForEvent(nuv::waits::ms(nuv::waits::kPinpadTlsPollMs));
        // Set by error(), so a refused connection or failed handshake ends the wait early instead
        // of using up the whole limit.
        if (m_linkState == LinkFailed)
            return false;
        if (m_linkState == LinkConnected)
            return true;
    }
    // The unfinished socket stays in place until the next connectToPinPad or the destructor
    // releases it.
    qCWarning(lcPinpadLink, "TLS handshake with the pinpad timed out");
    return false;
}

void ZSSLComm::disconnectFromPinPad()
{
    if (!m_socket)
        return;
    // The socket object is kept, but LinkDown makes the next connectToPinPad build a new one even
    // if this one is still closing.
    m_socket->disconnectFromHost();
    m_linkState = LinkDown;
}

bool ZSSLComm::isOpen()
{
    // A socket stays an open QIODevice after a refused connection or a disconnect; only a
    // connected one is an open link.
    return m_socket && m_socket->isOpen() && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool ZSSLComm::send(const QByteArray &frame, int timeoutMs)
{
    QByteArray scratch;
    // The final true lets the exchange end at the ACK, so no response text is handed back.
    return sendMsg(frame, scratch, timeoutMs, true);
}

bool ZSSLComm::send(const QByteArray &frame, QByteArray &response, int timeoutMs)
{
    return sendMsg(frame, response, timeoutMs, false);
}

bool ZSSLComm::getMsg(QByteArray &message, int timeoutMs)
{
    return receiveMsg(message, timeoutMs);
}

void ZSSLComm::socketConnected()
{
    // Frames and their ACKs are a few bytes each, sent one at a time and answered: without
    // this, Nagle's algorithm and the peer's delayed ACK add some 40 ms to every step.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_linkState = LinkConnected;
    qCInfo(lcPinpadLink, "Connect to IPP320 successful");
}

// Only logs. As ignoreSslErrors is not called, Qt gives up the handshake and error() then marks
// the link failed.
void ZSSLComm::sslErrors(const QList<QSslError> &errors)
{
    QString joined;
    for (const QSslError &e : errors)
        joined += e.errorString();
    qCWarning(lcPinpadLink, "%s", qPrintable(QStringLiteral("SSL Error %1").arg(joined)));
}

void ZSSLComm::error(QAbstractSocket::SocketError code)
{
    m_linkState = LinkFailed;
    const QString text = QStringLiteral("Socket Error : [Error Code = %1] \n Error Detail = %2")
                             .arg(int(code))
                             .arg(m_socket ? m_socket->errorString() : QString());
    qCCritical(lcPinpadLink, "%s", qPrintable(text));
}

void ZSSLComm::socketDisconnected()
{
    // A link already marked failed keeps that mark, so a disconnect that follows an error cannot
    // hide it from the loop in connectToPinPad.
    if (m_linkState == LinkConnected)
        m_linkState = LinkDown;
}

void ZSSLComm::socketReadyRead()
{
    if (!m_socket)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return;
    // A read may hold part of a frame or several, so the bytes are only queued here and the base
    // cuts them into messages.
    m_recvBuffer.append(bytes);
    qCInfo(lcPinpadLink, "%s", qPrintable(QStringLiteral("Rec: %1").arg(frame::describe(bytes))));
}

void ZSSLComm::releaseSocket()
{
    if (!m_socket)
        return;
    // Cut off first, since closing the socket can emit disconnected or an error and would call
    // back into this object during the teardown.
    disconnect(m_socket, nullptr, this, nullptr);
    m_socket->disconnectFromHost();
    m_socket->close();
    // The base must let go of the device before it is deleted, or it would keep a dangling
    // pointer.
    setDevice(nullptr);
    // Deleted at once, not through deleteLater, so this must not run inside a slot that the socket
    // itself is calling.
    delete m_socket;
    m_socket = nullptr;
}

} // namespace pinpad
