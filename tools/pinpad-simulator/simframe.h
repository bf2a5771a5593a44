#pragma once
#include <QByteArray>

namespace pinpadsim {

// Control bytes of the pinpad line protocol.
constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kEot = 0x04;
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;
constexpr char kFs = 0x1C;
constexpr char kGs = 0x1D;
constexpr char kEsc = 0x1B;

// One unit taken off the line: a whole frame (STX text ETX LRC) or a single control byte.
struct LineUnit
{
    enum Kind { Frame, Ack, Nak, Eot };
    Kind kind = Frame;
    QByteArray bytes; // the unit as it travelled (for a frame: STX through LRC)

    // Message text of a frame: without STX, ETX and LRC.
    QByteArray text() const;
    // Whether the frame's last byte is the exclusive-or of the bytes between STX and it.
    bool lrcValid() const;
};

namespace frame {

// Exclusive-or of text and ETX: the check byte of a frame carrying `text`.
char lrcOf(const QByteArray &text);

// STX, text, ETX, LRC.
QByteArray build(const QByteArray &text);

// Message number with its point ("33.") for logs; never more of the text.
QByteArray messageNumber(const QByteArray &text);

// Takes the next unit off the front of `buffer`. Bytes that cannot start a unit are dropped
// (their count added to `dropped`); an incomplete frame stays in the buffer and the result
// is false.
bool takeUnit(QByteArray &buffer, LineUnit &unit, int *dropped = nullptr);

} // namespace frame
} // namespace pinpadsim
