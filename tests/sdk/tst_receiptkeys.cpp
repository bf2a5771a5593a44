// The receipt details of a response: what each EMV tag of the card gives, which tag wins,
// what is left out, and that nothing identifying the card is among them. The batch keys of
// a batch close come the same way. Checked through the shaping every response takes.
#include "resulttexts.h"

#include <QtTest>

using nuv::TransactionRecord;

namespace {

// A card read as a chip, with EMV tags given as "tag=value" (hexadecimal text as the record
// holds it).
TransactionRecord chip(const QStringList &tags, const QString &entry = QStringLiteral("ChipContact"))
{
    // "EntryModel" decides whether a record gives receipt keys at all, so each row can set it
    // through `entry`. "Status" and "GMID" stand for the ordinary keys of a response; the row "no
    // tags at all" shows that they give no receipt key.
    TransactionRecord record{{"EntryModel", entry}, {"Status", "success"}, {"GMID", "m"}};
    // The text before the first '=' follows "EMV" in the key and the rest is the value: "9F27=80"
    // is stored as "EMV9F27" with "80". insert() replaces, so a tag listed twice here keeps its
    // last value; a tag that must hold two values needs mergeRecord().
    for (const QString &tag : tags)
        record.insert(QStringLiteral("EMV") + tag.section(QLatin1Char('='), 0, 0), tag.section(QLatin1Char('='), 1));
    return record;
}

QString hexOf(const QByteArray &text)
{
    // Two upper-case digits for each byte, so "VISA" becomes "56495341". Labels and names are
    // written as readable text in the rows and reach the record in this form.
    return QString::fromLatin1(text.toHex().toUpper());
}

TransactionRecord onlyReceiptKeys(const TransactionRecord &response)
{
    // Selecting by prefix instead of by a list of names makes the comparison exact: a receipt key
    // that a row does not expect fails it just as a missing one does, while other response keys
    // such as "Status" are left out.
    TransactionRecord keys;
    for (auto it = response.cbegin(); it != response.cend(); ++it)
        if (it.key().startsWith(QLatin1String("Receipt")))
            keys.insert(it.key(), it.value());
    return keys;
}

// Sixteen digits, so the number also fits into an application label of at most 16 bytes. The
// masked label that cardIdentityStaysOut() expects is made of its first six and last four digits,
// so the two must be changed together.
const QString kPan = QStringLiteral("4761739001010119");

} // namespace

// Each test pairs with a _data function that gives it an input record and the keys expected from
// nuv::filter_response_keys(), except cardIdentityStaysOut(), which builds its one record itself.
class TestReceiptKeys : public QObject
{
    Q_OBJECT
private slots:
    void receiptKeys_data()
    {
        // A record can be a column because its type is known to Qt's meta-type system; QFETCH must
        // name the same type and column name.
        QTest::addColumn<TransactionRecord>("record");
        QTest::addColumn<TransactionRecord>("expected"); // the response's receipt keys, exactly

        // Both label tags are given on purpose. The expected "SIM BANK VISA" shows that 9F12 wins
        // over 50, whose "VISA CREDIT" must not appear.
        const QStringList full{"4F=A0000000031010",
                               "50=" + hexOf("VISA CREDIT"),
                               "9F12=" + hexOf("SIM BANK VISA"),
                               "9F26=1122334455667788",
                               "9F27=80",
                               "95=0000008000",
                               "9B=E800",
                               "9F34=1E0300"};
        // The values show the two kinds of shaping: identifiers, the cryptogram, TVR and TSI pass
        // as hexadecimal text, while the label, the cryptogram type and the verification are
        // turned into words.
        const TransactionRecord fullKeys{{"ReceiptAID", "A0000000031010"},
                                         {"ReceiptAppLabel", "SIM BANK VISA"},
                                         {"ReceiptCryptogram", "1122334455667788"},
                                         {"ReceiptCryptogramType", "ARQC"},
                                         {"ReceiptTVR", "0000008000"},
                                         {"ReceiptTSI", "E800"},
                                         {"ReceiptVerification", "Signature"}};
        QTest::newRow("contact chip, every tag") << chip(full) << fullKeys;
        TransactionRecord tapped = fullKeys;
        // A tapped chip gives the same keys as an inserted one, so the expected record is the
        // unchanged copy.
        QTest::newRow("contactless chip") << chip(full, "ChipContactless") << tapped;

        // The completion's tags come after the authorization request's: the newest wins.
        TransactionRecord completed = chip(full);
        // The merge keeps both values under one key, and reading the key gives the one added last.
        // That is why the cryptogram type goes from "80" (ARQC) to "40" (TC), while the TVR, which
        // came once, keeps its first value.
        nuv::mergeRecord(completed,
                         TransactionRecord{{"EMV9F26", "99AABBCCDDEEFF00"}, {"EMV9F27", "40"}, {"EMV9B", "F800"}});
        TransactionRecord completedKeys = fullKeys;
        completedKeys.insert("ReceiptCryptogram", "99AABBCCDDEEFF00");
        completedKeys.insert("ReceiptCryptogramType", "TC");
        completedKeys.insert("ReceiptTSI", "F800");
        QTest::newRow("final values of tags that came twice") << completed << completedKeys;

        QTest::newRow("no tags at all") << chip({}) << TransactionRecord();
        // The lower-case "a0" comes out as "A0": the AID is put into upper case on its way to the
        // response.
        QTest::newRow("only the AID") << chip({"4F=a0000000041010"})
                                      << TransactionRecord{{"ReceiptAID", "A0000000041010"}};
        // With the row before and the next ones this fixes the order of the AID sources: 4F, then
        // 84, then 9F06.
        QTest::newRow("AID from 84") << chip({"84=A0000000031010", "9F06=A0000000032010"})
                                     << TransactionRecord{{"ReceiptAID", "A0000000031010"}};
        QTest::newRow("AID from 9F06") << chip({"9F06=A0000000032010"})
                                       << TransactionRecord{{"ReceiptAID", "A0000000032010"}};
        QTest::newRow("4F before 84") << chip({"4F=A0000000031010", "84=A0000000032010"})
                                      << TransactionRecord{{"ReceiptAID", "A0000000031010"}};
        // Eleven digits cannot be whole bytes, so 4F is passed over. A bad value must not block
        // the next source, or the receipt would lose an AID that the card did give.
        QTest::newRow("malformed 4F gives way to 84")
            << chip({"4F=A0000000031", "84=A0000000031010"}) << TransactionRecord{{"ReceiptAID", "A0000000031010"}};
        QTest::newRow("AID of 4 bytes") << chip({"4F=A0000000"}) << TransactionRecord();
        QTest::newRow("AID not hexadecimal") << chip({"4F=A00000000G1010"}) << TransactionRecord();

        QTest::newRow("label from 50 without 9F12")
            << chip({"50=" + hexOf("VISA CREDIT")}) << TransactionRecord{{"ReceiptAppLabel", "VISA CREDIT"}};
        // The length is passed because the bytes are counted, not read as a C string: nine
        // letters, a tab, 0x7F and 0xE9 make 12. The last two and the tab are dropped, which joins
        // the words to "VISADEBIT".
        QTest::newRow("label: printable characters only")
            << chip({"9F12=" + hexOf(QByteArray("VISA\tDEBIT\x7F\xE9", 12))})
            << TransactionRecord{{"ReceiptAppLabel", "VISADEBIT"}};
        // The choice between the tags comes after the filtering: two control characters leave an
        // empty label, and that counts as no label.
        QTest::newRow("9F12 with nothing printable gives way to 50")
            << chip({"9F12=0102", "50=" + hexOf("VISA")}) << TransactionRecord{{"ReceiptAppLabel", "VISA"}};
        // The text has 17 characters, one over the limit. The label is left out whole, not cut to
        // 16.
        QTest::newRow("label longer than 16 bytes")
            << chip({"50=" + hexOf("SEVENTEEN LETTERS")}) << TransactionRecord();

        // A cryptogram has 8 bytes, a TVR 5 and a TSI 2. A value of another length gives no key,
        // so that a damaged value is not printed as if it were whole.
        QTest::newRow("cryptogram of 7 bytes") << chip({"9F26=11223344556677"}) << TransactionRecord();
        QTest::newRow("TVR of 4 bytes, TSI of 3") << chip({"95=00000080", "9B=E80000"}) << TransactionRecord();
        // The two highest bits of the single byte decide: 0x8A and 0x80 share the bits 10 and both
        // give ARQC, 0x41 and 0x40 share 01 and give TC. The bits 11 (C0) have no name here, and
        // half a byte or two bytes are no valid value.
        for (const auto &row : QList<QPair<QString, QString>>{{"00", "AAC"},
                                                              {"40", "TC"},
                                                              {"80", "ARQC"},
                                                              {"8A", "ARQC"},
                                                              {"41", "TC"},
                                                              {"C0", ""},
                                                              {"4", ""},
                                                              {"8000", ""}}) {
            // The row name carries the value, so a failure shows which case it was. An empty
            // second member means that the key must be absent, not present with an empty text.
            QTest::newRow(qPrintable("9F27 " + row.first))
                << chip({"9F27=" + row.first})
                << (row.second.isEmpty() ? TransactionRecord()
                                         : TransactionRecord{{"ReceiptCryptogramType", row.second}});
        }
        // The low six bits of the first byte name the method, so 5E reads as 1E and 41 as 01. The
        // third byte is the result: 01 turns a PIN (410301) or a signature (1E0301) into "Failed".
        // Method 00 is a failure with either result shown, 080000 has no wording, and a value that
        // is not three bytes long gives no key.
        for (const auto &row : QList<QPair<QString, QString>>{{"1E0300", "Signature"},
                                                              {"5E0300", "Signature"},
                                                              {"410302", "PIN"},
                                                              {"420300", "PIN"},
                                                              {"010302", "PIN"},
                                                              {"440302", "PIN"},
                                                              {"030300", "PIN and signature"},
                                                              {"450300", "PIN and signature"},
                                                              {"1F0302", "None"},
                                                              {"1F0002", "None"},
                                                              {"3F0000", "None"},
                                                              {"000001", "Failed"},
                                                              {"400000", "Failed"},
                                                              {"410301", "Failed"},
                                                              {"1E0301", "Failed"},
                                                              {"080000", ""},
                                                              {"1E03", ""},
                                                              {"1E030000", ""}}) {
            QTest::newRow(qPrintable("9F34 " + row.first))
                << chip({"9F34=" + row.first})
                << (row.second.isEmpty() ? TransactionRecord()
                                         : TransactionRecord{{"ReceiptVerification", row.second}});
        }

        // Read from the stripe (even a chip card's) or keyed: no receipt keys, whatever tags came.
        for (const char *entry : {"Swipe", "EMVFallback2Swip", "Proximity", "Manual", ""})
            QTest::newRow(qPrintable(QStringLiteral("entry \"%1\"").arg(QLatin1String(entry))))
                << chip(full, QLatin1String(entry)) << TransactionRecord();
        // A missing entry mode is tested apart from the empty one above, and both must give
        // nothing although all tags are there.
        TransactionRecord noEntry = chip(full);
        noEntry.remove("EntryModel");
        QTest::newRow("no entry mode") << noEntry << TransactionRecord();
    }

    void receiptKeys()
    {
        QFETCH(TransactionRecord, record);
        QFETCH(TransactionRecord, expected);
        // The response starts empty for each row, so what is found in it afterwards was put there
        // by the filter.
        TransactionRecord response;
        nuv::filter_response_keys(record, response);
        QCOMPARE(onlyReceiptKeys(response), expected);
    }

    // Nothing of the card's identity reaches the response, even where a label repeats it.
    void cardIdentityStaysOut()
    {
        // The track data in the form tag 57 has: the number, 'D' as the separator, then date and
        // further digits. It begins with the number, so a leak of the whole value would be caught
        // by the search for the number too.
        const QString track2Equivalent = kPan + QStringLiteral("D30122010000000000F");
        const QString name = hexOf("TEST/CARDHOLDER");
        const QString ksn = QStringLiteral("FFFF9876543210E00001");
        // The label tag 9F12 carries the card number itself. It is printable and 16 bytes long, so
        // it passes both label rules, and nothing but the masking keeps the number out of the
        // response.
        TransactionRecord record =
            chip({"4F=A0000000031010", "5A=" + kPan, "57=" + track2Equivalent, "9F1F=" + hexOf("1010"),
                  "9F20=" + hexOf("TRACK2DISCRETIONARY"), "5F20=" + name, "9F12=" + hexOf(kPan.toLatin1())});
        // The number and the KSN also stand under their plain keys, as in a record from a reader,
        // so the test covers more than the EMV tags.
        record.insert("AccountNum", kPan);
        record.insert("KSN", ksn);
        TransactionRecord response;
        nuv::filter_response_keys(record, response);
        // A comparison failure would print the value: check without showing it.
        QVERIFY(response.value("ReceiptAppLabel") == QStringLiteral("476173******0119"));
        // The AID shows that the filter did run and accepted the record; without it an empty
        // response would pass the searches below.
        QCOMPARE(response.value("ReceiptAID"), QStringLiteral("A0000000031010"));
        // Every entry is searched, whatever its key, so a new response key that carries one of
        // these values fails the test. contains() also finds a value embedded in a longer text.
        for (auto it = response.cbegin(); it != response.cend(); ++it) {
            QVERIFY2(!it.key().startsWith(QLatin1String("EMV")), qPrintable(it.key()));
            for (const QString &secret : {kPan, track2Equivalent, name, ksn, QStringLiteral("TRACK2DISCRETIONARY")})
                QVERIFY2(!it.value().contains(secret), qPrintable(it.key())); // names the key, never the value
        }
    }

    void batchKeys_data()
    {
        QTest::addColumn<TransactionRecord>("record");
        QTest::addColumn<TransactionRecord>("expected");
        const TransactionRecord totals{{"BatchNum", "3"}, {"BatchCount", "12"}, {"BatchAmt", "45600"}};
        // The totals are merged in separately so that the same three keys serve as input and as
        // expected result.
        TransactionRecord close{{"TransType", "Batch"}, {"ErrorCode", "0GB"}};
        nuv::mergeRecord(close, totals);
        QTest::newRow("good batch") << close << totals;
        TransactionRecord lower = close;
        // insert() replaces the type, so the record differs from the good batch in letter case
        // alone.
        lower.insert("TransType", "batch");
        QTest::newRow("batch in lower case") << lower << totals;
        QTest::newRow("nothing to batch")
            << TransactionRecord{{"TransType", "Batch"}, {"ErrorCode", "0NB"}} << TransactionRecord();
        // The "0" must come through as text: a count of zero is an answer of the gateway, unlike
        // the missing "BatchAmt", which is not filled in.
        TransactionRecord partial{{"TransType", "Batch"}, {"BatchNum", "4"}, {"BatchCount", "0"}};
        QTest::newRow("only what the gateway sent")
            << partial << TransactionRecord{{"BatchNum", "4"}, {"BatchCount", "0"}};
        // The same totals under another type must give nothing: the type opens the way for the
        // batch keys, not their presence in the record.
        TransactionRecord sale = close;
        sale.insert("TransType", "Sale");
        QTest::newRow("not a batch close") << sale << TransactionRecord();
    }

    void batchKeys()
    {
        QFETCH(TransactionRecord, record);
        QFETCH(TransactionRecord, expected);
        TransactionRecord response;
        nuv::filter_response_keys(record, response);
        // contains() is asked before the value is copied, so a key that the filter adds with an
        // empty text would show up as a difference instead of looking absent.
        TransactionRecord batch;
        for (const char *key : {"BatchNum", "BatchCount", "BatchAmt"})
            if (response.contains(QLatin1String(key)))
                batch.insert(QLatin1String(key), response.value(QLatin1String(key)));
        QCOMPARE(batch, expected);
    }
};

// The tests work on records in memory and need no event loop, so main() creates no application
// object. The .moc file must follow, because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestReceiptKeys)
#include "tst_receiptkeys.moc"
