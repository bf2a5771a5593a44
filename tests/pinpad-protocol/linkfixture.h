#pragma once
// Test fixtures for the pinpad links: a connected local socket pair, a scripted device on
// the far end, and a log capture.

#include "logcapture.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>

#include <functional>
#include <utility>

namespace testing {

// Both ends of a connected AF_UNIX stream pair, each wrapped in a QLocalSocket.
std::pair<QLocalSocket *, QLocalSocket *> makeSocketPair();

// Frames a text the way the pinpad does.
QByteArray frameOf(const QByteArray &text);

// The pinpad end of a link: collects the units the link writes and lets each test answer
// them. It owns `socket` when `owns` is set.
class ScriptedPinpad : public QObject
{
    Q_OBJECT
public:
    explicit ScriptedPinpad(QIODevice *socket, bool owns = true);
    ~ScriptedPinpad() override;

    void write(const QByteArray &bytes);
    // Called with every unit the link writes (a frame, or ACK / NAK / EOT).
    std::function<void(const QByteArray &unit)> onUnit;

    QList<QByteArray> units;
    int count(char single) const;
    int framesReceived() const;
    QIODevice *socket() const { return m_socket; }

private:
    void readAll();
    QIODevice *m_socket;
    bool m_owns;
    QByteArray m_buffer;
};

// Runs the openssl command in `dir`; false (with a warning) when it fails.
bool runOpenssl(const QString &dir, const QStringList &args);
// A CA `name`.pem / `name`.key in `dir`, for tests only.
bool makeTestCa(const QString &dir, const QString &name);
// A leaf certificate signed by `ca`, with the subject alternative names `san` (may be empty)
// and the extended key usage `usage`.
bool makeTestLeaf(const QString &dir, const QString &name, const QString &ca, const QString &san, const QString &usage);
// pinpad-ca, pinpad (server, 127.0.0.1) and client (client auth) in `dir`, and the
// application directory's certificate/PinPad files the TLS link reads.
bool makePinpadPki(const QString &dir);

// A pinpad behind TLS on loopback: requires a client certificate from `clientCaFile`, and
// hands every unit its client writes to `onUnit`, or, when `scripted` is set, leaves the
// encrypted socket to the test (`current`).
class TlsPinpad : public QTcpServer
{
    Q_OBJECT
public:
    QString certFile;
    QString keyFile;
    QString clientCaFile;
    bool speaksTls = true;
    bool scripted = false;
    int connections = 0;
    QSslSocket *current = nullptr;
    QList<QTcpSocket *> plain;
    std::function<void(QSslSocket *, const QByteArray &)> onUnit;

    // Serves with `dir`/`leaf`.pem on 127.0.0.1, trusting clients of `dir`/pinpad-ca.pem.
    bool start(const QString &dir, const QString &leaf);
    void dropCurrent();

protected:
    void incomingConnection(qintptr descriptor) override;
};

// Collects every log line of the process while it lives; nothing is echoed.
class LogCapture : public nuvtest::LogCapture
{
public:
    LogCapture();
};

} // namespace testing
