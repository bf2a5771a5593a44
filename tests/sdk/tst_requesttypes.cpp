// The table of request types, read through every check that uses it: each published type
// with what it is, so a type whose facts change, or a type added without its facts, shows.

#include "requestchecks.h"
#include "requesttypes.h"

#include <QtTest>

using nuv::TransactionRecord;

namespace {

// Builds the smallest record the checks are asked about. The flag decides whether it poses as a
// device request, so the same type name can be tried both ways.
TransactionRecord request(const QString &type, bool device)
{
    TransactionRecord r{{"GMID", "m"}, {"GTID", "t"}, {"GMPW", "p"}, {"TransType", type}};
    // The marker key alone tells the two kinds of record apart here. With it, "Sale" is expected
    // to move no money; without it, "Sale" is a payment.
    if (device)
        r.insert(QStringLiteral("PinPadSignalMessageRequest"), QStringLiteral("PinPadSignalMessageRequest"));
    return r;
}

} // namespace

// Qt Test pairs each function with the "_data" function of the same name and runs it once per row.
// everyType looks up only the types it lists, so tableHoldsOnlyTheseTypes is needed to notice an
// entry that has no row.
class TestRequestTypes : public QObject
{
    Q_OBJECT

private slots:
    void everyType_data();
    void everyType();
    void tableHoldsOnlyTheseTypes();
    void recordRules_data();
    void recordRules();
};

// Values are streamed by position. Four neighbouring columns are bool, so two swapped values would
// compile and run, and only the comparison with the table would show it.
void TestRequestTypes::everyType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("device");
    QTest::addColumn<bool>("followUp");
    QTest::addColumn<bool>("moves");
    QTest::addColumn<bool>("card");

    // name, device, follow-up, moves money, needs a card
    QTest::newRow("Inquiry") << "Inquiry" << false << false << false << true;
    QTest::newRow("Auth") << "Auth" << false << false << true << true;
    QTest::newRow("Finalize") << "Finalize" << false << true << false << false;
    QTest::newRow("IncrementalAuth") << "IncrementalAuth" << false << false << true << true;
    QTest::newRow("Sale") << "Sale" << false << false << true << true;
    QTest::newRow("Force") << "Force" << false << false << true << true;
    QTest::newRow("Void") << "Void" << false << true << false << false;
    QTest::newRow("Refund") << "Refund" << false << false << true << true;
    QTest::newRow("Modify") << "Modify" << false << true << false << false;
    QTest::newRow("AddTip") << "AddTip" << false << true << false << false;
    // Neither a follow-up nor in need of a card. everyType expects is_reference_transaction to be
    // true for it even so, because that answer follows from the card column and not from the
    // follow-up column.
    QTest::newRow("Batch") << "Batch" << false << false << false << false;
    // Needs a card although no money moves, so neither fact can be derived from the other.
    QTest::newRow("CreateCardToken") << "CreateCardToken" << false << false << false << true;
    QTest::newRow("UpdateCardTokenInfo") << "UpdateCardTokenInfo" << false << false << false << true;
    QTest::newRow("DeleteCardToken") << "DeleteCardToken" << false << false << false << true;
    QTest::newRow("TxnEdit") << "TxnEdit" << false << true << false << false;
    QTest::newRow("Reverse") << "Reverse" << false << true << false << false;
    QTest::newRow("Adjust") << "Adjust" << false << true << false << false;
    QTest::newRow("Return") << "Return" << false << false << true << true;
    // From here on the rows are device requests. They take the other lookup and the else branch in
    // everyType, and their remaining facts are all false.
    QTest::newRow("SetImageList") << "SetImageList" << true << false << false << false;
    QTest::newRow("UploadImage") << "UploadImage" << true << false << false << false;
    QTest::newRow("UploadMessage") << "UploadMessage" << true << false << false << false;
    QTest::newRow("ShowMessage") << "ShowMessage" << true << false << false << false;
    QTest::newRow("AskSelectionQuestion") << "AskSelectionQuestion" << true << false << false << false;
    QTest::newRow("AskNumberQuestion") << "AskNumberQuestion" << true << false << false << false;
}

void TestRequestTypes::everyType()
{
    QFETCH(QString, type);
    QFETCH(bool, device);
    QFETCH(bool, followUp);
    QFETCH(bool, moves);
    QFETCH(bool, card);

    // The two lookups take different keys: a payment type is looked up in upper case, such as
    // "INCREMENTALAUTH", a device request exactly as spelt.
    const nuv::RequestType *entry = device ? nuv::findDeviceRequestType(type) : nuv::findPaymentType(type.toUpper());
    // A failed QVERIFY leaves the function, so the lines below never dereference a null entry.
    QVERIFY(entry);
    // The entry has to carry the published spelling even though a payment type was looked up in
    // upper case.
    QCOMPARE(QString::fromLatin1(entry->name), type);
    QCOMPARE(entry->device, device);
    QCOMPARE(entry->followUp, followUp);
    QCOMPARE(entry->movesMoney, moves);
    QCOMPARE(entry->needsCard, card);

    // What the checks and the flow conclude from it.
    TransactionRecord r = request(type, device);
    QCOMPARE(nuv::isDeviceRequest(r), device);
    QVERIFY(nuv::is_known_transaction_type(r));
    QCOMPARE(nuv::movesMoney(r), moves);
    if (!device) {
        QCOMPARE(nuv::is_follow_up_type(type.toUpper()), followUp);
        // With an empty reference the answer rests on the type alone: false for "INQUIRY", which
        // needs a card, and true for "VOID". recordRules covers the types combined with a
        // reference.
        QCOMPARE(nuv::is_reference_transaction(type.toUpper(), QString()), !card);
        // A payment type in any letter case; the same name as a device request is unknown.
        QVERIFY(nuv::is_known_transaction_type(request(type.toLower(), false)));
        QVERIFY(!nuv::is_known_transaction_type(request(type, true)));
        QVERIFY(!nuv::findDeviceRequestType(type));
    } else {
        // A device request only as spelt, and only as a device request.
        QVERIFY(!nuv::is_known_transaction_type(request(type.toUpper(), true)));
        QVERIFY(!nuv::is_known_transaction_type(request(type, false)));
        QVERIFY(!nuv::findPaymentType(type.toUpper()));
    }
}

// Works on names only; the facts of each entry are compared in everyType. A new type therefore
// needs a row there as well as a name here.
void TestRequestTypes::tableHoldsOnlyTheseTypes()
{
    // Every entry of the table is one of the rows above: a type added without its facts
    // written down here fails.
    QStringList listed;
    // The order is part of the check, since the lists are compared element by element. An entry
    // moved or repeated in the table fails just as a missing one does.
    for (const char *name : {"Inquiry",
                             "Auth",
                             "Finalize",
                             "IncrementalAuth",
                             "Sale",
                             "Force",
                             "Void",
                             "Refund",
                             "Modify",
                             "AddTip",
                             "Batch",
                             "CreateCardToken",
                             "UpdateCardTokenInfo",
                             "DeleteCardToken",
                             "TxnEdit",
                             "Reverse",
                             "Adjust",
                             "Return",
                             "SetImageList",
                             "UploadImage",
                             "UploadMessage",
                             "ShowMessage",
                             "AskSelectionQuestion",
                             "AskNumberQuestion"})
        listed << QString::fromLatin1(name);
    QStringList inTable;
    // The end pointer is one past the last entry and is not read.
    for (const nuv::RequestType *t = nuv::requestTypesBegin(); t != nuv::requestTypesEnd(); ++t)
        inTable << QString::fromLatin1(t->name);
    QCOMPARE(inTable, listed);
}

// An empty gtrc stands for a record without that key. The reference column is the answer expected
// for the type together with that reference.
void TestRequestTypes::recordRules_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("gtrc");
    QTest::addColumn<bool>("device");
    QTest::addColumn<bool>("moves");
    QTest::addColumn<bool>("reference");

    // The rules of the record on top of the table.
    QTest::newRow("refund by reference moves money, reads no card") << "Refund"
                                                                    << "G1" << false << true << true;
    // Compare with the refund above: the same reference "G1" turns a refund into a reference
    // transaction but leaves a sale one that needs its card.
    QTest::newRow("sale with a reference is still a sale") << "Sale"
                                                           << "G1" << false << true << false;
    // "Sael" is in no table row, so there is no fact to read. The expected answer is the cautious
    // one, that money may move.
    QTest::newRow("unknown type is taken to move money") << "Sael"
                                                         << "" << false << true << false;
    // The device marker outranks the type name, which on its own would mean a payment.
    QTest::newRow("a device request named Sale moves none") << "Sale"
                                                            << "" << true << false << false;
    QTest::newRow("void in lower case") << "void"
                                        << "G1" << false << false << true;
}

void TestRequestTypes::recordRules()
{
    QFETCH(QString, type);
    QFETCH(QString, gtrc);
    QFETCH(bool, device);
    QFETCH(bool, moves);
    QFETCH(bool, reference);

    TransactionRecord r = request(type, device);
    // Inserted only when there is a value, so the rows without a reference test an absent key and
    // not an empty one.
    if (!gtrc.isEmpty())
        r.insert(QStringLiteral("GTRC"), gtrc);
    QCOMPARE(nuv::movesMoney(r), moves);
    // This check sees only type and reference, not the record, so the device marker plays no part
    // in its answer. movesMoney above gets the type as spelt in the row, "void" included.
    QCOMPARE(nuv::is_reference_transaction(type.toUpper(), gtrc), reference);
}

QTEST_APPLESS_MAIN(TestRequestTypes)
#include "tst_requesttypes.moc"
