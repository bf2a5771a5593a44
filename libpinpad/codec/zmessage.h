#pragma once
// The codec of the pinpad messages: builders that turn the session's data into complete
// frames, parsers for what the pinpad sends back, and the two vocabulary tables. Pure
// functions over byte arrays: no I/O and no state. A parser never reads past its input.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace pinpad {

// One item of a configuration write (message 60).
struct ZConfigurationWriteData
{
    int group = 0;
    int index = 0;
    QString value;
};

class ZMessage
{
public:
    enum EMsgType {
        EMsgOffline = 0,
        EMsgOnline = 1,
        EMsgNew = 10,
        EMsgApplicationId = 22,
    };

    // Card data of a swipe or keyed authorization request.
    struct ZCardData
    {
        QString track;
        QString accountNum;
        QString expDate;
        QString keyId;
        QString encryptTarget;
        QString pinBlock;
        QString ksn;
        bool fallbackSwipe = false;
        bool proximity = false;
        bool manualEntry = false;
    };

    // The tables are immutable and built once per process, so any number of ZMessage
    // objects, on any threads, may exist at once. An object is still what callers make
    // before they use the table-driven builders.
    ZMessage() = default;
    ~ZMessage() = default;

    // ---- tables ----
    // EMV tags that go back to the pinpad in message 33.04: tag (upper-case hex) to
    // "value is binary, carried as hex text".
    static const QMap<QString, bool> &authTagMap();
    // Message index of a custom numeric question to its message description.
    static const QMap<QString, QString> &messageMap();
    static QMap<QString, bool> initTagMap();
    static QMap<QString, QString> initMessageMap();
    // The description of `index` split at "-"; false (list untouched) when unknown.
    static bool getMessageListByID(const QString &index, QStringList &list);

    // ---- framing ----
    static char getLRC(const QByteArray &buffer);

    // ---- fixed and simple messages ----
    static QByteArray format(EMsgType type);
    static QByteArray buildOfflineMsg();
    static QByteArray buildOnlineMsg();
    static QByteArray buildNewMsg();
    static QByteArray buildApplicationIdMsg();
    static QByteArray buildPinReqMsg(const QString &account);
    static QByteArray buildElecSignReqMsg();
    static QByteArray buildAmountMsg(const QString &amount, const QString &cashBack);
    static QByteArray build_EMV_14_Message(const QString &transType);
    static QByteArray build_EMV_04_Message(const QString &medium, const QString &amount);
    static QByteArray build_EMV_33_01_Message();
    static QByteArray build_EMV_33_04_QuickchipMessage();
    QList<QByteArray> buildEMVResponseMessage(const QMap<QString, QString> &emv);
    static QByteArray buildMSRAuthRspMessage(bool approved, const QString &first, const QString &second);

    // ---- variable requests (message 29) ----
    static QByteArray buildVariableRequest_29_Message(const QString &id);
    static QByteArray buildDeviceReferenceID();
    static QByteArray buildPANMsg();
    static QByteArray buildExpDateMsg();
    static QByteArray inquireTrack3();

    // ---- forms, prompts and variables ----
    static QByteArray build_24_Message(const QString &form, const QString &prompt, int tValue);
    static QByteArray build_21_Message(const QString &a, const QString &b);
    static QByteArray build_28_Message(int id, const QString &text, bool flag);
    static QByteArray build_EMV_28_Message(const QString &id, const QString &text, char flag);
    static QByteArray build_34_Message(const QString &text);

    // ---- configuration and files ----
    static QByteArray build_60_Message(const QList<ZConfigurationWriteData> &items);
    static QByteArray build_60_Message(const QString &group, const QString &index, const QString &value);
    static QByteArray build_61_Message(const QString &group, const QString &index);
    static QByteArray buildReadCardConfigMessage(const QString &medium);
    static QByteArray buildWriteCardConfigMessage(const QString &medium, QByteArray &record);
    static QByteArray build_62_message(const QString &blockType, const QString &sequence, const QString &fileName,
                                       const QByteArray &data);
    static QByteArray buildMsgByMessageList(const QStringList &list);

    // ---- pieces ----
    void formatEMVData(QByteArray &out, const QMap<QString, QString> &emv);
    static QString buildADSData(const QStringList &entries);
    static QByteArray encoding_8(const QString &base64Text);

    // ---- parsers (message text: STX, ETX and LRC removed) ----
    static bool parseOnlineResMsg(const QByteArray &msg);
    static bool parsePaymenType(const QByteArray &msg);
    static int parseAuthReq(const QByteArray &msg, ZCardData &card, QString &first, QString &second);
    static int parseTrackData(const QByteArray &track, ZCardData &card);
    static int parsePinData(const QByteArray &data, QString &pinBlock, QString &ksn);
    static int parsePinReq(const QByteArray &msg, QString &ksn, QString &pinBlock);
    static void parseEMVStruct(const QByteArray &msg, QMap<QString, QString> &values, QMap<QString, QString> &lengths);
    static bool parsePANMsg(const QByteArray &msg, QString &pan);
    static bool parseExpDateMsg(const QByteArray &msg, QString &expDate);
    static bool parseVariableResponse_29_Message(const QByteArray &msg, QByteArray &data);
    static bool parse_21_Message(const QByteArray &msg, QByteArray &data);
    static bool parse_24_Message(const QByteArray &msg, QByteArray &data);
    static bool parse_60_Message(const QByteArray &msg, QByteArray &data);
    static bool parse_61_Message(const QByteArray &msg, QByteArray &data);
    static bool parseMsgByMessageList(const QStringList &list, const QByteArray &msg, QByteArray &data);
    static bool parseReadCardConfig(const QByteArray &msg, QList<QByteArray> &fields);
    // Answer to the track-3 variable request; takes the raw frame or its text.
    static int parseEncrptTrackData(const QByteArray &frame, QString &block, QString &keyPart);

    // ---- answers: what the session tells replies apart by ----
    // Message prefixes of the pinpad's answers, each written here only.
    static constexpr char kAuthRequest[] = "50.";             // a swipe's or keyed card's authorization request
    static constexpr char kPinAnswer[] = "31.";               // the PIN entry's answer
    static constexpr char kEMVQuickChipAnswer[] = "33.01";    // the card's verdict in the quick-chip flow
    static constexpr char kEMVCardStart[] = "33.02";          // an EMV card started the transaction
    static constexpr char kEMVAuthRequest[] = "33.03";        // the card's (further) authorization request
    static constexpr char kEMVFinal[] = "33.05";              // the pinpad's final EMV message
    static constexpr char kEMVEndAnswer[] = "34.";            // answer to the end-of-EMV message
    static constexpr char kApplicationIdAnswer[] = "22.";     // the device test's answer
    static constexpr char kSignatureAnswer[] = "20.";         // the signing form's answer
    static constexpr char kDeviceReference[] = "29.20000255"; // answer to the device reference request
    // The form that shows one line of text (message 24 with the form file MSG.K3Z).
    static constexpr char kMessageForm[] = "24.MSG.K3Z";
    static constexpr char kMessageFormFile[] = ".MSG.K3Z";
    static constexpr char kSelectionFormFile[] = ".AMTV.K3Z";

    // A 33.xx EMV message whose status (offsets 6 and 7) is "00": the tags it carries count.
    static bool isEMVStatusSuccess(const QByteArray &msg);
    // Such a message announces a follow-up message (offset 9 is "1" or "2").
    static bool emvMessageContinues(const QByteArray &msg);
    // The card's verdict letter (offset 16) of a quick-chip answer is "A", approved.
    static bool isQuickChipApproved(const QByteArray &msg);
    // Answer to a configuration write (message 60): status (offset 3) "2".
    static bool isConfigurationWriteAccepted(const QByteArray &msg);
    // Answer to the last packet of a file (message 62): at least 5 characters, status
    // (offset 3) "0".
    static bool isFileAccepted(const QByteArray &msg);
    // Answer to the device reference request: the model name after its 11-character head;
    // false (name untouched) for any other answer.
    static bool parseDeviceReference(const QByteArray &msg, QString &model);
};

} // namespace pinpad
