// Custom prompts: a message shown on the pinpad, a selection question and the numeric
// questions of the message table.
#include "zpinpadmanage.h"

#include "zmessage.h"
#include "logging.h"
#include "nuvconstants.h"
#include "waits.h"

namespace pinpad {

namespace {

// The limit is inclusive: 30 characters are accepted, 31 give -1.
constexpr int kMaxMessageText = 30;
constexpr char kEsc = 0x1B;

} // namespace

// Builds the message as a list of parts for ZMessage to assemble. It returns -1 for a text that is
// empty or too long and -2 for an unknown message index. Parts are appended, so the caller has to
// pass an empty list.
int ZPINPADManage::convertPinPadCustomMsg(const QMap<QString, QString> &request, QStringList &list)
{
    ZMessage codec; // the message table lives with a codec object
    Q_UNUSED(codec);
    const QString type = request.value(QStringLiteral("TransType"));
    if (type == QLatin1String("AskNumberQuestion"))
        return ZMessage::getMessageListByID(request.value(QStringLiteral("MessageIndex")), list) ? 0 : -2;
    if (type == QLatin1String("AskSelectionQuestion") || type == QLatin1String("ShowMessage")) {
        const QString text = request.value(QStringLiteral("MessageText"));
        if (text.isEmpty() || text.size() > kMaxMessageText)
            return -1;
        // The order matters: the first part is the message number, which processCustomMsgAnswer
        // later compares with the reply and which picks the handler for the answer.
        list << QStringLiteral("24")
             << QLatin1String(type == QLatin1String("ShowMessage") ? ZMessage::kMessageFormFile
                                                                   : ZMessage::kSelectionFormFile)
             << QStringLiteral("TPROMPTLINE1,") << text;
        return 0;
    }
    // An unknown type also gives 0, but leaves the list empty; the caller recognises it by that.
    return 0;
}

// Handles one device request from conversion to result. True means that the request was dealt
// with, not that it succeeded: a wrong index, a bad length and a timeout all return true, and the
// outcome stands in the result fields.
bool ZPINPADManage::PinPadProcessSingalMessageRequest()
{
    QMap<QString, QString> response;
    // This local copy hides the request() method, which is why the call further down needs this->.
    // Without a current request the record is empty, its type is unknown, and it is refused below.
    const nuv::TransactionRecord request = m_request ? *m_request : nuv::TransactionRecord();
    const QString type = request.value(QStringLiteral("TransType"));
    // Every way out goes through this lambda; a plain return would drop what was written to
    // response.
    const auto finish = [this, &response](bool handled) {
        for (auto it = response.constBegin(); it != response.constEnd(); ++it)
            setResult(it.key(), it.value());
        return handled;
    };

    QStringList list;
    const int converted = convertPinPadCustomMsg(request, list);
    if (converted == -2) {
        writeOutcome(response, TAMRIX_ERR_INVALID_MESSAGE, QStringLiteral("Invalid MessageIndex."),
                     QStringLiteral("fail"));
        return finish(true);
    }
    if (converted == -1) {
        writeOutcome(response, TAMRIX_ERR_INVALID_MESSAGE_ID, QStringLiteral("Invalid Message Length"),
                     QStringLiteral("fail"));
        return finish(true);
    }
    // An empty frame is refused like an empty list, so nothing that could not be assembled reaches
    // the pinpad.
    const QByteArray frame = ZMessage::buildMsgByMessageList(list);
    if (list.isEmpty() || frame.isEmpty()) {
        // A type this pinpad has no prompt for: refused before anything is sent.
        qCWarning(lcPinpadService, "device request with an unknown TransType");
        writeOutcome(response, TAMRIX_ERR_INVALID_TRANS, QStringLiteral("Unknown device request type"),
                     QStringLiteral("fail"));
        return finish(true);
    }

    // A shown message has no answer to wait for, so success means that the notice went through,
    // not that someone has read it.
    if (type == QLatin1String("ShowMessage")) {
        if (notice(frame))
            writeOutcome(response, TAMRIX_ERR_NONE, QStringLiteral("Complete"), QStringLiteral("success"));
        else
            writeOutcome(response, TAMRIX_ERR_PINPAD_TIMEOUT, QStringLiteral("Pin Pad Timeout"),
                         QStringLiteral("timeOut"));
        return finish(true);
    }

    QByteArray reply;
    // Reported before the request, because the request returns only with an answer or a failure.
    reportWait(ProgressWaitingForCustomer, nuv::waits::kPinpadResponseMs);
    if (!this->request(frame, reply)) {
        writeOutcome(response, TAMRIX_ERR_PINPAD_TIMEOUT, QStringLiteral("PinPad Timeout"), QStringLiteral("timeOut"));
        return finish(true);
    }
    return finish(processCustomMsgAnswer(list, reply, response));
}

// Checks an answer against the message that was sent and fills response from it. The first list
// part plus a dot, such as "24.", must open the reply, so an answer to another message is not read
// by the wrong handler.
bool ZPINPADManage::processCustomMsgAnswer(const QStringList &list, const QByteArray &reply,
                                           QMap<QString, QString> &response)
{
    if (list.isEmpty())
        return false;
    QByteArray data;
    const bool parsed = ZMessage::parseMsgByMessageList(list, reply, data);
    // A 61 answer parses as failed unless its status is "2"; its status still answers the request.
    // An answer of another message number leaves the response without answer keys.
    if (reply.startsWith(list.at(0).toLatin1() + '.'))
        processResponseMsgByMessageList(list, data, response);
    // The handler's own return value is not passed on. False can therefore come together with a
    // filled response, which the caller still copies into the results.
    return parsed;
}

// Picks the handler by message number, since the same status character means different things in
// different messages: '2' is a failure in 21 but the success in 60 and 61. The result is 0 when an
// outcome was written and -1 when response was left as it was.
int ZPINPADManage::processResponseMsgByMessageList(const QStringList &list, const QByteArray &data,
                                                   QMap<QString, QString> &response)
{
    if (list.isEmpty())
        return -1;
    const QString &number = list.at(0);
    if (number == QLatin1String("21"))
        return process_21_Messageresponse(data, response);
    if (number == QLatin1String("24"))
        return process_24_Messageresponse(data, response);
    if (number == QLatin1String("60"))
        return process_60_Messageresponse(list, data, response);
    if (number == QLatin1String("61"))
        return process_61_Messageresponse(data, response);
    return -1;
}

// The pinpad's own answer codes ("101" to "109", "10E") are the device's status, not an SDK
// result; the constants table has no names for them, and they are passed on as written here.
int ZPINPADManage::process_21_Messageresponse(const QByteArray &data, QMap<QString, QString> &response)
{
    if (data.isEmpty())
        return -1;
    const QString fail = QStringLiteral("fail");
    // The first byte is the status and the rest is the customer's input: "0123" gives success with
    // the text "123". Most failures are "10" plus the status character, so '4' becomes "104" and
    // 'E' becomes "10E"; '1' takes the cancel constant instead.
    switch (data.at(0)) {
    case '0':
        writeOutcome(response, TAMRIX_ERR_NONE, QString::fromLatin1(data.mid(1)), QStringLiteral("success"));
        break;
    case '1':
        writeOutcome(response, TAMRIX_ERR_PINPAD_CANCEL, QStringLiteral("User/Operator canceled"),
                     QStringLiteral("cancel"));
        break;
    case '2': writeOutcome(response, QStringLiteral("102"), QStringLiteral("Button pressed"), fail); break;
    case '4': writeOutcome(response, QStringLiteral("104"), QStringLiteral("Invalid form"), fail); break;
    case '5': writeOutcome(response, QStringLiteral("105"), QStringLiteral("Invalid format"), fail); break;
    case '6': writeOutcome(response, QStringLiteral("106"), QStringLiteral("Invalid prompt"), fail); break;
    case '8':
        writeOutcome(response, QStringLiteral("108"),
                     QStringLiteral("Returned input data encoded using base64 barcode key"), fail);
        break;
    case '9': writeOutcome(response, QStringLiteral("109"), QStringLiteral("Declined/Rejected"), fail); break;
    case 'E':
        writeOutcome(response, QStringLiteral("10E"),
                     QStringLiteral("Error occurred during preparation of response message; no return data included"),
                     fail);
        break;
    // A status without a case, such as '3' or '7', writes nothing.
    default: return -1;
    }
    return 0;
}

int ZPINPADManage::process_24_Messageresponse(const QByteArray &data, QMap<QString, QString> &response)
{
    if (data.isEmpty())
        return -1;
    switch (data.at(0)) {
    case '0':
        // Status '0' alone does not mean an answer: followed by ESC it is a cancel, reported with
        // the text "C". The size test comes first because '0' may stand alone, which is a success
        // with empty text.
        if (data.size() > 1 && data.at(1) == kEsc)
            writeOutcome(response, TAMRIX_ERR_PINPAD_CANCEL, QStringLiteral("C"), QStringLiteral("cancel"));
        else
            writeOutcome(response, TAMRIX_ERR_NONE, QString::fromLatin1(data.mid(1)), QStringLiteral("success"));
        break;
    case '1':
        writeOutcome(response, QStringLiteral("101"), QStringLiteral("Cancelled"), QStringLiteral("cancel"));
        break;
    // In this message '8' is a timeout, while in message 21 it announces encoded barcode data, so
    // the two switches cannot be merged.
    case '8':
        writeOutcome(response, TAMRIX_ERR_PINPAD_TIMEOUT, QStringLiteral("PinPad Timeout"), QStringLiteral("timeOut"));
        break;
    default: return -1;
    }
    return 0;
}

int ZPINPADManage::process_60_Messageresponse(const QStringList &list, const QByteArray &data,
                                              QMap<QString, QString> &response)
{
    Q_UNUSED(list);
    // Unlike the other handlers, this one treats empty data as a failure instead of returning -1,
    // so an outcome is written in every case.
    if (!data.isEmpty() && data.at(0) == '2')
        writeOutcome(response, TAMRIX_ERR_NONE, QStringLiteral("Enable/Disable the function successful"),
                     QStringLiteral("success"));
    else
        writeOutcome(response, QStringLiteral("101"), QStringLiteral("Enable/Disable the function fail"),
                     QStringLiteral("fail"));
    return 0;
}

int ZPINPADManage::process_61_Messageresponse(const QByteArray &data, QMap<QString, QString> &response)
{
    if (data.isEmpty())
        return -1;
    const QString fail = QStringLiteral("fail");
    // '2' is the success here and whatever follows it is handed on as text. The listed failures
    // become "10" plus the status character, for example '5' becomes "105".
    switch (data.at(0)) {
    case '2':
        writeOutcome(response, TAMRIX_ERR_NONE, QString::fromLatin1(data.mid(1)), QStringLiteral("success"));
        break;
    case '1': writeOutcome(response, QStringLiteral("101"), QStringLiteral("Failed, Unknown Error"), fail); break;
    case '3':
        writeOutcome(response, QStringLiteral("103"), QStringLiteral("Error, one or more of parameters has invalid ID"),
                     fail);
        break;
    case '4':
        writeOutcome(response, QStringLiteral("104"),
                     QStringLiteral("Error, one or more of parameters was not updated."), fail);
        break;
    case '5':
        writeOutcome(response, QStringLiteral("105"), QStringLiteral("Message rejected, wrong message format."), fail);
        break;
    case '9':
        writeOutcome(response, QStringLiteral("109"), QStringLiteral("Message rejected, cannot be executed."), fail);
        break;
    // An unlisted status, '0' included, leaves response without an outcome.
    default: return -1;
    }
    return 0;
}

} // namespace pinpad
