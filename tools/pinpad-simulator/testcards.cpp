#include "testcards.h"

#include "simframe.h"

#include <QList>

namespace pinpadsim {
namespace cards {

namespace {

// EMV status header: "33.0n." then status "00", a reserved "0" and the continuation flag
// ("0" last message, "1" more to follow).
QByteArray emvHeader(char n, bool more = false)
{
    return QByteArray("33.0") + n + ".00" + '0' + (more ? '1' : '0');
}

QByteArray joinFields(const QByteArray &head, const QList<QByteArray> &fields)
{
    QByteArray out = head;
    for (const QByteArray &f : fields)
        out += kFs + f;
    out += kFs;
    return out;
}

QByteArray amount12(const QByteArray &cents)
{
    bool ok = false;
    const qlonglong v = cents.toLongLong(&ok);
    return QByteArray::number(ok && v > 0 ? v : 0).rightJustified(12, '0');
}

} // namespace

QByteArray track2(const char *serviceCode)
{
    return QByteArray(kPan) + '=' + kExpiry + serviceCode + "00000000000";
}

QByteArray emvField(const QByteArray &tag, const QByteArray &value, bool ascii)
{
    const int length = ascii ? value.size() : value.size() / 2;
    const char letter = tag.size() == 4 ? 'D' : 'T';
    return letter + tag + ':' + QByteArray::number(length, 16).rightJustified(2, '0') + ':' + (ascii ? 'a' : 'h')
        + value;
}

QByteArray stripeAuthRequest(Scenario::Card card)
{
    const QByteArray head = QByteArray("50.") + kEchoHead + '0' + kEchoTail;
    QByteArray track;
    QByteArray pin;
    switch (card) {
    case Scenario::Card::EncryptedStripe: track = QByteArray("D") + kEncryptedBlock + ":2:" + kKeyId; break;
    case Scenario::Card::Keyed: track = QByteArray("T") + kPan + '=' + kExpiry; break;
    case Scenario::Card::ContactlessStripe: track = "d" + track2("101"); break;
    case Scenario::Card::FallbackSwipe: track = "D" + track2("201"); break;
    case Scenario::Card::PinDebit:
        track = "D" + track2("101");
        pin = QByteArray("1@") + kPinBlock + kKsn;
        break;
    default: track = "D" + track2("101"); break;
    }
    return head + '@' + track + kFs + pin;
}

CardholderVerification verificationOf(const Scenario &scenario)
{
    const bool contactless = scenario.card == Scenario::Card::EmvContactless;
    Scenario::Cvm cvm = scenario.cvm;
    if (cvm == Scenario::Cvm::Usual)
        cvm = scenario.emvPin ? Scenario::Cvm::Pin : contactless ? Scenario::Cvm::None : Scenario::Cvm::Signature;
    // TVR byte 4 bit 8: the amount is above the floor limit, so every card goes online.
    // TSI byte 1: offline data authentication (80), cardholder verification (40), card risk
    // management (20) and terminal risk management (08) performed.
    switch (cvm) {
    case Scenario::Cvm::Pin:
        // Tag 99 means the PIN goes to the issuer (02, result unknown, TVR "online PIN
        // entered"); otherwise the card checked it (01, successful). Bit 7 of the method:
        // apply the next rule should this one fail.
        if (scenario.emvPin)
            return {"420300", "0000048000", contactless ? "4800" : "E800"};
        return {"410302", "0000008000", "E800"};
    case Scenario::Cvm::PinAndSignature: return {"430300", "0000008000", "E800"};
    case Scenario::Cvm::None:
        // A contactless card under the verification limit performs none (3F); a contact
        // card's list allows no CVM (1F, successful).
        if (contactless)
            return {"3F0000", "0000000000", "0000"};
        return {"1F0302", "0000008000", "A800"};
    case Scenario::Cvm::Failed:
        // Offline PIN tried and failed: TVR byte 3 bit 8, cardholder verification not successful.
        return {"410301", "0000808000", "E800"};
    case Scenario::Cvm::Signature:
    case Scenario::Cvm::Usual: break;
    }
    return {"1E0300", "0000008000", contactless ? "4800" : "E800"};
}

QByteArray emvCardStart(bool contactless)
{
    // The selected application: its identifier, its label, and (contact card) the issuer's
    // preferred name for it, which a receipt prints before the label.
    QList<QByteArray> fields{emvField("4F", "A0000000031010", false), emvField("50", "TEST VISA", true)};
    if (!contactless)
        fields << emvField("9F12", "SIM BANK VISA", true);
    fields << emvField("9F39", contactless ? "07" : "05", false);
    return joinFields(emvHeader('2'), fields);
}

QList<QByteArray> emvAuthRequest(bool contactless, const QByteArray &amount, const QByteArray &cashBack, bool split,
                                 bool withPin, const CardholderVerification &verification)
{
    const QByteArray track2Equivalent = QByteArray(kPan) + 'D' + kExpiry + "201" + "000000000" + 'F';
    QList<QByteArray> first{emvField("57", track2Equivalent, false),
                            emvField("5A", kPan, false),
                            emvField("5F24", QByteArray(kExpiry) + "31", false),
                            emvField("82", "1C00", false),
                            emvField("84", "A0000000031010", false),
                            emvField("95", verification.tvr, false),
                            emvField("9A", "250101", false),
                            emvField("9C", "00", false)};
    QList<QByteArray> second{emvField("9F02", amount12(amount), false),
                             emvField("9F03", amount12(cashBack), false),
                             emvField("9F10", "06010A03A00000", false),
                             emvField("9F1A", "0840", false),
                             emvField("9F26", "1122334455667788", false),
                             emvField("9F27", "80", false),
                             emvField("9F34", verification.cvmResults, false),
                             emvField("9F36", "0001", false),
                             emvField("9F37", "12345678", false),
                             emvField("9B", verification.tsi, false),
                             emvField("9001", contactless ? "D" : "C", true)};
    if (contactless)
        second << emvField("9F6E", kFormFactor, false);
    if (withPin)
        second << emvField("99", QByteArray(QByteArray(kPinBlock) + kKsn).toHex().toUpper(), false);
    if (split)
        return {joinFields(emvHeader('3', true), first), joinFields(emvHeader('3'), second)};
    return {joinFields(emvHeader('3'), first + second)};
}

QList<QByteArray> emvEndlessAuthRequest(bool contactless, const QByteArray &amount, const QByteArray &cashBack,
                                        int more, const CardholderVerification &verification)
{
    QList<QByteArray> out = emvAuthRequest(contactless, amount, cashBack, false, false, verification);
    out.first().replace(0, emvHeader('3').size(), emvHeader('3', true));
    for (int i = 2; i <= more + 1; ++i)
        out << joinFields(emvHeader('3', true),
                          {emvField("9F36", QByteArray::number(i, 16).rightJustified(4, '0'), false)});
    return out;
}

QByteArray emvSecondAuthRequest()
{
    return joinFields(emvHeader('3'),
                      {emvField("9F26", "8877665544332211", false), emvField("9F27", "80", false),
                       emvField("9F36", "0002", false), emvField("9001", "C", true)});
}

QByteArray emvFinal(char result, const CardholderVerification *contact, bool issuerAuthenticated)
{
    const bool approved = result == 'A' || result == 'C';
    // Cryptogram information 40: a transaction certificate (approved), 00: an application
    // authentication cryptogram (declined).
    QList<QByteArray> fields{emvField("1003", QByteArray(1, result), true),
                             emvField("9F27", approved ? "40" : "00", false),
                             emvField("9F26", "99AABBCCDDEEFF00", false)};
    if (contact) {
        QByteArray tsi = QByteArray::fromHex(contact->tsi);
        if (issuerAuthenticated && !tsi.isEmpty())
            tsi[0] = char(tsi.at(0) | 0x10); // TSI byte 1 bit 5: issuer authentication performed
        fields << emvField("95", contact->tvr, false) << emvField("9B", tsi.toHex().toUpper(), false);
    }
    return joinFields(emvHeader('5'), fields);
}

QByteArray emvEarlyEnd(const QString &code)
{
    return joinFields(emvHeader('5'), {emvField("1010", code.toLatin1(), true)});
}

QByteArray quickChipFinal(bool approved)
{
    // "STAT:" puts the status letter at offset 16 of the message; the field starts with a
    // letter that is neither T nor D, so it is not read as a tag.
    return joinFields(emvHeader('1'),
                      {QByteArray("STAT:") + (approved ? 'A' : 'D'), emvField("1003", approved ? "A" : "D", true)});
}

QByteArray signatureBlock(int index)
{
    return "SIMSIG" + QByteArray::number(index).rightJustified(2, '0') + "-0123456789ABCDEF";
}

QByteArray defaultCardConfiguration()
{
    static const int widths[20] = {1, 1, 1, 2, 3, 5, 1, 1, 1, 1, 6, 3, 1, 1, 1, 1, 1, 1, 3, 1};
    // Fields 6, 7 and 9 (counting from 1) are on, as on a device fresh from the box.
    static const char *values[20] = {"1", "0", "1", "2", "100", "1", "1", "0", "1", "0",
                                     "0", "0", "0", "0", "0",   "0", "0", "0", "0", "0"};
    QByteArray out;
    for (int i = 0; i < 20; ++i)
        out += QByteArray(values[i]).rightJustified(widths[i], ' ') + ' ';
    return out;
}

} // namespace cards
} // namespace pinpadsim
