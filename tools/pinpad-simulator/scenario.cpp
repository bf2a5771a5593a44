/*
 * Turns names and key = value text into the fields that decide how the simulated pinpad behaves.
 * Text from a file is split into lines, each setting goes through apply, and the key scenario
 * leads on to applyName, which may come back to apply to check a value taken from the name.
 * Everything is laid over the present fields, so order matters and a later setting replaces an
 * earlier one for the same field. Failure is a false result with a message in error, which must be
 * a valid pointer.
 */
#include "scenario.h"

#include <QFile>
#include <QMap>

namespace pinpadsim {

namespace {

// These spellings serve two ways in: as scenario names in applyName and as values of the card
// setting in apply. The function-local static is built on the first call, so it does not depend on
// the order in which static objects elsewhere are set up.
const QMap<QString, Scenario::Card> &cardNames()
{
    static const QMap<QString, Scenario::Card> names{
        {QStringLiteral("clear-stripe"), Scenario::Card::ClearStripe},
        {QStringLiteral("encrypted-stripe"), Scenario::Card::EncryptedStripe},
        {QStringLiteral("keyed"), Scenario::Card::Keyed},
        {QStringLiteral("contactless-stripe"), Scenario::Card::ContactlessStripe},
        {QStringLiteral("fallback-swipe"), Scenario::Card::FallbackSwipe},
        {QStringLiteral("pin-debit"), Scenario::Card::PinDebit},
        {QStringLiteral("emv-contact"), Scenario::Card::EmvContact},
        {QStringLiteral("emv-contactless"), Scenario::Card::EmvContactless},
        {QStringLiteral("emv-early-end"), Scenario::Card::EmvEarlyEnd},
        {QStringLiteral("no-card"), Scenario::Card::None},
    };
    return names;
}

// The JSON answers of the registration and status scenarios.
const QMap<QString, QByteArray> &jsonNames()
{
    static const QMap<QString, QByteArray> names{
        {QStringLiteral("register-success"),
         R"({"Status":"success","GTID":"TESTGTID0001","SN":"SIM0000000001","ErrorCode":"100"})"},
        {QStringLiteral("register-fail"), R"({"Status":"fail","ErrorCode":"158"})"},
        {QStringLiteral("status-ready"), R"({"Status":"success","DeviceStatus":"Ready","SN":"SIM0000000001"})"},
        {QStringLiteral("status-busy"),
         R"({"Status":"fail","DeviceStatus":"Busy","SN":"SIM0000000001","ErrorCode":"149","MESSAGE":"PinPad busy"})"},
    };
    return names;
}

// Writes to out only when the word is known, so a refused value leaves the setting as it was. Case
// and outer blanks are ignored: " Yes " gives true, while "2" or an empty value is refused.
bool parseBool(const QString &value, bool *out)
{
    const QString v = value.trimmed().toLower();
    if (v == QLatin1String("1") || v == QLatin1String("true") || v == QLatin1String("yes")
        || v == QLatin1String("on")) {
        *out = true;
        return true;
    }
    if (v == QLatin1String("0") || v == QLatin1String("false") || v == QLatin1String("no")
        || v == QLatin1String("off")) {
        *out = false;
        return true;
    }
    return false;
}

// Takes a decimal whole number from 0 up to the largest int. "12" passes; "-1", "1.5", an empty
// value and "2147483648", which overflows a 32-bit int, return false and leave out untouched.
bool parseCount(const QString &value, int *out)
{
    bool ok = false;
    const int n = value.trimmed().toInt(&ok);
    if (!ok || n < 0)
        return false;
    *out = n;
    return true;
}

// The character later becomes a single byte of a message, so it is held to printable ASCII; a
// control byte such as ETX would end the frame early. Because the value is trimmed first, a lone
// blank is already empty when it is measured and is refused.
bool parseStatusChar(const QString &value, QChar *out)
{
    const QString v = value.trimmed();
    if (v.size() != 1 || v.at(0).unicode() < 0x20 || v.at(0).unicode() > 0x7E)
        return false;
    *out = v.at(0);
    return true;
}

// Message number as two digits ("22", "13"); a caller may write "22." or "22".
bool parseMessageNumber(const QString &value, QByteArray *out)
{
    QString v = value.trimmed();
    if (v.endsWith(QLatin1Char('.')))
        v.chop(1);
    // The point is gone by now because handleMessage compares the stored number with just the
    // first two bytes of a message. Both "22" and "22." give "22"; "2", "022" and "2a" are
    // refused.
    if (v.size() != 2 || !v.at(0).isDigit() || !v.at(1).isDigit())
        return false;
    *out = v.toLatin1();
    return true;
}

} // namespace

QStringList Scenario::names()
{
    // QMap returns its keys sorted. Entries with a part in angle brackets stand for a family of
    // names: applyName matches the start and reads the rest as a value. The fixed names repeat the
    // branches of applyName by hand and must be kept in step with them.
    QStringList out = cardNames().keys();
    out << QStringLiteral("quick-chip") << QStringLiteral("emv-continue") << QStringLiteral("emv-pin")
        << QStringLiteral("emv-signature") << QStringLiteral("emv-no-cvm") << QStringLiteral("emv-approve")
        << QStringLiteral("emv-decline") << QStringLiteral("emv-other") << QStringLiteral("emv-early-end-<code>")
        << QStringLiteral("pin-only-<status>") << QStringLiteral("signature") << QStringLiteral("prompt-number")
        << QStringLiteral("prompt-selection") << QStringLiteral("prompt-cancel")
        << QStringLiteral("prompt-status-<char>") << QStringLiteral("busy") << QStringLiteral("no-serial")
        << QStringLiteral("wait-pin") << QStringLiteral("wait-customer");
    out << jsonNames().keys();
    return out;
}

// Sets just the fields that a name is about and leaves the others alone, so names can be combined:
// "emv-pin" followed by "emv-decline" gives a contact card with PIN verification that ends
// declined. Exact names from the two tables are tried before the names and prefixes below.
bool Scenario::applyName(const QString &rawName, QString *error)
{
    const QString name = rawName.trimmed();
    if (cardNames().contains(name)) {
        card = cardNames().value(name);
        return true;
    }
    if (jsonNames().contains(name)) {
        json = jsonNames().value(name);
        return true;
    }
    if (name == QLatin1String("quick-chip")) {
        // The device side of quick chip is the contact flow; the host's messages select it.
        card = Card::EmvContact;
        return true;
    }
    if (name == QLatin1String("emv-continue")) {
        card = Card::EmvContact;
        emvContinue = true;
        return true;
    }
    if (name == QLatin1String("emv-pin") || name == QLatin1String("emv-signature")
        || name == QLatin1String("emv-no-cvm")) {
        card = Card::EmvContact;
        // The ending picks the method: "emv-signature" gives Signature, and "emv-no-cvm", which
        // matches neither ending, falls through to None.
        cvm = name.endsWith(QLatin1String("pin"))       ? Cvm::Pin
            : name.endsWith(QLatin1String("signature")) ? Cvm::Signature
                                                        : Cvm::None;
        return true;
    }
    if (name == QLatin1String("emv-approve") || name == QLatin1String("emv-decline")
        || name == QLatin1String("emv-other")) {
        card = Card::EmvContact;
        emvResult = name.endsWith(QLatin1String("approve")) ? EmvResult::Approve
            : name.endsWith(QLatin1String("decline"))       ? EmvResult::Decline
                                                            : EmvResult::Other;
        return true;
    }
    // The plain "emv-early-end" was already found in the card table and keeps the present endCode.
    // The prefix here is 14 characters long, so "emv-early-end-UITMO" hands "UITMO" to apply,
    // which refuses an empty code or one above 16 characters.
    if (name.startsWith(QLatin1String("emv-early-end-"))) {
        card = Card::EmvEarlyEnd;
        return apply(QStringLiteral("endCode"), name.mid(14), error);
    }
    if (name.startsWith(QLatin1String("pin-only-")))
        return apply(QStringLiteral("pinStatus"), name.mid(9), error);
    if (name == QLatin1String("signature")) {
        card = Card::ClearStripe;
        deviceName = QStringLiteral("SIMPINPAD-SIG");
        signatureBlocks = 3;
        return true;
    }
    if (name == QLatin1String("prompt-number")) {
        numberStatus = QLatin1Char('0');
        return true;
    }
    if (name == QLatin1String("prompt-selection")) {
        formStatus = QLatin1Char('0');
        // onForm looks at formCancel before formStatus, so a cancel left by an earlier setting
        // would win over the status set above.
        formCancel = false;
        return true;
    }
    if (name == QLatin1String("prompt-cancel")) {
        formCancel = true;
        numberStatus = QLatin1Char('1');
        return true;
    }
    if (name.startsWith(QLatin1String("prompt-status-"))) {
        QChar c;
        if (!parseStatusChar(name.mid(14), &c)) {
            *error = QStringLiteral("prompt-status-<char> needs one character: %1").arg(name);
            return false;
        }
        numberStatus = formStatus = c;
        return true;
    }
    if (name == QLatin1String("busy")) {
        appId = AppIdAnswer::Busy;
        return true;
    }
    if (name == QLatin1String("wait-pin")) {
        silentOn = "31"; // the cardholder never enters the PIN
        return true;
    }
    if (name == QLatin1String("wait-customer")) {
        promptsUnanswered = true; // the customer never answers
        return true;
    }
    if (name == QLatin1String("no-serial")) {
        appId = AppIdAnswer::SerialNotDefined;
        return true;
    }
    *error = QStringLiteral("unknown scenario: %1").arg(name);
    return false;
}

// Keys and table words are matched with their case after trimming; only booleans ignore it. This
// method and applyName may call each other, but not without end: the keys applyName passes on,
// endCode and pinStatus, do not lead back to it.
bool Scenario::apply(const QString &rawKey, const QString &value, QString *error)
{
    const QString key = rawKey.trimmed();
    bool ok = true;
    const QString v = value.trimmed();
    if (key == QLatin1String("scenario")) {
        return applyName(v, error);
    } else if (key == QLatin1String("card")) {
        // The lookup is guarded because QMap::value gives a default-constructed entry for a
        // missing key, which for this enum is its zero value, ClearStripe; a misspelt card would
        // pass as a real one.
        ok = cardNames().contains(v);
        if (ok)
            card = cardNames().value(v);
    } else if (key == QLatin1String("emvResult")) {
        static const QMap<QString, EmvResult> results{{QStringLiteral("gateway"), EmvResult::Gateway},
                                                      {QStringLiteral("approve"), EmvResult::Approve},
                                                      {QStringLiteral("decline"), EmvResult::Decline},
                                                      {QStringLiteral("other"), EmvResult::Other}};
        ok = results.contains(v);
        if (ok)
            emvResult = results.value(v);
    } else if (key == QLatin1String("promptsUnanswered")) {
        ok = parseBool(v, &promptsUnanswered);
    } else if (key == QLatin1String("emvContinue")) {
        ok = parseBool(v, &emvContinue);
    } else if (key == QLatin1String("emvSplit")) {
        ok = parseBool(v, &emvSplit);
    } else if (key == QLatin1String("emvMoreAlways")) {
        ok = parseCount(v, &emvMoreAlways);
    } else if (key == QLatin1String("emvPin")) {
        ok = parseBool(v, &emvPin);
    } else if (key == QLatin1String("cvm")) {
        static const QMap<QString, Cvm> methods{{QStringLiteral("usual"), Cvm::Usual},
                                                {QStringLiteral("pin"), Cvm::Pin},
                                                {QStringLiteral("signature"), Cvm::Signature},
                                                {QStringLiteral("pin-signature"), Cvm::PinAndSignature},
                                                {QStringLiteral("none"), Cvm::None},
                                                {QStringLiteral("failed"), Cvm::Failed}};
        ok = methods.contains(v);
        if (ok)
            cvm = methods.value(v);
    } else if (key == QLatin1String("quickChip")) {
        ok = v == QLatin1String("approve") || v == QLatin1String("decline");
        quickChipApprove = v == QLatin1String("approve");
    } else if (key == QLatin1String("quickChipViaFinal")) {
        ok = parseBool(v, &quickChipViaFinal);
    } else if (key == QLatin1String("endCode")) {
        ok = !v.isEmpty() && v.size() <= 16;
        endCode = v;
    } else if (key == QLatin1String("pinStatus")) {
        ok = v.size() == 1 && v.at(0).isDigit();
        if (ok)
            pinStatus = v.toInt();
    } else if (key == QLatin1String("appId")) {
        static const QMap<QString, AppIdAnswer> answers{{QStringLiteral("normal"), AppIdAnswer::Normal},
                                                        {QStringLiteral("busy"), AppIdAnswer::Busy},
                                                        {QStringLiteral("no-serial"), AppIdAnswer::SerialNotDefined}};
        ok = answers.contains(v);
        if (ok)
            appId = answers.value(v);
    } else if (key == QLatin1String("deviceName")) {
        deviceName = v;
    } else if (key == QLatin1String("signatureBlocks")) {
        ok = parseCount(v, &signatureBlocks) && signatureBlocks <= 99;
    } else if (key == QLatin1String("answerSignature")) {
        ok = parseBool(v, &answerSignature);
    } else if (key == QLatin1String("numberStatus")) {
        ok = parseStatusChar(v, &numberStatus);
    } else if (key == QLatin1String("numberValue")) {
        numberValue = v;
    } else if (key == QLatin1String("formStatus")) {
        ok = parseStatusChar(v, &formStatus);
    } else if (key == QLatin1String("formValue")) {
        formValue = v;
    } else if (key == QLatin1String("formCancel")) {
        ok = parseBool(v, &formCancel);
    } else if (key == QLatin1String("configWriteStatus")) {
        ok = parseStatusChar(v, &configWriteStatus);
    } else if (key == QLatin1String("configReadStatus")) {
        ok = parseStatusChar(v, &configReadStatus);
    } else if (key == QLatin1String("fileStatus")) {
        ok = parseStatusChar(v, &fileStatus);
    } else if (key == QLatin1String("json")) {
        // A value that is not a known name is taken as the answer itself, in UTF-8, so this
        // setting cannot fail. An empty value switches the JSON answer off, because the pinpad
        // sends one only when the field is non-empty.
        json = jsonNames().value(v, v.toUtf8());
    } else if (key == QLatin1String("jsonDelayMs")) {
        ok = parseCount(v, &jsonDelayMs);
    } else if (key == QLatin1String("ackDelayMs")) {
        ok = parseCount(v, &ackDelayMs);
    } else if (key == QLatin1String("answerDelayMs")) {
        ok = parseCount(v, &answerDelayMs);
    } else if (key == QLatin1String("nakFirst")) {
        ok = parseCount(v, &nakFirst);
    } else if (key == QLatin1String("badLrcAt")) {
        ok = parseCount(v, &badLrcAt);
    } else if (key == QLatin1String("garbageAt")) {
        ok = parseCount(v, &garbageAt);
    } else if (key == QLatin1String("splitFrames")) {
        ok = parseBool(v, &splitFrames);
    } else if (key == QLatin1String("notices")) {
        ok = parseBool(v, &notices);
    } else if (key == QLatin1String("eotOn")) {
        ok = parseMessageNumber(v, &eotOn);
    } else if (key == QLatin1String("silentOn")) {
        ok = parseMessageNumber(v, &silentOn);
    } else if (key == QLatin1String("disconnectAfter")) {
        ok = parseCount(v, &disconnectAfter);
    } else {
        *error = QStringLiteral("unknown setting: %1").arg(key);
        return false;
    }
    if (!ok)
        *error = QStringLiteral("bad value for %1: %2").arg(key, v);
    return ok;
}

// Lines take effect in order, so "scenario = emv-pin" followed by "cvm = failed" ends with Failed.
// Reading stops at the first bad line, and what the lines before it set stays set.
bool Scenario::applyText(const QString &text, QString *error)
{
    int lineNo = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        ++lineNo;
        QString line = raw;
        // The first hash cuts the line wherever it stands, even inside a value, so "numberValue =
        // 12#4" gives "12".
        const int hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            line.truncate(hash);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        // Only the first equals sign splits the line, which lets a value such as a JSON text
        // contain more of them. Position 0 would mean an empty key and is refused like a missing
        // sign.
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            *error = QStringLiteral("line %1: expected key = value").arg(lineNo);
            return false;
        }
        QString lineError;
        if (!apply(line.left(eq), line.mid(eq + 1), &lineError)) {
            *error = QStringLiteral("line %1: %2").arg(lineNo).arg(lineError);
            return false;
        }
    }
    return true;
}

bool Scenario::applyFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // The file is opened without the Text flag, so CRLF endings may arrive whole; applyText trims
    // the carriage return along with the other blanks.
    return applyText(QString::fromUtf8(file.readAll()), error);
}

} // namespace pinpadsim
