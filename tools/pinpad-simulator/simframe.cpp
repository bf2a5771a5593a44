/*
 * Builds and takes apart the frames on the line, STX text ETX LRC. takeUnit cuts units off the
 * front of a growing receive buffer and does not judge the check byte, so a caller has to ask
 * lrcValid before relying on text.
 */
#include "simframe.h"

namespace pinpadsim {

QByteArray LineUnit::text() const
{
    if (kind != Frame || bytes.size() < 3)
        return {};
    return bytes.mid(1, bytes.size() - 3);
}

bool LineUnit::lrcValid() const
{
    if (kind != Frame || bytes.size() < 3)
        return false;
    // The STX is left out and the ETX counted: for the bytes 02 41 03 42, 41 xor 03 gives 42,
    // which matches.
    char lrc = 0;
    for (int i = 1; i < bytes.size() - 1; ++i)
        lrc ^= bytes.at(i);
    return lrc == bytes.at(bytes.size() - 1);
}

namespace frame {

char lrcOf(const QByteArray &text)
{
    char lrc = 0;
    for (char c : text)
        lrc ^= c;
    return char(lrc ^ kEtx);
}

QByteArray build(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size() + 3);
    out.append(kStx).append(text).append(kEtx).append(lrcOf(text));
    return out;
}

QByteArray messageNumber(const QByteArray &text)
{
    return text.left(3);
}

bool takeUnit(QByteArray &buffer, LineUnit &unit, int *dropped)
{
    // A device resynchronises on the next byte that can start a unit.
    int skip = 0;
    while (skip < buffer.size()) {
        const char c = buffer.at(skip);
        if (c == kStx || c == kAck || c == kNak || c == kEot)
            break;
        ++skip;
    }
    if (skip > 0) {
        buffer.remove(0, skip);
        if (dropped)
            *dropped += skip;
    }
    if (buffer.isEmpty())
        return false;

    switch (buffer.at(0)) {
    case kAck:
        unit = {LineUnit::Ack, buffer.left(1)};
        buffer.remove(0, 1);
        return true;
    case kNak:
        unit = {LineUnit::Nak, buffer.left(1)};
        buffer.remove(0, 1);
        return true;
    case kEot:
        unit = {LineUnit::Eot, buffer.left(1)};
        buffer.remove(0, 1);
        return true;
    default: break;
    }
    // The LRC follows the ETX, so a frame needs etx + 2 bytes: STX 'A' ETX has etx at 2 and size
    // 3, and waits for a fourth byte.
    const int etx = buffer.indexOf(kEtx, 1);
    if (etx < 0 || buffer.size() < etx + 2)
        return false;
    unit = {LineUnit::Frame, buffer.left(etx + 2)};
    buffer.remove(0, etx + 2);
    return true;
}

} // namespace frame
} // namespace pinpadsim
