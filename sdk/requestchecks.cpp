/*
 * Decides whether a transaction record may go on, and fills in the keys that follow from others.
 * check_request first tests the identifying fields and amounts, then the card data;
 * check_no_card_request judges by transaction type whether a request names a card, a token or an
 * earlier transaction. The functions pass the record by reference, so a check can leave it
 * changed: an error code, a rewritten expiry date or a derived entry mode. The first failing test
 * ends a check, and its code is the one reported. The state shared between calls is the pair of
 * atomics for the test date.
 */
#include "requestchecks.h"

#include "nuvsdk.h"

#include <QDate>
#include <QRegExp>
#include <QStringList>

#include <atomic>

namespace nuv {

namespace {

// While g_testMonth is 0 the year here is ignored and the device's clock decides.
std::atomic<int> g_testYear{0};
std::atomic<int> g_testMonth{0};

// The whole text must match, not just a part of it; the patterns below rely on this even where
// they lack ^ and $.
bool exactMatch(const QString &pattern, const QString &text)
{
    QRegExp re(pattern);
    return re.exactMatch(text);
}

// Stores the code as decimal text over whatever was there. Callers return at once, so a later test
// cannot replace it.
void fail(TransactionRecord &record, int code)
{
    record.insert(QString::fromLatin1(_ErrorCode_), QString::number(code));
}

QString get(const TransactionRecord &record, const char *key)
{
    return record.value(QString::fromLatin1(key));
}

bool nonEmpty(const TransactionRecord &record, const char *key)
{
    return !get(record, key).isEmpty();
}

// Upper-case names only, and the lookup is case-sensitive, so callers convert the type first.
const QStringList &followUpTypes()
{
    static const QStringList types{QStringLiteral("VOID"), QStringLiteral("FINALIZE"), QStringLiteral("ADDTIP"),
                                   QStringLiteral("TXNEDIT"), QStringLiteral("MODIFY"), QStringLiteral("REVERSE"),
                                   QStringLiteral("ADJUST")};
    return types;
}

} // namespace

// An alias that is present overwrites the key the other functions read, even when that key already
// had a value; the alias itself stays in the record.
void normalize_request_keys(TransactionRecord &record)
{
    static const char *const aliases[][2] = {
        {"EntryMode", _EntryModel_},
        {"NeedSwipeCard", _NeedSwipCard_},
        {"CVVResultCode", _CCVResultCode_},
        {_CVVNum_, _CVCNum_},
    };
    for (const auto &pair : aliases) {
        const QString alias = QString::fromLatin1(pair[0]);
        if (record.contains(alias))
            record.insert(QString::fromLatin1(pair[1]), record.value(alias));
    }
}

bool check_request(TransactionRecord &record)
{
    // The card data is looked at only when the fields pass, so a missing merchant field is
    // reported before a bad card.
    return check_request_fields(record) && check_card_data(record);
}

bool check_request_fields(TransactionRecord &record)
{
    if (!nonEmpty(record, _GMID_)) {
        fail(record, TAMRIX_ERR_INVALID_GMID);
        return false;
    }
    if (!nonEmpty(record, _GTID_)) {
        fail(record, TAMRIX_ERR_INVALID_GTID);
        return false;
    }
    if (!nonEmpty(record, _GMPW_)) {
        fail(record, TAMRIX_ERR_INVALID_GMPW);
        return false;
    }
    if (!nonEmpty(record, _TransType_)) {
        fail(record, TAMRIX_ERR_MIS_TRANSACTIONTYPE);
        return false;
    }
    if (!check_amounts(record)) {
        fail(record, TAMRIX_ERR_INVALID_AMOUNT);
        return false;
    }
    return true;
}

// Writes no error code itself; check_request_fields does that for it.
bool check_amounts(TransactionRecord &record)
{
    for (const char *key : {_MainAmt_, _IncTaxAmt_, _TipAmt_, _IncCashBackAmt_, _ExtraChargeAmt_}) {
        if (!is_valid_amount(get(record, key)))
            return false;
    }
    return true;
}

// Empty text is valid, so an amount left blank passes. "00012345678" passes with eight significant
// digits, while "123456789" has nine and fails.
bool is_valid_amount(const QString &text)
{
    if (!exactMatch(QStringLiteral("(\\d*)"), text))
        return false;
    // \d also takes digits of other scripts, which spell no number the gateway reads.
    for (const QChar c : text) {
        if (c.unicode() > '9')
            return false;
    }
    // Leading zeros do not count; any number of significant digits beyond eight is too much.
    int i = 0;
    while (i < text.size() && text.at(i) == QLatin1Char('0'))
        ++i;
    const QStringRef significant = text.midRef(i);
    // Limiting the length first keeps the conversion below within range, however long the text is.
    if (significant.size() > 8)
        return false;
    return significant.isEmpty() || significant.toLongLong() < 100000000LL;
}

bool check_card_data(TransactionRecord &record)
{
    if (get(record, _MediumType_) == QLatin1String(_CardElectronicCheck_))
        return true;
    // A token or an earlier transaction's reference replaces the card, so the track, zip and PIN
    // tests below are skipped as well.
    if (nonEmpty(record, _CardToken_) || nonEmpty(record, _GTRC_))
        return true;
    if (!check_card_number_and_expiry(record))
        return false;
    const QString track2 = get(record, _Track2_);
    if (!track2.isEmpty() && !is_valid_track2(track2)) {
        fail(record, TAMRIX_ERR_INVALID_TRACK2);
        return false;
    }
    const QString zip = get(record, _CustomerZipCode_);
    if (!zip.isEmpty() && !is_valid_zip(zip)) {
        fail(record, TAMRIX_ERR_INVALID_ZIP);
        return false;
    }
    // PIN and KSN must come together or not at all; the code names the missing half.
    const bool pin = nonEmpty(record, _PIN_);
    const bool ksn = nonEmpty(record, _KSN_);
    if (pin && !ksn) {
        fail(record, TAMRIX_ERR_MIS_KSN);
        return false;
    }
    if (!pin && ksn) {
        fail(record, TAMRIX_ERR_MIS_PIN);
        return false;
    }
    return true;
}

bool check_card_number_and_expiry(TransactionRecord &record)
{
    // A swiped track takes the place of the typed number and date, so those are not tested or
    // rewritten here.
    if (nonEmpty(record, _Track2_) || nonEmpty(record, _Track1_))
        return true;
    const QString number = get(record, _CardNum_);
    QString date = get(record, _ExpDate_);
    if (number.isEmpty() && date.isEmpty())
        return true;
    // A masked number cannot be checked for digits, so it passes, and its date is left as it came.
    if (number.contains(QLatin1Char('*')))
        return true;
    if (!is_valid_card_number(number)) {
        fail(record, TAMRIX_ERR_INVALID_CARDNU);
        return false;
    }
    // Brings the date to four digits, month then year: "527" becomes "0527", and "052027" loses
    // its third and fourth characters to give "0527". A number without a date has size 0 and ends
    // in the default branch.
    switch (date.size()) {
    case 3:
        date.prepend(QLatin1Char('0'));
        break;
    case 4:
        break;
    case 6:
        date.remove(2, 2);
        break;
    default:
        fail(record, TAMRIX_ERR_INVALID_CARDDATA);
        return false;
    }
    // Stored before the expiry test, so the record holds the four-digit form even when the card
    // turns out to be expired.
    record.insert(QString::fromLatin1(_ExpDate_), date);
    if (!is_valid_expiry_date(date)) {
        fail(record, TAMRIX_ERR_INVALID_EXPDATE);
        return false;
    }
    return true;
}

bool is_valid_card_number(const QString &text)
{
    // Spaces are dropped from a copy only; the record keeps the number as it was typed.
    QString digits = text;
    digits.remove(QLatin1Char(' '));
    return exactMatch(QStringLiteral("^[1-9]\\d+$"), digits);
}

bool is_valid_expiry_date(const QString &text)
{
    if (text.size() != 4)
        return false;
    if (!exactMatch(QStringLiteral("^(0?[1-9]|1[0-2])$"), text.left(2)))
        return false;
    int todayYear = g_testYear.load();
    int todayMonth = g_testMonth.load();
    if (todayMonth == 0) {
        const QDate today = QDate::currentDate();
        todayYear = today.year() % 100;
        todayMonth = today.month();
    }
    const int year = text.right(2).toInt(); // not a number gives 0
    const int month = text.left(2).toInt();
    // A card is good through its printed month: with today at 05/27, "0527" passes and "0427"
    // fails. Years compare as two digits.
    if (year == todayYear && month < todayMonth)
        return false;
    return year >= todayYear;
}

bool is_valid_track2(const QString &text)
{
    // Each sentinel is optional and is cut from a copy: ";4000=2712?" is matched as "4000=2712".
    QString track = text;
    if (track.startsWith(QLatin1Char(';')))
        track.remove(0, 1);
    if (track.endsWith(QLatin1Char('?')))
        track.chop(1);
    return exactMatch(QStringLiteral("^[1-9]+\\d+=\\d+$"), track);
}

bool is_valid_zip(const QString &text)
{
    // Five digits, or six letters or digits. The alternatives are not grouped, so it is the
    // whole-text match that refuses "12345-678".
    return exactMatch(QStringLiteral("^[0-9]{5}|[a-zA-Z0-9]{6}$"), text);
}

bool needs_card_data(TransactionRecord &record)
{
    const QString type = get(record, _TransType_).toUpper();
    if (is_reference_transaction(type, get(record, _GTRC_)))
        return false;
    if (get(record, _NeedSwipCard_) == QLatin1String("N"))
        return false;
    if (nonEmpty(record, _CardNum_) && nonEmpty(record, _ExpDate_))
        return false;
    return !nonEmpty(record, _CardToken_);
}

bool is_reference_transaction(const QString &upperType, const QString &gtrc)
{
    // A refund counts as a reference only when it carries one; without it, a card is needed as for
    // a sale.
    if (upperType == QLatin1String("REFUND") && !gtrc.isEmpty())
        return true;
    return upperType == QLatin1String("BATCH") || is_follow_up_type(upperType);
}

bool check_no_card_request(TransactionRecord &record)
{
    // Runs before any test, so the entry mode may be set even when the request is then refused.
    derive_entry_mode(record);
    if (get(record, _MediumType_) == QLatin1String(_CardElectronicCheck_))
        return true;
    const QString type = get(record, _TransType_);
    if (type == QLatin1String(_CreateCardToken_))
        return true;
    const QString upper = type.toUpper();
    if (upper == QLatin1String("BATCH"))
        return true;
    // Tests for the key, not its value: a token sent empty is an error even if the request also
    // has a card number or a reference.
    if (record.contains(QString::fromLatin1(_CardToken_))) {
        if (nonEmpty(record, _CardToken_))
            return true;
        fail(record, TAMRIX_ERR_MIS_CARDTOKEN);
        return false;
    }
    if (is_follow_up_type(upper)) {
        if (nonEmpty(record, _GTRC_))
            return true;
        fail(record, TAMRIX_ERR_MIS_CTRC);
        return false;
    }
    if (upper == QLatin1String("REFUND")) {
        if (nonEmpty(record, _GTRC_) || nonEmpty(record, _CardNum_) || nonEmpty(record, _Track2_)
            || nonEmpty(record, _Track1_))
            return true;
        fail(record, TAMRIX_ERR_MIS_CTRC);
        return false;
    }
    if (!nonEmpty(record, _CardNum_) && !nonEmpty(record, _ExpDate_) && !nonEmpty(record, _Track1_)
        && !nonEmpty(record, _Track2_)) {
        fail(record, TAMRIX_ERR_MIS_CARDINFO);
        return false;
    }
    // Card data alone is not enough; the request must also say what kind of card it is.
    if (nonEmpty(record, _MediumType_))
        return true;
    fail(record, TAMRIX_ERR_MISS_CARDTYPE);
    return false;
}

void derive_entry_mode(TransactionRecord &record)
{
    const QString entryMode = QStringLiteral("EntryMode");
    // A value under either spelling is kept and nothing is derived.
    if (!record.value(entryMode).isEmpty() || nonEmpty(record, _EntryModel_))
        return;
    // Only card data the request carries says how a card was entered. A follow-up or a token
    // sale read no card: its entry mode is the one the application passed (the original's),
    // or none, never a guessed "Manual".
    QString mode;
    // Track data wins over a number, so a record with both is marked as swiped.
    if (nonEmpty(record, _Track2_) || nonEmpty(record, _Track1_))
        mode = QString::fromLatin1(_Swipe_);
    else if (nonEmpty(record, _CardNum_))
        mode = QString::fromLatin1(_Manual_);
    else
        return;
    record.insert(entryMode, mode);
    record.insert(QString::fromLatin1(_EntryModel_), mode);
}

bool is_follow_up_type(const QString &upperType)
{
    return followUpTypes().contains(upperType);
}

void setExpiryReferenceDateForTesting(int year, int month)
{
    // Cut to two digits to suit the expiry comparison: 2027 is kept as 27.
    g_testYear = year % 100;
    g_testMonth = month;
}

} // namespace nuv
