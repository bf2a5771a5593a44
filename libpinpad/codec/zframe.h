#pragma once
// The line protocol's control bytes and the frame that carries one message text:
// STX, text, ETX, LRC (the exclusive-or of every byte after STX, ETX included).

#include <QByteArray>
#include <QString>

namespace pinpad {

namespace ctl {
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
constexpr char EOT = 0x04;
constexpr char ACK = 0x06;
constexpr char NAK = 0x15;
constexpr char FS = 0x1C;
constexpr char GS = 0x1D;
} // namespace ctl

namespace frame {

// Exclusive-or of every byte of `buffer` from offset 1 to its end.
char lrc(const QByteArray &buffer);
// STX, text, ETX and the LRC.
QByteArray wrap(const QByteArray &text);
// Whether `unit` ends with the exclusive-or of the bytes between its first and last byte.
bool hasValidLrc(const QByteArray &unit);
// The text of a received frame: STX, ETX and LRC removed.
QByteArray textOf(const QByteArray &unit);

// One unit taken off the line: a frame (STX, text, ETX, LRC) or a bare ACK, NAK or EOT.
class Unit
{
public:
    enum class Kind { Frame, Ack, Nak, Eot };

    // `bytes` is one whole unit as the receive buffer yields it.
    static Unit fromBytes(const QByteArray &bytes);

    Kind kind() const { return m_kind; }
    // The message text of a frame; empty for the single-byte units.
    const QByteArray &text() const { return m_text; }
    bool lrcValid() const { return m_lrcValid; }

private:
    Kind m_kind = Kind::Eot;
    QByteArray m_text;
    bool m_lrcValid = false;
};

// How a frame or run of bytes may appear in a log line: its length and, when it is a
// frame, its message number. Frames carry card data, so nothing else of them is shown.
QString describe(const QByteArray &bytes);

} // namespace frame
} // namespace pinpad
