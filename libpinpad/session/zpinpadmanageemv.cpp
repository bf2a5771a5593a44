// The chip side of a card transaction: EMV reading up to the card's authorization request,
// quick chip, the completions with the gateway's answer, and the pinpad's EMV switch.
#include "zpinpadmanage.h"

#include "zmessage.h"
#include "logging.h"
#include "nuvconstants.h"
#include "waits.h"
#include "zcommunicationprotocolinterface.h"

namespace pinpad {

namespace {

// A device that keeps announcing "more to follow" must not hold the session for ever.
constexpr int kMaxEmvContinuations = 64;

bool isRefund(const QString &transType)
{
    const QString t = transType.toUpper();
    return t == QLatin1String("REFUND") || t == QLatin1String("RETURN");
}

} // namespace

// Collects the tags of a chip answer that may span several messages. It returns true on every
// path, also when the status is not a success, so what the card delivered has to be read from
// m_emvTags.
bool ZPINPADManage::processEMVStruct(const QByteArray &message)
{
    QByteArray copy = message;
    // The first message plus 64 follow-ups are parsed at most. In round 64 the message is still
    // parsed, but no further one is fetched.
    for (int round = 0; round <= kMaxEmvContinuations; ++round) {
        if (!ZMessage::isEMVStatusSuccess(copy))
            break;
        // The same member maps are passed in every round, so the tags of all parts are gathered in
        // one place for getEMVData.
        ZMessage::parseEMVStruct(copy, m_emvTags, m_emvTagLengths);
        if (!ZMessage::emvMessageContinues(copy))
            break;
        if (round == kMaxEmvContinuations) {
            qCWarning(lcPinpadService, "processEMVStruct: too many continued EMV messages");
            break;
        }
        followUp(copy); // a failed follow-up leaves the copy empty and ends the loop
    }
    return true;
}

bool ZPINPADManage::transactionOnEMV()
{
    return isRefund(requestValue(QStringLiteral("TransType"))) ? EMVRefundTransaction() : EMVPurchaseTransaction();
}

bool ZPINPADManage::EMVPurchaseTransaction()
{
    QByteArray reply;
    // The payment type must be accepted before the amounts are sent; a failure here returns before
    // the second message goes out.
    if (!request(ZMessage::build_EMV_04_Message(requestValue(QStringLiteral("Medium")), m_totalAmount), reply)
        || !ZMessage::parsePaymenType(reply))
        return false;
    // The card's authorization request ("33.03") or its early end ("33.05").
    if (!request(ZMessage::buildAmountMsg(amountWithCashBack(), m_cashBackAmount), reply))
        return false;
    // Both kinds of answer take the same way through the parser, so a true result does not say
    // which of the two arrived.
    return processEMVStruct(reply);
}

bool ZPINPADManage::EMVRefundTransaction()
{
    // A refund takes the same messages as a purchase; the transaction type (message 14)
    // has told the pinpad already.
    return EMVPurchaseTransaction();
}

// Wraps the ordinary purchase exchange in the quick chip messages: 33.01 before it, 33.04 after
// it, then message 34. Each step needs the one before, and the first failure ends the sequence
// with false.
bool ZPINPADManage::transactionOnQuickChip()
{
    QByteArray reply;
    if (!request(ZMessage::build_EMV_33_01_Message(), reply) || !EMVPurchaseTransaction())
        return false;
    if (!request(ZMessage::build_EMV_33_04_QuickchipMessage(), reply))
        return false;
    // There are two ways to an approval. After a final message the approval is judged on a further
    // message, fetched with followUp; a quick chip answer carries it itself. A reply of another
    // kind counts as a failure.
    if (reply.startsWith(ZMessage::kEMVFinal)) {
        QByteArray finalMessage;
        if (!followUp(finalMessage) || !ZMessage::isQuickChipApproved(finalMessage))
            return false;
    } else if (!reply.startsWith(ZMessage::kEMVQuickChipAnswer) || !ZMessage::isQuickChipApproved(reply)) {
        return false;
    }
    if (!request(ZMessage::build_34_Message(QStringLiteral("S")), reply) || !reply.contains(ZMessage::kEMVEndAnswer))
        return false;
    // The result of this notice is not looked at: the exchange is complete by now, and a prompt
    // that could not be shown does not change the outcome.
    notice(ZMessage::build_24_Message(QLatin1String(ZMessage::kMessageForm),
                                      QStringLiteral("TPROMPTLINE1,Please Remove Card"), 0));
    return true;
}

// Turns the tags gathered by processEMVStruct into results, so it has to run after the card
// exchange. Every tag is passed on as "EMV" plus its name, for example "EMV57"; card number, PIN
// data and encrypted data are then derived from single tags.
void ZPINPADManage::getEMVData()
{
    for (auto it = m_emvTags.constBegin(); it != m_emvTags.constEnd(); ++it)
        setResult(QStringLiteral("EMV") + it.key(), it.value());

    // Tag 57 is the track 2 equivalent data, with D as the separator and an F that fills an odd
    // number of digits to whole bytes. "1234D2512F" becomes "1234=2512" with account number
    // "1234". Without a separator the whole value is taken as the account number.
    QString track = m_emvTags.value(QStringLiteral("57"));
    if (!track.isEmpty()) {
        track.replace(QLatin1Char('D'), QLatin1Char('='));
        if (track.endsWith(QLatin1Char('F')))
            track.chop(1);
        const int eq = track.indexOf(QLatin1Char('='));
        setResult(QStringLiteral("AccountNum"), eq < 0 ? track : track.left(eq));
        setResult(QStringLiteral("Track2"), track);
    }

    const QString pinData = m_emvTags.value(QStringLiteral("99"));
    if (!pinData.isEmpty()) {
        const QString decoded = QString::fromLatin1(QByteArray::fromHex(pinData.toLatin1()));
        // The tag is hex, so 72 hex digits give these 36 characters: the first 16 are the PIN
        // block and the other 20 the KSN. With another length neither result is set.
        if (decoded.size() == 36) {
            setResult(QStringLiteral("PinBlock"), decoded.left(16));
            setResult(QStringLiteral("KSN"), decoded.right(20));
        }
    }

    processEncryptTrackData(m_emvTags);
}

void ZPINPADManage::processEncryptTrackData(const QMap<QString, QString> &tags)
{
    const QString value = tags.value(QStringLiteral("FF21"));
    if (value.isEmpty())
        return;
    // The tag's value is hex of a text with colons, so it is decoded before it is split.
    parseTransArmorData(QString::fromLatin1(QByteArray::fromHex(value.toLatin1())));
}

void ZPINPADManage::parseTransArmorData(QString data)
{
    // The parts are encrypted block, target and key id: "A:3:B" gives block "A", target "PAN" and
    // key "B". Other than three parts set nothing. An unknown target still sets block and key, but
    // no EncrptTrgt.
    const QStringList parts = data.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return;
    if (parts.at(1) == QLatin1String("1"))
        setResult(QStringLiteral("EncrptTrgt"), QStringLiteral("Track1"));
    else if (parts.at(1) == QLatin1String("2"))
        setResult(QStringLiteral("EncrptTrgt"), QStringLiteral("Track2"));
    else if (parts.at(1) == QLatin1String("3"))
        setResult(QStringLiteral("EncrptTrgt"), QStringLiteral("PAN"));
    setResult(QStringLiteral("EncrptBlock"), parts.at(0));
    setResult(QStringLiteral("KeyID"), parts.at(2));
}

// Sends the gateway's answer to the card and adds the card's reply to result. A message without a
// usable reply is passed over and the next one is still sent.
void ZPINPADManage::EMVCallBack(const nuv::TransactionRecord &record, nuv::TransactionRecord &result)
{
    ZMessage codec;
    const QList<QByteArray> messages = codec.buildEMVResponseMessage(record);
    for (const QByteArray &message : messages) {
        QByteArray reply;
        if (!request(message, reply))
            continue;
        const bool another = reply.startsWith(ZMessage::kEMVAuthRequest);
        const bool isFinal = reply.startsWith(ZMessage::kEMVFinal);
        if (!another && !isFinal)
            continue;
        // Local maps keep the tags of the completion apart from those of the authorization request
        // in m_emvTags.
        QMap<QString, QString> tags;
        QMap<QString, QString> lengths;
        ZMessage::parseEMVStruct(reply, tags, lengths);
        for (auto it = tags.constBegin(); it != tags.constEnd(); ++it)
            result.insert(QStringLiteral("EMV") + it.key(), it.value());
        // A new authorization request means the transaction goes on, so the caller is told so and
        // the pinpad is not taken offline. A final answer closes it with message 34 and
        // transactionEnd, whatever comes back to message 34.
        if (another) {
            result.insert(QStringLiteral("TransactionContinue"), QStringLiteral("TransactionContinue"));
        } else {
            QByteArray ignored;
            request(ZMessage::build_34_Message(QStringLiteral("R")), ignored);
            transactionEnd();
        }
    }
}

void ZPINPADManage::EMVQuickChipCallBack(const nuv::TransactionRecord &record, nuv::TransactionRecord &result)
{
    Q_UNUSED(result);
    // Just the success value counts as approved; a record without a status shows the customer a
    // decline.
    const bool approved = record.value(QString::fromLatin1(_Status_)) == QLatin1String(_SUCCESS_);
    const QString text = QStringLiteral("TPROMPTLINE1,")
        + (approved ? QStringLiteral("Transaction Approved") : QStringLiteral("Transaction Declined"));
    notice(ZMessage::build_24_Message(QLatin1String(ZMessage::kMessageForm), text, 0));
    QByteArray ignored;
    request(ZMessage::build_34_Message(QStringLiteral("R")), ignored);
    transactionEnd();
}

void ZPINPADManage::MSRCallBack(const nuv::TransactionRecord &record, nuv::TransactionRecord &result)
{
    Q_UNUSED(result);
    const bool approved = record.value(QString::fromLatin1(_Status_)) == QLatin1String(_SUCCESS_);
    // The approval is sent with the stored head and tail around it. Unlike the chip callbacks,
    // this one does not end in transactionEnd.
    notice(ZMessage::buildMSRAuthRspMessage(approved, m_authEchoHead, m_authEchoTail));
}

bool ZPINPADManage::enableEMV()
{
    QByteArray reply;
    // disEnableEMV writes the same two items with "0" in both. The lists must stay in step, or an
    // item switched here would not be switched back there.
    const QList<ZConfigurationWriteData> items{{19, 1, QStringLiteral("1")}, {8, 1, QStringLiteral("9")}};
    // The reply is judged only when the request succeeded; both must hold for true.
    return request(ZMessage::build_60_Message(items), reply) && ZMessage::isConfigurationWriteAccepted(reply);
}

bool ZPINPADManage::disEnableEMV()
{
    QByteArray reply;
    const QList<ZConfigurationWriteData> items{{19, 1, QStringLiteral("0")}, {8, 1, QStringLiteral("0")}};
    return request(ZMessage::build_60_Message(items), reply) && ZMessage::isConfigurationWriteAccepted(reply);
}

void ZPINPADManage::transactionEnd()
{
    qCDebug(lcPinpadService, "transactionEnd");
    // Also after a cancel: the offline message is what takes the pinpad off its prompt.
    if (m_link)
        m_link->sendDespiteCancel(ZMessage::buildOfflineMsg(), nuv::waits::ms(nuv::waits::kPinpadAckMs));
}

} // namespace pinpad
