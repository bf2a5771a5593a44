// Card reading: from the online message to stripe data, a PIN block or the start of an EMV
// transaction.
#include "zpinpadmanage.h"

#include "zmessage.h"
#include "logging.h"
#include "nuvconstants.h"
#include "waits.h"
#include "zcommunicationprotocolinterface.h"

namespace pinpad {

namespace {

// "TOTAL DUE" and dots up to 94 characters, then "$" and the amount with its decimal point
// before the last two digits (5 cents show as $.5, as the pinpad has always shown them).
QString totalDueLine(qint64 cents)
{
    // For 12345 cents the point goes in at position 3, giving "123.45". The label is 9 characters
    // and gets 85 dots, so "$" is always the 95th character. With a single digit, qMax holds the
    // position at 0.
    QString amount = QString::number(cents);
    amount.insert(qMax(0, amount.size() - 2), QLatin1Char('.'));
    return QStringLiteral("TOTAL DUE").leftJustified(94, QLatin1Char('.')) + QLatin1Char('$') + amount;
}

// Covers the failures only; processPinMsg handles status 0 itself. Codes without a case, such as
// 5, share the general text.
QString pinStatusText(int status)
{
    switch (status) {
    case 1: return QStringLiteral("Cancelled");
    case 2: return QStringLiteral("Invalid Length");
    case 3: return QStringLiteral("Invalid Index");
    case 4: return QStringLiteral("PIN key pressed");
    case 6: return QStringLiteral("Invalid prompt");
    case 9: return QStringLiteral("Request declined");
    default: return QStringLiteral("Error");
    }
}

} // namespace

QString ZPINPADManage::amountWithCashBack() const
{
    // The amount message takes the whole amount and the cash-back part of it (it sends the
    // difference and the cash-back), and the total line shows the whole amount; the total
    // of checkDataToStart leaves cash-back out.
    qint64 sum = 0;
    // A total of "1280" and a cash-back of "500" give "1780". checkDataToStart already sets both
    // to 0 when their sum does not fit, so falling back to the total alone is a second guard.
    if (__builtin_add_overflow(m_totalAmount.toLongLong(), m_cashBackAmount.toLongLong(), &sum))
        return m_totalAmount;
    return QString::number(sum);
}

// Runs the fixed opening messages, then lets the first answer after the card or PIN prompt choose
// the path. Results go into the caller's record as each step succeeds, so a false return can leave
// some keys already written.
bool ZPINPADManage::transactionBegin()
{
    qCDebug(lcPinpadService, "enter transactionBegin");
    // The result is ignored on purpose of flow: a pinpad that does not give or take its
    // configuration still goes on to the online message.
    disableConfirmPrompt();

    QByteArray reply;
    if (!request(ZMessage::buildOnlineMsg(), reply) || !ZMessage::parseOnlineResMsg(reply))
        return false;

    // Any text in GetPinBlock selects this path, even "0"; only an empty or absent value leads to
    // the card prompt.
    if (!requestValue(QStringLiteral("GetPinBlock")).isEmpty()) {
        // PIN only: the account comes with the request; no amount is shown.
        reportWait(ProgressWaitingForPin, nuv::waits::kPinpadResponseMs);
        if (!request(ZMessage::buildPinReqMsg(requestValue(QStringLiteral("AccountNum"))), reply))
            return false;
    } else {
        if (!notice(ZMessage::build_EMV_14_Message(requestValue(QStringLiteral("TransType")))))
            return false;
        // This message gets the total without cash-back, while the total line and the amount
        // message below use the sum of both.
        if (!request(ZMessage::build_EMV_04_Message(requestValue(QStringLiteral("Medium")), m_totalAmount), reply)
            || !ZMessage::parsePaymenType(reply))
            return false;
        if (!notice(ZMessage::build_28_Message(120, totalDueLine(amountWithCashBack().toLongLong()), false)))
            return false;
        // The cardholder presents the card now; the answer is the first message after it.
        reportWait(ProgressWaitingForCard, nuv::waits::kPinpadResponseMs);
        // For a total of 1280 and a cash-back of 500 this passes "1780" and "500".
        if (!request(ZMessage::buildAmountMsg(amountWithCashBack(), m_cashBackAmount), reply))
            return false;
    }

    if (reply.startsWith(ZMessage::kAuthRequest)) {
        // The order matters: transactionOnGen looks at the EntryModel that processAuthMsg has just
        // stored.
        if (!processAuthMsg(reply) || !transactionOnGen())
            return false;
    } else if (reply.startsWith(ZMessage::kPinAnswer)) {
        if (!processPinMsg(reply))
            return false;
    } else if (reply.startsWith(ZMessage::kEMVCardStart)) {
        processEMVStruct(reply);
        // Card state 0 means inserted; any other state, or no link, takes the tapped path.
        const bool inserted = m_link && m_link->getCardTypeAndState() == 0;
        if (!inserted) {
            // Tapped: the card's authorization request follows on its own.
            QByteArray next;
            if (!followUp(next) || !processEMVStruct(next))
                return false;
            setResult(QStringLiteral("EntryModel"), QStringLiteral("ChipContactless"));
        } else if (m_quickChipEnabled) {
            // A failed quick chip transaction is ended here: the declined text is shown, one more
            // exchange is made whose answer is not looked at, and transactionEnd runs before the
            // failure is returned.
            if (!transactionOnQuickChip()) {
                notice(ZMessage::build_24_Message(QLatin1String(ZMessage::kMessageForm),
                                                  QStringLiteral("TPROMPTLINE1,PinPad Declined"), 0));
                QByteArray ignored;
                request(ZMessage::build_34_Message(QStringLiteral("R")), ignored);
                transactionEnd();
                return false;
            }
            setResult(QStringLiteral("EntryModel"), QStringLiteral("ChipContact"));
        } else {
            if (!transactionOnEMV())
                return false;
            setResult(QStringLiteral("EntryModel"), QStringLiteral("ChipContact"));
        }
        // Shared by the tapped, quick chip and full EMV paths, and reached only when the chosen
        // one succeeded.
        getEMVData();
    } else if (reply.startsWith(ZMessage::kEMVFinal)) {
        // The pinpad ended the transaction at once; its tags carry the reason (tag 1010).
        processEMVStruct(reply);
        getEMVData();
        return false;
    } else {
        qCWarning(lcPinpadService, "unknown message");
        return false;
    }

    qCDebug(lcPinpadService, "exit transactionBegin");
    return true;
}

bool ZPINPADManage::processAuthMsg(const QByteArray &reply)
{
    ZMessage::ZCardData card;
    // On -1 nothing has been written to the result. The echo head and tail go into members, so
    // they outlast this call.
    if (ZMessage::parseAuthReq(reply, card, m_authEchoHead, m_authEchoTail) == -1)
        return false;

    // A key id marks encrypted card data: the block is stored with its key id and target, and
    // account number and expiry are asked from the pinpad. Without one, the track and both values
    // come straight from the message.
    if (!card.keyId.isEmpty()) {
        setResult(QStringLiteral("KeyID"), card.keyId);
        setResult(QStringLiteral("EncrptBlock"), card.track);
        bool ok = false;
        const int target = card.encryptTarget.toInt(&ok);
        // "1" gives Track1 and "2" gives Track2; any other number, and text that is not a number,
        // gives PAN.
        setResult(QStringLiteral("EncrptTrgt"),
                  ok && target == 1       ? QStringLiteral("Track1")
                      : ok && target == 2 ? QStringLiteral("Track2")
                                          : QStringLiteral("PAN"));
        QByteArray answer;
        if (!request(ZMessage::buildPANMsg(), answer))
            return false;
        QString pan;
        // Two failures are told apart: no answer ends the reading, while an answer that does not
        // parse falls back to the account number of the authorization message. The expiry date
        // below follows the same rule.
        setResult(QStringLiteral("AccountNum"), ZMessage::parsePANMsg(answer, pan) ? pan : card.accountNum);
        if (!request(ZMessage::buildExpDateMsg(), answer))
            return false;
        QString expDate;
        setResult(QStringLiteral("ExpDate"), ZMessage::parseExpDateMsg(answer, expDate) ? expDate : card.expDate);
    } else {
        setResult(QStringLiteral("Track2"), card.track);
        setResult(QStringLiteral("AccountNum"), card.accountNum);
        setResult(QStringLiteral("ExpDate"), card.expDate);
    }

    // The PIN block is stored only together with its KSN; if either is empty, neither key is
    // written.
    if (!card.ksn.isEmpty() && !card.pinBlock.isEmpty()) {
        setResult(QStringLiteral("PinBlock"), card.pinBlock);
        setResult(QStringLiteral("KSN"), card.ksn);
    }

    // The first flag that matches wins, so a card flagged both proximity and manual is stored as
    // Proximity. Swipe is what remains when no flag is set.
    QString entry = QStringLiteral("Swipe");
    if (card.proximity)
        entry = QStringLiteral("Proximity");
    else if (card.fallbackSwipe)
        entry = QStringLiteral("EMVFallback2Swip");
    else if (card.manualEntry)
        entry = QStringLiteral("Manual");
    setResult(QStringLiteral("EntryModel"), entry);
    return true;
}

bool ZPINPADManage::transactionOnGen()
{
    if (resultValue(QStringLiteral("EntryModel")) != QLatin1String("Proximity"))
        return true;
    QByteArray reply;
    QByteArray value;
    // This value is optional: if the exchange or the parse fails, or the value is empty, the key
    // is left out and the transaction still continues.
    if (request(ZMessage::buildVariableRequest_29_Message(QStringLiteral("000606")), reply)
        && ZMessage::parseVariableResponse_29_Message(reply, value) && !value.isEmpty())
        setResult(QStringLiteral("EMV9F6E"), QString::fromLatin1(value));
    return true;
}

bool ZPINPADManage::processPinMsg(const QByteArray &reply)
{
    QString ksn;
    QString pinBlock;
    const int status = ZMessage::parsePinReq(reply, ksn, pinBlock);
    if (status == 0) {
        setResult(QStringLiteral("PinBlock"), pinBlock);
        setResult(QStringLiteral("KSN"), ksn);
        return true;
    }
    // Only the text is written here; the PIN block, KSN, error code and status are left as they
    // were.
    setResult(QString::fromLatin1(_ResponseText_), pinStatusText(status));
    return false;
}

// Reads the card configuration for the medium, sets the prompt fields to 0 and writes the whole
// record back. It also returns true when nothing had to be written.
bool ZPINPADManage::disableConfirmPrompt()
{
    const QString medium = requestValue(QStringLiteral("Medium"));
    QByteArray reply;
    if (!request(ZMessage::buildReadCardConfigMessage(medium), reply))
        return false;
    QList<QByteArray> fields;
    if (!ZMessage::parseReadCardConfig(reply, fields))
        return false;

    // The confirmation prompts are fields 6, 7 and 9 (counting from 1).
    bool changed = false;
    for (int position : {6, 7, 9}) {
        const int i = position - 1;
        // The size check allows a short answer, and a field that is not a number reads as 0 and is
        // left alone.
        if (i < fields.size() && fields.at(i).toInt() > 0) {
            fields[i] = "0";
            changed = true;
        }
    }
    // The write needs a width for every field, so only a record of exactly 20 fields is sent back;
    // a different count is left as it is on the pinpad.
    if (!changed || fields.size() != 20)
        return true;

    QByteArray record;
    // "7" in a field of width 3 becomes two spaces and "7". The last argument cuts longer values
    // to the width, so each field keeps its place in the record.
    for (int i = 0; i < 20; ++i)
        record.append(fields.at(i).rightJustified(dfLen[i], ' ', true)).append(' ');
    return request(ZMessage::buildWriteCardConfigMessage(medium, record), reply);
}

} // namespace pinpad
