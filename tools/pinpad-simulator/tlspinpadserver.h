#pragma once
#include "scenario.h"

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

namespace pinpadsim {

class SimulatedPinpad;

// The pinpad as a network device: a TLS server that requires a client certificate issued by
// one of the configured CAs, and gives every connection its own simulated pinpad running
// the server's scenario. Connections that fail the handshake are dropped.
class TlsPinpadServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit TlsPinpadServer(QObject *parent = nullptr);
    ~TlsPinpadServer() override;

    void setCredentials(const QSslCertificate &certificate, const QSslKey &key,
                        const QList<QSslCertificate> &clientCas);
    // Reads the PEM files; false with `error` set when one is missing or unreadable.
    bool loadCredentials(const QString &certificateFile, const QString &keyFile, const QString &clientCaFile,
                         QString *error);

    void setScenario(const Scenario &scenario) { m_scenario = scenario; }
    void setDebugText(bool on) { m_debugText = on; }

    // Pinpads of the connections still open, oldest first.
    QList<SimulatedPinpad *> devices() const;

signals:
    // A client completed the handshake; `device` serves it until it disconnects.
    void deviceConnected(pinpadsim::SimulatedPinpad *device);
    void handshakeFailed(const QString &reason);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    QList<QSslCertificate> m_clientCas;
    Scenario m_scenario;
    bool m_debugText = false;
    QList<QPointer<SimulatedPinpad>> m_devices;
};

} // namespace pinpadsim
