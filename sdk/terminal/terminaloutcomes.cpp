/*
 * Turns the integers returned by the pinpad service, together with the transaction's record, into
 * the step the terminal worker takes next. The card step passes through applicationTestOutcome and
 * then cardStepOutcome; finalization passes through withApprovalCode and then finalizationOutcome.
 * Two helpers shape the errors and differ in what they keep: failure() replaces any error code in
 * the record, while declined() lets a gateway's own code stand. Records are taken by value and
 * moved on, so the caller's copy does not change unless it is moved in.
 */
#include "terminaloutcomes.h"

#include "zpinpaderrorcode.h"
#include "nuvconstants.h"
#include "pinpadtypes.h"
#include "requesttypes.h"

namespace nuv {

namespace {

using pinpad::CardStepResult;
using pinpad::CompletionResult;
using pinpad::TestResult;

// An "ErrorCode" already in the record is overwritten; its other fields stay. With an empty record
// the signal carries the code alone.
TerminalOutcome failure(int code, TransactionRecord record, const QString &warning = QString())
{
    record.insert(QString::fromLatin1(_ErrorCode_), QString::number(code));
    return {TerminalOutcome::Error, std::move(record), warning};
}

bool approved(const TransactionRecord &record)
{
    // The match is exact, case included.
    return record.value(QString::fromLatin1(_Status_)) == QLatin1String(_SUCCESS_);
}

// The gateway could not be reached or did not answer: the pinpad still ends the transaction
// as declined, and the application learns what happened to the gateway.
bool isGatewayFailure(const QString &errorCode)
{
    return errorCode == QString::number(TAMRIX_ERR_PROXY_NETWORK)
        || errorCode == QString::number(TAMRIX_ERR_TIMEOUT_PROXY);
}

// When the gateway declined, its own code is what the application needs; 155 stands for a
// pinpad or card that did not complete an approval, or an outcome with no code at all.
TerminalOutcome declined(TransactionRecord record)
{
    // Either code is enough: a decline with a "ResponseCode" and no "ErrorCode" goes out as it
    // came.
    const bool gatewayCode = !record.value(QString::fromLatin1(_ErrorCode_)).isEmpty()
        || !record.value(QString::fromLatin1(_ResponseCode_)).isEmpty();
    // An approved record gets 155 even if it carries a response code, because otherwise the error
    // would go out with nothing but an approval in it.
    if (approved(record) || !gatewayCode)
        record.insert(QString::fromLatin1(_ErrorCode_), QString::number(TAMRIX_ERR_PINPAD_DECLINED));
    return {TerminalOutcome::Error, std::move(record), QString()};
}

// For results where the pinpad has no verdict of its own to add: the record's status alone
// decides, and anything but success is a decline.
TerminalOutcome byStatus(TransactionRecord record)
{
    if (approved(record))
        return {TerminalOutcome::Finished, std::move(record), QString()};
    return declined(std::move(record));
}

} // namespace

TerminalOutcome applicationTestOutcome(int testResult)
{
    const QString returned = QStringLiteral("communicateTest returned [%1];").arg(testResult);
    switch (TestResult(testResult)) {
    // The default outcome: Continue, with an empty record and no warning.
    case TestResult::Ready: return {};
    case TestResult::SerialNotDefined:
        return failure(TAMRIX_ERR_PINPAD_CONNECT_FAIL, {},
                       returned + QStringLiteral("Device Serial Number not defined for your terminal."));
    case TestResult::Busy:
        return failure(
            TAMRIX_ERR_PINPAD_BUSY, {},
            returned + QStringLiteral("PinPad busy, please wait for the current transaction to finish and try again."));
    default:
        // Shares its code with the undefined serial number, so only the logged warning, with the
        // returned number in it, tells the two apart.
        return failure(TAMRIX_ERR_PINPAD_CONNECT_FAIL, {},
                       returned
                           + QStringLiteral("Connect PinPad fail,Please check cable/configuration and try again."));
    }
}

TerminalOutcome cardStepOutcome(int deviceResult, TransactionRecord answer)
{
    switch (CardStepResult(deviceResult)) {
    case CardStepResult::Done: return {TerminalOutcome::CardData, std::move(answer), QString()};
    case CardStepResult::Cancelled: return failure(TAMRIX_ERR_PINPAD_CANCEL, std::move(answer));
    case CardStepResult::TimedOut: return failure(TAMRIX_ERR_PINPAD_TIMEOUT, std::move(answer));
    case CardStepResult::NotOpen: return failure(TAMRIX_ERR_PINPAD_INVALID, std::move(answer));
    default: break;
    }
    // Only results without a case above get here; cancel, timeout and a closed link return without
    // looking up a status text.
    const QString statusKey = QStringLiteral("EMV1010");
    if (answer.contains(statusKey)) {
        // The pinpad's status code travels as hexadecimal text of its characters.
        const QByteArray bytes = QByteArray::fromHex(answer.value(statusKey).toLatin1());
        // For instance, the text "3132" becomes the bytes "12", and that is the code looked up.
        // The text found replaces a "ResponseText" already in the answer.
        answer.insert(QString::fromLatin1(_ResponseText_),
                      pinpad::ZPinPadErrorCode::getErrorByCode(QString::fromUtf8(bytes)));
    }
    return failure(TAMRIX_ERR_PINPAD_FAIL, std::move(answer));
}

TransactionRecord withApprovalCode(TransactionRecord record)
{
    const QString approvalCode = QStringLiteral("EMV8A");
    // Presence counts, not content: an "EMV8A" that is there but empty is left alone. Both
    // comparisons ignore case, so "y" and "Inquiry" match too.
    if (approved(record) && !record.contains(approvalCode)
        && (record.value(QString::fromLatin1(_IsOffline_)).toUpper() == QLatin1String("Y")
            || record.value(QString::fromLatin1(_TransType_)).toLower() == QLatin1String("inquiry")))
        record.insert(approvalCode, QStringLiteral("00"));
    return record;
}

TerminalOutcome finalizationOutcome(int completionResult, TransactionRecord record)
{
    // Checked before the pinpad's result, since several branches below would replace the gateway's
    // code: a closed link, for one, would hide a proxy timeout behind the pinpad's own error.
    const QString gatewayFailure = record.value(QString::fromLatin1(_ErrorCode_));
    if (isGatewayFailure(gatewayFailure))
        return {TerminalOutcome::Error, std::move(record), QString()};

    switch (CompletionResult(completionResult)) {
    case CompletionResult::StripeOrQuickChip: return byStatus(std::move(record));
    // The record's status is not consulted here, unlike in byStatus.
    case CompletionResult::ApprovedByBoth: return {TerminalOutcome::Finished, std::move(record), QString()};
    case CompletionResult::DeclinedByBoth:
    // A mixed result covers a gateway approval that the card did not complete: declined() then
    // sees the success status and puts 155 in.
    case CompletionResult::Mixed: return declined(std::move(record));
    case CompletionResult::NotOpen:
        // Device requests close their session before the gateway is asked, by design.
        if (isDeviceRequest(record))
            return byStatus(std::move(record));
        return failure(TAMRIX_ERR_PINPAD_INVALID, std::move(record), QStringLiteral("pinpad link closed"));
    case CompletionResult::CallAgain:
        return failure(TAMRIX_ERR_PINPAD_DECLINED, std::move(record),
                       QStringLiteral("the pinpad kept asking for another authorization exchange"));
    }
    // The switch has no default, so a number outside the enumeration arrives here and ends as a
    // decline, never as an approval.
    return failure(TAMRIX_ERR_PINPAD_DECLINED, std::move(record),
                   QStringLiteral("unexpected result %1").arg(completionResult));
}

} // namespace nuv
