// Parsers of the messages the pinpad sends. Every one of them reads its input through
// bounded operations only (mid, left, right, split), whatever the input holds.

#include "zmessage.h"

#include "logging.h"
#include "zframe.h"

namespace pinpad {

namespace {

// Every byte becomes one character; a NUL inside the data does not end the text.
QString latin1(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.constData(), bytes.size());
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// All callers pass a three-character prefix such as "21.", which is why the cut below is a fixed
// 3. On a mismatch data keeps whatever it held.
bool stripPrefix(const QByteArray &msg, const char *prefix, QByteArray &data)
{
    if (!msg.startsWith(prefix))
        return false;
    data = msg.mid(3);
    return true;
}

} // namespace

bool ZMessage::parseOnlineResMsg(const QByteArray &msg)
{
    // The whole message must match, so a longer answer that merely begins with this text is not
    // accepted.
    return !msg.isEmpty() && msg == "01.00000000";
}

bool ZMessage::parsePaymenType(const QByteArray &msg)
{
    return msg.startsWith("04.0");
}

// The text before the first FS is cut at '@': its front part ends in a 13-character echo and its
// second part is the track. The text after the FS is the PIN data. A return of 0 vouches for this
// envelope only, because the results of parseTrackData() and parsePinData() are not passed on. A
// card without a PIN therefore still returns 0.
int ZMessage::parseAuthReq(const QByteArray &msg, ZCardData &card, QString &first, QString &second)
{
    const QList<QByteArray> parts = msg.split(ctl::FS);
    const QList<QByteArray> head = parts.at(0).split('@');
    // split() returns at least one piece even for empty input, so the at(0) above cannot go out of
    // range. The later at(1) calls and the 13-character echo do need this check.
    if (parts.size() < 2 || head.size() < 2 || head.at(0).size() <= 12) {
        qCWarning(lcPinpadCodec, "Invalid 50.x message!");
        return -1;
    }
    // The 9th character of the echo belongs to neither result: "12345678-0001" gives "12345678"
    // and "0001".
    const QByteArray echo = head.at(0).right(13);
    first = latin1(echo.left(8));
    second = latin1(echo.right(4));
    parseTrackData(head.at(1), card);
    parsePinData(parts.at(1), card.pinBlock, card.ksn);
    return 0;
}

// The first character tells how the card was read, and the number of ':' pieces tells the form.
// Exactly three pieces are the encrypted form, anything else is tried as clear text. On -1 the
// card is left as it was.
int ZMessage::parseTrackData(const QByteArray &track, ZCardData &card)
{
    if (track.isEmpty())
        return -1;
    const char entry = track.at(0);
    const QList<QByteArray> parts = track.split(':');
    // This form fills neither accountNum, expDate nor fallbackSwipe, so they keep their earlier
    // values. The entry letters 'X' and 'h' are understood only here; the clear form below rejects
    // them.
    if (parts.size() == 3) {
        card.track = latin1(parts.at(0).mid(1));
        card.encryptTarget = latin1(parts.at(1));
        card.keyId = latin1(parts.at(2));
        card.manualEntry = entry == 'T' || entry == 'X';
        card.proximity = entry == 'd' || entry == 'h';
        return 0;
    }
    if (entry != 'D' && entry != 'T' && entry != 'd')
        return -1;
    const QByteArray clear = track.mid(1);
    card.track = latin1(clear);
    // PAN "=" YYMM, service code... A track without "=" gives the whole text as the
    // account number and no expiry; a short tail gives what it holds and no service code.
    const int eq = clear.indexOf('=');
    if (eq < 0) {
        card.accountNum = latin1(clear);
        card.expDate.clear();
        card.fallbackSwipe = false;
    } else {
        card.accountNum = latin1(clear.left(eq));
        card.expDate = latin1(clear.mid(eq + 1, 4));
        // Four expiry digits follow the '=', so the service code starts at eq + 5. In
        // "123=25122010" eq is 3, expDate is "2512" and index 8 holds '2', which sets
        // fallbackSwipe. A first digit of 2 or 6 marks a card that has a chip.
        const int serviceCode = eq + 5;
        card.fallbackSwipe =
            serviceCode < clear.size() && (clear.at(serviceCode) == '2' || clear.at(serviceCode) == '6');
    }
    card.proximity = entry == 'd';
    card.manualEntry = entry == 'T';
    return 0;
}

// On -1 both output strings keep their earlier values, so a caller that reuses them must clear
// them itself.
int ZMessage::parsePinData(const QByteArray &data, QString &pinBlock, QString &ksn)
{
    if (!data.startsWith("1@") || data.size() <= 35) {
        // A card read without a PIN (every credit swipe) lands here: routine, not a warning.
        qCDebug(lcPinpadCodec, "No PIN or PIN format invalid!");
        return -1;
    }
    // Both values are counted from the end: 16 characters of PIN block, then 20 of KSN. With "1@"
    // in front that makes 38 characters, of which the last 36 are used.
    const QByteArray tail = data.right(36);
    pinBlock = latin1(tail.left(16));
    ksn = latin1(data.right(20));
    return 0;
}

// Returns the status digit as a number from 0 to 9, or -1. The outputs are written for status 0
// only. Their order here is ksn, pinBlock, the reverse of parsePinData(); both are QString, so the
// compiler would not notice a swap.
int ZMessage::parsePinReq(const QByteArray &msg, QString &ksn, QString &pinBlock)
{
    // Only a PIN answer with a status digit has a status; anything else is an unknown
    // status, never success.
    if (!msg.startsWith("31.") || msg.size() < 4 || !isDigit(msg.at(3)))
        return -1;
    if (msg.startsWith("31.0")) {
        const QByteArray tail = msg.right(36);
        pinBlock = latin1(tail.left(16));
        ksn = latin1(tail.right(20));
    }
    return msg.at(3) - '0';
}

// Adds to both maps without clearing them. A tag that occurs twice keeps its last value, and the
// length is stored as the text received, without being compared with the value.
void ZMessage::parseEMVStruct(const QByteArray &msg, QMap<QString, QString> &values, QMap<QString, QString> &lengths)
{
    const QList<QByteArray> fields = msg.split(ctl::FS);
    // Piece 0 is what stands before the first FS, the message header, so the fields start at 1.
    for (int i = 1; i < fields.size(); ++i) {
        const QByteArray &field = fields.at(i);
        if (!field.startsWith('T') && !field.startsWith('D'))
            continue;
        const QList<QByteArray> parts = field.split(':');
        if (parts.size() < 3) // no tag, length and value: nothing to take
            continue;
        const QString tag = latin1(parts.at(0).mid(1));
        // Cuts after the second ':' instead of using parts.at(2), so that a value containing ':'
        // stays whole. For "T5A:03:hABC" the offset is 3 + 2 + 2 = 7, which gives "hABC".
        const QByteArray raw = field.mid(parts.at(0).size() + parts.at(1).size() + 2);
        QByteArray value;
        // The first character of the value names its format and is dropped. After 'a' come plain
        // characters, which are turned into lower-case hex so that "a12" becomes "3132"; other
        // formats are passed on unchanged.
        if (raw.startsWith('a'))
            value = raw.mid(1).toHex();
        else
            value = raw.mid(1);
        values.insert(tag, latin1(value));
        lengths.insert(tag, latin1(parts.at(1)));
    }
}

bool ZMessage::parsePANMsg(const QByteArray &msg, QString &pan)
{
    if (!msg.startsWith("29.20000401"))
        return false;
    // 11 is the length of the prefix tested above, so pan gets all that follows it, possibly
    // nothing.
    pan = latin1(msg.mid(11));
    return true;
}

bool ZMessage::parseExpDateMsg(const QByteArray &msg, QString &expDate)
{
    if (!msg.startsWith("29.20000403"))
        return false;
    expDate = latin1(msg.mid(11));
    return true;
}

// Tests only the status character at index 3, so the caller must already know that this is a 29.
// message. A message of 11 bytes or fewer gives true with empty data.
bool ZMessage::parseVariableResponse_29_Message(const QByteArray &msg, QByteArray &data)
{
    if (msg.size() < 4 || msg.at(3) != '2')
        return false;
    data = msg.mid(11);
    return true;
}

bool ZMessage::parse_21_Message(const QByteArray &msg, QByteArray &data)
{
    return stripPrefix(msg, "21.", data);
}

bool ZMessage::parse_24_Message(const QByteArray &msg, QByteArray &data)
{
    return stripPrefix(msg, "24.", data);
}

bool ZMessage::parse_60_Message(const QByteArray &msg, QByteArray &data)
{
    return stripPrefix(msg, "60.", data);
}

// data is filled before the status is looked at, so after false it may still hold the text of a
// refused answer.
bool ZMessage::parse_61_Message(const QByteArray &msg, QByteArray &data)
{
    if (!stripPrefix(msg, "61.", data))
        return false;
    return msg.size() > 3 && msg.at(3) == '2';
}

// Only the first entry of the list picks the parser. A number without a parser here gives false
// and leaves data alone.
bool ZMessage::parseMsgByMessageList(const QStringList &list, const QByteArray &msg, QByteArray &data)
{
    if (list.isEmpty())
        return false;
    const QString &number = list.at(0);
    if (number == QLatin1String("21"))
        return parse_21_Message(msg, data);
    if (number == QLatin1String("24"))
        return parse_24_Message(msg, data);
    if (number == QLatin1String("60"))
        return parse_60_Message(msg, data);
    if (number == QLatin1String("61"))
        return parse_61_Message(msg, data);
    return false;
}

bool ZMessage::parseReadCardConfig(const QByteArray &msg, QList<QByteArray> &fields)
{
    if (!msg.startsWith("61.211"))
        return false;
    qCDebug(lcPinpadCodec, "parseReadCardConfig 61.211");
    const int gs = msg.indexOf(ctl::GS, 7);
    // Takes at most 55 bytes after the first GS found at index 7 or later. Without a GS the window
    // is the first 55 bytes of the message itself, prefix included.
    const QByteArray config = msg.mid(gs >= 0 ? gs + 1 : 0, 55);
    // The card configuration record holds reader settings, no card data.
    qCDebug(lcPinpadCodec, "card config: %s", config.constData());
    const QList<QByteArray> runs = config.split(' ');
    for (const QByteArray &run : runs) {
        // Neighbouring spaces make split() return empty pieces: "a  b" gives "a", "" and "b". Only
        // the filled ones are appended, after whatever fields already holds.
        if (!run.isEmpty())
            fields.append(run);
    }
    return true;
}

int ZMessage::parseEncrptTrackData(const QByteArray &frameOrText, QString &block, QString &keyPart)
{
    // Either form is accepted: a raw frame loses its STX, and its ETX and LRC when present.
    QByteArray text = frameOrText;
    if (text.startsWith(ctl::STX)) {
        text.remove(0, 1);
        // With the STX gone a full frame ends in ETX and one LRC byte, so ETX is sought second
        // from the end, and both are cut together.
        if (text.size() >= 2 && text.at(text.size() - 2) == ctl::ETX)
            text.chop(2);
    }
    if (text.startsWith("29.20000411")) {
        const QList<QByteArray> parts = text.mid(11).split(':');
        // The middle piece is skipped: "x:y:z" after the prefix gives block "x" and keyPart "z".
        if (parts.size() > 2) {
            block = latin1(parts.at(0));
            keyPart = latin1(parts.at(2));
            return 0;
        }
        qCWarning(lcPinpadCodec, "Invalid encryption track data format!");
        return -1;
    }
    // A text too short to have a status gets NUL, which matches none of the cases. The status only
    // selects the log line; the result is -1 either way.
    const char status = text.size() > 3 ? text.at(3) : '\0';
    if (status == '6')
        qCWarning(lcPinpadCodec, "No Data");
    else if (status == '3')
        qCWarning(lcPinpadCodec, "Error");
    else if (status == '5')
        qCWarning(lcPinpadCodec, "invalid ID");
    return -1;
}

bool ZMessage::isEMVStatusSuccess(const QByteArray &msg)
{
    return msg.size() >= 10 && msg.mid(6, 2) == "00";
}

bool ZMessage::emvMessageContinues(const QByteArray &msg)
{
    // Index 9 is the tenth character, hence the minimum size of 10.
    return msg.size() >= 10 && (msg.at(9) == '1' || msg.at(9) == '2');
}

bool ZMessage::isQuickChipApproved(const QByteArray &msg)
{
    return msg.size() > 16 && msg.at(16) == 'A';
}

bool ZMessage::isConfigurationWriteAccepted(const QByteArray &msg)
{
    return msg.size() > 3 && msg.at(3) == '2';
}

bool ZMessage::isFileAccepted(const QByteArray &msg)
{
    return msg.size() >= 5 && msg.at(3) == '0';
}

bool ZMessage::parseDeviceReference(const QByteArray &msg, QString &model)
{
    if (!msg.startsWith(kDeviceReference))
        return false;
    // sizeof counts the terminating NUL of the prefix, hence the minus 1. This holds only while
    // kDeviceReference is a char array; for a pointer it would measure the pointer.
    model = QString::fromLatin1(msg.mid(int(sizeof(kDeviceReference)) - 1));
    return true;
}

} // namespace pinpad
