#include "requestchecks.h"

#include <QtTest>

using nuv::TransactionRecord;

namespace {

TransactionRecord account()
{
    return {{"GMID", "m"}, {"GTID", "t"}, {"GMPW", "p"}, {"TransType", "Sale"}};
}

TransactionRecord with(TransactionRecord base, const TransactionRecord &extra)
{
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

TransactionRecord without(TransactionRecord base, const QStringList &keys)
{
    for (const QString &k : keys)
        base.remove(k);
    return base;
}

} // namespace

class TestRequestChecks : public QObject
{
    Q_OBJECT
private slots:
    void init() { nuv::setExpiryReferenceDateForTesting(2025, 6); }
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
    void needsCardData_data();
    void needsCardData();
    void noCardRequest_data();
    void noCardRequest();
    void entryMode_data();
    void entryMode();
};

void TestRequestChecks::normalize()
{
    TransactionRecord r{{"EntryMode", "Swipe"}, {"NeedSwipeCard", "N"}, {"NeedSwipCard", "Y"},
                        {"CVVResultCode", "M"}, {"CVVNum", "123"}};
    nuv::normalize_request_keys(r);
    QCOMPARE(r.value("EntryModel"), QStringLiteral("Swipe"));
    QCOMPARE(r.value("NeedSwipCard"), QStringLiteral("N")); // alias wins over the canonical key
    QCOMPARE(r.value("CCVResultCode"), QStringLiteral("M"));
    QCOMPARE(r.value("CVCNum"), QStringLiteral("123"));
    QVERIFY(r.contains("EntryMode")); // alias stays

    TransactionRecord only{{"EntryModel", "Manual"}};
    nuv::normalize_request_keys(only);
    QCOMPARE(only, (TransactionRecord{{"EntryModel", "Manual"}}));

    TransactionRecord emptyAlias{{"EntryMode", ""}, {"EntryModel", "Manual"}};
    nuv::normalize_request_keys(emptyAlias);
    QCOMPARE(emptyAlias.value("EntryModel"), QString()); // present alias copies even when empty
}

void TestRequestChecks::amounts_data()
{
    QTest::addColumn<QString>("amount");
    QTest::addColumn<bool>("valid");
    QTest::newRow("empty") << "" << true;
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("max") << "99999999" << true;
    QTest::newRow("leading zeros") << "000123" << true;
    QTest::newRow("many leading zeros") << "0000000000099999999" << true;
    QTest::newRow("one too much") << "100000000" << false;
    QTest::newRow("decimal point") << "12.50" << false;
    QTest::newRow("leading blank") << " 5" << false;
    QTest::newRow("sign") << "-1" << false;
    QTest::newRow("twelve digits") << "123456789012" << false;
    QTest::newRow("forty digits") << QString(40, QLatin1Char('9')) << false;
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("\u0661\u0662") << false;
}

void TestRequestChecks::amounts()
{
    QFETCH(QString, amount);
    QFETCH(bool, valid);
    QCOMPARE(nuv::is_valid_amount(amount), valid);
    for (const char *key : {"MainAmt", "IncTaxAmt", "TipAmt", "IncCashBackAmt", "ExtraChargeAmt"}) {
        TransactionRecord r = with(account(), {{key, amount}, {"CardToken", "tok"}});
        QCOMPARE(nuv::check_request(r), valid);
        QCOMPARE(r.value("ErrorCode"), valid ? QString() : QStringLiteral("109"));
    }
}

void TestRequestChecks::checkRequest_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<QString>("code"); // empty: passes

    const TransactionRecord a = account();
    QTest::newRow("empty record") << TransactionRecord{} << "101";
    QTest::newRow("no GMID and no TransType") << without(a, {"GMID", "TransType"}) << "101";
    QTest::newRow("empty GTID") << with(a, {{"GTID", ""}}) << "102";
    QTest::newRow("no GMPW") << without(a, {"GMPW"}) << "103";
    QTest::newRow("no TransType") << without(a, {"TransType"}) << "125";
    QTest::newRow("bad amount") << with(a, {{"MainAmt", "1.00"}}) << "109";
    QTest::newRow("card number with blanks") << with(a, {{"AccountNum", "4111 1111 1111 1111"}, {"ExpDate", "1230"}})
                                             << "";
    QTest::newRow("card number leading zero") << with(a, {{"AccountNum", "0411111111111111"}, {"ExpDate", "1230"}})
                                              << "133";
    QTest::newRow("card number one digit") << with(a, {{"AccountNum", "4"}, {"ExpDate", "1230"}}) << "133";
    QTest::newRow("card number with letters") << with(a, {{"AccountNum", "4111x111"}, {"ExpDate", "1230"}})
                                              << "133";
    QTest::newRow("masked number, any date") << with(a, {{"AccountNum", "4111********1111"}, {"ExpDate", "zz"}})
                                             << "";
    QTest::newRow("date alone") << with(a, {{"ExpDate", "1230"}}) << "133";
    QTest::newRow("number without date") << with(a, {{"AccountNum", "4111111111111111"}}) << "180";
    QTest::newRow("date with slash") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "12/30"}}) << "180";
    QTest::newRow("month 13") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "1330"}}) << "134";
    QTest::newRow("month 00") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "0030"}}) << "134";
    QTest::newRow("track2 with sentinels") << with(a, {{"Track2", ";4111111111111111=30121010000?"}}) << "";
    QTest::newRow("track2 without separator") << with(a, {{"Track2", "4111111111111111D3012"}}) << "136";
    QTest::newRow("track2 leading zero") << with(a, {{"Track2", "0411=3012"}}) << "136";
    QTest::newRow("track2 hides bad number") << with(a, {{"Track2", "4111111111111111=3012"}, {"AccountNum", "0"}})
                                             << "";
    QTest::newRow("track1 only, not tested") << with(a, {{"Track1", "%garbage"}}) << "";
    QTest::newRow("zip 5 digits") << with(a, {{"CustomerZipCode", "12345"}}) << "";
    QTest::newRow("zip 6 alnum") << with(a, {{"CustomerZipCode", "A1B2C3"}}) << "";
    QTest::newRow("zip 6 digits") << with(a, {{"CustomerZipCode", "123456"}}) << "";
    QTest::newRow("zip 4 digits") << with(a, {{"CustomerZipCode", "1234"}}) << "139";
    QTest::newRow("zip plus four") << with(a, {{"CustomerZipCode", "12345-6789"}}) << "139";
    QTest::newRow("pin without ksn") << with(a, {{"PinBlock", "ABCDEF"}}) << "141";
    QTest::newRow("ksn without pin") << with(a, {{"KSN", "FFFF"}}) << "140";
    QTest::newRow("pin with ksn") << with(a, {{"PinBlock", "ABCDEF"}, {"KSN", "FFFF"}}) << "";
    QTest::newRow("token skips card tests") << with(a, {{"CardToken", "t"}, {"AccountNum", "0"}, {"KSN", "1"}}) << "";
    QTest::newRow("GTRC skips card tests") << with(a, {{"GTRC", "1"}, {"Track2", "bad"}}) << "";
    QTest::newRow("electronic check skips card tests") << with(a, {{"Medium", "ElectronicCheck"}, {"Track2", "bad"}})
                                                       << "";
}

void TestRequestChecks::checkRequest()
{
    QFETCH(TransactionRecord, request);
    QFETCH(QString, code);
    TransactionRecord r = request;
    QCOMPARE(nuv::check_request(r), code.isEmpty());
    QCOMPARE(r.value("ErrorCode"), code);
    // A check adds no key but "ErrorCode" and keeps the card number as given (blanks too).
    r.remove("ErrorCode");
    QCOMPARE(r.keys(), request.keys());
    QCOMPARE(r.value("AccountNum"), request.value("AccountNum"));
}

void TestRequestChecks::expiryNormalisation_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("code");
    QTest::newRow("three characters") << "125" << "0125" << "134"; // January 2025, before June
    QTest::newRow("three characters, future") << "130" << "0130" << "";
    QTest::newRow("four characters") << "1230" << "1230" << "";
    QTest::newRow("month and four-digit year") << "122030" << "1230" << "";
    QTest::newRow("five characters") << "12203" << "12203" << "180";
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
    QTest::newRow("next year, earlier month") << "0126" << true;
    QTest::newRow("december") << "1225" << true;
    QTest::newRow("one digit month form") << "6_25" << false;
    QTest::newRow("letters for year") << "06ab" << false;
    QTest::newRow("too long") << "06250" << false;
}

void TestRequestChecks::expiryAgainstToday()
{
    QFETCH(QString, date);
    QFETCH(bool, valid);
    QCOMPARE(nuv::is_valid_expiry_date(date), valid);
}

void TestRequestChecks::needsCardData_data()
{
    QTest::addColumn<TransactionRecord>("request");
    QTest::addColumn<bool>("needs");
    const TransactionRecord a = account();
    QTest::newRow("plain sale") << a << true;
    QTest::newRow("void, any case") << with(a, {{"TransType", "vOiD"}}) << false;
    QTest::newRow("batch") << with(a, {{"TransType", "Batch"}}) << false;
    QTest::newRow("refund with GTRC") << with(a, {{"TransType", "Refund"}, {"GTRC", "9"}}) << false;
    QTest::newRow("refund without GTRC") << with(a, {{"TransType", "Refund"}}) << true;
    QTest::newRow("NeedSwipCard N") << with(a, {{"NeedSwipCard", "N"}}) << false;
    QTest::newRow("NeedSwipCard n") << with(a, {{"NeedSwipCard", "n"}}) << true;
    QTest::newRow("number and date") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "1230"}}) << false;
    QTest::newRow("number only") << with(a, {{"AccountNum", "4111111111111111"}}) << true;
    QTest::newRow("token") << with(a, {{"CardToken", "t"}}) << false;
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
    const TransactionRecord a = account();
    QTest::newRow("void with GTRC") << with(a, {{"TransType", "void"}, {"GTRC", "123"}}) << "";
    QTest::newRow("void without GTRC") << with(a, {{"TransType", "Void"}}) << "130";
    QTest::newRow("electronic check") << with(a, {{"Medium", "ElectronicCheck"}}) << "";
    QTest::newRow("CreateCardToken exact") << with(a, {{"TransType", "CreateCardToken"}}) << "";
    QTest::newRow("createcardtoken lower") << with(a, {{"TransType", "createcardtoken"}, {"NeedSwipCard", "N"}})
                                           << "142";
    QTest::newRow("batch") << with(a, {{"TransType", "batch"}}) << "";
    QTest::newRow("empty token present") << with(a, {{"CardToken", ""}}) << "129";
    QTest::newRow("token") << with(a, {{"CardToken", "tok"}}) << "";
    QTest::newRow("refund with track2") << with(a, {{"TransType", "Refund"}, {"Track2", "4111=30"}}) << "";
    QTest::newRow("refund with nothing") << with(a, {{"TransType", "Refund"}}) << "130";
    QTest::newRow("sale with card and medium")
        << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "1230"}, {"Medium", "Credit"}}) << "";
    QTest::newRow("sale without medium") << with(a, {{"AccountNum", "4111111111111111"}, {"ExpDate", "1230"}})
                                         << "132";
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
    QCOMPARE(r.value("EntryModel"), mode);
    QCOMPARE(r.contains("EntryMode"), !mode.isEmpty());

    TransactionRecord given = request;
    given.insert("EntryModel", "Proximity");
    nuv::derive_entry_mode(given);
    QVERIFY(!given.contains("EntryMode")); // an entry mode already given is kept
    QCOMPARE(given.value("EntryModel"), QStringLiteral("Proximity"));
}

QTEST_APPLESS_MAIN(TestRequestChecks)
#include "tst_requestchecks.moc"
