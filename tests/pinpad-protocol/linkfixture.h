#pragma once
// Test fixtures for the pinpad links: a connected local socket pair, a scripted device on
// the far end, and a log capture.

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QStringList>

#include <functional>
#include <utility>

namespace testing {

// Both ends of a connected AF_UNIX stream pair, each wrapped in a QLocalSocket.
std::pair<QLocalSocket *, QLocalSocket *> makeSocketPair();

// Frames a text the way the pinpad does.
QByteArray frameOf(const QByteArray &text);

// The pinpad end of the pair: collects the units the link writes and lets each test
// answer them.
class ScriptedPinpad : public QObject
{
    Q_OBJECT
public:
    explicit ScriptedPinpad(QLocalSocket *socket);
    ~ScriptedPinpad() override;

    void write(const QByteArray &bytes);
    // Called with every unit the link writes (a frame, or ACK / NAK / EOT).
    std::function<void(const QByteArray &unit)> onUnit;

    QList<QByteArray> units;
    int count(char single) const;
    int framesReceived() const;
    QLocalSocket *socket() const { return m_socket; }

private:
    void readAll();
    QLocalSocket *m_socket;
    QByteArray m_buffer;
};

// Collects every log line of the process while it lives; nothing is echoed.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString &text) const;
    int countStartingWith(const QString &prefix) const;
};

} // namespace testing
