// The pinpad message codec: frames, builders, parsers, tables and the status codes.

#include "zmessage.h"
#include "zpinpaderrorcode.h"
#include "linkfixture.h"

#include <QDate>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using pinpad::ZConfigurationWriteData;
using pinpad::ZMessage;

namespace {

// FS and GS are the ASCII separators inside a message text: FS between fields, GS between the
// parts of one field.
const char FS = 0x1C;
const char GS = 0x1D;

// Lets expected texts be written readably: '|' becomes FS and '^' becomes GS, so "13.1000^500" is
// 13.1000, GS, 500. A text that needs a literal '|' or '^' can't go through here.
QByteArray fs(const QByteArray &a)
{
    QByteArray out = a;
    out.replace('|', FS);
    out.replace('^', GS);
    return out;
}

// The text of a built frame, after checking that it is one well-formed frame.
QByteArray textOfFrame(const QByteArray &frame)
{
    // The shortest frame is STX, ETX and LRC, three bytes. The size is tested first so that the
    // at() calls stay in range. The marker texts returned on failure match no expected text, so a
    // bad frame shows up in the caller's comparison.
    if (frame.size() < 3 || frame.at(0) != 0x02 || frame.at(frame.size() - 2) != 0x03)
        return QByteArray("<not a frame>");
    // The check byte is the XOR of everything after STX up to and including ETX. For 02 03 03 the
    // loop sees just the ETX, so the LRC is 03 as well.
    char lrc = 0;
    for (int i = 1; i < frame.size() - 1; ++i)
        lrc ^= frame.at(i);
    if (lrc != frame.at(frame.size() - 1))
        return QByteArray("<bad lrc>");
    // Three bytes go: STX in front, ETX and LRC behind.
    return frame.mid(1, frame.size() - 3);
}

// The "1@" mark, 16 characters of PIN block and 20 of KSN, 38 in all. The NUL and prefix rows
// below count positions in this layout.
QByteArray samplePinData()
{
    return QByteArray("1@") + QByteArray("0123456789ABCDEF") + QByteArray("FFFF9876543210E00001");
}

} // namespace

// Most checks are data rows. Output values start as "untouched" where a parser must leave them
// alone on failure, which tells "not written" apart from "written empty".
class TestPinpadCodec : public QObject
{
    Q_OBJECT
private slots:
    void workedFrames();
    void builders_data();
    void builders();
    void emvResponse();
    void msrAuthResponse();
    void encoding8_data();
    void encoding8();
    void encoding8AllBytes();
    void adsData();

    void onlineResponse_data();
    void onlineResponse();
    void authRequest_data();
    void authRequest();
    void trackData_data();
    void trackData();
    void pinData_data();
    void pinData();
    void pinRequest_data();
    void pinRequest();
    void emvStruct();
    void variableAnswers_data();
    void variableAnswers();
    void messageListAnswers_data();
    void messageListAnswers();
    void readCardConfig_data();
    void readCardConfig();
    void encryptedTrack_data();
    void encryptedTrack();

    void tables();
    void tablesSurviveObjectsOnManyThreads();
    void errorCodes_data();
    void errorCodes();
};

void TestPinpadCodec::workedFrames()
{
    // The LRC by hand: 30 xor 31 is 01, xor 2E is 2F, the eight 30 bytes cancel out, and xor ETX
    // 03 gives 2C.
    QCOMPARE(ZMessage::buildOnlineMsg(), QByteArray::fromHex("0230312E3030303030303030032C"));
    // For "00.0000" the six 30 bytes cancel out and 2E xor 03 leaves 2D.
    QCOMPARE(ZMessage::buildOfflineMsg().right(1), QByteArray::fromHex("2D"));
    // Type 5 adds no text, yet the result is still a complete frame: STX, ETX, and an LRC equal to
    // the ETX.
    QCOMPARE(ZMessage::format(static_cast<ZMessage::EMsgType>(5)), QByteArray::fromHex("020303"));
    // getLRC is given the STX too and has to leave it out; with the 02 included the result would
    // be 2E instead of 2C.
    QCOMPARE(ZMessage::getLRC(QByteArray::fromHex("0230312E303030303030303003")), char(0x2C));
}

// Each row pairs a frame, built while the table is filled, with the text it should carry. The
// builders test then checks the framing and the text together.
void TestPinpadCodec::builders_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("offline") << ZMessage::buildOfflineMsg() << QByteArray("00.0000");
    QTest::newRow("new") << ZMessage::buildNewMsg() << QByteArray("10.");
    QTest::newRow("application id") << ZMessage::buildApplicationIdMsg() << QByteArray("22.");
    QTest::newRow("pin request") << ZMessage::buildPinReqMsg("4111111111111111") << fs("31.D*1|4111111111111111");
    // The explicit length of 5 keeps the NUL and the 99 in the string. The builder ends the
    // account number at the NUL, so just 41 goes out.
    QTest::newRow("pin request stops at NUL") << ZMessage::buildPinReqMsg(QString::fromLatin1("41\0"
                                                                                              "99",
                                                                                              5))
                                              << fs("31.D*1|41");
    QTest::newRow("signature") << ZMessage::buildElecSignReqMsg() << fs("20.165|SIGN.K3Z");
    // A cash-back of "0" adds no second field at all, and the amount stays whole.
    QTest::newRow("amount, no cash-back") << ZMessage::buildAmountMsg("1500", "0") << QByteArray("13.1500");
    // The cash-back is taken out of the amount: 1500 - 500 = 1000, then GS and the 500.
    QTest::newRow("amount with cash-back") << ZMessage::buildAmountMsg("1500", "500") << fs("13.1000^500");
    // The subtraction uses the number 500, but the second field repeats the given text, leading
    // zero included.
    QTest::newRow("cash-back written as given") << ZMessage::buildAmountMsg("1500", "0500") << fs("13.1000^0500");
    // The difference isn't clamped: 100 - 500 goes out as -400. A caller has to compare the
    // amounts beforehand.
    QTest::newRow("cash-back above amount") << ZMessage::buildAmountMsg("100", "500") << fs("13.-400^500");
    // "12.50" isn't a whole number and counts as 0, and so does "x", which leaves out the
    // cash-back field. Amounts have to come in as plain digits.
    QTest::newRow("non-numeric amounts") << ZMessage::buildAmountMsg("12.50", "x") << QByteArray("13.0");
    // Both "return" and "refund" lead to 03, and the mixed spellings in these rows show that
    // letter case doesn't matter.
    QTest::newRow("type return") << ZMessage::build_EMV_14_Message("return") << QByteArray("14.03");
    QTest::newRow("type Refund") << ZMessage::build_EMV_14_Message("Refund") << QByteArray("14.03");
    QTest::newRow("type sale") << ZMessage::build_EMV_14_Message("SALE") << QByteArray("14.01");
    QTest::newRow("payment credit") << ZMessage::build_EMV_04_Message("credit", "1500") << QByteArray("04.0B1500");
    QTest::newRow("payment debit") << ZMessage::build_EMV_04_Message("DEBIT", "1") << QByteArray("04.0A1");
    QTest::newRow("payment ebt food") << ZMessage::build_EMV_04_Message("EbtFood", "1") << QByteArray("04.0A1");
    // An unknown medium adds no letter: "04.0" is followed directly by the amount 100. Credit puts
    // a B in that place, debit and EBT food an A.
    QTest::newRow("payment other medium") << ZMessage::build_EMV_04_Message("GIFT", "100") << QByteArray("04.0100");
    QTest::newRow("emv start") << ZMessage::build_EMV_33_01_Message() << fs("33.01.0000||U||");
    QTest::newRow("quick chip answer") << ZMessage::build_EMV_33_04_QuickchipMessage()
                                       << fs("33.04.0000|D1004:0001:h00|");
    // After a fixed "00" the number is padded to six digits, so 606 becomes 00000606.
    QTest::newRow("variable 606") << ZMessage::buildVariableRequest_29_Message("606") << QByteArray("29.00000606");
    // A number longer than six digits is neither cut nor refused; the field just grows to nine
    // characters.
    QTest::newRow("variable of 7 digits")
        << ZMessage::buildVariableRequest_29_Message("1234567") << QByteArray("29.001234567");
    QTest::newRow("device name") << ZMessage::buildDeviceReferenceID() << QByteArray("29.00000255");
    QTest::newRow("pan") << ZMessage::buildPANMsg() << QByteArray("29.00000401");
    QTest::newRow("expiry") << ZMessage::buildExpDateMsg() << QByteArray("29.00000403");
    QTest::newRow("track 3") << ZMessage::inquireTrack3() << QByteArray("29.00000411");
    // A timeout of 0 leaves out the last field, while 30 in the next row adds FS and "t,30".
    QTest::newRow("24 without t") << ZMessage::build_24_Message("24.MSG.K3Z", "TPROMPTLINE1,PinPad Declined", 0)
                                  << fs("24.MSG.K3Z|TPROMPTLINE1,PinPad Declined");
    QTest::newRow("24 with t") << ZMessage::build_24_Message("24.MSG.K3Z", "P", 30) << fs("24.MSG.K3Z|P|t,30");
    QTest::newRow("21") << ZMessage::build_21_Message("222", "2") << fs("21.00040222|2|INPUT.K3Z");
    // The flag picks the first digit, 9 for false and 1 for true, and the number follows in seven
    // digits: 120 gives 0000120.
    QTest::newRow("28 flag false") << ZMessage::build_28_Message(120, "TOTAL", false) << QByteArray("28.90000120TOTAL");
    QTest::newRow("28 flag true") << ZMessage::build_28_Message(7, "x", true) << QByteArray("28.10000007x");
    // The text goes out as Latin-1, one byte a character: the two UTF-8 bytes C3 A9 become the
    // single byte E9.
    QTest::newRow("28 latin-1") << ZMessage::build_28_Message(1, QString::fromUtf8("\xc3\xa9"), false)
                                << QByteArray("28.90000001\xe9");
    QTest::newRow("emv 28") << ZMessage::build_EMV_28_Message("12", "ab", '1') << QByteArray("28.1012ab");
    QTest::newRow("34") << ZMessage::build_34_Message("R") << QByteArray("34.R");
    // Entries are joined by FS with none after the last one, and the three parts of an entry by
    // GS.
    QTest::newRow("60 list") << ZMessage::build_60_Message(QList<ZConfigurationWriteData>{{11, 1, "0"}, {11, 2, "1"}})
                             << fs("60.11^1^0|11^2^1");
    // The string version reads its arguments as numbers, so 011 and 02 lose their leading zeros.
    QTest::newRow("60 strings") << ZMessage::build_60_Message("011", "02", "x") << fs("60.11^2^x");
    // "x" isn't a number and turns into 0. Unlike the 60 message, this one ends with an FS.
    QTest::newRow("61") << ZMessage::build_61_Message("011", "x") << fs("61.11^0|");
    QTest::newRow("read card config credit") << ZMessage::buildReadCardConfigMessage("Credit") << fs("61.11^2");
    // For a medium without a configuration index the part after GS stays empty; credit has index 2
    // in the row above.
    QTest::newRow("read card config other") << ZMessage::buildReadCardConfigMessage("GIFT") << fs("61.11^");
    QByteArray record("abc");
    QTest::newRow("write card config") << ZMessage::buildWriteCardConfigMessage("EBTCASH", record) << fs("60.11^1^abc");
    // The first block carries the file name and an FS ahead of the data, while block 2 in the next
    // row has the data alone. The count takes two digits, 3 as 03 and 12 as 12.
    QTest::newRow("62 first block") << ZMessage::build_62_message("1", "3", "IMG.BMP", "data")
                                    << fs("62.1803000011IMG.BMP|data");
    QTest::newRow("62 middle block") << ZMessage::build_62_message("2", "12", "IMG.BMP", "data")
                                     << QByteArray("62.2812000011data");

    QStringList list;
    // Looks the list up by its ID and builds from it, so the row covers both steps; the text is
    // the same as in the row "21".
    ZMessage::getMessageListByID("001", list);
    QTest::newRow("list 001") << ZMessage::buildMsgByMessageList(list) << fs("21.00040222|2|INPUT.K3Z");
    // The first two parts are joined to the message head, and the parts after them run together
    // behind a single FS.
    QTest::newRow("list 24") << ZMessage::buildMsgByMessageList({"24", ".MSG.K3Z", "TPROMPT", "LINE1"})
                             << fs("24.MSG.K3Z|TPROMPTLINE1");
    QTest::newRow("list 61") << ZMessage::buildMsgByMessageList({"61", "11", "2"}) << fs("61.11^2|");
}

void TestPinpadCodec::builders()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, text);
    QCOMPARE(textOfFrame(frame), text);
}

void TestPinpadCodec::emvResponse()
{
    // The empty results: callers must not send them.
    QVERIFY(ZMessage::build_EMV_28_Message("1234567", "ab", '1').isEmpty());
    // Three ways to get an empty result: a message number without a builder, a list with nothing
    // but the number, and an empty list.
    QVERIFY(ZMessage::buildMsgByMessageList({"99", "1", "2"}).isEmpty());
    QVERIFY(ZMessage::buildMsgByMessageList({"21"}).isEmpty());
    QVERIFY(ZMessage::buildMsgByMessageList({}).isEmpty());

    ZMessage codec;
    // Keys are "EMV" plus the tag. Two entries are there to be skipped without a trace in the
    // frame: one lacks the prefix, the other has a tag the table doesn't list.
    const QMap<QString, QString> record{
        {"EMV91", "0102030405060708"},       {"EMV8A", "00"}, {"EMV1004", "ABC"},
        {"EMV100A", "0102030405060708090A"}, {"8A", "ZZ"}, // no prefix: not a tag key
        {"EMV9F26", "1122334455667788"},                   // not in the tag table
    };
    // The fields follow the tag order, not the record's. Lengths are in hex: ABC as text gives
    // 03:a, and the 20 hex digits of 100A are 10 bytes, so 0a:h. Four-character tags start with D,
    // two-character tags with T.
    const QList<QByteArray> frames = codec.buildEMVResponseMessage(record);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(textOfFrame(frames.first()),
             fs("33.04.0000|D1004:03:aABC|D100A:0a:h0102030405060708090A|T8A:02:a00|T91:08:h0102030405060708|"));

    // The leading "x" shows that formatEMVData appends to its output and writes no message head of
    // its own.
    QByteArray out("x");
    codec.formatEMVData(out, {{"EMV1004", "ABC"}});
    QCOMPARE(out, fs("xD1004:03:aABC|"));
}

void TestPinpadCodec::msrAuthResponse()
{
    // The builder puts in the current date, so the date is read before and after. Either one is
    // accepted, which keeps the test right when midnight falls between the calls.
    const QString before = QDate::currentDate().toString("yyMMdd");
    // Each number gets a 0 in front and zeros up to eight and four digits: 123 becomes 000000123
    // and 45 becomes 00045. Longer numbers, as in the declined message, are kept whole.
    const QByteArray approved = textOfFrame(ZMessage::buildMSRAuthRspMessage(true, "123", "45"));
    const QByteArray declined = textOfFrame(ZMessage::buildMSRAuthRspMessage(false, "123456789", "12345"));
    const QString after = QDate::currentDate().toString("yyMMdd");
    // The two outcomes differ in the code, AA or EX, and in the closing text; the fixed digits and
    // the date are in the same place in both.
    QVERIFY(approved == fs("00000012300045AA100001" + before.toLatin1() + "Transaction Approved|")
            || approved == fs("00000012300045AA100001" + after.toLatin1() + "Transaction Approved|"));
    QVERIFY(declined == fs("0123456789012345EX100001" + before.toLatin1() + "Transaction Declined|")
            || declined == fs("0123456789012345EX100001" + after.toLatin1() + "Transaction Declined|"));
}

// Whatever is not a Base64 digit is skipped, wherever it stands; a trailing part of a
// group that makes no whole byte gives nothing.
void TestPinpadCodec::encoding8_data()
{
    QTest::addColumn<QString>("base64");
    QTest::addColumn<QByteArray>("escaped");
    // The escaping in numbers: 41 and 7F pass as they are, 02 becomes FF 22 because a control byte
    // is sent as FF and the byte plus 20 hex, and FF is doubled.
    const QByteArray plain = QByteArray::fromHex("41FF22FFFF7F"); // 41 02 FF 7F
    QTest::newRow("padded") << "QQL/fw==" << plain;
    QTest::newRow("empty") << "" << QByteArray();
    QTest::newRow("line breaks") << "QQL/\r\nfw==\n" << plain;
    // Blanks split the groups and the padding is missing, yet the digits alone decide the result.
    QTest::newRow("blanks inside groups") << "QQ L/ fw" << plain;
    QTest::newRow("beyond Latin-1") << QString::fromUtf8("QQ\u20ACL/fw==") << plain;
    QTest::newRow("Latin-1 letter") << QString::fromUtf8("Q\u00C4QL/fw==") << plain;
    // Padding in the middle doesn't end the data: the digits after it still count, and the groups
    // are formed as if it weren't there.
    QTest::newRow("padding inside") << "QQ==L/fw" << plain;
    // Five digits give three whole bytes, 41 02 FF. The fifth holds just six bits, so the 7F of
    // the other rows is gone.
    QTest::newRow("dangling digit") << "QQL/f" << QByteArray::fromHex("41FF22FFFF");
    // A NUL becomes FF 20, the lowest escape pair, so it can't cut the payload short.
    QTest::newRow("NUL") << "AA==" << QByteArray::fromHex("FF20");
    // 1C and 1D are the message's own separators. As FF 3C and FF 3D they can't be taken for field
    // ends.
    QTest::newRow("FS GS") << "HB0=" << QByteArray::fromHex("FF3CFF3D");
}

void TestPinpadCodec::encoding8()
{
    QFETCH(QString, base64);
    QTEST(ZMessage::encoding_8(base64), "escaped");
}

// Sends all 256 byte values through the escaping and undoes it with a small decoder here, so the
// check doesn't depend on the few bytes picked in the table.
void TestPinpadCodec::encoding8AllBytes()
{
    QByteArray all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QByteArray escaped = ZMessage::encoding_8(QString::fromLatin1(all.toBase64()));
    // No control byte survives, every 0xFF starts a pair, and the pairs decode back.
    QByteArray decoded;
    for (int i = 0; i < escaped.size(); ++i) {
        const unsigned char c = uchar(escaped.at(i));
        QVERIFY2(c >= 0x20, "control byte in the escaped payload");
        if (c == 0xFF) {
            QVERIFY(i + 1 < escaped.size());
            // Steps onto the second byte of the pair here, so the loop doesn't read it again as
            // data. The check before it makes sure that byte exists.
            const unsigned char next = uchar(escaped.at(++i));
            // FF FF stands for FF itself; for the other pairs 20 hex is taken off, so FF 3C gives
            // back 1C.
            decoded.append(next == 0xFF ? char(0xFF) : char(next - 0x20));
        } else {
            decoded.append(char(c));
        }
    }
    QCOMPARE(decoded, all);
}

void TestPinpadCodec::adsData()
{
    // The first list entry doesn't show up in the result; the file names start with the second.
    const QString ads = ZMessage::buildADSData({"ignored", "AD1.BMP", "AD2.BMP"});
    QByteArray expected("00000000000001234567890124");
    // A NUL closes the head and each field after it. It is appended as a single char, because a C
    // string would end right at it and add nothing.
    expected.append('\0');
    // The fields in their fixed order, with a blank in the places left open. The two given file
    // names come last.
    for (const char *f : {"4", " ", " ", " ", "1", "1", "OFFLINEVID.K3Z", " ", " ", "AD1.BMP", "AD2.BMP"})
        expected.append(f).append('\0');
    // The builder returns Base64 text, so the comparison decodes it first and sees the NUL bytes
    // too.
    QCOMPARE(QByteArray::fromBase64(ads.toLatin1()), expected);
}

void TestPinpadCodec::onlineResponse_data()
{
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("paymentType");
    QTest::newRow("online") << QByteArray("01.00000000") << true << false;
    // The online answer has to match exactly: one digit more is refused just as one digit fewer is
    // in the next row.
    QTest::newRow("online and more") << QByteArray("01.000000001") << false << false;
    QTest::newRow("short") << QByteArray("01.0000000") << false << false;
    QTest::newRow("empty") << QByteArray() << false << false;
    // For the payment type the digit after "04." decides: 0 is accepted with a letter behind it, 1
    // is refused.
    QTest::newRow("payment type") << QByteArray("04.0B") << false << true;
    QTest::newRow("payment type refused") << QByteArray("04.1") << false << false;
}

void TestPinpadCodec::onlineResponse()
{
    QFETCH(QByteArray, msg);
    QFETCH(bool, online);
    QFETCH(bool, paymentType);
    // Each message goes through both parsers, so a row also shows that neither one accepts the
    // other's answer.
    QCOMPARE(ZMessage::parseOnlineResMsg(msg), online);
    QCOMPARE(ZMessage::parsePaymenType(msg), paymentType);
}

void TestPinpadCodec::authRequest_data()
{
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("pinBlock");
    QTest::addColumn<QString>("ksn");

    // The head is 16 characters: "50.", eight characters of the first echo, one separating
    // character, four of the second.
    const QByteArray head("50.00001234X5678");
    const QByteArray track("D4111111111111111=2512201123");
    QTest::newRow("track and pin") << fs(head + "@" + track + "|") + samplePinData() << 0 << "00001234"
                                   << "5678"
                                   << "4111111111111111"
                                   << "0123456789ABCDEF"
                                   << "FFFF9876543210E00001";
    // Two extra characters in front change nothing, because the echo fields are counted from the
    // end of the head: the last four, one skipped, then the eight before it.
    QTest::newRow("longer head") << fs("50.99" + head.mid(3) + "@" + track + "|") + samplePinData() << 0 << "00001234"
                                 << "5678"
                                 << "4111111111111111"
                                 << "0123456789ABCDEF"
                                 << "FFFF9876543210E00001";
    // Nothing after the FS still counts as success, with empty PIN block and KSN. A caller that
    // needs a PIN has to look at the fields, not at the return code.
    QTest::newRow("empty pin part") << fs(head + "@" + track + "|") << 0 << "00001234"
                                    << "5678"
                                    << "4111111111111111"
                                    << ""
                                    << "";
    // An unreadable track doesn't fail the request either: the result is 0 and the account number
    // stays empty.
    QTest::newRow("bad track still 0") << fs(head + "@Q123|") << 0 << "00001234"
                                       << "5678"
                                       << ""
                                       << ""
                                       << "";
    // The two echo fields and the character between them take 13 places, so a head of 12 is
    // refused and both echo values keep what they held.
    QTest::newRow("head of 12") << fs("50.123456789@" + track + "|") + samplePinData() << -1 << "untouched"
                                << "untouched"
                                << ""
                                << ""
                                << "";
    // Without the FS there is no border between track and PIN data, and the message is refused as
    // a whole. The row without "@" is the same case for head and track.
    QTest::newRow("no FS") << QByteArray(head + "@" + track) << -1 << "untouched"
                           << "untouched"
                           << ""
                           << ""
                           << "";
    QTest::newRow("no @") << fs(head + track + "|") + samplePinData() << -1 << "untouched"
                          << "untouched"
                          << ""
                          << ""
                          << "";
    QTest::newRow("empty") << QByteArray() << -1 << "untouched"
                           << "untouched"
                           << ""
                           << ""
                           << "";
    // NUL bytes are data like any other: the fields keep them and their length.
    QByteArray nulHead = head;
    // Index 6 is the fourth character of the first echo field and index 14 the third of the second
    // one, so each NUL lands inside a field.
    nulHead[6] = '\0';
    nulHead[14] = '\0';
    QByteArray nulPin = samplePinData();
    // Index 7 is the sixth character of the PIN block, after the two of "1@"; index 30 is the
    // thirteenth of the KSN, which starts at 18.
    nulPin[7] = '\0';
    nulPin[30] = '\0';
    // The literals are split after the NUL because "\01234" would be read as the octal escape \012
    // followed by 34. The explicit lengths keep fromLatin1 from stopping at the NUL.
    QTest::newRow("NUL in echo and PIN data") << fs(nulHead + "@" + track + "|") + nulPin << 0
                                              << QString::fromLatin1("000\0"
                                                                     "1234",
                                                                     8)
                                              << QString::fromLatin1("56\0"
                                                                     "8",
                                                                     4)
                                              << "4111111111111111"
                                              << QString::fromLatin1("01234\0"
                                                                     "6789ABCDEF",
                                                                     16)
                                              << QString::fromLatin1("FFFF98765432\0"
                                                                     "0E00001",
                                                                     20);
}

void TestPinpadCodec::authRequest()
{
    QFETCH(QByteArray, msg);
    QFETCH(int, rc);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, account);
    QFETCH(QString, pinBlock);
    QFETCH(QString, ksn);
    ZMessage::ZCardData card;
    QString gotFirst = "untouched";
    QString gotSecond = "untouched";
    QCOMPARE(ZMessage::parseAuthReq(msg, card, gotFirst, gotSecond), rc);
    // A refused message must leave both echo values alone, so they still read "untouched" in the
    // -1 rows; a refused card stays at its empty defaults.
    QCOMPARE(gotFirst, first);
    QCOMPARE(gotSecond, second);
    QCOMPARE(card.accountNum, account);
    QCOMPARE(card.pinBlock, pinBlock);
    QCOMPARE(card.ksn, ksn);
}

void TestPinpadCodec::trackData_data()
{
    QTest::addColumn<QByteArray>("track");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("expiry");
    QTest::addColumn<QString>("keyId");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<bool>("proximity");
    QTest::addColumn<bool>("manual");

    // The leading letter tells how the card was read and isn't part of the track. After "=" come
    // four digits of expiry and then the service code 201, whose first digit 2 marks a chip card,
    // so a swipe of it is a fallback.
    QTest::newRow("swiped chip card") << QByteArray("D4111111111111111=2512201000") << 0
                                      << "4111111111111111=2512201000"
                                      << "4111111111111111"
                                      << "2512"
                                      << ""
                                      << "" << true << false << false;
    QTest::newRow("service code 6") << QByteArray("D4111=2512601") << 0 << "4111=2512601"
                                    << "4111"
                                    << "2512"
                                    << ""
                                    << "" << true << false << false;
    // A service code that begins with 1 belongs to a card without a chip, so swiping it is normal
    // and no fallback.
    QTest::newRow("magnetic only card") << QByteArray("D4111=2512101") << 0 << "4111=2512101"
                                        << "4111"
                                        << "2512"
                                        << ""
                                        << "" << false << false << false;
    // The lower-case d marks a contactless read, so the letter has to be compared with its case.
    QTest::newRow("contactless") << QByteArray("d4111=2512101") << 0 << "4111=2512101"
                                 << "4111"
                                 << "2512"
                                 << ""
                                 << "" << false << true << false;
    QTest::newRow("keyed") << QByteArray("T4111=2512") << 0 << "4111=2512"
                           << "4111"
                           << "2512"
                           << ""
                           << "" << false << false << true;
    // An encrypted track has three parts divided by colons: the block, the target and the key ID.
    // Account and expiry stay empty, since they can't be read from the block.
    QTest::newRow("encrypted keyed") << QByteArray("XBLOCK:2:KEY1") << 0 << "BLOCK"
                                     << ""
                                     << ""
                                     << "KEY1"
                                     << "2" << false << false << true;
    QTest::newRow("encrypted contactless") << QByteArray("hBLOCK:1:KEY2") << 0 << "BLOCK"
                                           << ""
                                           << ""
                                           << "KEY2"
                                           << "1" << false << true << false;
    // D starts both clear and encrypted swipes, so the letter alone doesn't tell which form
    // follows; here the data with its colons does.
    QTest::newRow("encrypted swipe") << QByteArray("DBLOCK:3:KEY3") << 0 << "BLOCK"
                                     << ""
                                     << ""
                                     << "KEY3"
                                     << "3" << false << false << false;
    // An unknown letter is refused before anything is stored, even though the rest looks like a
    // good track.
    QTest::newRow("other letter") << QByteArray("A4111=2512201") << -1 << ""
                                  << ""
                                  << ""
                                  << ""
                                  << "" << false << false << false;
    QTest::newRow("empty") << QByteArray() << -1 << ""
                           << ""
                           << ""
                           << ""
                           << "" << false << false << false;
    // Clear tracks the pinpad should not send: fields as far as the data reaches.
    QTest::newRow("no =") << QByteArray("D4111") << 0 << "4111"
                          << "4111"
                          << ""
                          << ""
                          << "" << false << false << false;
    // With fewer than four digits after "=" the expiry takes the two that are there, so a caller
    // can't count on a length of four.
    QTest::newRow("two after =") << QByteArray("D4111=25") << 0 << "4111=25"
                                 << "4111"
                                 << "25"
                                 << ""
                                 << "" << false << false << false;
    // The expiry is complete but no service code follows, so there is no digit to test and
    // fallback stays false.
    QTest::newRow("four after =") << QByteArray("D4111=2512") << 0 << "4111=2512"
                                  << "4111"
                                  << "2512"
                                  << ""
                                  << "" << false << false << false;
    QTest::newRow("= last") << QByteArray("D=") << 0 << "="
                            << ""
                            << ""
                            << ""
                            << "" << false << false << false;
    // The letter with no data behind it is still accepted, with all fields empty; a wholly empty
    // track gives -1.
    QTest::newRow("letter only") << QByteArray("D") << 0 << ""
                                 << ""
                                 << ""
                                 << ""
                                 << "" << false << false << false;
}

void TestPinpadCodec::trackData()
{
    QFETCH(QByteArray, track);
    QFETCH(int, rc);
    ZMessage::ZCardData card;
    QCOMPARE(ZMessage::parseTrackData(track, card), rc);
    QTEST(card.track, "data");
    QTEST(card.accountNum, "account");
    QTEST(card.expDate, "expiry");
    QTEST(card.keyId, "keyId");
    QTEST(card.encryptTarget, "target");
    QTEST(card.fallbackSwipe, "fallback");
    QTEST(card.proximity, "proximity");
    QTEST(card.manualEntry, "manual");
}

void TestPinpadCodec::pinData_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("pinBlock");
    QTest::addColumn<QString>("ksn");
    QTest::newRow("pin") << samplePinData() << 0 << "0123456789ABCDEF"
                         << "FFFF9876543210E00001";
    // PIN block and KSN are the last 36 characters, 16 and 20, so the extra "xx" after the mark is
    // passed over.
    QTest::newRow("prefix before the last 36") << QByteArray("1@xx") + samplePinData().mid(2) << 0 << "0123456789ABCDEF"
                                               << "FFFF9876543210E00001";
    // Cut to 35 characters, mark included, the data can't hold the 36 that are needed, and both
    // outputs keep their old values.
    QTest::newRow("35 characters") << samplePinData().left(35) << -1 << "untouched"
                                   << "untouched";
    QTest::newRow("no 1@") << QByteArray("2@") + samplePinData().mid(2) << -1 << "untouched"
                           << "untouched";
    QTest::newRow("empty") << QByteArray() << -1 << "untouched"
                           << "untouched";
}

void TestPinpadCodec::pinData()
{
    QFETCH(QByteArray, data);
    QFETCH(int, rc);
    QString pinBlock = "untouched";
    QString ksn = "untouched";
    QCOMPARE(ZMessage::parsePinData(data, pinBlock, ksn), rc);
    QTEST(pinBlock, "pinBlock");
    QTEST(ksn, "ksn");
}

void TestPinpadCodec::pinRequest_data()
{
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("pinBlock");
    QTest::addColumn<QString>("ksn");
    // The same 16 and 20 characters as in samplePinData, but without the "1@" mark, which this
    // answer doesn't have.
    const QByteArray fields("0123456789ABCDEFFFFF9876543210E00001");
    QTest::newRow("success") << QByteArray("31.0") + fields << 0 << "0123456789ABCDEF"
                             << "FFFF9876543210E00001";
    QTest::newRow("cancelled") << QByteArray("31.1") << 1 << "untouched"
                               << "untouched";
    // The status digit itself is returned, here 9. The fields are present but not copied, because
    // just status 0 delivers a PIN.
    QTest::newRow("declined") << QByteArray("31.9") + fields << 9 << "untouched"
                              << "untouched";
    // The message ends before the status digit, which gives -1 and not a status of 0.
    QTest::newRow("three characters") << QByteArray("31.") << -1 << "untouched"
                                      << "untouched";
    QTest::newRow("empty") << QByteArray() << -1 << "untouched"
                           << "untouched";
    // Never success without a PIN answer's status digit.
    QTest::newRow("status not a digit") << QByteArray("31.X") + fields << -1 << "untouched"
                                        << "untouched";
    // The number at the front is checked as well: a 33 answer with a 0 in the same place must not
    // pass for a PIN.
    QTest::newRow("other message") << QByteArray("33.0") + fields << -1 << "untouched"
                                   << "untouched";
    QByteArray nulFields = fields;
    // Index 5 is inside the PIN block and index 25 is the tenth character of the KSN, which starts
    // at 16 here.
    nulFields[5] = '\0';
    nulFields[25] = '\0';
    QTest::newRow("NUL in PIN data") << QByteArray("31.0") + nulFields << 0
                                     << QString::fromLatin1("01234\0"
                                                            "6789ABCDEF",
                                                            16)
                                     << QString::fromLatin1("FFFF98765\0"
                                                            "3210E00001",
                                                            20);
}

void TestPinpadCodec::pinRequest()
{
    QFETCH(QByteArray, msg);
    QString pinBlock = "untouched";
    QString ksn = "untouched";
    // This parser takes the KSN before the PIN block, while parsePinData takes them the other way
    // round. Both are QStrings, so the compiler wouldn't notice a swap.
    QTEST(ZMessage::parsePinReq(msg, ksn, pinBlock), "status");
    QTEST(pinBlock, "pinBlock");
    QTEST(ksn, "ksn");
}

void TestPinpadCodec::emvStruct()
{
    // A mix of good and odd fields: X12 has an unknown first letter, T9A lacks a value, and the
    // lone D has no tag. Those three are left out, and the fields after them are still read.
    const QByteArray msg = fs("T9F:01:a1|T8A:02:a00|T91:08:h0102030405060708|X12:01:a1|D1010:05:aUITMO"
                              "|T5F:03:a1:2|T9A:01|D|T8A:02:a01|D9F02:06:");
    QMap<QString, QString> values;
    QMap<QString, QString> lengths;
    ZMessage::parseEMVStruct(msg, values, lengths);
    // Values are stored as hex. An "a" value is converted character by character, so 01 becomes
    // 3031 and UITMO becomes 5549544d4f, while an "h" value is hex already and stays as it is.
    const QMap<QString, QString> expected{
        {"8A", "3031"}, // the later field replaces the earlier one
        {"91", "0102030405060708"},
        {"1010", "5549544d4f"},
        {"5F", "313a32"}, // a value may itself hold ":"
        {"9F02", ""},
    };
    QCOMPARE(values, expected);
    // The length is kept as the text that was sent; it isn't a number and isn't worked out from
    // the value.
    QCOMPARE(lengths.value("8A"), QString("02"));
    QCOMPARE(lengths.value("1010"), QString("05"));
    QVERIFY(!values.contains("9F")); // field 0 is the header, whatever it looks like
    QVERIFY(!values.contains("9A")); // no value part

    QMap<QString, QString> single;
    // Here field 0 is the usual message head, so the only tag is found in field 1. The text 00 is
    // stored as 3030.
    ZMessage::parseEMVStruct(fs("33.05|T8A:02:a00"), single, lengths);
    QCOMPARE(single.value("8A"), QString("3030"));
}

void TestPinpadCodec::variableAnswers_data()
{
    QTest::addColumn<int>("parser");
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("value");
    // The value starts at index 11: "29.", the status digit 2, and seven digits that end in 401.
    QTest::newRow("pan") << 0 << QByteArray("29.200004014111111111111111") << true << "4111111111111111";
    // The status is good but the variable is 403, so an expiry date can't be taken for an account
    // number.
    QTest::newRow("pan of another variable") << 0 << QByteArray("29.200004034111") << false << "untouched";
    QTest::newRow("expiry") << 1 << QByteArray("29.200004032512") << true << "2512";
    QTest::newRow("expiry failed") << 1 << QByteArray("29.600004032512") << false << "untouched";
    QTest::newRow("variable") << 2 << QByteArray("29.20000606ABC") << true << "ABC";
    // The status digit 2 alone is enough for success, and the value is then empty. A caller has to
    // be ready for that.
    QTest::newRow("variable without value") << 2 << QByteArray("29.2") << true << "";
    QTest::newRow("variable failed") << 2 << QByteArray("29.60000606ABC") << false << "untouched";
    QTest::newRow("variable short") << 2 << QByteArray("29.") << false << "untouched";
}

void TestPinpadCodec::variableAnswers()
{
    QFETCH(int, parser);
    QFETCH(QByteArray, msg);
    QString value = "untouched";
    bool ok = false;
    // The number in the first column picks the parser. The third one returns bytes, which are
    // turned into a string so that all rows share one value column.
    if (parser == 0) {
        ok = ZMessage::parsePANMsg(msg, value);
    } else if (parser == 1) {
        ok = ZMessage::parseExpDateMsg(msg, value);
    } else {
        QByteArray data("untouched");
        ok = ZMessage::parseVariableResponse_29_Message(msg, data);
        value = QString::fromLatin1(data);
    }
    QTEST(ok, "ok");
    QTEST(value, "value");
}

void TestPinpadCodec::messageListAnswers_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("data");
    // The data is what follows the number and the dot. The entries of the list after the first
    // have no influence on the answer.
    QTest::newRow("21") << QStringList{"21", "222", "2"} << QByteArray("21.0123") << true << QByteArray("0123");
    QTest::newRow("24") << QStringList{"24"} << QByteArray("24.0") << true << QByteArray("0");
    QTest::newRow("60") << QStringList{"60"} << QByteArray("60.2") << true << QByteArray("2");
    QTest::newRow("61 success") << QStringList{"61"} << QByteArray("61.2abc") << true << QByteArray("2abc");
    // Data is written although the result is false, so a 61 failure can still be looked into. The
    // status digit stays in front of it.
    QTest::newRow("61 failed, prefix stripped")
        << QStringList{"61"} << QByteArray("61.1abc") << false << QByteArray("1abc");
    // Without a status the result is false, but the data is set to empty rather than left
    // untouched.
    QTest::newRow("61 without status") << QStringList{"61"} << QByteArray("61.") << false << QByteArray("");
    // The numbers agree, yet 29 isn't one of the messages this function handles, so the output
    // isn't written.
    QTest::newRow("other number") << QStringList{"29"} << QByteArray("29.2") << false << QByteArray("untouched");
    QTest::newRow("wrong answer") << QStringList{"24"} << QByteArray("21.0") << false << QByteArray("untouched");
    QTest::newRow("empty list") << QStringList{} << QByteArray("21.0") << false << QByteArray("untouched");
}

void TestPinpadCodec::messageListAnswers()
{
    QFETCH(QStringList, list);
    QFETCH(QByteArray, msg);
    QByteArray data("untouched");
    QTEST(ZMessage::parseMsgByMessageList(list, msg, data), "ok");
    QTEST(data, "data");
}

void TestPinpadCodec::readCardConfig_data()
{
    QTest::addColumn<QByteArray>("msg");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QList<QByteArray>>("fields");

    // The fields begin after the second GS and are split at blanks. The two blanks before 12 don't
    // make an empty field.
    QTest::newRow("three entries") << fs("61.211^1^1 0  12") << true << QList<QByteArray>{"1", "0", "12"};
    // With no GS to mark where the record starts, the whole text is split, so the message head
    // ends up in the first field. A caller can't take that field for configuration data without
    // checking it.
    QTest::newRow("no GS after the index") << QByteArray("61.2111 2") << true << QList<QByteArray>{"61.2111", "2"};
    // The status digit is 1 instead of 2, which is a refusal, and the list stays empty.
    QTest::newRow("other answer") << fs("61.111^1^1 0") << false << QList<QByteArray>{};

    // A full record as the session writes it: twenty fields, 56 characters.
    const int widths[20] = {1, 1, 1, 2, 3, 5, 1, 1, 1, 1, 6, 3, 1, 1, 1, 1, 1, 1, 3, 1};
    QByteArray record;
    QList<QByteArray> values;
    for (int i = 0; i < 20; ++i) {
        // One digit a field, from 0 to 9 and round again, so a lost or swapped field shows up in
        // the comparison.
        const QByteArray v = QByteArray::number(i % 10);
        values.append(v);
        // Each value is padded on the left to its width and followed by a blank. Field 10 is five
        // blanks and a 0, and the parser has to give back the bare 0.
        record.append(v.rightJustified(widths[i], ' ')).append(' ');
    }
    // Checks the test record itself: the widths add up to 36, and 20 blanks make 56.
    QCOMPARE(record.size(), 56);
    QTest::newRow("full record") << fs("61.211^1^") + record << true << values;
}

void TestPinpadCodec::readCardConfig()
{
    QFETCH(QByteArray, msg);
    QList<QByteArray> fields;
    QTEST(ZMessage::parseReadCardConfig(msg, fields), "ok");
    QTEST(fields, "fields");
}

void TestPinpadCodec::encryptedTrack_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("block");
    QTest::addColumn<QString>("keyPart");
    QTest::addColumn<QString>("log");
    // The same answer is tried as a raw frame and as bare text, so the parser has to strip STX,
    // ETX and LRC if they are there. The middle part between the colons isn't returned.
    QTest::newRow("raw frame") << testing::frameOf("29.20000411BLOCK:1:KEYPART") << 0 << "BLOCK"
                               << "KEYPART"
                               << "";
    QTest::newRow("text") << QByteArray("29.20000411BLOCK:1:KEYPART") << 0 << "BLOCK"
                          << "KEYPART"
                          << "";
    // Two parts instead of three: the format is refused and logged, and neither output is written,
    // not even the block that was found.
    QTest::newRow("too few parts") << testing::frameOf("29.20000411BLOCK:1") << -1 << "untouched"
                                   << "untouched"
                                   << "Invalid encryption track data format!";
    // The digit after "29." picks the log line: 6 for no data, 3 for an error, 5 for an invalid
    // ID. The return value is -1 for each of them, so only the log tells them apart.
    QTest::newRow("no data") << QByteArray("29.60000411") << -1 << "untouched"
                             << "untouched"
                             << "No Data";
    QTest::newRow("error") << testing::frameOf("29.30000411") << -1 << "untouched"
                           << "untouched"
                           << "Error";
    QTest::newRow("invalid id") << QByteArray("29.50000411") << -1 << "untouched"
                                << "untouched"
                                << "invalid ID";
    // A single STX has no text behind it. This row guards against reading past the end while the
    // frame is being stripped.
    QTest::newRow("stx only") << QByteArray("\x02") << -1 << "untouched"
                              << "untouched"
                              << "";
}

void TestPinpadCodec::encryptedTrack()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, log);
    // The capture starts before the parser runs, as it holds just the lines logged during its
    // life.
    testing::LogCapture capture;
    QString block = "untouched";
    QString keyPart = "untouched";
    QTEST(ZMessage::parseEncrptTrackData(input, block, keyPart), "rc");
    QTEST(block, "block");
    QTEST(keyPart, "keyPart");
    // An empty log column means that the log isn't checked for this row, not that it has to be
    // empty.
    if (!log.isEmpty())
        QVERIFY(capture.lines().contains(log));
}

void TestPinpadCodec::tables()
{
    QStringList list;
    // An unknown ID returns false and adds nothing to the list.
    QVERIFY(!ZMessage::getMessageListByID("005", list));
    QVERIFY(list.isEmpty());
    QVERIFY(ZMessage::getMessageListByID("010", list));
    QCOMPARE(list, (QStringList{"21", "151", "14"}));

    // QMap hands out its keys sorted as text, so 100D comes before 71 and 8A before 91. The EMV
    // answer sends its fields in this same order.
    QCOMPARE(ZMessage::authTagMap().keys(),
             (QList<QString>{"1004", "1007", "1008", "1009", "100A", "100B", "100C", "100D", "71", "72", "8A", "91"}));
    // The flag decides how a value is written: false sends it as text with "a", true as hex with
    // "h", as the 8A and 91 fields in emvResponse show.
    QCOMPARE(ZMessage::authTagMap().value("8A"), false);
    QCOMPARE(ZMessage::authTagMap().value("91"), true);
    QCOMPARE(ZMessage::messageMap().size(), 7);

    // The tables outlive any ZMessage object.
    {
        ZMessage a;
        ZMessage b;
        QByteArray out;
        a.formatEMVData(out, {{"EMV8A", "00"}});
        b.formatEMVData(out, {{"EMV8A", "00"}});
        // Each object formats from the same table, and appends.
        QCOMPARE(out, fs("T8A:02:a00|T8A:02:a00|"));
    }
    // Both objects are gone by now. The lookup and the size check show that their destructors left
    // the shared tables as they were.
    QVERIFY(ZMessage::getMessageListByID("001", list));
    QCOMPARE(ZMessage::authTagMap().size(), 12);
}

// Four threads with 500 rounds each create and destroy codecs while the others read the tables, so
// a table tied to an object's life would give wrong frames or crash.
void TestPinpadCodec::tablesSurviveObjectsOnManyThreads()
{
    // Several terminals build EMV answers at once, each with its own ZMessage objects.
    const QMap<QString, QString> record{{"EMV8A", "00"}, {"EMV91", "0102030405060708"}};
    const QByteArray expected = fs("33.04.0000|T8A:02:a00|T91:08:h0102030405060708|");
    // The threads just count and the test compares after the join. A QCOMPARE inside the lambda
    // would return from the lambda alone and let the test go on.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ZMessage codec;
                const QList<QByteArray> frames = codec.buildEMVResponseMessage(record);
                QStringList list;
                // The size is tested first, so first() is never called on an empty list.
                if (frames.size() != 1 || textOfFrame(frames.first()) != expected
                    || !ZMessage::getMessageListByID("003", list) || list.size() != 3)
                    ++mismatches;
            }
        });
    }
    // The threads use the record, the expected frame and the counter by reference, so they have to
    // finish before this function leaves its scope.
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(mismatches.load(), 0);
}

void TestPinpadCodec::errorCodes_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("UITMO") << "UITMO"
                           << "User Interface Timeout.";
    QTest::newRow("CAN") << "CAN"
                         << "Transaction cancelled.";
    QTest::newRow("CDIV") << "CDIV"
                          << "Card Data Invalid.";
    // CDIVN has its own text although it starts with CDIV. The whole code has to match; stopping
    // at the shorter one would give the wrong message.
    QTest::newRow("CDIVN") << "CDIVN"
                           << "Card Data Invalid but EMV fallback not permitted for Interac transaction.";
    QTest::newRow("T2CF") << "T2CF"
                          << "Track 2 Consistency Check Failed.";
    // Codes are case-sensitive: a lower-case one is unknown and gives an empty text, with no
    // general message in its place.
    QTest::newRow("lower case") << "uitmo"
                                << "";
    QTest::newRow("begins with CAN") << "CANX"
                                     << "";
    QTest::newRow("begins with CDIV") << "CDIVX"
                                      << "";
    QTest::newRow("empty") << ""
                           << "";
    // Follows a code the way it arrives: parseEMVStruct stores tag 1010 as hex, and 55 49 54 4D 4F
    // decoded is UITMO.
    QTest::newRow("from EMV1010 hex") << QString::fromLatin1(QByteArray::fromHex("5549544D4F"))
                                      << "User Interface Timeout.";
}

void TestPinpadCodec::errorCodes()
{
    QFETCH(QString, code);
    QTEST(pinpad::ZPinPadErrorCode::getErrorByCode(code), "text");
    // The size catches an entry that was added or lost and that no row above asks for. It has to
    // change together with the table.
    QCOMPARE(pinpad::ZPinPadErrorCode::initErrorCodeMap().size(), 14);
}

QTEST_GUILESS_MAIN(TestPinpadCodec)
#include "tst_pinpad_codec.moc"
