#pragma once
// The session with one iPP3xx pinpad: owns the link, keeps the state of the operation in
// progress and carries every conversation (card reading, EMV, completion, registration,
// signature, device content, custom prompts). Used only from the thread that drives it; every
// wait is a local event loop inside the link on that thread.

#include "pinpadtypes.h"
#include "transactionrecord.h"

#include <QByteArray>
#include <QMap>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>

class QJsonObject;

namespace pinpad {

class BluetoothChannel;
class ZCommunicationProtocolInterface;

// Writes the three keys every conversation ends with: "ResponseText", "ErrorCode", "Status".
// A code the constants table does not name is passed as the text the device gave.
void writeOutcome(QMap<QString, QString> &record, const QString &errorCode, const QString &responseText,
                  const QString &status);
void writeOutcome(QMap<QString, QString> &record, int errorCode, const QString &responseText, const QString &status);

class ZPINPADManage : public QObject
{
    Q_OBJECT
public:
    ZPINPADManage(CommunicationChannelType type, QObject *parent = nullptr);
    ~ZPINPADManage() override;

    // ---- session ----
    void setEthernetConf(const QString &first, const QString &second);
    void setEMVConf(bool quickChip);
    void setServiceType(ServiceType type);
    bool open();
    bool isOpen();
    void close();
    void resetTransactionData();
    // Lends the caller's request and result records to the session for one service call;
    // releaseRecords() ends the loan before the call returns.
    bool checkDataToStart(nuv::TransactionRecord &request, nuv::TransactionRecord &response);
    void releaseRecords();
    bool holdsCallerRecords() const { return m_request || m_response; }
    bool managerWork();
    // A TestResult, as int.
    int applicationTest();

    // ---- card reading ----
    bool transactionBegin();
    bool processAuthMsg(const QByteArray &reply);
    bool transactionOnGen();
    bool processPinMsg(const QByteArray &reply);
    bool disableConfirmPrompt();
    bool isQuickChipEnable() const { return m_quickChipEnabled; }

    // ---- EMV and completion ----
    bool transactionOnEMV();
    bool EMVPurchaseTransaction();
    bool EMVRefundTransaction();
    bool transactionOnQuickChip();
    bool processEMVStruct(const QByteArray &message);
    void getEMVData();
    void EMVCallBack(const nuv::TransactionRecord &record, nuv::TransactionRecord &result);
    void EMVQuickChipCallBack(const nuv::TransactionRecord &record, nuv::TransactionRecord &result);
    void MSRCallBack(const nuv::TransactionRecord &record, nuv::TransactionRecord &result);
    bool enableEMV();
    bool disEnableEMV();
    void transactionEnd();
    void processEncryptTrackData(const QMap<QString, QString> &tags);
    void parseTransArmorData(QString data);

    // ---- registration and status ----
    int registerTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result);
    int unregisterTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result);
    int getTerminalStatus(nuv::TransactionRecord &request, nuv::TransactionRecord &result);

    // ---- signature ----
    bool isPinPadSupportSignatrue();
    bool isdevicaNameInList(const QString &name);
    bool displayElecSignature();
    QByteArray getElecSignature();

    // ---- device content ----
    bool UploadImage();
    bool setImageList();
    bool UploadMessage();
    void initImageValueList();
    void initFileMap();
    bool readFile(const QString &path, QString &content);
    bool writeFile(const QString &name, const QString &content);

    // ---- custom prompts ----
    bool PinPadProcessSingalMessageRequest();
    int convertPinPadCustomMsg(const QMap<QString, QString> &request, QStringList &list);
    int processResponseMsgByMessageList(const QStringList &list, const QByteArray &data,
                                        QMap<QString, QString> &response);
    // The pinpad's answer to the request of `list`: parsed, and its status written into
    // `response` whenever it carries the request's message number, also when the parse
    // reports a failure (the failure rows of a 60 or 61 answer). The parse result.
    bool processCustomMsgAnswer(const QStringList &list, const QByteArray &reply, QMap<QString, QString> &response);
    int process_21_Messageresponse(const QByteArray &data, QMap<QString, QString> &response);
    int process_24_Messageresponse(const QByteArray &data, QMap<QString, QString> &response);
    int process_60_Messageresponse(const QStringList &list, const QByteArray &data, QMap<QString, QString> &response);
    int process_61_Messageresponse(const QByteArray &data, QMap<QString, QString> &response);

    // ---- inspection (diagnostics and tests) ----
    CommunicationChannelType channelType() const { return m_channelType; }
    ServiceType serviceType() const { return m_serviceType; }
    QString totalAmount() const { return m_totalAmount; }
    QString cashBackAmount() const { return m_cashBackAmount; }
    QMap<QString, QString> emvTags() const { return m_emvTags; }
    QStringList imageList() const { return m_imageList; }
    // The link every conversation uses; null for a channel type without one.
    ZCommunicationProtocolInterface *link() const { return m_link; }
    // The Bluetooth link (channel type 3), for its device seam; null otherwise.
    BluetoothChannel *bluetoothLink() const { return m_bluetoothLink; }

    // Width of each card configuration field when the record is written back.
    static const int dfLen[20];
    // Rows of the advertisement table: 0 (placeholder) to 30.
    static constexpr int kImageRows = 31;

    // A phase of a transaction on the pinpad (the card step, the completion) has one deadline
    // of its own, `nominalMs` from now (as shortened by the wait seam): every wait inside it
    // ends by then, however each message's own wait runs, and no message goes out after it
    // but the offline message of transactionEnd(). endPhase() lifts it.
    void beginPhase(int nominalMs);
    void endPhase();

signals:
    // Ends the conversation in progress: the link's wait ends at once, every exchange after it
    // fails without writing, and only the offline message of transactionEnd() still goes out.
    void Cancel();
    void Connected();
    void Error();
    void DisplayStatus(QString status);
    // A ProgressPoint, its text and the wait in seconds that follows (0 for none).
    void Progress(int point, QString text, int timeoutSeconds);

private:
    // The three kinds of call of every conversation.
    bool request(const QByteArray &message, QByteArray &reply, int nominalMs);
    bool request(const QByteArray &message, QByteArray &reply);
    bool notice(const QByteArray &message);
    bool followUp(QByteArray &reply);
    // Reports `point` before a wait of `nominalMs` (as shortened by the wait seam).
    void reportWait(ProgressPoint point, int nominalMs, const QString &text = QString());
    // The wait for a call of `nominalMs`: as shortened by the wait seam, and no longer than
    // the phase has left; 0 once the phase is over.
    int waitMs(int nominalMs) const;

    // The operation's records; both are optional, so every access goes through these.
    QString requestValue(const QString &key) const;
    QString resultValue(const QString &key) const;
    void setResult(const QString &key, const QString &value);
    // The outcome into the caller's result record, when there is one.
    void writeResult(const QString &errorCode, const QString &responseText, const QString &status);
    void writeResult(int errorCode, const QString &responseText, const QString &status);

    QString amountWithCashBack() const;
    void connectLink(ZCommunicationProtocolInterface *link);
    int terminalExchange(QJsonObject &answer);

    CommunicationChannelType m_channelType;
    QString m_authEchoHead;
    QString m_authEchoTail;
    QString m_totalAmount;
    QString m_cashBackAmount;
    bool m_quickChipEnabled = false;
    ServiceType m_serviceType = ServiceDefault;
    nuv::TransactionRecord *m_request = nullptr;
    nuv::TransactionRecord *m_response = nullptr;
    QMap<QString, QString> m_emvTags;
    QMap<QString, QString> m_emvTagLengths;
    ZCommunicationProtocolInterface *m_link = nullptr;
    QDeadlineTimer m_phase{QDeadlineTimer::Forever};
    ZCommunicationProtocolInterface *m_ethernetLink = nullptr; // owned
    BluetoothChannel *m_bluetoothLink = nullptr;               // owned
    QStringList m_imageList;
    QMap<QString, QString> m_messageFileMap;
};

} // namespace pinpad
