/*
 * Prepares an answer for the application in two separate steps. One copies the published keys out
 * of a transaction's record and hides card numbers in the result; the other works out code, text
 * and status from the result code. The copying step masks the account number first, then searches
 * the source record for card numbers, so that one echoed in another value is hidden too. The
 * shaping step reads the code with a strict parser and looks its text up in a table that is built
 * once and then only read. Shaping masks nothing itself: it passes on a given response text as it
 * finds it.
 */
#include "resulttexts.h"

#include <QRegularExpression>

#include "nuvsdk.h"
#include "receiptkeys.h"
#include "settings.h"

#include <QHash>

namespace nuv {

namespace {

// One row of the constant table below. The text is a Latin-1 literal, decoded when the lookup
// table is built, so a new row must stay within Latin-1.
struct ResultText
{
    int code;
    const char *text;
};

// One row per SDK result code that has a text; the status is "fail" except for 100
// ("success") and the time-outs 117 to 120 ("timeOut").
// clang-format off
constexpr ResultText kResultTexts[] = {
    {TAMRIX_ERR_NONE, "No Error"},
    {TAMRIX_ERR_INVALID_GMID, "Invalid GMID"},
    {TAMRIX_ERR_INVALID_GTID, "Invalid GTID"},
    {TAMRIX_ERR_INVALID_GMPW, "Invalid GMPW"},
    {TAMRIX_ERR_INVALID_GTRC, "Invalid GTRC"},
    {TAMRIX_ERR_INVALID_CARDTOKEN, "Invalid Card Token"},
    {TAMRIX_ERR_INVALID_DATABASE, "Invalid Database"},
    {TAMRIX_ERR_INVALID_CARDTYPE, "Processor does not support the card type"},
    {TAMRIX_ERR_INVALID_PROCESSOR, "Processor module not loaded"},
    {TAMRIX_ERR_INVALID_AMOUNT, "Invalid amount"},
    {TAMRIX_ERR_INVALID_AMOUNT_OVER, "Void amount exceeds original authorized amount"},
    {TAMRIX_ERR_INVALID_TRANSACTIONTYPE_SALE, "Offline transaction can only be used for Credit Card Sale / EBT Food Stamp Sale"},
    {TAMRIX_ERR_INVALID_TRANSACTIONTYPE_CASHBACK, "Credit / EBT Food Stamp card with cashback is not allowed"},
    {TAMRIX_ERR_INVALID_TRANSACTIONTYPE_ADDTIP, "Addtip must be based on Auth/Sale transactions"},
    {TAMRIX_ERR_INVALID_TRANSACTIONTYPE_FINALIZE, "Finalize must be based on Auth transactions"},
    {TAMRIX_ERR_INVALID_TRANSACTIONTYPE_VOID, "Original transaction has already been voided"},
    {TAMRIX_ERR_INVALID_AUTHCODE, "Offline transaction must supply AuthCode"},
    {TAMRIX_ERR_TIMEOUT_ENGINE, "Engine process timed out"},
    {TAMRIX_ERR_TIMEOUT_PROXY, "Proxy process timed out"},
    {TAMRIX_ERR_TIMEOUT_NUV, "NUV process timed out"},
    {TAMRIX_ERR_TIMEOUT_PROCESSOR, "Processor process timed out"},
    {TAMRIX_ERR_CARDTOKEN_DELETE, "Failed to delete the card token info"},
    {TAMRIX_ERR_CARDTOKEN_UPDATE, "Failed to update the card token info"},
    {TAMRIX_ERR_CARDTOKEN_CREATE, "Failed to create the card token info"},
    {TAMRIX_ERR_INVALID_TRANSACTION, "Processor not support the transaction type"},
    {TAMRIX_ERR_MIS_TRANSACTIONTYPE, "Transaction type empty"},
    {TAMRIX_ERR_MIS_MEDIUMTYPE, "Card type empty"},
    {TAMRIX_ERR_MIS_NeedSwipeCard, "NeedSwipeCard empty"},
    {TAMRIX_ERR_MIS_ENTRYMODE, "EntryMode empty"},
    {TAMRIX_ERR_MIS_CARDTOKEN, "CardToken empty"},
    {TAMRIX_ERR_MIS_CTRC, "GTRC empty"},
    {TAMRIX_ERR_MIS_SOURCENUM, "SourceTraceNum empty"},
    {TAMRIX_ERR_MISS_CARDTYPE, "CardType empty"},
    {TAMRIX_ERR_INVALID_CARDNU, "Card number invalid"},
    {TAMRIX_ERR_INVALID_EXPDATE, "Card date expired"},
    {TAMRIX_ERR_INVALID_TRACK1, "Invalid Track1"},
    {TAMRIX_ERR_INVALID_TRACK2, "Invalid Track2"},
    {TAMRIX_ERR_INVALID_AVS, "AVS Verification Failed."},
    {TAMRIX_ERR_INVALID_CVV, "CVV Verification Failed."},
    {TAMRIX_ERR_INVALID_ZIP, "ZIP Verification Failed."},
    {TAMRIX_ERR_MIS_PIN, "PIN empty"},
    {TAMRIX_ERR_MIS_KSN, "KSN empty"},
    {TAMRIX_ERR_MIS_CARDINFO, "Card data is incomplete."},
    {TAMRIX_ERR_EM_NOT_SUP_CARDTYPE, "EntryMode not support this card type."},
    {TAMRIX_ERR_EM_NOT_SUP_TRANTYPE, "EntryMode not support this transaction type."},
    {TAMRIX_ERR_SF_NOT_SUP_TRANTYPE, "Store&Forward mode not support this transaction type."},
    {TAMRIX_ERR_DUPLICATE_TRAN, "Duplicate transaction (reserved)."},
    {TAMRIX_ERR_PINPAD_BUSY, "PinPad busy, please wait for the current transaction to finish and try again."},
    {TAMRIX_ERR_PINPAD_CONNECT_FAIL, "Failed to connect to pin pad."},
    {TAMRIX_ERR_PINPAD_CANCEL, "User/Operator cancel"},
    {TAMRIX_ERR_PINPAD_TIMEOUT, "Swipe card time out"},
    {TAMRIX_ERR_PINPAD_INVALID, "PinPad unavailable"},
    {TAMRIX_ERR_PINPAD_FAIL, "Failed to read card data."},
    {TAMRIX_ERR_PINPAD_DECLINED, "PinPad declined"},
    {TAMRIX_ERR_PINPAD_INVALID_SN, "PinPad invalid serial number"},
    {TAMRIX_ERR_PINPAD_REGISTER_FAIL, "PinPad serial number registrationFailed"},
    {TAMRIX_ERR_PINPAD_REGISTER_USED, "PinPadSerialNumberRegistrationFailed, Pin pad already registered with another GMID/GTID."},
    {TAMRIX_ERR_PINPAD_NOT_SUPPORT, "PinPad Service not suport, please connect Brenwick e-mail: "},
    {TAMRIX_ERR_PROXY_NETWORK, "Payment Gateway Network Error"},
    {TAMRIX_ERR_PINPAD_UNREGISTER_FAIL, "Terminal Serial Number Unregistration failed."},
    {TAMRIX_ERR_PINPAD_NOT_REGISTERED, "No Terminal Serial Number registered for TID."},
    {TAMRIX_ERR_NUV_UNABLE_CARDTYPE, "Please check NUV config have been enabled your card type."},
    {TAMRIX_ERR_INVALID_CARDDATA, "Invalid Card Date"},
    {TAMRIX_ERR_INVALID_TRANS, "Invalid Transaction"},
    {TAMRIX_ERR_BATCH_STATE, "System batch invalid, please connect Brenwick e-mail: "},
    {TAMRIX_ERR_BATCH_BUSY, "Batch is processing, please try later."},
    {TAMRIX_ERR_UNDEFINED, "Undefined error"},
    {TAMRIX_ERR_INVALID_REQUEST, "Invalid request"},
    {TAMRIX_ERR_REQUEST_TOO_LARGE, "Request too large"},
    {TAMRIX_ERR_QUEUE_FULL, "Too many transactions waiting, please try later."},
    {TAMRIX_ERR_DUPLICATE_TRACE_NUM, "Trace number in use"},
    {TAMRIX_ERR_OUT_OF_RESOURCES, "The system is out of resources (file descriptors), please try later."},
    {TAMRIX_ERR_FORKED_PROCESS, "The SDK does not run in a child process; post from the process that made the manager."},
    {TAMRIX_ERR_JOURNAL_UNAVAILABLE, "The transaction journal cannot be written."},
    {TAMRIX_ERR_JOURNAL_IN_USE, "The transaction journal is in use by another process."},
};
// clang-format on

const QHash<int, QString> &textTable()
{
    // Never destroyed, like every table a transaction's thread reads: a thread still running
    // while the process exits must not find it gone.
    static const QHash<int, QString> *table = new QHash<int, QString>([] {
        QHash<int, QString> t;
        // QHash::insert replaces an equal key, so if two rows had the same code the later one
        // would win.
        for (const ResultText &row : kResultTexts)
            t.insert(row.code, QString::fromLatin1(row.text));
        return t;
    }());
    // The table does not change after it is built, so several threads may read it through this
    // reference without a lock.
    return *table;
}

// Relies on the time-out codes being consecutive numbers: 117 and 120 are both inside the range,
// and a code added between them would count as a time-out too.
bool isTimeout(int code)
{
    return code >= TAMRIX_ERR_TIMEOUT_ENGINE && code <= TAMRIX_ERR_TIMEOUT_PROCESSOR;
}

// The published response keys, the only keys that reach the application.
constexpr const char *kPublishedKeys[] = {
    _GMID_,         _GTID_,
    _GMPW_,         _GTRC_,
    _NewGTRC_,      _SourceTraceNum_,
    _CardNum_,      _ExpDate_,
    _MediumType_,   _BrandType_,
    _CardToken_,    _Status_,
    _AuthCode_,     _ResponseCode_,
    _ResponseText_, _ErrorCode_,
    _ErrorText_,    _AuthAmt_,
    _BalanceAmt_,   "EntryMode",
    "POSProtocol",  _DeviceStatus_,
    "SN",           _ReversalStatus_,
    _ReversalText_, _NetworkErrorReason_,
};

// What a batch close's answer adds: its number, count and total.
constexpr const char *kBatchKeys[] = {_BatchNum_, _BatchCount_, _BatchAmt_};

// Must be asked of the source record: the transaction type is not a published key, so the copy
// does not bring it into the response. Case is ignored.
bool isBatchClose(const TransactionRecord &record)
{
    return record.value(QString::fromLatin1(_TransType_)).compare(QLatin1String(_TransBatch_), Qt::CaseInsensitive)
        == 0;
}

} // namespace

QString result_code_text(int code)
{
    const auto it = textTable().constFind(code);
    if (it == textTable().constEnd())
        return QString();
    // These two rows end in an unfinished sentence, "e-mail: ", which the support contact
    // completes. The settings are loaded for these codes alone.
    if (code == TAMRIX_ERR_PINPAD_NOT_SUPPORT || code == TAMRIX_ERR_BATCH_STATE)
        return *it + Settings::load().supportContact + QStringLiteral(", Thank you.");
    return *it;
}

// Counts the digits first, because which of them are the last four is known only once the total
// is. Separators keep their places, so the masked text is as long as the number given.
QString mask_account_number(const QString &number)
{
    if (number.isEmpty() || number.contains(QLatin1Char('*')))
        return number;
    // Blanks and other separators stay where they are; only digits count and are hidden.
    int digits = 0;
    for (const QChar c : number)
        digits += c.isDigit() ? 1 : 0;
    QString masked = number;
    int seen = 0;
    for (QChar &c : masked) {
        if (!c.isDigit())
            continue;
        // `seen` is the number of digits before this one. In "4111 1111 1111 1111" the digits with
        // 6 to 11 before them are hidden, which gives "4111 11** **** 1111".
        if (seen >= 6 && seen < digits - 4)
            c = QLatin1Char('*');
        ++seen;
    }
    // A number too short to keep six and four digits in the clear is hidden entirely.
    if (digits <= 10) {
        // With ten digits or fewer the loop above has hidden nothing, since `digits - 4` is at
        // most 6. With eleven it hides one.
        for (QChar &c : masked) {
            if (c.isDigit())
                c = QLatin1Char('*');
        }
    }
    return masked;
}

namespace {

// The card numbers a record holds: every run of 12 or more digits in its card data (the
// account number, the tracks, EMV 5A and 57), whichever of its values.
QStringList cardNumbersOf(const TransactionRecord &record)
{
    // Made on the first call and kept for good, for the same reason as the text table.
    static const QRegularExpression &digitRun = *new QRegularExpression(QStringLiteral("[0-9]{12,}"));
    QStringList numbers;
    for (const char *key : {_CardNum_, _Track1_, _Track2_, "EMV5A", "EMV57"}) {
        // A record can hold several values under one key. An earlier one is not published itself,
        // but a text may still repeat it, so each is searched.
        for (const QString &value : recordValues(record, QString::fromLatin1(key))) {
            // A separator or letter ends a run: "4111111111111111=25121010000" gives the 16 digits
            // before the "=", while the 11 after it are too few to count.
            QRegularExpressionMatchIterator it = digitRun.globalMatch(value);
            while (it.hasNext())
                numbers << it.next().captured();
        }
    }
    // The account number and the tracks often hold the same number; once is enough for the
    // replacement.
    numbers.removeDuplicates();
    return numbers;
}

} // namespace

// The order matters: the receipt keys go in before the search for repeated card numbers, so that
// their values are searched as well.
void filter_response_keys(const TransactionRecord &source, TransactionRecord &response)
{
    for (const char *key : kPublishedKeys) {
        // A key that is present with an empty value is copied too; an empty expiry date is taken
        // out again below.
        const QString k = QString::fromLatin1(key);
        if (source.contains(k))
            response.insert(k, source.value(k));
    }
    // A chip card's data carries no expiry of its own: an empty one says nothing.
    if (response.value(QString::fromLatin1(_ExpDate_)).isEmpty())
        response.remove(QString::fromLatin1(_ExpDate_));
    // For other transactions, batch values in the source record stay behind.
    if (isBatchClose(source)) {
        for (const char *key : kBatchKeys) {
            const QString k = QString::fromLatin1(key);
            if (source.contains(k))
                response.insert(k, source.value(k));
        }
    }
    add_receipt_keys(source, response);
    // Masked on its own because the search below finds only unbroken runs of 12 or more digits: a
    // number written with blanks, or a shorter one, would pass it unnoticed.
    const QString account = QString::fromLatin1(_CardNum_);
    if (response.contains(account))
        response.insert(account, mask_account_number(response.value(account)));
    // The record's card number stays hidden wherever an answer repeats it (an echo in a
    // text, an account number that came back already holding "*").
    const QStringList numbers = cardNumbersOf(source);
    if (numbers.isEmpty())
        return;
    // Goes through the whole response, including what the caller had put there before the copy.
    // Only values change and no key is added or removed, so the iterator stays valid.
    for (auto it = response.begin(); it != response.end(); ++it) {
        // Until none is left: in a longer run of digits the rest of one masked occurrence
        // and the digits after it can spell the number again. Each pass hides digits, so it ends.
        for (const QString &number : numbers)
            while (it.value().contains(number))
                it.value().replace(number, mask_account_number(number));
    }
}

// Reads what it needs before it writes: the response code and text serve as input here and are
// written again at the end.
void shape_result_texts(TransactionRecord &response)
{
    // An error text that is present but empty does not count as given, and the response is still
    // shaped.
    const QString errorTextKey = QString::fromLatin1(_ErrorText_);
    if (!response.value(errorTextKey).isEmpty())
        return;

    const QString givenText = response.value(QString::fromLatin1(_ResponseText_));
    QString text;
    // "fail" is the starting point, so a code that has a text but is neither success nor a
    // time-out needs no status of its own below.
    QString status = QString::fromLatin1(_FAIL_);

    QString code = response.value(QString::fromLatin1(_ErrorCode_));
    // The error code takes precedence; the response code is used only when there is none.
    if (code.isEmpty())
        code = response.value(QString::fromLatin1(_ResponseCode_));

    const int number = result_code_number(code);
    if (number == TAMRIX_ERR_NONE) {
        text = result_code_text(number);
        status = QString::fromLatin1(_SUCCESS_);
    } else if (isTimeout(number)) {
        // Tested before the general table lookup, which contains the time-outs as well and would
        // leave their status at "fail".
        text = result_code_text(number);
        status = QString::fromLatin1(_TIMEOUT_);
    } else if (textTable().contains(number)) {
        text = result_code_text(number);
    } else {
        // A code without a text keeps the status the response came with, if it has one. The text
        // stays empty unless a response text was given.
        const QString given = response.value(QString::fromLatin1(_Status_));
        if (!given.isEmpty())
            status = given;
    }

    // Has to come before the padding, which would turn an empty code into "000". The status chosen
    // above is kept.
    if (code.isEmpty()) {
        code = QString::number(TAMRIX_ERR_UNDEFINED);
        text = QStringLiteral("#undefined#");
    }
    // Brings short codes to three digits: "5" becomes "005" and "51" becomes "051". Longer codes
    // are left alone.
    if (code.size() <= 2)
        code = code.rightJustified(3, QLatin1Char('0'));
    // A given text replaces the table's text and "#undefined#" alike, but does not affect the
    // status.
    if (!givenText.isEmpty())
        text = givenText;

    // After the padding, "85" and "085" both arrive here as "085" and are reported as the success
    // code 100. The response code below is still cut from the unchanged code and stays "85".
    response.insert(QString::fromLatin1(_ErrorCode_),
                    code == QLatin1String("085") ? QString::number(TAMRIX_ERR_NONE) : code);
    response.insert(errorTextKey, text);
    // Keeps the last two characters only: "101" gives "01" and "005" gives "05".
    response.insert(QString::fromLatin1(_ResponseCode_), code.right(2));
    response.insert(QString::fromLatin1(_ResponseText_), text);
    response.insert(QString::fromLatin1(_Status_), status);
}

// The result 0 stands for both a malformed code and a real "0", so a caller cannot tell them
// apart.
int result_code_number(const QString &code)
{
    // QString::toInt forgives blanks and a "+"; a result code may hold neither.
    const int digitsFrom = code.startsWith(QLatin1Char('-')) ? 1 : 0;
    // Catches the empty string (0 equals 0) and a lone "-" (1 equals 1), which the digit loop
    // would let through.
    if (code.size() == digitsFrom)
        return 0;
    for (int i = digitsFrom; i < code.size(); ++i)
        if (code.at(i) < QLatin1Char('0') || code.at(i) > QLatin1Char('9'))
            return 0;
    bool ok = false;
    // Base 10 is fixed, so leading zeros change nothing: "085" is 85. A number too large for an
    // int clears `ok` and ends as 0.
    const int number = code.toInt(&ok, 10);
    return ok ? number : 0;
}

} // namespace nuv
