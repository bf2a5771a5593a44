/*
 * Pins down the behaviour of the string record that carries requests and responses, of its JSON
 * form, and of the constants in the public header. Loading and saving are tested against each
 * other: a text is loaded from QString and from UTF-8 bytes, and a saved record is loaded back and
 * must be equal. A record can hold several values under one key, and the tests fix which of them
 * reading, replacing, removing and saving act on. The constants are checked by value and, through
 * the table that defines them, by count and order.
 */
#include "nuvsdk.h"
#include "transactionrecord.h"

#include <QtTest>

#include <string>
#include <type_traits>

using nuv::TransactionRecord;

// The public header is usable without Qt and gives C strings and ints.
static_assert(std::is_same<std::remove_cv_t<std::remove_extent_t<decltype(_GMID_)>>, char>::value, "text constant");
// decltype keeps the const of the constant, so it has to be removed before the comparison with
// int.
static_assert(std::is_same<std::remove_cv_t<decltype(TAMRIX_ERR_NONE)>, int>::value, "number constant");

// The _data functions give the rows of the test with the same name; the other tests hold their
// cases themselves.
class TestRecord : public QObject
{
    Q_OBJECT
private slots:
    void constants();
    void mergeKeepsEveryValue();
    void load_data();
    void load();
    void loadRejectsNonObjects_data();
    void loadRejectsNonObjects();
    void loadKeepsExistingEntries();
    void save_data();
    void save();
    void saveOfMergedRecordWritesFirstAddedValue();
    void latin1HandOver();
};

void TestRecord::constants()
{
    // std::string takes the constant as a plain C string, as a host without Qt would.
    QVERIFY(std::string(_GMID_) == "GMID");
    QCOMPARE(QString::fromLatin1(_CardNum_), QStringLiteral("AccountNum"));
    // Two names may stand for one key; the test compares the constants with each other, so their
    // common text can change but they cannot part.
    QCOMPARE(QString::fromLatin1(_MediumType_), QString::fromLatin1(_CardType_));
    QCOMPARE(QString::fromLatin1(_ChipContactLess_), QStringLiteral("ChipContactless"));
    // Processor codes are texts because of their leading zero: as a number "054" would become 54.
    QCOMPARE(QString::fromLatin1(TAMRIX_PROCESSOR_ERR_EXPIRED_CARD), QStringLiteral("054"));
    QCOMPARE(QString::fromLatin1(TAMRIX_PROCESSOR_BATCH_RESPONSE_TEXT_ERROR),
             QStringLiteral("Batch Failed on Processor Host"));
    QCOMPARE(TAMRIX_ERR_PROXY_NETWORK, 160);
    QCOMPARE(TAMRIX_ERR_UNDEFINED, 999);
    QCOMPARE(ARQC, 1006);

    // Names and order come from the one table; check its families add up and follow the
    // published declaration order.
    struct Entry
    {
        // The constant's own name, made by the # operator from the macro argument; its value plays
        // no part in the table.
        const char *name;
        // True for a text constant, false for a number. The macro that listed the entry decides
        // it.
        bool text;
    };
    // The definition file is included with two macros that turn each entry into a table row, so
    // the array has the entries in the file's order. The macros are undefined afterwards so that
    // they cannot affect a later use of the same names.
    static const Entry table[] = {
#define NUV_TEXT_CONSTANT(name, text) {#name, true},
#define NUV_INT_CONSTANT(name, value) {#name, false},
#include "nuvsdk_constants.def"
#undef NUV_TEXT_CONSTANT
#undef NUV_INT_CONSTANT
    };
    QStringList names;
    int keys = 0, results = 0, processor = 0, batchTexts = 0, numeric = 0;
    // The prefixes exclude one another ("TAMRIX_PROCESSOR_ERR_" does not begin with
    // "TAMRIX_ERR_"), so an entry counts once. Keys need an underscore at both ends and a text
    // value; `numeric` takes the numbers that fit none of the families before it.
    for (const Entry &e : table) {
        const QString n = QString::fromLatin1(e.name);
        names << n;
        if (n.startsWith(QLatin1String("TAMRIX_PROCESSOR_BATCH_RESPONSE_TEXT_")))
            ++batchTexts;
        else if (n.startsWith(QLatin1String("TAMRIX_PROCESSOR_ERR_")))
            ++processor;
        else if (n.startsWith(QLatin1String("TAMRIX_ERR_")))
            ++results;
        else if (n.startsWith(QLatin1Char('_')) && n.endsWith(QLatin1Char('_')) && e.text)
            ++keys;
        else if (!e.text)
            ++numeric;
    }
    // Adding a constant to the table means raising the count of its family here.
    QCOMPARE(keys, 198);
    QCOMPARE(results, 77);
    QCOMPARE(processor, 69);
    QCOMPARE(batchTexts, 5);
    QCOMPARE(numeric, 7);
    // removeDuplicates() returns how many names it took out. Zero proves that they are unique and
    // also that the positions used below are still those of the table.
    QCOMPARE(names.removeDuplicates(), 0);
    // Value words follow their key; "054" stands before "053".
    QCOMPARE(names.indexOf(QStringLiteral("_TransInquiry_")), names.indexOf(QStringLiteral("_TransType_")) + 1);
    QCOMPARE(names.indexOf(QStringLiteral("_CreateCardToken_")), names.indexOf(QStringLiteral("_RushMode_")) + 1);
    QVERIFY(names.indexOf(QStringLiteral("TAMRIX_PROCESSOR_ERR_EXPIRED_CARD"))
            < names.indexOf(QStringLiteral("TAMRIX_PROCESSOR_ERR_NO_SAVE_ACC")));
}

void TestRecord::mergeKeepsEveryValue()
{
    TransactionRecord a{{"Status", "success"}, {"A", "1"}};
    const TransactionRecord b{{"Status", "fail"}};
    nuv::mergeRecord(a, b);
    QCOMPARE(a.value("Status"), QStringLiteral("fail"));
    QCOMPARE(nuv::recordValues(a, "Status"), (QStringList{"fail", "success"})); // last added first
    // Two values of "Status" and one of "A": size() counts values, not different keys.
    QCOMPARE(a.size(), 3);

    a.insert("Status", "cancel"); // acts on the value added last
    QCOMPARE(nuv::recordValues(a, "Status"), (QStringList{"cancel", "success"}));
    QCOMPARE(a["Status"], QStringLiteral("cancel"));
    // remove() takes out all values of a key, and the 2 says how many there were; insert() and
    // operator[] above touch just the newest.
    QCOMPARE(a.remove("Status"), 2);
    QVERIFY(!a.contains("Status"));
    QCOMPARE(a.value("Missing"), QString());
    QVERIFY(!a.contains("Missing"));
    // Unlike value() and contains(), operator[] on a missing key creates it with an empty text, so
    // looking a key up this way changes the record.
    a["Missing"];
    QVERIFY(a.contains("Missing"));

    // Merging a record into itself must double its entries once and then end, although the source
    // grows while it is the target.
    TransactionRecord self{{"K", "v"}};
    nuv::mergeRecord(self, self);
    QCOMPARE(nuv::recordValues(self, "K"), (QStringList{"v", "v"}));
}

void TestRecord::load_data()
{
    // `keys` and `values` run in parallel and in the record's sorted order, not in the order of
    // the JSON text: "MainAmt" comes first in the text and last in the lists.
    QTest::addColumn<QString>("json");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QStringList>("values");
    QTest::newRow("non-string members become empty text")
        << R"({"MainAmt":"100","A":1,"B":true,"C":null,"D":[1],"E":{"x":"y"}})"
        << QStringList{"A", "B", "C", "D", "E", "MainAmt"} << QStringList{"", "", "", "", "", "100"};
    QTest::newRow("empty object") << "{}" << QStringList{} << QStringList{};
    QTest::newRow("non-ASCII text") << QString::fromUtf8(R"({"Name":"Jos\u00e9 \u20ac"})") << QStringList{"Name"}
                                    << QStringList{QString::fromUtf8("José €")};
    QTest::newRow("duplicate member: the later one wins")
        << R"({"A":"1","A":"2"})" << QStringList{"A"} << QStringList{"2"};
    // A repeated key whose earlier value is an array or an object: the same record, and
    // nothing of the renaming that keeps Qt from losing the earlier value shows.
    QTest::newRow("repeated key, earlier array")
        << R"({"A":[1,{"x":2}],"B":"b","A":"2"})" << QStringList{"A", "B"} << QStringList{"2", "b"};
    QTest::newRow("repeated key, three times") << R"({"A":{},"A":[1],"A":"3"})" << QStringList{"A"} << QStringList{"3"};
    QTest::newRow("repeated key, later array") << R"({"A":"1","A":[2]})" << QStringList{"A"} << QStringList{""};
    QTest::newRow("repeated key, escaped name") << R"({"A":[1],"\u0041":"2"})" << QStringList{"A"} << QStringList{"2"};
    QTest::newRow("repeated key inside a value")
        << R"({"A":{"k":[1],"k":{"j":[],"j":"x"}},"B":"b"})" << QStringList{"A", "B"} << QStringList{"", "b"};
    QTest::newRow("quotes and braces inside texts")
        << R"({"A":"{\"A\":[","A":"]}","B":"\\"})" << QStringList{"A", "B"} << QStringList{"]}", "\\"};
    // A quote ends a text unless an odd run of backslashes comes before it.
    QTest::newRow("key ending in a backslash, repeated key")
        << R"({"a\\":"a,b","b":"a,b","b":"b"})" << QStringList{"a\\", "b"} << QStringList{"a,b", "b"};
    // The second key is A followed by a quote. If its escaped quote were taken for the end of the
    // name, it would be mixed up with the key A, whose last value is "4".
    QTest::newRow("repeated key after escaped quotes")
        << R"({"A":"x\"","A\"":[1],"A\"":"2","A":[3],"A":"4"})" << QStringList{"A", "A\""} << QStringList{"4", "2"};
    // Five backslashes before a quote are two pairs and one that escapes it, so the text goes on;
    // four are two pairs, and the quote ends the text.
    QTest::newRow("runs of backslashes before quotes") << R"({"A":"\\\\\"","B":[1],"A":"\\\\","B":"\\\"\\"})"
                                                       << QStringList{"A", "B"} << QStringList{"\\\\", "\\\"\\"};
    // This key looks like a name made up for a renamed repetition. It comes from the text, so it
    // must survive beside a real repetition.
    QTest::newRow("a key named like a renamed one")
        << QString::fromUtf8("{\"\\u0001repeated key 1\":\"k\",\"A\":[1],\"A\":\"2\"}")
        << QStringList{QChar(1) + QStringLiteral("repeated key 1"), "A"} << QStringList{"k", "2"};
}

void TestRecord::load()
{
    QFETCH(QString, json);
    QFETCH(QStringList, keys);
    QFETCH(QStringList, values);
    TransactionRecord record;
    // Zero is success. The request and the response class are both used, as they must read a text
    // alike.
    QCOMPARE(nuv::TransactionRequestSerialize().load(json, record), 0);
    QCOMPARE(record.keys(), keys);
    QCOMPARE(record.values(), values);
    TransactionRecord again;
    QCOMPARE(nuv::TransactionResponseSerialize().load(json, again), 0);
    QCOMPARE(again, record);
    // Read from its UTF-8 bytes as it is, the same record.
    TransactionRecord fromBytes;
    QCOMPARE(nuv::TransactionRequestSerialize().loadUtf8(json.toUtf8(), fromBytes), 0);
    QCOMPARE(fromBytes, record);
}

void TestRecord::loadRejectsNonObjects_data()
{
    QTest::addColumn<QString>("json");
    QTest::newRow("array") << "[]";
    QTest::newRow("bare string") << "\"x\"";
    QTest::newRow("empty text") << "";
    QTest::newRow("cut object") << "{\"A\":";
    QTest::newRow("bare number") << "12";
    QTest::newRow("trailing garbage") << "{\"A\":\"1\"} x";
    // The nesting has to end in a refusal and not exhaust the stack.
    QTest::newRow("deeply nested") << QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']'));
    // The later "A" would replace the broken array, but the text as a whole is not valid JSON and
    // must be refused all the same.
    QTest::newRow("repeated key, broken earlier value") << R"({"A":[1,,2],"A":"2"})";
    QTest::newRow("repeated key, cut") << R"({"A":[1],"A":"2")";
}

void TestRecord::loadRejectsNonObjects()
{
    QFETCH(QString, json);
    // The record already holds an entry, so a failed load that cleared it or added part of the
    // text would show.
    TransactionRecord record{{"X", "1"}};
    QCOMPARE(nuv::TransactionRequestSerialize().load(json, record), -1);
    QCOMPARE(record, (TransactionRecord{{"X", "1"}}));
}

void TestRecord::loadKeepsExistingEntries()
{
    TransactionRecord record{{"X", "1"}, {"Y", "old"}};
    QCOMPARE(nuv::TransactionRequestSerialize().load(R"({"Y":"2"})", record), 0);
    // Loading replaces the value of a key that is there ("Y") and keeps the others. The comparison
    // would fail if "old" stayed as a second value, as it would after mergeRecord().
    QCOMPARE(record, (TransactionRecord{{"X", "1"}, {"Y", "2"}}));
}

void TestRecord::save_data()
{
    QTest::addColumn<TransactionRecord>("record");
    QTest::addColumn<QString>("json");
    QTest::newRow("empty") << TransactionRecord{} << "{}";
    QTest::newRow("sorted, compact") << TransactionRecord{{"B", "2"}, {"A", "x"}} << R"({"A":"x","B":"2"})";
    QTest::newRow("numbers stay strings") << TransactionRecord{{"ErrorCode", "100"}} << R"({"ErrorCode":"100"})";
    QTest::newRow("escapes") << TransactionRecord{{"Q", "a\"b\\c\n"}} << R"({"Q":"a\"b\\c\n"})";
    QTest::newRow("control characters") << TransactionRecord{{"C", QString::fromUtf16(u"\u0001\u001f\t\b\f\r")}}
                                        << R"({"C":"\u0001\u001f\t\b\f\r"})";
    QTest::newRow("text beyond ASCII") << TransactionRecord{{QString::fromUtf8("Clé"), QString::fromUtf8("é € 😀")}}
                                       << QString::fromUtf8(R"({"Clé":"é € 😀"})");
    // The slash and 0x7F stand unescaped, and the members come out sorted although the record was
    // given in another order.
    QTest::newRow("plain keys in any order, every printable ASCII character")
        << TransactionRecord{{"Memo", " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~\x7f"}, {"A", ""}, {"B.c", "v"}}
        << QString::fromLatin1(R"({"A":"","B.c":"v","Memo":" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~)" "\x7f" R"("})");
    QTest::newRow("one value to escape among plain ones")
        << TransactionRecord{{"A", "plain"}, {"B", "tab\there"}, {"C", "plain"}}
        << R"({"A":"plain","B":"tab\there","C":"plain"})";
    QTest::newRow("a long plain value") << TransactionRecord{{"Memo", QString(70000, QLatin1Char('x'))}, {"Z", "1"}}
                                        << QStringLiteral(R"({"Memo":")") + QString(70000, QLatin1Char('x'))
            + QStringLiteral(R"(","Z":"1"})");
    // Half a pair has no UTF-8 form, so it is written as an escape; in this way the text can still
    // be turned into bytes and read back unchanged.
    QTest::newRow("half of a surrogate pair")
        << TransactionRecord{{"H", QString(QChar(0xD800))}} << R"({"H":"\ud800"})";
}

void TestRecord::save()
{
    QFETCH(TransactionRecord, record);
    QFETCH(QString, json);
    // The old content must be replaced, not added to.
    QString text = "stale";
    QCOMPARE(nuv::TransactionResponseSerialize().save(record, text), 0);
    QCOMPARE(text, json);
    // As UTF-8 bytes for the gateway: the same text.
    QCOMPARE(nuv::TransactionRequestSerialize().saveUtf8(record), json.toUtf8());
    TransactionRecord back;
    QCOMPARE(nuv::TransactionRequestSerialize().load(text, back), 0);
    QCOMPARE(back, record);
}

void TestRecord::saveOfMergedRecordWritesFirstAddedValue()
{
    TransactionRecord record{{"Status", "success"}};
    nuv::mergeRecord(record, TransactionRecord{{"Status", "fail"}});
    QCOMPARE(record.value("Status"), QStringLiteral("fail"));
    QString text;
    nuv::TransactionRequestSerialize().save(record, text);
    // Reading gives the value added last, but saving writes the one added first. A caller that
    // wants the merged "fail" in the JSON text has to replace the value instead of merging it.
    QCOMPARE(text, QStringLiteral(R"({"Status":"success"})"));
}

void TestRecord::latin1HandOver()
{
    // What a callback receives: one byte per character, '?' outside Latin-1.
    QString text;
    nuv::TransactionResponseSerialize().save(TransactionRecord{{"T", QString::fromUtf8("é€")}}, text);
    const QByteArray bytes = text.toLatin1();
    // The é is the single byte E9 in Latin-1, while the euro sign has no place there and becomes
    // '?'. The conversion loses such characters without an error.
    QCOMPARE(bytes, QByteArray("{\"T\":\"\xE9?\"}"));
}

// Records and serializers need no application object, so the tests run without one.
QTEST_APPLESS_MAIN(TestRecord)
#include "tst_record.moc"
