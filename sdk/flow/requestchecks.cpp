#include "requestchecks.h"

#include "logging.h"
#include "nuvsdk.h"
#include "requesttypes.h"

#include <QDate>
#include <QStringList>
#include <QTextCodec>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace nuv {

namespace {

std::atomic<int> g_testYear{0};
std::atomic<int> g_testMonth{0};

// The formats below are plain checks of characters, no regular expression: every post
// passes them, and a pattern's shared cache is a lock of Qt's own. A digit of the card
// formats is any decimal digit (QChar::isDigit), as it has always been read.
bool inRange(QChar c, char first, char last)
{
    return c >= QLatin1Char(first) && c <= QLatin1Char(last);
}

bool allDigits(const QStringRef &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

// One digit 1-9, then one or more digits.
bool isNumberWithoutLeadingZero(const QStringRef &text)
{
    return text.size() >= 2 && inRange(text.at(0), '1', '9') && allDigits(text.mid(1));
}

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

// Where decode_request leaves what the text held that its record cannot show: a key no
// JSON text can produce unseen (decode_request drops one that a text spells out).
const QString &textFaultKey()
{
    static const QString &key = *new QString(QChar(1) + QStringLiteral("request text fault"));
    return key;
}

// The faults decode_request notes, as the value of textFaultKey().
const QLatin1String kTextTooLong("too long");
const QLatin1String kTextNotUtf8("not UTF-8");
const QLatin1String kNotAString("not a string:"); // followed by the key

void failWith(TransactionRecord &record, int code, const QString &text)
{
    fail(record, code);
    record.insert(QString::fromLatin1(_ResponseText_), text);
}

QString quoted(const QString &key)
{
    return QLatin1Char('"') + key + QLatin1Char('"');
}

// Eight bytes or four UTF-16 units at a time: a value may be half a million characters, and
// almost none of them is what these look for.
quint64 word(const void *at)
{
    quint64 w;
    memcpy(&w, at, sizeof w);
    return w;
}

// Whether a 16-bit lane of w is 0.
bool anyZeroUnit(quint64 w)
{
    return ((w - 0x0001000100010001ULL) & ~w & 0x8000800080008000ULL) != 0;
}

bool anyNonAscii(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    const int n = bytes.size();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        if (word(p + i) & 0x8080808080808080ULL)
            return true;
    }
    for (; i < n; ++i) {
        if (static_cast<uchar>(p[i]) >= 0x80)
            return true;
    }
    return false;
}

bool anyNulOrSurrogate(const ushort *units, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const quint64 w = word(units + i);
        if (anyZeroUnit(w) || anyZeroUnit((w & 0xF800F800F800F800ULL) ^ 0xD800D800D800D800ULL))
            return true;
    }
    for (; i < n; ++i) {
        if (units[i] == 0 || QChar::isSurrogate(units[i]))
            return true;
    }
    return false;
}

bool isValidUtf8(const QByteArray &bytes)
{
    // Plain ASCII, the usual request, is UTF-8 as it stands.
    if (!anyNonAscii(bytes))
        return true;
    // Piece by piece, so that checking a large text does not hold a decoded copy of it; the
    // state carries a sequence cut at a piece's end over to the next.
    constexpr int kPiece = 16 * 1024;
    QTextCodec *utf8 = QTextCodec::codecForMib(106);
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    for (int at = 0; at < bytes.size() && state.invalidChars == 0; at += kPiece)
        utf8->toUnicode(bytes.constData() + at, qMin(kPiece, bytes.size() - at), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// A NUL, or half of a surrogate pair (a JSON escape such as "\ud800" alone): text no
// gateway field holds.
bool holdsInvalidCharacter(const QString &text, bool *nul)
{
    // Over the UTF-16 units themselves: a value may be half a million of them, and most hold
    // neither a NUL nor a surrogate.
    const ushort *c = text.utf16();
    const ushort *const end = c + text.size();
    if (!anyNulOrSurrogate(c, text.size()))
        return false;
    for (; c != end; ++c) {
        if (*c == 0) {
            *nul = true;
            return true;
        }
        if (!QChar::isSurrogate(*c))
            continue;
        if (QChar::isHighSurrogate(*c) && c + 1 != end && QChar::isLowSurrogate(c[1])) {
            ++c;
            continue;
        }
        *nul = false;
        return true;
    }
    return false;
}

// The table below is never destroyed: a transaction's thread may still read it while the
// process ends.

// The card data a request may carry, by key.
bool isCardDataKey(const QString &key)
{
    static const QStringList &keys = *new QStringList([] {
        QStringList k;
        for (const char *key : {_CardNum_, _ExpDate_, _Track1_, _Track2_, _Track3_, _PIN_, _KSN_, _KeyID_,
                                _EncrptBlock_, _EncrptTrgt_, _PAN_, _CVCNum_, _CVVNum_, _EMVDATA_, _EncryptedTrack1_,
                                _EncryptedTrack2_, _EncryptedTrack3_, _EncryptedCardNum_, _WholeTrackData_})
            k << QString::fromLatin1(key);
        return k;
    }());
    // The chip's own tags as the pinpad reports them ("EMV5A", "EMV57", ...).
    return keys.contains(key) || key.startsWith(QLatin1String("EMV"));
}

} // namespace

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

TransactionRecord decode_request(const char *json)
{
    return decode_request(
        QByteArray::fromRawData(json ? json : "", json ? int(qstrnlen(json, kMaxRequestBytes + 1)) : 0));
}

TransactionRecord decode_request(const QByteArray &text)
{
    TransactionRecord record;
    if (text.size() > kMaxRequestBytes) {
        // Not even read: nothing of it can be trusted or is worth the time.
        record.insert(textFaultKey(), QString(kTextTooLong));
        return record;
    }
    QStringList notStrings;
    // Valid text is parsed as it is; other text as UTF-8 decoding reads it (each bad sequence
    // a replacement character), so that its keys can still be named.
    const bool utf8 = isValidUtf8(text);
    TransactionRequestSerialize().loadUtf8(utf8 ? text : QString::fromUtf8(text).toUtf8(), record, &notStrings);
    record.remove(textFaultKey());
    notStrings.removeAll(textFaultKey());
    if (!utf8)
        record.insert(textFaultKey(), QString(kTextNotUtf8));
    else if (!notStrings.isEmpty())
        record.insert(textFaultKey(), QString(kNotAString) + notStrings.first());
    return record;
}

bool check_request(TransactionRecord &record)
{
    return check_request_text(record) && check_request_fields(record) && check_card_data(record);
}

bool check_request_text(TransactionRecord &record)
{
    const QString fault = record.value(textFaultKey());
    record.remove(textFaultKey());
    // Sizes first: a key is named in a text only once it is known to be short.
    if (fault == kTextTooLong) {
        failWith(record, TAMRIX_ERR_REQUEST_TOO_LARGE,
                 QStringLiteral("Request too large: the text exceeds %1 bytes").arg(kMaxRequestBytes));
        return false;
    }
    if (record.size() > kMaxRequestKeys) {
        failWith(record, TAMRIX_ERR_REQUEST_TOO_LARGE,
                 QStringLiteral("Request too large: more than %1 keys").arg(kMaxRequestKeys));
        return false;
    }
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        if (it.key().size() > kMaxRequestKeyChars) {
            failWith(record, TAMRIX_ERR_REQUEST_TOO_LARGE,
                     QStringLiteral("Request too large: a key exceeds %1 characters").arg(kMaxRequestKeyChars));
            return false;
        }
        if (it.value().size() > kMaxRequestValueChars) {
            const QString key = it.key();
            // Not echoed in the response either.
            record.remove(key);
            failWith(record, TAMRIX_ERR_REQUEST_TOO_LARGE,
                     QStringLiteral("Request too large: %1 exceeds %2 characters")
                         .arg(quoted(key))
                         .arg(kMaxRequestValueChars));
            return false;
        }
    }
    if (fault == kTextNotUtf8) {
        failWith(record, TAMRIX_ERR_INVALID_REQUEST, QStringLiteral("Invalid request: the text is not valid UTF-8"));
        return false;
    }
    if (fault.startsWith(kNotAString)) {
        failWith(record, TAMRIX_ERR_INVALID_REQUEST,
                 QStringLiteral("Invalid request: %1 is not a JSON string").arg(quoted(fault.mid(kNotAString.size()))));
        return false;
    }
    for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
        bool nul = false;
        if (holdsInvalidCharacter(it.key(), &nul)) {
            failWith(record, TAMRIX_ERR_INVALID_REQUEST,
                     nul ? QStringLiteral("Invalid request: a key holds a NUL character")
                         : QStringLiteral("Invalid request: a key is not valid Unicode text"));
            return false;
        }
        if (holdsInvalidCharacter(it.value(), &nul)) {
            const QString key = quoted(it.key());
            failWith(record, TAMRIX_ERR_INVALID_REQUEST,
                     nul ? QStringLiteral("Invalid request: %1 holds a NUL character").arg(key)
                         : QStringLiteral("Invalid request: %1 is not valid Unicode text").arg(key));
            return false;
        }
    }
    return true;
}

bool is_known_transaction_type(const TransactionRecord &record)
{
    const QString type = get(record, _TransType_);
    if (isDeviceRequest(record))
        return findDeviceRequestType(type) != nullptr;
    // Letter case is free, but in ASCII only: QString::toUpper turns other letters ("ſ",
    // "ı") into the ASCII ones of another type's name.
    for (const QChar c : type) {
        if (c.unicode() > 0x7F)
            return false;
    }
    return findPaymentType(type.toUpper()) != nullptr;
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
    if (!is_known_transaction_type(record)) {
        // A misspelt type would read a card and charge it as a sale would.
        failWith(record, TAMRIX_ERR_INVALID_TRANS,
                 isDeviceRequest(record) ? QStringLiteral("Unknown device request type")
                                         : QStringLiteral("Unknown TransType"));
        return false;
    }
    if (!check_amounts(record)) {
        fail(record, TAMRIX_ERR_INVALID_AMOUNT);
        return false;
    }
    return true;
}

bool check_amounts(TransactionRecord &record)
{
    for (const char *key : {_MainAmt_, _IncTaxAmt_, _TipAmt_, _IncCashBackAmt_, _ExtraChargeAmt_}) {
        if (!is_valid_amount(get(record, key)))
            return false;
    }
    return true;
}

bool is_valid_amount(const QString &text)
{
    // ASCII digits only: digits of other scripts spell no number the gateway reads.
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    // Leading zeros do not count; any number of significant digits beyond eight is too much.
    int i = 0;
    while (i < text.size() && text.at(i) == QLatin1Char('0'))
        ++i;
    const QStringRef significant = text.midRef(i);
    if (significant.size() > 8)
        return false;
    return significant.isEmpty() || significant.toLongLong() < 100000000LL;
}

bool check_card_data(TransactionRecord &record)
{
    if (get(record, _MediumType_) == QLatin1String(_CardElectronicCheck_))
        return true;
    if (nonEmpty(record, _CardToken_) || nonEmpty(record, _GTRC_))
        return true;
    // No card data of a transaction that refers to an earlier one is used (it is dropped
    // before the gateway); a missing reference is what such a request lacks.
    if (is_reference_transaction(get(record, _TransType_).toUpper(), get(record, _GTRC_)))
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
    if (nonEmpty(record, _Track2_) || nonEmpty(record, _Track1_))
        return true;
    const QString number = get(record, _CardNum_);
    QString date = get(record, _ExpDate_);
    if (number.isEmpty() && date.isEmpty())
        return true;
    if (number.contains(QLatin1Char('*')))
        return true;
    if (!is_valid_card_number(number)) {
        fail(record, TAMRIX_ERR_INVALID_CARDNU);
        return false;
    }
    switch (date.size()) {
    case 3: date.prepend(QLatin1Char('0')); break;
    case 4: break;
    case 6: date.remove(2, 2); break;
    default: fail(record, TAMRIX_ERR_INVALID_CARDDATA); return false;
    }
    record.insert(QString::fromLatin1(_ExpDate_), date);
    if (!is_valid_expiry_date(date)) {
        fail(record, TAMRIX_ERR_INVALID_EXPDATE);
        return false;
    }
    return true;
}

bool is_valid_card_number(const QString &text)
{
    QString digits = text;
    digits.remove(QLatin1Char(' '));
    return isNumberWithoutLeadingZero(QStringRef(&digits));
}

bool is_valid_expiry_date(const QString &text)
{
    if (text.size() != 4)
        return false;
    // Month 01-12.
    const QChar m0 = text.at(0), m1 = text.at(1);
    if (!((m0 == QLatin1Char('0') && inRange(m1, '1', '9')) || (m0 == QLatin1Char('1') && inRange(m1, '0', '2'))))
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
    if (year == todayYear && month < todayMonth)
        return false;
    return year >= todayYear;
}

bool is_valid_track2(const QString &text)
{
    QString track = text;
    if (track.startsWith(QLatin1Char(';')))
        track.remove(0, 1);
    if (track.endsWith(QLatin1Char('?')))
        track.chop(1);
    // The account number (two digits or more, the first not 0), "=", then digits.
    const int separator = track.indexOf(QLatin1Char('='));
    if (separator < 0)
        return false;
    const QStringRef after = track.midRef(separator + 1);
    return isNumberWithoutLeadingZero(track.leftRef(separator)) && !after.isEmpty() && allDigits(after);
}

bool is_valid_zip(const QString &text)
{
    // Five ASCII digits, or six ASCII letters and digits.
    if (text.size() == 5)
        return std::all_of(text.begin(), text.end(), [](QChar c) { return inRange(c, '0', '9'); });
    if (text.size() == 6)
        return std::all_of(text.begin(), text.end(), [](QChar c) {
            return inRange(c, '0', '9') || inRange(c, 'a', 'z') || inRange(c, 'A', 'Z');
        });
    return false;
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
    if (upperType == QLatin1String("REFUND") && !gtrc.isEmpty())
        return true;
    return upperType == QString::fromLatin1(_TransBatch_).toUpper() || is_follow_up_type(upperType);
}

bool check_no_card_request(TransactionRecord &record)
{
    derive_entry_mode(record);
    if (get(record, _MediumType_) == QLatin1String(_CardElectronicCheck_))
        return true;
    const QString type = get(record, _TransType_);
    if (type == QLatin1String(_CreateCardToken_))
        return true;
    const QString upper = type.toUpper();
    if (upper == QLatin1String("BATCH"))
        return true;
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
    if (nonEmpty(record, _MediumType_))
        return true;
    fail(record, TAMRIX_ERR_MISS_CARDTYPE);
    return false;
}

QStringList drop_reference_card_data(TransactionRecord &record, const QString &transaction_id)
{
    const QStringList dropped = drop_reference_card_data(record);
    log_dropped_card_data(record, dropped, transaction_id);
    return dropped;
}

void log_dropped_card_data(const TransactionRecord &record, const QStringList &dropped, const QString &transaction_id)
{
    if (!dropped.isEmpty())
        qCWarning(lcSdk, "tid %s: a %s refers to an earlier transaction; its card data is not sent: %s",
                  qPrintable(transaction_id), qPrintable(get(record, _TransType_)),
                  qPrintable(dropped.join(QStringLiteral(", "))));
}

QStringList drop_reference_card_data(TransactionRecord &record)
{
    QStringList dropped;
    if (!is_reference_transaction(get(record, _TransType_).toUpper(), get(record, _GTRC_)))
        return dropped;
    for (auto it = record.begin(); it != record.end();) {
        if (isCardDataKey(it.key())) {
            if (dropped.isEmpty() || dropped.last() != it.key())
                dropped << it.key();
            it = record.erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

void derive_entry_mode(TransactionRecord &record)
{
    const QString entryMode = QStringLiteral("EntryMode");
    if (!record.value(entryMode).isEmpty() || nonEmpty(record, _EntryModel_))
        return;
    // Only card data the request carries says how a card was entered. A follow-up or a token
    // sale read no card: its entry mode is the one the application passed (the original's),
    // or none, never a guessed "Manual".
    QString mode;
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
    const RequestType *type = findPaymentType(upperType);
    return type && type->followUp;
}

void setExpiryReferenceDateForTesting(int year, int month)
{
    g_testYear = year % 100;
    g_testMonth = month;
}

} // namespace nuv
