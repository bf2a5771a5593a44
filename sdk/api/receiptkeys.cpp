#include "receiptkeys.h"

#include "nuvsdk.h"

namespace nuv {

namespace {

// An EMV value as the record holds it: hexadecimal text of `min` to `max` bytes.
bool isHexOfSize(const QString &value, int min, int max)
{
    if (value.size() % 2 != 0 || value.size() < 2 * min || value.size() > 2 * max)
        return false;
    for (const QChar c : value) {
        const char l = c.toLatin1();
        if (!((l >= '0' && l <= '9') || (l >= 'A' && l <= 'F') || (l >= 'a' && l <= 'f')))
            return false;
    }
    return true;
}

// The newest value of tag `tag` when it is hexadecimal text of `min` to `max` bytes.
QString tagValue(const TransactionRecord &record, const char *tag, int min, int max)
{
    const QString value = record.value(QStringLiteral("EMV") + QLatin1String(tag));
    return isHexOfSize(value, min, max) ? value.toUpper() : QString();
}

// An application label (50, 9F12: 1 to 16 bytes of text) as a receipt may print it: its
// printable ASCII characters only.
QString label(const TransactionRecord &record, const char *tag)
{
    const QString hex = tagValue(record, tag, 1, 16);
    QString text;
    for (const char c : QByteArray::fromHex(hex.toLatin1()))
        if (c >= 0x20 && c <= 0x7E)
            text += QLatin1Char(c);
    return text.trimmed();
}

// Cryptogram information data (9F27): its two top bits name the cryptogram the card made.
QString cryptogramType(const QString &cid)
{
    if (cid.isEmpty())
        return QString();
    switch (QByteArray::fromHex(cid.toLatin1()).at(0) & 0xC0) {
    case 0x00: return QStringLiteral("AAC");
    case 0x40: return QStringLiteral("TC");
    case 0x80: return QStringLiteral("ARQC");
    default: return QString(); // reserved
    }
}

// CVM results (9F34): the method performed (first byte, without its "apply the next rule"
// bit), the condition, and the result (0 unknown, 1 failed, 2 successful).
QString verification(const QString &cvmResults)
{
    if (cvmResults.isEmpty())
        return QString();
    const QByteArray bytes = QByteArray::fromHex(cvmResults.toLatin1());
    if (bytes.at(2) == 0x01)
        return QStringLiteral("Failed");
    switch (bytes.at(0) & 0x3F) {
    case 0x00: // cardholder verification failed
        return QStringLiteral("Failed");
    case 0x01: // plaintext PIN verified by the card
    case 0x02: // enciphered PIN verified online
    case 0x04: // enciphered PIN verified by the card
        return QStringLiteral("PIN");
    case 0x03: // plaintext PIN verified by the card, and signature
    case 0x05: // enciphered PIN verified by the card, and signature
        return QStringLiteral("PIN and signature");
    case 0x1E: return QStringLiteral("Signature");
    case 0x1F: // no CVM required
    case 0x3F: // no CVM performed
        return QStringLiteral("None");
    default: // a method of the card's scheme or a reserved one: nothing to print
        return QString();
    }
}

bool readAsChip(const TransactionRecord &record)
{
    const QString entry = record.value(QString::fromLatin1(_EntryModel_));
    return entry == QLatin1String(_ChipContact_) || entry == QLatin1String(_ChipContactLess_);
}

void put(TransactionRecord &response, const char *key, const QString &value)
{
    if (!value.isEmpty())
        response.insert(QString::fromLatin1(key), value);
}

} // namespace

void add_receipt_keys(const TransactionRecord &source, TransactionRecord &response)
{
    if (!readAsChip(source))
        return;
    // The application's identifier as the card named it (4F), as the terminal selected it
    // (84), or as the terminal knows it (9F06).
    QString aid;
    for (const char *tag : {"4F", "84", "9F06"}) {
        aid = tagValue(source, tag, 5, 16);
        if (!aid.isEmpty())
            break;
    }
    put(response, _ReceiptAID_, aid);
    const QString preferred = label(source, "9F12");
    put(response, _ReceiptAppLabel_, preferred.isEmpty() ? label(source, "50") : preferred);
    put(response, _ReceiptCryptogram_, tagValue(source, "9F26", 8, 8));
    put(response, _ReceiptCryptogramType_, cryptogramType(tagValue(source, "9F27", 1, 1)));
    put(response, _ReceiptTVR_, tagValue(source, "95", 5, 5));
    put(response, _ReceiptTSI_, tagValue(source, "9B", 2, 2));
    put(response, _ReceiptVerification_, verification(tagValue(source, "9F34", 3, 3)));
}

} // namespace nuv
