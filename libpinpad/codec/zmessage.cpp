/*
 * Builds the messages sent to the pinpad: a builder assembles the message text piece by piece and
 * hands it to frame::wrap(), which adds STX, ETX and the checksum. Two paths are driven by tables:
 * getMessageListByID() splits a description that buildMsgByMessageList() turns into a frame, and
 * buildEMVResponseMessage() lets formatEMVData() pick the tags listed in authTagMap().
 * buildADSData() and encoding_8() return data without a frame. The only shared state is the two
 * tables, which are not changed once built.
 */
#include "zmessage.h"

#include "zframe.h"

#include <QDate>
#include <QtEndian>

#include <cstring>

namespace pinpad {

namespace {

// Text through a C string: the conversion ends at the first NUL character.
QByteArray utf8CString(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return bytes;
}

struct MediumCodes
{
    const char *letter; // payment type letter of message 04
    const char *digit;  // card configuration digit of messages 60.11 and 61.11
};

// Matches without regard to case. An unknown medium gives empty strings rather than null pointers,
// so the builders can append the result unconditionally and simply add nothing.
MediumCodes mediumCodes(const QString &medium)
{
    const QString m = medium.toUpper();
    if (m == QLatin1String("DEBIT"))
        return {"A", "1"};
    if (m == QLatin1String("CREDIT"))
        return {"B", "2"};
    if (m == QLatin1String("EBTCASH") || m == QLatin1String("EBTFOOD"))
        return {"A", "1"};
    return {"", ""};
}

} // namespace

// ---- tables ----

QMap<QString, bool> ZMessage::initTagMap()
{
    return {
        {QStringLiteral("1004"), false}, {QStringLiteral("1007"), false}, {QStringLiteral("1008"), false},
        {QStringLiteral("1009"), true},  {QStringLiteral("100A"), true},  {QStringLiteral("100B"), true},
        {QStringLiteral("100C"), true},  {QStringLiteral("100D"), true},  {QStringLiteral("71"), true},
        {QStringLiteral("72"), true},    {QStringLiteral("8A"), false},   {QStringLiteral("91"), true},
    };
}

QMap<QString, QString> ZMessage::initMessageMap()
{
    return {
        {QStringLiteral("001"), QStringLiteral("21-222-2")},  {QStringLiteral("002"), QStringLiteral("21-206-7")},
        {QStringLiteral("003"), QStringLiteral("21-218-10")}, {QStringLiteral("004"), QStringLiteral("21-249-11")},
        {QStringLiteral("010"), QStringLiteral("21-151-14")}, {QStringLiteral("011"), QStringLiteral("21-153-10")},
        {QStringLiteral("012"), QStringLiteral("21-155-12")},
    };
}

const QMap<QString, bool> &ZMessage::authTagMap()
{
    // Never destroyed: a transaction's thread may still read it while the process exits.
    static const auto *table = new QMap<QString, bool>(initTagMap());
    return *table;
}

const QMap<QString, QString> &ZMessage::messageMap()
{
    // Built by the first caller; C++ makes concurrent first callers wait for that one
    // construction. Left undestroyed for the same reason as the tag table.
    static const auto *table = new QMap<QString, QString>(initMessageMap());
    return *table;
}

// Index "003", for example, finds "21-218-10" and yields the items "21", "218" and "10": the
// message number first, then the arguments of its builder.
bool ZMessage::getMessageListByID(const QString &index, QStringList &list)
{
    const QString description = messageMap().value(index);
    if (description.isEmpty())
        return false;
    list = description.split(QLatin1Char('-'));
    return true;
}

// ---- framing ----

char ZMessage::getLRC(const QByteArray &buffer)
{
    return frame::lrc(buffer);
}

// ---- fixed and simple messages ----

QByteArray ZMessage::format(EMsgType type)
{
    switch (type) {
    case EMsgOffline: return frame::wrap("00.0000");
    case EMsgOnline: return frame::wrap("01.00000000");
    case EMsgNew: return frame::wrap("10.");
    case EMsgApplicationId: return frame::wrap("22.");
    }
    // Reached only by a number outside the enumeration; the result is still a frame, with an empty
    // text.
    return frame::wrap(QByteArray());
}

QByteArray ZMessage::buildOfflineMsg()
{
    return format(EMsgOffline);
}

QByteArray ZMessage::buildOnlineMsg()
{
    return format(EMsgOnline);
}

QByteArray ZMessage::buildNewMsg()
{
    return format(EMsgNew);
}

QByteArray ZMessage::buildApplicationIdMsg()
{
    return format(EMsgApplicationId);
}

QByteArray ZMessage::buildPinReqMsg(const QString &account)
{
    QByteArray text("31.D*1");
    text.append(ctl::FS).append(utf8CString(account));
    return frame::wrap(text);
}

QByteArray ZMessage::buildElecSignReqMsg()
{
    QByteArray text("20.165");
    text.append(ctl::FS).append("SIGN.K3Z");
    return frame::wrap(text);
}

// Sends the amount without the cash back, then the cash back as a field of its own. Amount "1500"
// with cash back "500" gives "13.1000", GS, "500". Both are read as whole numbers, and text that
// is not one counts as 0; a cash back of 0 leaves its field out.
QByteArray ZMessage::buildAmountMsg(const QString &amount, const QString &cashBack)
{
    const qint64 total = amount.toLongLong();
    const qint64 back = cashBack.toLongLong();
    QByteArray text("13.");
    text.append(QByteArray::number(total - back));
    if (back != 0)
        text.append(ctl::GS).append(utf8CString(cashBack));
    return frame::wrap(text);
}

// Only "REFUND" and "RETURN", in any case, select 03; every other type, the empty one included,
// goes out as 01.
QByteArray ZMessage::build_EMV_14_Message(const QString &transType)
{
    const bool refund = transType.compare(QLatin1String("REFUND"), Qt::CaseInsensitive) == 0
        || transType.compare(QLatin1String("RETURN"), Qt::CaseInsensitive) == 0;
    return frame::wrap(refund ? "14.03" : "14.01");
}

QByteArray ZMessage::build_EMV_04_Message(const QString &medium, const QString &amount)
{
    QByteArray text("04.0");
    text.append(mediumCodes(medium).letter).append(utf8CString(amount));
    return frame::wrap(text);
}

QByteArray ZMessage::build_EMV_33_01_Message()
{
    // The separators with nothing between them hold the places of empty fields, so "U" stays in
    // the third field.
    QByteArray text("33.01.0000");
    text.append(ctl::FS).append(ctl::FS).append('U').append(ctl::FS).append(ctl::FS);
    return frame::wrap(text);
}

QByteArray ZMessage::build_EMV_33_04_QuickchipMessage()
{
    QByteArray text("33.04.0000");
    text.append(ctl::FS).append("D1004:0001:h00").append(ctl::FS);
    return frame::wrap(text);
}

// The FS after the head opens the tag list and each tag brings its own closing FS. If the map
// holds none of the listed tags, the message is just the head and that one FS.
QList<QByteArray> ZMessage::buildEMVResponseMessage(const QMap<QString, QString> &emv)
{
    QByteArray text("33.04.0000");
    text.append(ctl::FS);
    formatEMVData(text, emv);
    return {frame::wrap(text)};
}

// The numbers are padded with zeros to 8 and 4 characters: "1234" becomes "00001234" and "7"
// becomes "0007". Longer values are not cut and would shift everything behind them, so callers
// must keep to these widths. The date is the local one.
QByteArray ZMessage::buildMSRAuthRspMessage(bool approved, const QString &first, const QString &second)
{
    const QString date = QDate::currentDate().toString(QStringLiteral("yyMMdd"));
    const QString result = approved ? QStringLiteral("AA100001%1Transaction Approved").arg(date)
                                    : QStringLiteral("EX100001%1Transaction Declined").arg(date);
    QByteArray text("0");
    text.append(first.rightJustified(8, QLatin1Char('0')).toUtf8());
    text.append('0');
    text.append(second.rightJustified(4, QLatin1Char('0')).toUtf8());
    text.append(result.toUtf8());
    text.append(ctl::FS);
    return frame::wrap(text);
}

// ---- variable requests ----

QByteArray ZMessage::buildVariableRequest_29_Message(const QString &id)
{
    QByteArray text("29.00");
    text.append(id.rightJustified(6, QLatin1Char('0')).toUtf8());
    return frame::wrap(text);
}

QByteArray ZMessage::buildDeviceReferenceID()
{
    return buildVariableRequest_29_Message(QStringLiteral("000255"));
}

QByteArray ZMessage::buildPANMsg()
{
    return buildVariableRequest_29_Message(QStringLiteral("000401"));
}

QByteArray ZMessage::buildExpDateMsg()
{
    return buildVariableRequest_29_Message(QStringLiteral("000403"));
}

QByteArray ZMessage::inquireTrack3()
{
    return buildVariableRequest_29_Message(QStringLiteral("000411"));
}

// ---- forms, prompts and variables ----

QByteArray ZMessage::build_24_Message(const QString &form, const QString &prompt, int tValue)
{
    QByteArray text = form.toLatin1();
    text.append(ctl::FS).append(prompt.toLatin1());
    if (tValue != 0)
        text.append(ctl::FS).append("t,").append(QByteArray::number(tValue));
    return frame::wrap(text);
}

// With "218" and "10" the text is "21.00040218", FS, "10", FS, "INPUT.K3Z".
QByteArray ZMessage::build_21_Message(const QString &a, const QString &b)
{
    QByteArray text("21.0");
    text.append("00").append("40").append(a.toLatin1()).append(ctl::FS).append(b.toLatin1()).append(ctl::FS);
    text.append("INPUT.K3Z");
    return frame::wrap(text);
}

// No separator stands between id and text, so the id is padded to six digits: 255 with the flag
// set gives "28.10000255" followed by the text.
QByteArray ZMessage::build_28_Message(int id, const QString &text, bool flag)
{
    QByteArray out(flag ? "28.10" : "28.90");
    out.append(QByteArray::number(id).rightJustified(6, '0'));
    out.append(text.toLatin1());
    return frame::wrap(out);
}

// An id of more than six characters gives an empty array instead of a frame, which a caller can
// test for. A shorter one goes in as it is, without the padding build_28_Message() applies.
QByteArray ZMessage::build_EMV_28_Message(const QString &id, const QString &text, char flag)
{
    if (id.size() > 6)
        return QByteArray();
    QByteArray out("28.");
    out.append(flag).append('0').append(utf8CString(id)).append(utf8CString(text));
    return frame::wrap(out);
}

QByteArray ZMessage::build_34_Message(const QString &text)
{
    QByteArray out("34.");
    out.append(text.toLatin1());
    return frame::wrap(out);
}

// ---- configuration and files ----

QByteArray ZMessage::build_60_Message(const QList<ZConfigurationWriteData> &items)
{
    QByteArray text("60.");
    for (int i = 0; i < items.size(); ++i) {
        if (i > 0)
            text.append(ctl::FS);
        const ZConfigurationWriteData &item = items.at(i);
        text.append(QByteArray::number(item.group)).append(ctl::GS);
        text.append(QByteArray::number(item.index)).append(ctl::GS);
        text.append(item.value.toLatin1());
    }
    return frame::wrap(text);
}

// Going through toInt() drops leading zeros, so "007" is sent as "7", and turns text that is no
// number into 0. The value is sent as UTF-8 here but as Latin-1 by the list overload, so the two
// differ for characters beyond ASCII.
QByteArray ZMessage::build_60_Message(const QString &group, const QString &index, const QString &value)
{
    QByteArray text("60.");
    text.append(QByteArray::number(group.toInt())).append(ctl::GS);
    text.append(QByteArray::number(index.toInt())).append(ctl::GS);
    text.append(value.toUtf8());
    return frame::wrap(text);
}

QByteArray ZMessage::build_61_Message(const QString &group, const QString &index)
{
    QByteArray text("61.");
    text.append(QByteArray::number(group.toInt())).append(ctl::GS);
    text.append(QByteArray::number(index.toInt())).append(ctl::FS);
    return frame::wrap(text);
}

QByteArray ZMessage::buildReadCardConfigMessage(const QString &medium)
{
    QByteArray text("61.11");
    text.append(ctl::GS).append(mediumCodes(medium).digit);
    return frame::wrap(text);
}

// The record is appended byte for byte and left unchanged, so it must already contain its own
// separators.
QByteArray ZMessage::buildWriteCardConfigMessage(const QString &medium, QByteArray &record)
{
    QByteArray text("60.11");
    text.append(ctl::GS).append(mediumCodes(medium).digit).append(ctl::GS).append(record);
    return frame::wrap(text);
}

// Block type "0" with sequence "3" gives the head "62.0803000011". The file name and its FS follow
// only for block types "0" and "1"; for others the data comes straight after the head. The data is
// not escaped here.
QByteArray ZMessage::build_62_message(const QString &blockType, const QString &sequence, const QString &fileName,
                                      const QByteArray &data)
{
    QByteArray text("62.");
    text.append(blockType.toLatin1()).append('8');
    text.append(QByteArray::number(sequence.toInt()).rightJustified(2, '0'));
    text.append("0000").append("11");
    if (blockType == QLatin1String("0") || blockType == QLatin1String("1"))
        text.append(fileName.toLatin1()).append(ctl::FS);
    text.append(data);
    return frame::wrap(text);
}

QByteArray ZMessage::buildMsgByMessageList(const QStringList &list)
{
    // A description with too few items has nothing to build: empty, like an unknown number.
    if (list.isEmpty())
        return QByteArray();
    const QString &number = list.at(0);
    // Items beyond those a builder needs are ignored; too few make the method fall through to the
    // empty result.
    if (number == QLatin1String("21") && list.size() >= 3)
        return build_21_Message(list.at(1), list.at(2));
    // The items are joined with nothing between them, so the second must start with its own dot:
    // "24" and ".MSG.K3Z" make "24.MSG.K3Z".
    if (number == QLatin1String("24") && list.size() >= 4)
        return build_24_Message(list.at(0) + list.at(1), list.at(2) + list.at(3), 0);
    if (number == QLatin1String("61") && list.size() >= 3)
        return build_61_Message(list.at(1), list.at(2));
    return QByteArray();
}

// ---- pieces ----

void ZMessage::formatEMVData(QByteArray &out, const QMap<QString, QString> &emv)
{
    // Walking the table rather than the caller's map keeps unlisted tags out of the message and
    // fixes the order to the map's sorted text keys, "1004" first and "91" last.
    const QMap<QString, bool> &tags = authTagMap();
    for (auto it = tags.constBegin(); it != tags.constEnd(); ++it) {
        const QString &tag = it.key();
        const auto found = emv.constFind(QStringLiteral("EMV") + tag);
        if (found == emv.constEnd())
            continue;
        const QString &value = found.value();
        const bool binary = it.value();
        // A binary value is hex text, two characters to the byte, so its length is half the
        // text's. It is written in hex too: 20 hex characters under EMV91 give "T91:0a:h" and the
        // value, while "00" under EMV8A gives "T8A:02:a00".
        const int length = binary ? value.size() / 2 : value.size();
        out.append(tag.toUInt(nullptr, 16) < 0x1000 ? 'T' : 'D');
        out.append(tag.toLatin1()).append(':');
        out.append(QByteArray::number(length, 16).rightJustified(2, '0')).append(':');
        out.append(binary ? 'h' : 'a');
        out.append(value.toUtf8());
        out.append(ctl::FS);
    }
}

QString ZMessage::buildADSData(const QStringList &entries)
{
    QByteArray data;
    // Ends each field with a NUL, so an empty entry still takes up its place. The Base64 step at
    // the end lets these NULs travel in a QString.
    const auto field = [&data](const QByteArray &text) {
        data.append(text);
        data.append('\0');
    };
    field("00000000000001234567890124");
    for (const char *f : {"4", " ", " ", " ", "1", "1", "OFFLINEVID.K3Z", " ", " "})
        field(f);
    // Entry 0 is not sent; a list with fewer than two entries yields the fixed fields alone.
    for (int i = 1; i < entries.size(); ++i)
        field(entries.at(i).toUtf8());
    return QString::fromLatin1(data.toBase64());
}

namespace {

// Base64 digit values of the Latin-1 characters; -1 for every character the decoder skips
// (as QByteArray::fromBase64 skips them: padding, line breaks, anything else).
struct Base64Digits
{
    // Explicitly signed, since plain char is unsigned on some platforms and -1 would then read as
    // 255.
    signed char value[256];
    constexpr Base64Digits() : value()
    {
        // Needed because the zeros from the initializer would make every other character count as
        // the digit "A".
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 26; ++i) {
            value['A' + i] = char(i);
            value['a' + i] = char(26 + i);
        }
        for (int i = 0; i < 10; ++i)
            value['0' + i] = char(52 + i);
        value[int('+')] = 62;
        value[int('/')] = 63;
    }
};

// How each byte is escaped, packed for one load: the first output byte, the second, and in
// bits 16 on how many of the two count. Control bytes become 0xFF, b + 0x20; 0xFF becomes
// 0xFF, 0xFF; the rest stay as they are.
struct Escapes
{
    quint32 packed[256];
    constexpr Escapes() : packed()
    {
        for (quint32 b = 0; b < 256; ++b) {
            // Byte 0x02 packs to 0x000222FF: output 0xFF, 0x22, length 2. Byte 0x41 packs to
            // 0x00010041, length 1. No output byte is below 0x20, so the result cannot contain
            // STX, ETX or a separator, and 0xFF always starts a pair.
            if (b < 0x20)
                packed[b] = 0xFFu | (b + 0x20) << 8 | 2u << 16;
            else if (b == 0xFF)
                packed[b] = 0xFFu | 0xFFu << 8 | 2u << 16;
            else
                packed[b] = b | 1u << 16;
        }
    }
};

constexpr Base64Digits kDigits;
constexpr Escapes kEscapes;

inline int digitOf(ushort c)
{
    return c < 256 ? kDigits.value[c] : -1;
}

// Writes both bytes of the escape and advances by its length; the output has room.
inline void putEscaped(unsigned char *&dst, unsigned b)
{
    const quint32 e = kEscapes.packed[b];
    // The first byte in the low half: stored little-endian it lands first.
    const quint16 pair = qToLittleEndian(quint16(e));
    // Always stores two bytes, which saves a branch. When only one counts, the next call
    // overwrites the other or the final truncate drops it. memcpy is used because dst may be at an
    // odd address.
    std::memcpy(dst, &pair, 2);
    dst += e >> 16;
}

} // namespace

// One pass from the Base64 text to the escaped bytes, with no decoded copy in between.
QByteArray ZMessage::encoding_8(const QString &base64Text)
{
    const ushort *src = base64Text.utf16();
    const int n = base64Text.size();
    // At most 3 bytes per 4 characters, each escaped into at most 2, and one spare byte for
    // the unconditional second write.
    QByteArray out(int((qint64(n) * 3 / 4 + 3) * 2 + 1), Qt::Uninitialized);
    auto *dst = reinterpret_cast<unsigned char *>(out.data());

    quint32 bits = 0; // the undecoded low bits, `pending` of them
    int pending = 0;
    int i = 0;
    // At the top of each round pending is 0, 2, 4 or 6 and bits holds nothing above those low
    // bits. Both paths keep this, so they can alternate freely, and 6 + 24 bits still fit the
    // 32-bit word below.
    while (i < n) {
        if (i + 4 <= n) {
            const int a = digitOf(src[i]), b = digitOf(src[i + 1]), c = digitOf(src[i + 2]), d = digitOf(src[i + 3]);
            // One test for four characters: -1 has its sign bit set and the digits 0 to 63 do not,
            // so the OR is negative as soon as one of them is no digit. "QUJD" passes and gives
            // 0x414243.
            if ((a | b | c | d) >= 0) {
                // Four digits: 24 bits, three whole bytes whatever was pending.
                const quint32 all = (bits << 24) | quint32(a << 18 | b << 12 | c << 6 | d);
                putEscaped(dst, (all >> (pending + 16)) & 0xFF);
                putEscaped(dst, (all >> (pending + 8)) & 0xFF);
                putEscaped(dst, (all >> pending) & 0xFF);
                bits = all & ((1u << pending) - 1);
                i += 4;
                continue;
            }
        }
        // Takes a single character, for the tail and for groups broken by a skipped character,
        // after which the fast path is tried again.
        const int v = digitOf(src[i++]);
        if (v < 0)
            continue;
        bits = (bits << 6) | quint32(v);
        pending += 6;
        // In "QQ==" the second "Q" brings pending to 12: the upper 8 bits give 0x41 and 4 remain.
        // The padding is skipped, and bits still pending at the end of the text are dropped.
        if (pending >= 8) {
            pending -= 8;
            putEscaped(dst, (bits >> pending) & 0xFF);
            bits &= (1u << pending) - 1;
        }
    }
    // Cuts the worst-case buffer down to the bytes that count; empty text ends as an empty array.
    out.truncate(int(dst - reinterpret_cast<unsigned char *>(out.data())));
    return out;
}

} // namespace pinpad
