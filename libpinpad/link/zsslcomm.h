#pragma once
// The pinpad link over TLS on TCP, with a client certificate. It connects synchronously:
// connectToPinPad() waits for the handshake and returns the outcome. The pinpad's
// certificate must chain to the configured pinpad CA bundle; it is never accepted unverified.

#include "zcommunicationprotocolinterface.h"

#include <QAbstractSocket>
#include <QList>
#include <QSslError>
#include <QSslSocket>

namespace pinpad {

class ZSSLComm : public ZCommunicationProtocolInterface
{
    Q_OBJECT
public:
    explicit ZSSLComm(QObject *parent = nullptr);
    ~ZSSLComm() override;

    void setConf(const QString &host, const QString &port) override;
    bool connectToPinPad() override;
    void disconnectFromPinPad() override;
    bool isOpen() override;

    // What the link's sockets are configured with: the protocol floor, peer verification,
    // the client credentials and the pinpad CA list.
    static QSslConfiguration tlsConfiguration();

public slots:
    void socketConnected();
    void sslErrors(const QList<QSslError> &errors);
    void error(QAbstractSocket::SocketError code);

private:
    void deviceDisconnected() override;
    void releaseSocket();

    QString m_host;
    QString m_port;
    QSslSocket *m_socket = nullptr; // child of the link
    bool m_handshakeDone = false;   // m_socket's handshake completed: a failure now is a lost link
};

} // namespace pinpad
