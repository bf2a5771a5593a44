/*
 * Tests the checks a payment request passes before it is sent: decoding of its JSON text, renaming
 * of alias keys, and tests of account keys, transaction type, amounts, card data and sizes. Most
 * tests start from a small valid request, change a few keys and compare the "ErrorCode" that the
 * check writes into the record, where an empty code stands for a pass. A fault found while
 * decoding travels inside the record as a note, which the later check turns into a refusal and
 * removes. The expiry tests depend on a fixed current month, set before each row and reset after
 * it.
 */
#include "logcapture.h"
#include "requestchecks.h"

#include <QtTest>

using nuv::TransactionRecord;

namespace {

// The three account keys and a type, which is what check_request() asks of every request. The rows
// built on it fail, if at all, because of what they change.
TransactionRecord account()
{
    return {{"GMID", "m"}, {"GTID", "t"}, {"GMPW", "p"}, {"TransType", "Sale"}};
}

// `base` is taken by value, so the caller's record stays as it was. insert() replaces: a row can
// overwrite "TransType" or blank out "GTID" without leaving a second value.
TransactionRecord with(TransactionRecord base, const TransactionRecord &extra)
{
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

// A JSON object of the account keys and `members` (JSON text, such as "\"MainAmt\":1000").
QByteArray jsonWith(const QByteArray &members)
{
    // The members are inserted as raw bytes, not through a serializer, so that rows can hold
    // numbers, repeated keys and broken UTF-8. "TransType" is not included and must come with
    // `members` when a row needs it.
    return R"({"GMID":"m","GTID":"t","GMPW":"p")" + (members.isEmpty() ? QByteArray() : ',' + members) + '}';
}

// `count` more keys of three characters each, with empty values.
QByteArray manyKeys(int count)
{
    // 64 characters, so three places give 262,144 different keys before one repeats. The index is
    // written in base 64 with the lowest place first: 65 becomes "110".
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-";
    QByteArray members = R"("TransType":"Sale")";
    // Nine bytes for each key: a comma, two quotes around three characters, a colon and two quotes
    // for the empty value.
    members.reserve(members.size() + count * 9); // appended in place, not copied each time
    for (int i = 0; i < count; ++i)
        members += QByteArray(",\"") + digits[i % 64] + digits[i / 64 % 64] + digits[i / 4096 % 64] + "\":\"\"";
    return jsonWith(members);
}

// Removes whole keys, which lets the rows tell a missing key from one that with() sets to an empty
// text.
TransactionRecord without(TransactionRecord base, const QStringList &keys)
{
    for (const QString &k : keys)
        base.remove(k);
    return base;
}

} // namespace

// init() and cleanup() run around every row of every test, so the tests do not depend on the day
// they run or on one another.
class TestRequestChecks : public QObject
{
    Q_OBJECT
private slots:
    // Makes June 2025 the current month for the expiry checks. Rows with dates near it, such as
    // "0525" and "0625", rely on this value.
    void init() { nuv::setExpiryReferenceDateForTesting(2025, 6); }
    // Undoes the setting after each row, so that the fixed month does not outlive the test that
    // needed it.
    void cleanup() { nuv::setExpiryReferenceDateForTesting(0, 0); }

    void normalize();
    void amounts_data();
    void amounts();
    void checkRequest_data();
    void checkRequest();
    void expiryNormalisation_data();
    void expiryNormalisation();
    void expiryAgainstToday_data();
    void expiryAgainstToday();
    void fieldFormats_data();
    void fieldFormats();
    void needsCardData_data();
    void needsCardData();
    void noCardRequest_data();
    void noCardRequest();
    void entryMode_data();
    void entryMode();
    void transactionType_data();
    void transactionType();
    void requestText_data();
    void requestText();
    void validTextKeepsItsRecord();
    void faultAtAnyPlace_data();
    void faultAtAnyPlace();
    void bytesDecodeAsText_data();
    void bytesDecodeAsText();
    void referenceSendsNoCardData_data();
    void referenceSendsNoCardData();
};

void TestRequestChecks::normalize()
{
    // Holds three aliases without their canonical key and one, "NeedSwipeCard", together with it
    // and with a different value, so that the test shows which one wins.
    TransactionRecord r{{"EntryMode", "Swipe"},
                        {"NeedSwipeCard", "N"},
                        {"NeedSwipCard", "Y"},
                        {"CVVResultCode", "M"},
                        {"CVVNum", "123"}};
    nuv::normalize_request_keys(r);
    QCOMPARE(r.value("EntryModel"), QStringLiteral("Swipe"));
    QCOMPARE(r.value("NeedSwipCard"), QStringLiteral("N")); // alias wins over the canonical key
    QCOMPARE(r.value("CCVResultCode"), QStringLiteral("M"));
    QCOMPARE(r.value("CVCNum"), QStringLiteral("123"));
    QVERIFY(r.contains("EntryMode")); // alias stays

    // Without an alias nothing is added, not even an empty key.
    TransactionRecord only{{"EntryModel", "Manual"}};
    nuv::normalize_request_keys(only);
    QCOMPARE(only, (TransactionRecord{{"EntryModel", "Manual"}}));

    // The presence of the alias counts, not its content: an empty "EntryMode" wipes out "Manual".
    TransactionRecord emptyAlias{{"EntryMode", ""}, {"EntryModel", "Manual"}};
    nuv::normalize_request_keys(emptyAlias);
    QCOMPARE(emptyAlias.value("EntryModel"), QString()); // present alias copies even when empty
}

void TestRequestChecks::amounts_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<bool>("valid");
    // An empty amount passes, so a request may carry the key without a value.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("zero") << "0" << true;
    // The largest amount has eight digits; the row "one too much" is this value plus one.
    QTest::newRow("max") << "99999999" << true;
    QTest::newRow("leading zeros") << "000123" << true;
    // The value decides, not the length of the text: nineteen digits pass because the leading
    // zeros do not count.
    QTest::newRow("many leading zeros") << "0000000000099999999" << true;
    QTest::newRow("one too much") << "100000000" << false;
    QTest::newRow("decimal point") << "12.50" << false;
    QTest::newRow("leading blank") << " 5" << false;
    QTest::newRow("sign") << "-1" << false;
    // Twelve and forty digits do not fit into 32 and 64 bits. They must be refused as too large
    // and not wrap round to a number that would pass.
    QTest::newRow("twelve digits") << "123456789012" << false;
    QTest::newRow("forty digits") << QString(40, QLatin1Char('9')) << false;
    // Unicode counts these as digits too; an amount accepts the ASCII digits alone.
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("\u0661\u0662") << false;
}

void TestRequestChecks::amounts()
{
    QFETCH(QString, amount);
    QFETCH(bool, valid);
    QCOMPARE(nuv::is_valid_amount(amount), valid);
    for (const char *key : {"MainAmt", "IncTaxAmt", "TipAmt", "IncCashBackAmt", "ExtraChargeAmt"}) {
        // The card token makes check_request() skip the card tests, so the amount is the one thing
        // that can fail. The loop shows that the same rule holds for each of the five amount keys.
        TransactionRecord r = with(account(), {{key, amount}, {"CardToken", "tok"}});
        QCOMPARE(nuv::check_request(r), valid);
        QCOMPARE(r.value("ErrorCode"), valid ? QString() : QStringLiteral("109"));
    }
}

void TestRequestChecks::checkRequest_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<QString>("code"); // empty: passes

    // Where a record has several faults, the expected code also fixes the order of the checks.
    const TransactionRecord a = account();
    QTest::newRow("empty record") << TransactionRecord{} << "101";
    // Two keys are missing and the code is that of the GMID: the account keys are looked at before
    // the type.
    QTest::newRow("no GMID and no TransType") << without(a, {"GMID", "TransType"}) << "101";
    // An empty value counts as missing.
    QTest::newRow("empty GTID") << with(a, {{"GTID", ""}}) << "102";
    QTest::newRow("no GMPW") << without(a, {"GMPW"}) << "103";
    QTest::newRow("no TransType") << without(a, {"TransType"}) << "125";
    QTest::newRow("bad amount") << with(a, {{"MainAmt", "1.00"}}) << "109";
    QTest::newRow("card number with blanks")
        << with(a, {{"AccountNum", "4111 1111 1111 1111"}, {"ExpDate", "1230"}}) << "";
    QTest::newRow("card number leading zero")
        << with(a, {{"AccountNum", "0411111111111111"}, {"ExpDate", "1230"}}) << "133";
    QTest::newRow("card number one digit") << with(a, {{"AccountNum", "4"}, {"ExpDate", "1230"}}) << "133";
    QTest::newRow("card number with letters") << with(a, {{"AccountNum", "4111x111"}, {"ExpDate", "1230"}}) << "133";
    // The asterisks mark a number that is already masked. It is accepted as it is, and its date is
    // then not tested, so even "zz" passes.
    QTest::newRow("masked number, any date") << with(a, {{"AccountNum", "4111********1111"}, {"ExpDate", "zz"}}) << "";
    // A date makes the request count as one with card data, so the missing number is what gets
    // reported.
    QTest::newRow("date alone") << with(a, {{"ExpDate", "1230"}}) << "133";
    QTest::newRow("number without date") << with(a, {{"AccountNum", "4111111111111111"}}) << "180";
    // A date that does not have the form of four digits gives 180. The next two rows have the form
    // but an impossible month and give 134.
    QTest::newRow("date with slash") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "12/30"}}) << "180";
    QTest::newRow("month 13") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "1330"}}) << "134";
    QTest::newRow("month 00") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "0030"}}) << "134";
    // The start and end sentinels ';' and '?' are tolerated. The separator has to be '=', which is
    // why the row with 'D' fails.
    QTest::newRow("track2 with sentinels") << with(a, {{"Track2", ";4111111111111111=30121010000?"}}) << "";
    QTest::newRow("track2 without separator") << with(a, {{"Track2", "4111111111111111D3012"}}) << "136";
    QTest::newRow("track2 leading zero") << with(a, {{"Track2", "0411=3012"}}) << "136";
    // Track 2 is tested in place of the keyed number: the "0" would give 133 by itself.
    QTest::newRow("track2 hides bad number")
        << with(a, {{"Track2", "4111111111111111=3012"}, {"AccountNum", "0"}}) << "";
    QTest::newRow("track1 only, not tested") << with(a, {{"Track1", "%garbage"}}) << "";
    QTest::newRow("zip 5 digits") << with(a, {{"CustomerZipCode", "12345"}}) << "";
    // Five characters must be digits, six may be letters and digits mixed. The form with a hyphen
    // and four more digits is refused.
    QTest::newRow("zip 6 alnum") << with(a, {{"CustomerZipCode", "A1B2C3"}}) << "";
    QTest::newRow("zip 6 digits") << with(a, {{"CustomerZipCode", "123456"}}) << "";
    QTest::newRow("zip 4 digits") << with(a, {{"CustomerZipCode", "1234"}}) << "139";
    QTest::newRow("zip plus four") << with(a, {{"CustomerZipCode", "12345-6789"}}) << "139";
    // The PIN block and the KSN belong together, and the code tells which of the two is missing:
    // 141 for the KSN, 140 for the PIN block.
    QTest::newRow("pin without ksn") << with(a, {{"PinBlock", "ABCDEF"}}) << "141";
    QTest::newRow("ksn without pin") << with(a, {{"KSN", "FFFF"}}) << "140";
    QTest::newRow("pin with ksn") << with(a, {{"PinBlock", "ABCDEF"}, {"KSN", "FFFF"}}) << "";
    // A token, a reference and an electronic check stand in for the card, so faulty card data
    // beside them is not looked at. The other checks, such as the amount, still apply.
    QTest::newRow("token skips card tests") << with(a, {{"CardToken", "t"}, {"AccountNum", "0"}, {"KSN", "1"}}) << "";
    QTest::newRow("GTRC skips card tests") << with(a, {{"GTRC", "1"}, {"Track2", "bad"}}) << "";
    QTest::newRow("electronic check skips card tests")
        << with(a, {{"Medium", "ElectronicCheck"}, {"Track2", "bad"}}) << "";
}

void TestRequestChecks::checkRequest()
{
    QFETCH(TransactionRecord, request);
    QFETCH(QString, code);
    // check_request() writes into its argument, so it gets a copy and the fetched request stays
    // for the comparison below.
    TransactionRecord r = request;
    QCOMPARE(nuv::check_request(r), code.isEmpty());
    QCOMPARE(r.value("ErrorCode"), code);
    // A check adds no key but "ErrorCode" and keeps the card number as given (blanks too).
    r.remove("ErrorCode");
    // With the code taken out, the keys must be the same as before. Values are not compared here
    // as a whole, since the check may rewrite the date (see expiryNormalisation()).
    QCOMPARE(r.keys(), request.keys());
    QCOMPARE(r.value("AccountNum"), request.value("AccountNum"));
}

void TestRequestChecks::expiryNormalisation_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("code");
    // Three characters are a month without its leading zero: "125" becomes "0125". The stored date
    // is the completed one even though the request is then refused.
    QTest::newRow("three characters") << "125"
                                      << "0125"
                                      << "134"; // January 2025, before June
    QTest::newRow("three characters, future") << "130"
                                              << "0130"
                                              << "";
    QTest::newRow("four characters") << "1230"
                                     << "1230"
                                     << "";
    // Of a four-digit year the last two digits are kept: "122030" is month 12 and year 30.
    QTest::newRow("month and four-digit year") << "122030"
                                               << "1230"
                                               << "";
    // Five characters fit no known form. The text is left alone and refused for its form, not as
    // an expired card.
    QTest::newRow("five characters") << "12203"
                                     << "12203"
                                     << "180";
}

void TestRequestChecks::expiryNormalisation()
{
    QFETCH(QString, given);
    QFETCH(QString, stored);
    QFETCH(QString, code);
    TransactionRecord r = with(account(), {{"AccountNum", "4111111111111111"}, {"ExpDate", given}});
    QCOMPARE(nuv::check_request(r), code.isEmpty());
    QCOMPARE(r.value("ExpDate"), stored);
    QCOMPARE(r.value("ErrorCode"), code);
}

void TestRequestChecks::expiryAgainstToday_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<bool>("valid");
    // Today is June 2025 (see init).
    QTest::newRow("this month") << "0625" << true;
    QTest::newRow("last month") << "0525" << false;
    QTest::newRow("last year") << "0124" << false;
    // The year is compared before the month: January 2026 lies after June 2025 although 1 is less
    // than 6.
    QTest::newRow("next year, earlier month") << "0126" << true;
    QTest::newRow("december") << "1225" << true;
    QTest::newRow("one digit month form") << "6_25" << false;
    QTest::newRow("letters for year") << "06ab" << false;
    // is_valid_expiry_date() takes the four-digit form and nothing else; completing shorter or
    // longer forms is done by check_request() before.
    QTest::newRow("too long") << "06250" << false;
}

void TestRequestChecks::expiryAgainstToday()
{
    QFETCH(QString, date);
    QFETCH(bool, valid);
    QCOMPARE(nuv::is_valid_expiry_date(date), valid);
}

void TestRequestChecks::fieldFormats_data()
{
    // `field` chooses the check in fieldFormats(), so the forms of four checks share one table.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // The whole text must have the form: nothing before or after it, not even a line end.
    QTest::newRow("card two digits") << "card"
                                     << "41" << true;
    // A card number needs at least two digits, the first of them not zero. These are the bounds of
    // the form; no check digit is tested, as "41" passes.
    QTest::newRow("card one digit") << "card"
                                    << "4" << false;
    QTest::newRow("card empty") << "card"
                                << "" << false;
    QTest::newRow("card zero first") << "card"
                                     << "01" << false;
    QTest::newRow("card zero after") << "card"
                                     << "40" << true;
    // Blanks are taken out before the form is tested, so " 4 1 " counts as "41".
    QTest::newRow("card blanks removed") << "card"
                                         << " 4 1 " << true;
    // A pattern that ends in $ would by the usual rules also match before a final line end. The
    // rows with a line end make sure that the end of the text is meant.
    QTest::newRow("card line end") << "card"
                                   << "4111\n"
                                   << false;
    QTest::newRow("card sign") << "card"
                               << "+4111" << false;
    QTest::newRow("track two digits then separator") << "track2"
                                                     << "11=1" << true;
    QTest::newRow("track one digit before separator") << "track2"
                                                      << "1=1" << false;
    QTest::newRow("track zero first") << "track2"
                                      << "01=1" << false;
    // The ban on zero concerns the first digit alone, and a single digit after the separator is
    // enough.
    QTest::newRow("track zero second") << "track2"
                                       << "10=0" << true;
    QTest::newRow("track nothing after separator") << "track2"
                                                   << "11=" << false;
    QTest::newRow("track nothing before separator") << "track2"
                                                    << "=11" << false;
    // There must be exactly one separator, with digits on both sides of it.
    QTest::newRow("track two separators") << "track2"
                                          << "11=1=1" << false;
    QTest::newRow("track doubled separator") << "track2"
                                             << "11==1" << false;
    QTest::newRow("track sentinels") << "track2"
                                     << ";11=1?" << true;
    QTest::newRow("track line end") << "track2"
                                    << "11=1\n"
                                    << false;
    QTest::newRow("zip five digits") << "zip"
                                     << "12345" << true;
    // Letters are allowed in the six-character form but not in the five-character one.
    QTest::newRow("zip five letters") << "zip"
                                      << "A1B2C" << false;
    QTest::newRow("zip six letters") << "zip"
                                     << "abcdef" << true;
    QTest::newRow("zip six with a blank") << "zip"
                                          << "A1B 2C" << false;
    QTest::newRow("zip seven") << "zip"
                               << "1234567" << false;
    QTest::newRow("zip line end") << "zip"
                                  << "12345\n"
                                  << false;
    // The é is a letter for Unicode but not for this check, which wants ASCII letters and digits.
    QTest::newRow("zip accented letter") << "zip"
                                         << "A1B2C\u00e9" << false;
    QTest::newRow("expiry month 01") << "expiry"
                                     << "0130" << true;
    QTest::newRow("expiry month 00") << "expiry"
                                     << "0030" << false;
    QTest::newRow("expiry month 10") << "expiry"
                                     << "1030" << true;
    QTest::newRow("expiry month 13") << "expiry"
                                     << "1330" << false;
    // With 01, 10, 00 and 13 this row covers both digits of the month: a first digit of 0 or 1 is
    // possible, and each allows its own second digits.
    QTest::newRow("expiry month 20") << "expiry"
                                     << "2030" << false;
    // Unlike in a card number, a blank is not removed here; the text has four characters and still
    // fails.
    QTest::newRow("expiry blank month digit") << "expiry"
                                              << " 130" << false;
}

void TestRequestChecks::fieldFormats()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, valid);
    // The rows spell a line end and other characters as escapes.
    text.replace(QLatin1String("\\n"), QLatin1String("\n"));
    text.replace(QLatin1String("\\u00e9"), QString(QChar(0xE9)));
    // A field name other than "card", "track2" or "zip" goes to the expiry check, so a new field
    // needs its own branch.
    bool result = false;
    if (field == QLatin1String("card"))
        result = nuv::is_valid_card_number(text);
    else if (field == QLatin1String("track2"))
        result = nuv::is_valid_track2(text);
    else if (field == QLatin1String("zip"))
        result = nuv::is_valid_zip(text);
    else
        result = nuv::is_valid_expiry_date(text);
    QCOMPARE(result, valid);
}

void TestRequestChecks::needsCardData_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<bool>("needs");
    // The plain sale has no card data and so needs a card; each later row adds what removes that
    // need or just fails to.
    const TransactionRecord a = account();
    QTest::newRow("plain sale") << a << true;
    // The type is compared without regard to letter case.
    QTest::newRow("void, any case") << with(a, {{"TransType", "vOiD"}}) << false;
    QTest::newRow("batch") << with(a, {{"TransType", "Batch"}}) << false;
    // A refund that names its original transaction needs no card; without "GTRC" it is like a
    // sale.
    QTest::newRow("refund with GTRC") << with(a, {{"TransType", "Refund"}, {"GTRC", "9"}}) << false;
    QTest::newRow("refund without GTRC") << with(a, {{"TransType", "Refund"}}) << true;
    QTest::newRow("NeedSwipCard N") << with(a, {{"NeedSwipCard", "N"}}) << false;
    // Only the capital "N" switches the card off, unlike the type, whose case does not matter.
    QTest::newRow("NeedSwipCard n") << with(a, {{"NeedSwipCard", "n"}}) << true;
    QTest::newRow("number and date") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "1230"}}) << false;
    // Number and date count together: the number alone still leaves the card to be read.
    QTest::newRow("number only") << with(a, {{"AccountNum", "4111111111111111"}}) << true;
    QTest::newRow("token") << with(a, {{"CardToken", "t"}}) << false;
    // An empty token is no token, so the card is still needed.
    QTest::newRow("empty token") << with(a, {{"CardToken", ""}}) << true;
}

void TestRequestChecks::needsCardData()
{
    QFETCH(TransactionRecord, request);
    QFETCH(bool, needs);
    TransactionRecord r = request;
    QCOMPARE(nuv::needs_card_data(r), needs);
}

void TestRequestChecks::noCardRequest_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<QString>("code");
    // These rows are requests that go out without a card being read, so each must bring along
    // something that identifies the payment.
    const TransactionRecord a = account();
    QTest::newRow("void with GTRC") << with(a, {{"TransType", "void"}, {"GTRC", "123"}}) << "";
    // Without a reference there is nothing to void. The refund with neither reference nor card
    // data gets the same code, 130.
    QTest::newRow("void without GTRC") << with(a, {{"TransType", "Void"}}) << "130";
    QTest::newRow("electronic check") << with(a, {{"Medium", "ElectronicCheck"}}) << "";
    // This type is exempt when spelt exactly like this; in lower case, as in the next row, it
    // falls under the general rule and is refused for the missing card.
    QTest::newRow("CreateCardToken exact") << with(a, {{"TransType", "CreateCardToken"}}) << "";
    QTest::newRow("createcardtoken lower")
        << with(a, {{"TransType", "createcardtoken"}, {"NeedSwipCard", "N"}}) << "142";
    QTest::newRow("batch") << with(a, {{"TransType", "batch"}}) << "";
    // A token key with an empty value has a code of its own, 129, instead of being treated as
    // absent.
    QTest::newRow("empty token present") << with(a, {{"CardToken", ""}}) << "129";
    QTest::newRow("token") << with(a, {{"CardToken", "tok"}}) << "";
    // Track data is enough for a refund without a reference.
    QTest::newRow("refund with track2") << with(a, {{"TransType", "Refund"}, {"Track2", "4111=30"}}) << "";
    QTest::newRow("refund with nothing") << with(a, {{"TransType", "Refund"}}) << "130";
    QTest::newRow("sale with card and medium")
        << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "1230"}, {"Medium", "Credit"}}) << "";
    // The card data is complete here, and 132 reports the missing "Medium", which the row before
    // supplies.
    QTest::newRow("sale without medium") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "1230"}}) << "132";
    QTest::newRow("sale without card") << with(a, {{"NeedSwipCard", "N"}}) << "142";
}

void TestRequestChecks::noCardRequest()
{
    QFETCH(TransactionRecord, request);
    QFETCH(QString, code);
    TransactionRecord r = request;
    QCOMPARE(nuv::check_no_card_request(r), code.isEmpty());
    QCOMPARE(r.value("ErrorCode"), code);
}

void TestRequestChecks::entryMode_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<QString>("mode"); // empty: nothing derived
    // One track is enough to count as a swiped card; a number by itself counts as keyed.
    QTest::newRow("track") << TransactionRecord{{"Track1", "x"}} << "Swipe";
    QTest::newRow("number") << TransactionRecord{{"AccountNum", "4111"}} << "Manual";
    // A follow-up or a token sale read no card: no entry mode is made up for it.
    QTest::newRow("reference") << TransactionRecord{{"GTRC", "1"}} << "";
    QTest::newRow("token") << TransactionRecord{{"CardToken", "t"}} << "";
    QTest::newRow("nothing") << TransactionRecord{} << "";
}

void TestRequestChecks::entryMode()
{
    QFETCH(TransactionRecord, request);
    QFETCH(QString, mode);
    TransactionRecord r = request;
    nuv::derive_entry_mode(r);
    QCOMPARE(r.value("EntryMode"), mode);
    // The mode is written under both the alias and the canonical key, so code that reads either
    // sees the same value.
    QCOMPARE(r.value("EntryModel"), mode);
    // contains() tells an absent key from an empty one, which value() above cannot: where nothing
    // is derived, the key must not be created.
    QCOMPARE(r.contains("EntryMode"), !mode.isEmpty());

    // Each request runs a second time with a mode that none of the rows would derive, so an
    // overwritten value would be noticed.
    TransactionRecord given = request;
    given.insert("EntryModel", "Proximity");
    nuv::derive_entry_mode(given);
    QVERIFY(!given.contains("EntryMode")); // an entry mode already given is kept
    QCOMPARE(given.value("EntryModel"), QStringLiteral("Proximity"));
}

void TestRequestChecks::transactionType_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<QString>("code"); // empty: passes
    QTest::addColumn<QString>("text"); // "ResponseText" of a refusal

    const TransactionRecord a = account();
    // This marker key turns the request into one for the device, and its type is then looked up in
    // another list with stricter rules.
    const TransactionRecord device = with(a, {{"PinPadSignalMessageRequest", "PinPadSignalMessageRequest"}});
    const QString unknown = "Unknown TransType";
    // Both spellings of some types are listed because the comparison ignores case. These types
    // pass check_request() without a reference.
    for (const char *type : {"Sale", "sale", "SALE", "Auth", "Inquiry", "IncrementalAuth", "Force", "Refund", "Return",
                             "Batch", "CreateCardToken", "createcardtoken", "UpdateCardTokenInfo", "DeleteCardToken"})
        QTest::newRow(type) << with(a, {{"TransType", type}}) << ""
                            << "";
    // These types act on an earlier transaction, so the rows give a "GTRC"; it also keeps the card
    // tests out of the way.
    for (const char *type : {"Void", "vOiD", "Finalize", "AddTip", "Modify", "TxnEdit", "TXNEDIT", "Reverse", "Adjust"})
        QTest::newRow(type) << with(a, {{"TransType", type}, {"GTRC", "123"}}) << ""
                            << "";
    // One letter too many must be refused here and not be passed on as a request with an amount.
    QTest::newRow("misspelt") << with(a, {{"TransType", "Voidd"}, {"GTRC", "123"}, {"MainAmt", "1000"}}) << "181"
                              << unknown;
    // Blanks are not trimmed from a type, in contrast to those in a card number.
    QTest::newRow("trailing blank") << with(a, {{"TransType", "Void "}, {"GTRC", "123"}}) << "181" << unknown;
    QTest::newRow("leading blank") << with(a, {{"TransType", " Void"}, {"GTRC", "123"}}) << "181" << unknown;
    // It looks like "Void" on a screen but holds another letter, so it is a different text.
    QTest::newRow("Cyrillic o") << with(a, {{"TransType", QString::fromUtf8("V\u043eid")}, {"GTRC", "123"}}) << "181"
                                << unknown;
    // Upper-cased, these spell a published type in ASCII; the gateway would get them as they are.
    QTest::newRow("long s") << with(a, {{"TransType", QString::fromUtf8("\u017fale")}}) << "181" << unknown;
    QTest::newRow("dotless i") << with(a, {{"TransType", QString::fromUtf8("Inqu\u0131ry")}}) << "181" << unknown;
    // The names of device requests are known, but without the marker they are not payment types.
    QTest::newRow("a device request without its marker") << with(a, {{"TransType", "ShowMessage"}}) << "181" << unknown;
    // An empty type is reported as missing (125) and without a "ResponseText", so the test for
    // presence comes before the one for known names.
    QTest::newRow("empty keeps its own code") << with(a, {{"TransType", ""}}) << "125"
                                              << "";
    for (const char *type :
         {"ShowMessage", "AskSelectionQuestion", "AskNumberQuestion", "UploadImage", "UploadMessage", "SetImageList"})
        QTest::addRow("device %s", type) << with(device, {{"TransType", type}}) << ""
                                         << "";
    // The pinpad compares device requests exactly; these used to be refused only once connected.
    QTest::newRow("device request in another case") << with(device, {{"TransType", "showmessage"}}) << "181"
                                                    << "Unknown device request type";
    // The lists do not mix: with the marker set, even the valid type "Sale" is unknown.
    QTest::newRow("payment type as a device request") << with(device, {{"TransType", "Sale"}}) << "181"
                                                      << "Unknown device request type";
}

void TestRequestChecks::transactionType()
{
    QFETCH(TransactionRecord, request);
    QFETCH(QString, code);
    QFETCH(QString, text);
    TransactionRecord r = request;
    QCOMPARE(nuv::check_request(r), code.isEmpty());
    QCOMPARE(r.value("ErrorCode"), code);
    // The text is compared on a pass as well, where it must be empty, so a stray message beside a
    // success would fail.
    QCOMPARE(r.value("ResponseText"), text);
}

void TestRequestChecks::requestText_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("code");      // empty: passes
    QTest::addColumn<QString>("text");      // "ResponseText" of a refusal
    QTest::addColumn<QByteArray>("hidden"); // what the text must not show

    const QByteArray sale = R"("TransType":"Sale")";
    // %1 takes the key name. A refusal names the key at fault but not its value, which `hidden` is
    // there to prove.
    const QString notString = R"(Invalid request: "%1" is not a JSON string)";
    QTest::newRow("all strings") << jsonWith(sale + R"(,"MainAmt":"1000")") << ""
                                 << "" << QByteArray();
    QTest::newRow("amount as a number") << jsonWith(R"("TransType":"Refund","GTRC":"G1","MainAmt":1000)") << "182"
                                        << notString.arg("MainAmt") << QByteArray("1000");
    // The hidden part is the beginning of the number, so a message that showed a shortened number
    // would fail as well.
    QTest::newRow("account number as a number") << jsonWith(sale + R"(,"AccountNum":4111111111111111)") << "182"
                                                << notString.arg("AccountNum") << QByteArray("41111111");
    QTest::newRow("null") << jsonWith(sale + R"(,"CardToken":null)") << "182" << notString.arg("CardToken")
                          << QByteArray();
    QTest::newRow("true") << jsonWith(sale + R"(,"AllowsPartialAuth":true)") << "182"
                          << notString.arg("AllowsPartialAuth") << QByteArray();
    QTest::newRow("object") << jsonWith(sale + R"(,"MainAmt":{"v":"1000"})") << "182" << notString.arg("MainAmt")
                            << QByteArray("1000");
    QTest::newRow("array") << jsonWith(sale + R"(,"MainAmt":["1000"])") << "182" << notString.arg("MainAmt")
                           << QByteArray("1000");
    // What counts is the last value of a repeated key: the number is replaced by a string and the
    // request passes. The next row has the opposite order and fails.
    QTest::newRow("number, repeated as a string") << jsonWith(sale + R"(,"MainAmt":1000,"MainAmt":"1000")") << ""
                                                  << "" << QByteArray();
    QTest::newRow("string, repeated as a number") << jsonWith(sale + R"(,"MainAmt":"1000","MainAmt":1000)") << "182"
                                                  << notString.arg("MainAmt") << QByteArray("1000");
    // The fault in the text is reported with 182 before the type is looked up, which would give
    // 181 for an unknown one.
    QTest::newRow("type as a number") << jsonWith(R"("TransType":5)") << "182" << notString.arg("TransType")
                                      << QByteArray();

    const QString notUtf8 = "Invalid request: the text is not valid UTF-8";
    // The literal is split after \xff because B is a hexadecimal digit and would otherwise be read
    // as part of the escape.
    QTest::newRow("stray byte") << jsonWith(sale
                                            + ",\"CustomerName\":\"A\xff"
                                              "B\"")
                                << "182" << notUtf8 << QByteArray();
    // The two bytes begin a character of three, and the closing quote comes in place of the third.
    QTest::newRow("truncated sequence") << jsonWith(sale + ",\"CustomerName\":\"A\xe2\x82\"") << "182" << notUtf8
                                        << QByteArray();
    // A NUL written with two bytes. UTF-8 demands the shortest form, so this is not a NUL but an
    // invalid text, and gets that message.
    QTest::newRow("overlong NUL") << jsonWith(sale
                                              + ",\"CustomerName\":\"A\xc0\x80"
                                                "B\"")
                                  << "182" << notUtf8 << QByteArray();
    QTest::newRow("encoded surrogate") << jsonWith(sale + ",\"CustomerName\":\"A\xed\xa0\x80\"") << "182" << notUtf8
                                       << QByteArray();
    QTest::newRow("in a key") << jsonWith(sale + ",\"Customer\xfe\":\"A\"") << "182" << notUtf8 << QByteArray();
    QTest::newRow("UTF-8 letters and an emoji")
        << jsonWith(sale + ",\"CustomerName\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"") << ""
        << "" << QByteArray();
    // Two escapes that form a proper pair are one character. The rows "lone surrogate" and
    // "reversed pair" show that both halves and their order matter.
    QTest::newRow("escaped pair") << jsonWith(sale + R"(,"CustomerName":"\ud83d\ude00")") << ""
                                  << "" << QByteArray();
    QTest::newRow("escaped NUL") << jsonWith(sale + R"(,"CustomerName":"A\u0000B")") << "182"
                                 << R"(Invalid request: "CustomerName" holds a NUL character)" << QByteArray();
    // A key that holds a NUL is not shown in the message, in contrast to a key with a bad value.
    QTest::newRow("escaped NUL in a key") << jsonWith(sale + R"(,"A\u0000B":"x")") << "182"
                                          << "Invalid request: a key holds a NUL character" << QByteArray();
    QTest::newRow("lone surrogate") << jsonWith(sale + R"(,"CustomerName":"A\ud800")") << "182"
                                    << R"(Invalid request: "CustomerName" is not valid Unicode text)" << QByteArray();
    QTest::newRow("reversed pair") << jsonWith(sale + R"(,"CustomerName":"\ude00\ud83d")") << "182"
                                   << R"(Invalid request: "CustomerName" is not valid Unicode text)" << QByteArray();

    // As long as a value may be. The rows below use it as it is and with one character more, which
    // tests the limit from both sides.
    const QByteArray longValue(nuv::kMaxRequestValueChars, 'G');
    const QString tooLong = R"(Request too large: "GTRC" exceeds %1 characters)";
    // The message gives the key and the limit; a run of eight G would betray that the value was
    // copied into it.
    QTest::newRow("1 MB reference") << jsonWith(R"("TransType":"Void","GTRC":")" + QByteArray(1000000, 'G') + '"')
                                    << "183" << tooLong.arg(nuv::kMaxRequestValueChars) << QByteArray("GGGGGGGG");
    QTest::newRow("longest value") << jsonWith(R"("TransType":"Void","GTRC":")" + longValue + '"') << ""
                                   << "" << QByteArray();
    QTest::newRow("value one too long") << jsonWith(R"("TransType":"Void","GTRC":")" + longValue + "G\"") << "183"
                                        << tooLong.arg(nuv::kMaxRequestValueChars) << QByteArray("GGGGGGGG");
    // Characters, not bytes: two-byte letters up to the limit still pass.
    QTest::newRow("longest value in two-byte letters")
        << jsonWith(sale + R"(,"TransDesc":")" + QByteArray("\xc3\xa9").repeated(nuv::kMaxRequestValueChars / 2) + '"')
        << ""
        << "" << QByteArray();
    // The expected message is built from the limit itself, so changing the constant does not break
    // the row.
    const QByteArray text =
        "Request too large: the text exceeds " + QByteArray::number(nuv::kMaxRequestBytes) + " bytes";
    // The two values together already reach the limit, and the keys and account data around them
    // take the text over it.
    QTest::newRow("text too long, spread over values")
        << jsonWith(sale + R"(,"A":")" + QByteArray(nuv::kMaxRequestBytes / 2, 'a') + R"(","B":")"
                    + QByteArray(nuv::kMaxRequestBytes / 2, 'b') + '"')
        << "183" << QString::fromLatin1(text) << QByteArray("aaaaaaaa");
    // With this many keys, the refusal has to come from their number: each key is short and each
    // value empty.
    QTest::newRow("100,000 keys") << manyKeys(100000) << "183"
                                  << QStringLiteral("Request too large: more than %1 keys").arg(nuv::kMaxRequestKeys)
                                  << QByteArray();
    // The account keys and "TransType" count too.
    QTest::newRow("most keys") << manyKeys(nuv::kMaxRequestKeys - 4) << ""
                               << "" << QByteArray();
    // Three account keys, "TransType" and kMaxRequestKeys - 3 others are one more than allowed.
    QTest::newRow("one key too many")
        << manyKeys(nuv::kMaxRequestKeys - 3) << "183"
        << QStringLiteral("Request too large: more than %1 keys").arg(nuv::kMaxRequestKeys) << QByteArray();
    QTest::newRow("longest key") << jsonWith(sale + ",\"" + QByteArray(nuv::kMaxRequestKeyChars, 'k') + "\":\"\"") << ""
                                 << "" << QByteArray();
    QTest::newRow("key one too long")
        << jsonWith(sale + ",\"" + QByteArray(nuv::kMaxRequestKeyChars + 1, 'k') + "\":\"\"") << "183"
        << QStringLiteral("Request too large: a key exceeds %1 characters").arg(nuv::kMaxRequestKeyChars)
        << QByteArray("kkkkkkkk");
    // Sizes come first, so that a key is named only once it is known to be short.
    QTest::newRow("long key that is no string")
        << jsonWith(sale + ",\"" + QByteArray(nuv::kMaxRequestKeyChars + 1, 'k') + "\":1") << "183"
        << QStringLiteral("Request too large: a key exceeds %1 characters").arg(nuv::kMaxRequestKeyChars)
        << QByteArray("kkkkkkkk");
    // The note decode_request leaves cannot be forged, nor taken away, by the text.
    QTest::newRow("the note's own key") << jsonWith(sale + R"(,"\u0001request text fault":"too long")") << ""
                                        << "" << QByteArray();
    // An empty note sent by the host must not erase the real one: the number in "MainAmt" is still
    // found and reported.
    QTest::newRow("the note's own key beside a number")
        << jsonWith(sale + R"(,"\u0001request text fault":"","MainAmt":1)") << "182" << notString.arg("MainAmt")
        << QByteArray();
}

void TestRequestChecks::requestText()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, code);
    QFETCH(QString, text);
    QFETCH(QByteArray, hidden);
    // The decoder returns a record even for a faulty text. It does not refuse by itself;
    // check_request() in the next step does.
    TransactionRecord r = nuv::decode_request(json.constData());
    // Kept from before the check, to prove at the end that a request that passes is not altered by
    // it.
    const TransactionRecord decoded = r;
    QCOMPARE(nuv::check_request(r), code.isEmpty());
    QCOMPARE(r.value("ErrorCode"), code);
    QCOMPARE(r.value("ResponseText"), text);
    if (!hidden.isEmpty())
        QVERIFY2(!r.value("ResponseText").contains(QString::fromLatin1(hidden)), "the refusal shows the value");
    // Whatever the checks decide, nothing of the decoder's note is left for the gateway or
    // the response.
    for (auto it = r.constBegin(); it != r.constEnd(); ++it)
        QVERIFY2(!it.key().startsWith(QChar(1)), "the decoder's note is still in the record");
    // For a request that is too large, the values beyond the limit are taken out of the record,
    // since the record is what a response is made from.
    if (code == QLatin1String("183")) {
        for (const QString &value : r)
            QVERIFY2(value.size() <= nuv::kMaxRequestValueChars, "an oversized value stays for the response");
    }
    if (code.isEmpty())
        QCOMPARE(r, decoded); // a request that passes is left as the text gave it
}

void TestRequestChecks::validTextKeepsItsRecord()
{
    // A request whose every value is a string decodes exactly as the record loader reads it.
    for (const QByteArray &json :
         {jsonWith(R"("TransType":"Sale","MainAmt":"1000","CustomerName":"\u00e9 \ud83d\ude00")"),
          jsonWith(R"("TransType":"Void","GTRC":"1","GTRC":"2")"), QByteArray("{}"), QByteArray("not JSON")}) {
        // The loader's result is the reference. For "not JSON" the load fails and leaves the
        // record empty, and the decoder must give an empty record too.
        TransactionRecord loaded;
        nuv::TransactionRequestSerialize().load(QString::fromUtf8(json), loaded);
        QCOMPARE(nuv::decode_request(json.constData()), loaded);
    }
    // A null pointer is accepted and treated like a text without any entries.
    QCOMPARE(nuv::decode_request(nullptr), TransactionRecord());
}

void TestRequestChecks::referenceSendsNoCardData_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<QStringList>("dropped");

    // One entry for each kind of card data: number and date, tracks, security codes, PIN data,
    // encrypted data and EMV data, including a single tag under its own key.
    const TransactionRecord card{{"AccountNum", "4111111111111111"},
                                 {"ExpDate", "1230"},
                                 {"Track1", "B4111111111111111^X^3012"},
                                 {"Track2", "4111111111111111=3012"},
                                 {"CVVNum", "123"},
                                 {"CVCNum", "123"},
                                 {"PinBlock", "0123456789ABCDEF"},
                                 {"KSN", "FFFF9876543210E00001"},
                                 {"KeyID", "K9"},
                                 {"EncrptBlock", "A1B2C3D4"},
                                 {"EncrptTrgt", "T1"},
                                 {"EMVData", "9F2608AABBCCDD"},
                                 {"EMV5A", "4111111111111111"}};
    // keys() is sorted, and the returned list is compared in order, so the function has to name
    // the dropped keys sorted as well.
    const QStringList all = card.keys();
    const TransactionRecord a = with(account(), card);
    // These types refer to an earlier transaction through "GTRC", so the gateway needs no card
    // data for them, and all of it is dropped.
    for (const char *type : {"Void", "AddTip", "Modify", "Adjust", "Finalize", "TxnEdit", "Reverse", "Refund"})
        QTest::newRow(type) << with(a, {{"TransType", type}, {"GTRC", "G1"}}) << all;
    QTest::newRow("void in small letters") << with(a, {{"TransType", "void"}, {"GTRC", "G1"}}) << all;
    // A batch close concerns no single card, so its card data goes even without a reference.
    QTest::newRow("batch") << with(a, {{"TransType", "Batch"}}) << all;
    // The list names the keys that were in the request, not all that could be dropped.
    QTest::newRow("void, one key") << with(account(), {{"TransType", "Void"}, {"GTRC", "G1"}, {"Track2", "4111=3012"}})
                                   << QStringList{"Track2"};
    // Without a reference the card is what the refund is paid to, so its data must stay.
    QTest::newRow("refund with a card and no reference") << with(a, {{"TransType", "Refund"}}) << QStringList();
    QTest::newRow("keyed sale") << with(a, {{"TransType", "Sale"}}) << QStringList();
    // A sale keeps its card data even beside a "GTRC": the type decides, not the reference alone.
    QTest::newRow("sale naming a reference") << with(a, {{"TransType", "Sale"}, {"GTRC", "G1"}}) << QStringList();
    QTest::newRow("void without card data")
        << with(account(), {{"TransType", "Void"}, {"GTRC", "G1"}}) << QStringList();
}

void TestRequestChecks::referenceSendsNoCardData()
{
    QFETCH(TransactionRecord, request);
    QFETCH(QStringList, dropped);
    // The capture has to exist before the call, and the rule switches on the warnings of the nuv
    // categories, which are what the test reads.
    nuvtest::LogCapture log(QStringLiteral("nuv.*.warning=true"));
    TransactionRecord r = request;
    QCOMPARE(nuv::drop_reference_card_data(r, QStringLiteral("4")), dropped);
    // Everything else stays as it was.
    TransactionRecord kept = request;
    // The expected record is the request without the listed keys, so dropping too much and
    // dropping too little both fail.
    for (const QString &key : dropped)
        kept.remove(key);
    QCOMPARE(r, kept);
    const QStringList lines = log.lines();
    // One line covers all dropped keys, and a request that lost nothing writes none.
    QCOMPARE(lines.size(), dropped.isEmpty() ? 0 : 1);
    if (dropped.isEmpty())
        return;
    // The warning names the keys, never their values.
    for (const QString &key : dropped)
        QVERIFY2(lines.first().contains(key), qPrintable(key));
    for (const QString &key : dropped) {
        // Values of two characters, such as "K9" and "T1", are left out of the search, because
        // they could turn up in the line by chance.
        if (request.value(key).size() >= 3)
            QVERIFY2(!lines.first().contains(request.value(key)), qPrintable("the warning shows the value of " + key));
    }
}

// The checks of the text look at several characters at a time: a fault is found wherever it
// sits in a value, at each place of a block and in the tail after the last one.
void TestRequestChecks::faultAtAnyPlace_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("text"); // the refusal's "ResponseText"; empty: none
    const QString nul = R"(Invalid request: "Memo" holds a NUL character)";
    const QString half = R"(Invalid request: "Memo" is not valid Unicode text)";
    const QString notUtf8 = QStringLiteral("Invalid request: the text is not valid UTF-8");
    // Harmless sequences stand among the faults with an empty text: a proper pair, an escaped é
    // and the same letter as bytes must pass at each place, so a check that refuses too much fails
    // too.
    const QList<QPair<QByteArray, QString>> faults{{"\\u0000", nul},          {"\\ud800", half},      {"\\udfff", half},
                                                   {"\\udc00\\ud800", half},  {"\\ud83d\\ude00", ""}, {"\\u00e9", ""},
                                                   {"\xc3\xa9", ""},          {"\xff", notUtf8},      {"\xc3", notUtf8},
                                                   {"\xed\xa0\x80", notUtf8}, {"\xc0\xaf", notUtf8}};
    for (const auto &fault : faults) {
        // The lengths lie around eight, and 33 adds a longer value with a tail. Up to nine
        // characters each position is tried; for 33 every fourth, from 0 to 32, which keeps it at
        // 38 rows for each fault.
        for (int length : {1, 7, 8, 9, 33}) {
            for (int at = 0; at <= length; at += (length > 9 ? 4 : 1)) {
                // Different letters before and after the fault; the total is `length` plus the
                // fault, so at == length puts it right before the closing quote.
                const QByteArray value = QByteArray(at, 'x') + fault.first + QByteArray(length - at, 'y');
                // The fault appears in hexadecimal in the row name, as some of the sequences are
                // not printable text.
                QTest::addRow("%s at %d of %d", fault.first.toHex().constData(), at, length)
                    << jsonWith(R"("TransType":"Sale","Memo":")" + value + '"') << fault.second;
            }
        }
    }
    // The text is checked as UTF-8 piece by piece: a character cut by a piece's end is whole
    // in the next, one that the text cuts short is not.
    const QByteArray head = R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Sale","Memo":")";
    // The positions surround byte 16384. The three bytes of the sign end just before it at 16381,
    // are split at 16382 and 16383, and lie behind it from 16384 on.
    for (int at = 16 * 1024 - 3; at <= 16 * 1024 + 1; ++at) {
        // The filler is shortened by the length of the head, so the sign starts at byte `at` of
        // the whole text and not of the value.
        const QByteArray before = head + QByteArray(at - head.size(), 'x');
        QTest::addRow("euro sign at byte %d", at) << before + "\xe2\x82\xac\"}"
                                                  << "";
        // The same places with the last byte missing: a sequence that waits for its rest at the
        // end of a piece must still be refused when a quote follows.
        QTest::addRow("euro sign cut at byte %d", at) << before + "\xe2\x82\"}" << notUtf8;
    }
}

void TestRequestChecks::faultAtAnyPlace()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, text);
    TransactionRecord r = nuv::decode_request(json);
    // check_request_text() is called directly, so the results come from the checks of the text
    // alone, without those of account or amount.
    QCOMPARE(nuv::check_request_text(r), text.isEmpty());
    QCOMPARE(r.value("ResponseText"), text);
    QCOMPARE(r.value("ErrorCode"), text.isEmpty() ? QString() : QStringLiteral("182"));
}

// The request's bytes are parsed as they are; the record, and what the checks make of it,
// are those of its text decoded first, as a host's text has always been read.
void TestRequestChecks::bytesDecodeAsText_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("passes"); // the checks of the text
    // A mark at the very beginning is skipped. In the next row it stands inside a value, where it
    // is an ordinary character and passes the checks of the text.
    QTest::newRow("byte order mark") << "\xef\xbb\xbf" + jsonWith(R"("TransType":"Sale")") << true;
    QTest::newRow("byte order mark inside") << jsonWith("\"TransType\":\"\xef\xbb\xbfSale\"") << true;
    QTest::newRow("bad byte in a key") << jsonWith("\"Memo\xff\":\"1\",\"TransType\":\"Sale\"") << false;
    // The bad byte lies outside all strings, where no key or value would show it; the text is
    // refused all the same.
    QTest::newRow("bad byte outside the texts") << jsonWith("\"TransType\":\"Sale\"\xff") << false;
    QTest::newRow("surrogate written as UTF-8") << jsonWith("\"Memo\":\"\xed\xa0\x80\"") << false;
    // U+FFFF is not assigned to a character, but its encoding is valid UTF-8. The next two rows
    // mark the upper end: U+10FFFF passes, U+110000 does not.
    QTest::newRow("noncharacter") << jsonWith("\"Memo\":\"\xef\xbf\xbf\"") << true;
    QTest::newRow("largest code point") << jsonWith("\"Memo\":\"\xf4\x8f\xbf\xbf\"") << true;
    QTest::newRow("beyond the largest code point") << jsonWith("\"Memo\":\"\xf4\x90\x80\x80\"") << false;
    QTest::newRow("escaped text") << jsonWith(R"("Memo":"\"\\\/\b\f\n\r\t\u00e9")") << true;
    QTest::newRow("repeated key") << jsonWith(R"("TransType":"Void","GTRC":[1],"GTRC":"2")") << true;
    QTest::newRow("not a string") << jsonWith(R"("TransType":"Sale","MainAmt":1000)") << false;
    // A text that is no object holds no faulty value, so this check lets it through with an empty
    // record; in check_request() such a record fails for its missing GMID.
    QTest::newRow("not an object") << QByteArray("[\"GMID\"]") << true;
    QTest::newRow("empty") << QByteArray() << true;
}

void TestRequestChecks::bytesDecodeAsText()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, passes);
    const TransactionRecord fromBytes = nuv::decode_request(json);
    // The reference is made the long way round: the bytes become a QString first, where bad bytes
    // turn into replacement characters, and that text is loaded.
    TransactionRecord fromText;
    nuv::TransactionRequestSerialize().load(QString::fromUtf8(json), fromText);
    // The check runs on a copy, as fromBytes is needed unchanged for the last comparison.
    TransactionRecord checked = fromBytes;
    QCOMPARE(nuv::check_request_text(checked), passes);
    // Without the refusal, the record of the text as it was read before.
    checked.remove("ErrorCode");
    // Once the code and the message are removed, the decoder's note must be gone as well, or the
    // record would differ from the one loaded from text.
    checked.remove("ResponseText");
    QCOMPARE(checked, fromText);
    // The overload for C strings must agree with the one for byte arrays. This holds for the rows
    // because none of them has a raw NUL byte, which would end a C string early.
    QCOMPARE(nuv::decode_request(json.constData()), fromBytes);
}

// The current month is set by init(), and the log is captured inside the test, so no application
// object is needed.
QTEST_APPLESS_MAIN(TestRequestChecks)
#include "tst_requestchecks.moc"
