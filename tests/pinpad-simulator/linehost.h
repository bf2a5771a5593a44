#pragma once
// The host end of a line to the simulated pinpad, for tests: builds frames from the line
// protocol (STX, text, ETX, exclusive-or check byte) and takes units off what comes back.
// It shares no code with the simulator, so the two check each other.
#include <QByteArray>
#include <QElapsedTimer>
#include <QIODevice>
#include <QList>
#include <QLocalSocket>
#include <QTest>

#include "scenario.h"

#include <memory>

#include <sys/socket.h>

namespace linehost {

constexpr char STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15, FS = 0x1C, GS = 0x1D, ESC = 0x1B;

inline char lrc(const QByteArray &text)
{
    char x = ETX;
    for (char c : text)
        x ^= c;
    return x;
}

inline QByteArray frameOf(const QByteArray &text)
{
    return QByteArray(1, STX) + text + ETX + lrc(text);
}

// Message number and length only: what a failure message may show of a frame.
inline QByteArray describe(const QByteArray &text)
{
    return text.left(3) + " (" + QByteArray::number(text.size()) + " bytes)";
}

struct Unit
{
    enum Kind { None, Frame, Ack, Nak, Eot, Other };
    Kind kind = None;
    QByteArray bytes;
    QByteArray text() const { return kind == Frame ? bytes.mid(1, bytes.size() - 3) : QByteArray(); }
    bool lrcOk() const { return kind == Frame && bytes.size() >= 3 && lrc(text()) == bytes.back(); }
};

// A connected pair of local sockets: `device` for the simulator, `host` for the test. An
// unnamed socket pair: a named one lives in TMPDIR, whose path may pass the 107 bytes a local
// socket's address holds when the checkout's path is long.
class LocalLine
{
public:
    LocalLine()
    {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        m_host = std::make_unique<QLocalSocket>();
        m_device = std::make_unique<QLocalSocket>();
        m_host->setSocketDescriptor(fds[0]);
        m_device->setSocketDescriptor(fds[1]);
    }
    bool ok() const
    {
        return m_device && m_device->state() == QLocalSocket::ConnectedState
            && m_host->state() == QLocalSocket::ConnectedState;
    }
    QLocalSocket *device() const { return m_device.get(); }
    QLocalSocket *host() const { return m_host.get(); }

private:
    std::unique_ptr<QLocalSocket> m_host;
    std::unique_ptr<QLocalSocket> m_device;
};

// Reads units from the host end. A run of bytes that cannot start a unit comes back as one
// Other unit, so a test can see garbage the device sent.
class Reader
{
public:
    explicit Reader(QIODevice *io) : m_io(io) {}

    void send(const QByteArray &text) { m_io->write(frameOf(text)); }
    void sendRaw(const QByteArray &bytes) { m_io->write(bytes); }
    void ack() { m_io->write(QByteArray(1, ACK)); }
    void nak() { m_io->write(QByteArray(1, NAK)); }

    Unit next(int timeoutMs = 5000)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            m_buffer += m_io->readAll();
            Unit u;
            if (take(u))
                return u;
            if (t.elapsed() >= timeoutMs)
                return {};
            QTest::qWait(2);
        }
    }

private:
    bool take(Unit &u)
    {
        if (m_buffer.isEmpty())
            return false;
        const char c = m_buffer.at(0);
        if (c == ACK || c == NAK || c == EOT) {
            u.kind = c == ACK ? Unit::Ack : c == NAK ? Unit::Nak : Unit::Eot;
            u.bytes = m_buffer.left(1);
            m_buffer.remove(0, 1);
            return true;
        }
        if (c == STX) {
            const int etx = m_buffer.indexOf(ETX);
            if (etx < 0 || m_buffer.size() < etx + 2)
                return false;
            u.kind = Unit::Frame;
            u.bytes = m_buffer.left(etx + 2);
            m_buffer.remove(0, etx + 2);
            return true;
        }
        int n = 0;
        while (n < m_buffer.size() && m_buffer.at(n) != STX && m_buffer.at(n) != ACK && m_buffer.at(n) != NAK
               && m_buffer.at(n) != EOT)
            ++n;
        u.kind = Unit::Other;
        u.bytes = m_buffer.left(n);
        m_buffer.remove(0, n);
        return true;
    }

    QIODevice *m_io;
    QByteArray m_buffer;
};

// EMV tag fields of a 33.xx message: tag -> value as written (format letter removed).
// `consistent` turns false when a field's length does not match its value.
struct EmvFields
{
    QMap<QByteArray, QByteArray> values;
    bool consistent = true;
};

inline EmvFields emvFields(const QByteArray &text)
{
    EmvFields out;
    const QList<QByteArray> fields = text.split(FS);
    for (int i = 1; i < fields.size(); ++i) {
        const QByteArray &f = fields.at(i);
        if (f.isEmpty() || (f.at(0) != 'T' && f.at(0) != 'D'))
            continue;
        const int c1 = f.indexOf(':');
        const int c2 = c1 < 0 ? -1 : f.indexOf(':', c1 + 1);
        if (c2 < 0 || c2 + 1 >= f.size()) {
            out.consistent = false;
            continue;
        }
        const QByteArray tag = f.mid(1, c1 - 1);
        bool ok = false;
        const int length = f.mid(c1 + 1, c2 - c1 - 1).toInt(&ok, 16);
        const char format = f.at(c2 + 1);
        const QByteArray value = f.mid(c2 + 2);
        const int actual = format == 'a' ? value.size() : value.size() / 2;
        if (!ok || length != actual || (format != 'a' && format != 'h') || (tag.size() == 4) != (f.at(0) == 'D'))
            out.consistent = false;
        out.values.insert(tag, value);
    }
    return out;
}

// A scenario from "key=value;key=value" (the scenario file's lines, joined by ';').
inline pinpadsim::Scenario scenarioOf(const QString &settings)
{
    pinpadsim::Scenario sc;
    QString error;
    if (!sc.applyText(QString(settings).replace(QLatin1Char(';'), QLatin1Char('\n')), &error))
        qWarning("bad scenario in test: %s", qPrintable(error));
    return sc;
}

} // namespace linehost
