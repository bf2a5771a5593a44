/*
 * Puts a message text into the line protocol's frame and takes it out again. wrap() builds the
 * frame and lrc() closes it, while Unit::fromBytes() sorts a received unit into its kind and leans
 * on hasValidLrc() and textOf() for a frame. A wrong checksum is recorded, not rejected, so a
 * caller has to ask lrcValid() before using the text.
 */
#include "zframe.h"

namespace pinpad {
namespace frame {

char lrc(const QByteArray &buffer)
{
    char value = 0;
    for (int i = 1; i < buffer.size(); ++i)
        value ^= buffer.at(i);
    return value;
}

QByteArray wrap(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size() + 3);
    out.append(ctl::STX);
    out.append(text);
    out.append(ctl::ETX);
    // Must come last, because lrc() covers the text and ETX already in the buffer. For the text
    // "10." it yields 0x31 ^ 0x30 ^ 0x2E ^ 0x03 = 0x2C.
    out.append(lrc(out));
    return out;
}

bool hasValidLrc(const QByteArray &unit)
{
    if (unit.size() < 3)
        return false;
    char value = 0;
    for (int i = 1; i < unit.size() - 1; ++i)
        value ^= unit.at(i);
    return value == unit.at(unit.size() - 1);
}

QByteArray textOf(const QByteArray &unit)
{
    if (unit.size() < 3)
        return QByteArray();
    return unit.mid(1, unit.size() - 3);
}

Unit Unit::fromBytes(const QByteArray &bytes)
{
    // Starts as Eot and stays so for whatever no branch below matches, empty input included.
    Unit unit;
    if (bytes.startsWith(ctl::STX)) {
        unit.m_kind = Kind::Frame;
        unit.m_lrcValid = hasValidLrc(bytes);
        unit.m_text = textOf(bytes);
    } else if (bytes.size() == 1 && bytes.at(0) == ctl::ACK) {
        unit.m_kind = Kind::Ack;
    } else if (bytes.size() == 1 && bytes.at(0) == ctl::NAK) {
        unit.m_kind = Kind::Nak;
    }
    return unit;
}

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

QString describe(const QByteArray &bytes)
{
    if (bytes.size() == 1) {
        switch (bytes.at(0)) {
        case ctl::ACK: return QStringLiteral("1 byte (ACK)");
        case ctl::NAK: return QStringLiteral("1 byte (NAK)");
        case ctl::EOT: return QStringLiteral("1 byte (EOT)");
        default: return QStringLiteral("1 byte");
        }
    }
    QString text = QString::number(bytes.size()) + QStringLiteral(" bytes");
    // Only a well-formed message number is shown; anything else could be card data.
    int start = bytes.indexOf(ctl::STX);
    if (start >= 0 && start + 3 < bytes.size() && isDigit(bytes.at(start + 1)) && isDigit(bytes.at(start + 2))
        && bytes.at(start + 3) == '.')
        text += QStringLiteral(", message ") + QString::fromLatin1(bytes.mid(start + 1, 3));
    return text;
}

} // namespace frame
} // namespace pinpad
