/*
 * Checks what a caller gets to see of a result: the codes, texts and status of a response, the
 * keys that are let through, and the masking of card numbers. Most tests are tables of records
 * that are passed through shape_result_texts or filter_response_keys and then compared with the
 * expected outcome. Some texts contain a contact taken from the settings, so initTestCase first
 * points NUVSDK_APP_DIR at an empty temporary directory that all tests share. supportContact
 * writes a settings file there and removes it again, which leaves the directory without settings
 * for the tests after it.
 */
#include "resulttexts.h"

#include <QtTest>

using nuv::TransactionRecord;

class TestResultTexts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void shape_data();
    void shape();
    void errorTextLeavesResponseUnchanged();
    void supportContact();
    void filterKeepsPublishedKeysOnly();
    void filterLeavesOutAnEmptyExpiry_data();
    void filterLeavesOutAnEmptyExpiry();
    void filterHidesTheRecordsCardNumber_data();
    void filterHidesTheRecordsCardNumber();
    void maskAccountNumber_data();
    void maskAccountNumber();

private:
    // Lives as long as the test object, so the directory named in the environment exists during
    // every test and is deleted afterwards.
    QTemporaryDir m_appDir;
};

// Qt Test runs this once before the other tests. If the directory could not be made, the failure
// here keeps them from running against some other application directory.
void TestResultTexts::initTestCase()
{
    QVERIFY(m_appDir.isValid());
    qputenv("NUVSDK_APP_DIR", m_appDir.path().toLocal8Bit());
}

// Each row gives a response as it arrives and the four values expected after shaping. The text
// column stands for both ErrorText and ResponseText.
void TestResultTexts::shape_data()
{
    QTest::addColumn<TransactionRecord>("response");
    QTest::addColumn<QString>("errorCode");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("responseCode");
    QTest::addColumn<QString>("status");

    // The basic case: a known code supplies its own text, its last two characters become the
    // ResponseCode ("101" gives "01"), and the status is "fail".
    QTest::newRow("SDK code") << TransactionRecord{{"ErrorCode", "101"}} << "101"
                              << "Invalid GMID"
                              << "01"
                              << "fail";
    QTest::newRow("no error") << TransactionRecord{{"ErrorCode", "100"}} << "100"
                              << "No Error"
                              << "00"
                              << "success";
    // Without an ErrorCode, the three-character ResponseCode takes its place: "000" moves to
    // ErrorCode and is cut to "00". The text and status that came with it stay.
    QTest::newRow("gateway approval") << TransactionRecord{{"ResponseCode", "000"},
                                                           {"ResponseText", "APPROVED"},
                                                           {"Status", "success"}}
                                      << "000"
                                      << "APPROVED"
                                      << "00"
                                      << "success";
    // A two-character ResponseCode is kept as it is and ErrorCode becomes "100". The "No Error"
    // text of that code is not filled in, and the status is still "fail" unless one was given, as
    // the next row shows.
    QTest::newRow("card OK, no text") << TransactionRecord{{"ResponseCode", "85"}} << "100"
                                      << ""
                                      << "85"
                                      << "fail";
    QTest::newRow("card OK keeps given status")
        << TransactionRecord{{"ResponseCode", "85"}, {"Status", "success"}} << "100"
        << ""
        << "85"
        << "success";
    // A code need not be numeric: "0N7" is kept, has no text, and is cut to "N7" in the same way.
    QTest::newRow("processor code") << TransactionRecord{{"ErrorCode", "0N7"}, {"Status", "fail"}} << "0N7"
                                    << ""
                                    << "N7"
                                    << "fail";
    // Were the blank skipped, this would be code 101 with the text "Invalid GMID". Instead the
    // code stays as given and has no text, while its last two characters still give "01".
    QTest::newRow("code with a blank is not a number")
        << TransactionRecord{{"ErrorCode", " 101"}, {"Status", "fail"}} << " 101"
        << ""
        << "01"
        << "fail";
    QTest::newRow("code with a sign is not a number")
        << TransactionRecord{{"ErrorCode", "+101"}, {"Status", "fail"}} << "+101"
        << ""
        << "01"
        << "fail";
    // Padding to three digits comes before the cut: "5" becomes "005", which gives "05".
    QTest::newRow("short code padded") << TransactionRecord{{"ErrorCode", "5"}} << "005"
                                       << ""
                                       << "05"
                                       << "fail";
    // A response without any code gets "999" too, but with a text of its own. The next row has the
    // code 999 given and gets the ordinary text for it.
    QTest::newRow("empty response") << TransactionRecord{} << "999"
                                    << "#undefined#"
                                    << "99"
                                    << "fail";
    QTest::newRow("undefined code") << TransactionRecord{{"ErrorCode", "999"}} << "999"
                                    << "Undefined error"
                                    << "99"
                                    << "fail";
    QTest::newRow("proxy time-out") << TransactionRecord{{"ErrorCode", "118"}} << "118"
                                    << "Proxy process timed out"
                                    << "18"
                                    << "timeOut";
    // A time-out is not overruled by the status that came with it: "success" is replaced.
    QTest::newRow("engine time-out keeps timeOut over given status")
        << TransactionRecord{{"ErrorCode", "117"}, {"Status", "success"}} << "117"
        << "Engine process timed out"
        << "17"
        << "timeOut";
    QTest::newRow("given text wins") << TransactionRecord{{"ErrorCode", "160"}, {"ResponseText", "Gateway down"}}
                                     << "160"
                                     << "Gateway down"
                                     << "60"
                                     << "fail";
    // With both codes present, ErrorCode decides, and the "000" that came as ResponseCode is
    // overwritten with "49".
    QTest::newRow("ErrorCode before ResponseCode")
        << TransactionRecord{{"ErrorCode", "149"}, {"ResponseCode", "000"}} << "149"
        << "PinPad busy, please wait for the current transaction to finish and try again."
        << "49"
        << "fail";
    // Code 147 has no text, as supportContact also checks, so the status that was given stands.
    // Compare the next row, where a code with a text sets the status itself.
    QTest::newRow("code without text, given status")
        << TransactionRecord{{"ErrorCode", "147"}, {"Status", "cancel"}} << "147"
        << ""
        << "47"
        << "cancel";
    QTest::newRow("known code ignores given status")
        << TransactionRecord{{"ErrorCode", "155"}, {"Status", "success"}} << "155"
        << "PinPad declined"
        << "55"
        << "fail";
}

// Shaping changes the record in place, and QFETCH has made a local copy of the row's record for
// that.
void TestResultTexts::shape()
{
    QFETCH(TransactionRecord, response);
    QFETCH(QString, errorCode);
    QFETCH(QString, text);
    QFETCH(QString, responseCode);
    QFETCH(QString, status);
    nuv::shape_result_texts(response);
    QCOMPARE(response.value("ErrorCode"), errorCode);
    QCOMPARE(response.value("ErrorText"), text);
    QCOMPARE(response.value("ResponseText"), text);
    QCOMPARE(response.value("ResponseCode"), responseCode);
    QCOMPARE(response.value("Status"), status);
    // A record can hold several values under one key, and value() shows just one of them. Counting
    // them proves that shaping replaced the old value, for example "5" by "005", and did not add a
    // second.
    for (const char *key : {"ErrorCode", "ErrorText", "ResponseCode", "ResponseText", "Status"})
        QCOMPARE(nuv::recordValues(response, key).size(), 1);
}

// A response that already carries an ErrorText is left alone: the code "5" is not padded and the
// status "odd" survives.
void TestResultTexts::errorTextLeavesResponseUnchanged()
{
    const TransactionRecord given{{"ErrorCode", "5"}, {"ErrorText", "set by someone"}, {"Status", "odd"}};
    TransactionRecord response = given;
    nuv::shape_result_texts(response);
    QCOMPARE(response, given);
}

void TestResultTexts::supportContact()
{
    QDir(m_appDir.path()).mkpath("conf");
    {
        // The inner block matters: QSettings writes its file at the latest when it is destroyed,
        // so the contact is on disk before the first text is asked for.
        QSettings ini(m_appDir.filePath("conf/nuvsdk.ini"), QSettings::IniFormat);
        ini.setValue("support/contact", "help@example.test");
    }
    QCOMPARE(nuv::result_code_text(159),
             QStringLiteral(
                 "PinPad Service not suport, please connect Brenwick e-mail: help@example.test, Thank you."));
    QCOMPARE(nuv::result_code_text(190),
             QStringLiteral("System batch invalid, please connect Brenwick e-mail: help@example.test, Thank you."));
    // With the file gone, the same code must give a text with an empty contact. That shows the
    // contact is read anew and not kept from the call before.
    QFile::remove(m_appDir.filePath("conf/nuvsdk.ini"));
    QCOMPARE(nuv::result_code_text(159),
             QStringLiteral("PinPad Service not suport, please connect Brenwick e-mail: , Thank you."));
    // A code without a text gives a null string, which is stricter than an empty one.
    QVERIFY(nuv::result_code_text(147).isNull());
}

// Card data such as the track, PIN block and KSN must not come through. "SN" does although it is
// empty, so an empty value is not in itself a reason to leave a key out.
void TestResultTexts::filterKeepsPublishedKeysOnly()
{
    TransactionRecord source{{"Track2", "4111111111111111=3012"},
                             {"EntryModel", "Swipe"},
                             {"GMID", "m"},
                             {"PinBlock", "AB"},
                             {"KSN", "FF"},
                             {"EMV9F26", "00"},
                             {"SN", ""},
                             {"POSProtocol", "x"},
                             {"ReversalStatus", "fail"}};
    // Adds a second GMID beside "m". The response must hold the newer value and only that one.
    nuv::mergeRecord(source, TransactionRecord{{"GMID", "newest"}});
    TransactionRecord response;
    nuv::filter_response_keys(source, response);
    QCOMPARE(response,
             (TransactionRecord{{"GMID", "newest"}, {"POSProtocol", "x"}, {"SN", ""}, {"ReversalStatus", "fail"}}));
}

// A chip card's record holds "ExpDate" without a value; the response leaves it out, and
// keeps a keyed card's. The gateway's reason for a failure is published.
void TestResultTexts::filterLeavesOutAnEmptyExpiry_data()
{
    QTest::addColumn<TransactionRecord>("source");
    QTest::addColumn<TransactionRecord>("expected");
    QTest::newRow("chip: empty") << TransactionRecord{{"ExpDate", ""}, {"Status", "success"}}
                                 << TransactionRecord{{"Status", "success"}};
    // Holds both "1230" and the later empty value. The older expiry must not come back in place of
    // the empty one, so the response ends up with no key at all.
    TransactionRecord emptiedLast{{"ExpDate", "1230"}};
    nuv::mergeRecord(emptiedLast, TransactionRecord{{"ExpDate", ""}});
    QTest::newRow("emptied by a later value") << emptiedLast << TransactionRecord();
    QTest::newRow("keyed: kept") << TransactionRecord{{"ExpDate", "1230"}} << TransactionRecord{{"ExpDate", "1230"}};
    QTest::newRow("network failure reason")
        << TransactionRecord{{"ErrorCode", "160"}, {"NetworkErrorReason", "connection refused"}}
        << TransactionRecord{{"ErrorCode", "160"}, {"NetworkErrorReason", "connection refused"}};
}

void TestResultTexts::filterLeavesOutAnEmptyExpiry()
{
    QFETCH(TransactionRecord, source);
    QFETCH(TransactionRecord, expected);
    TransactionRecord response;
    nuv::filter_response_keys(source, response);
    QCOMPARE(response, expected);
}

void TestResultTexts::filterHidesTheRecordsCardNumber_data()
{
    // The card number is the test card's; the answer repeats it where it has no place.
    QTest::addColumn<TransactionRecord>("source");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    const QString pan = "4761739001010119";
    // The number stands here as a field and inside the track, in front of the "=".
    const TransactionRecord card{{"AccountNum", pan}, {"Track2", pan + "=30121010000000000000"}};
    TransactionRecord echo = card;
    nuv::mergeRecord(echo, TransactionRecord{{"ResponseText", "DECLINED " + pan}});
    QTest::newRow("echo in a text") << echo << "ResponseText"
                                    << "DECLINED 476173******0119";
    // The newest AccountNum is a star followed by the full number. A star in the value must not
    // make it pass as already masked; the digits after it are still hidden.
    TransactionRecord starred = card;
    nuv::mergeRecord(starred, TransactionRecord{{"AccountNum", "*" + pan}});
    QTest::newRow("account number holding a star") << starred << "AccountNum"
                                                   << "*476173******0119";
    // There is no AccountNum in this record, so the number to look for has to come from track 1,
    // between "%B" and "^".
    const TransactionRecord trackOnly{{"Track1", "%B" + pan + "^TEST/CARD^3012101"}, {"CardToken", "tok-" + pan}};
    QTest::newRow("number from track 1 only") << trackOnly << "CardToken"
                                              << "tok-476173******0119";
    // A number of repeating digits inside a longer run: the run left after one masking
    // spells it again.
    const TransactionRecord run{{"AccountNum", "4444444444444"}, {"ResponseText", "ECHO " + QString(22, '4')}};
    QTest::newRow("number inside a longer run of its digits") << run << "ResponseText"
                                                              << "ECHO 444444***444444***4444";
    // The token has sixteen digits like the card number but is not that number. Masking goes by
    // the record's own number, not by anything that looks like one.
    const TransactionRecord token{{"AccountNum", pan}, {"CardToken", "9000000000001234"}};
    QTest::newRow("other numbers stay") << token << "CardToken"
                                        << "9000000000001234";
}

void TestResultTexts::filterHidesTheRecordsCardNumber()
{
    QFETCH(TransactionRecord, source);
    QFETCH(QString, key);
    TransactionRecord response;
    nuv::filter_response_keys(source, response);
    QFETCH(QString, expected);
    QVERIFY(response.value(key) == expected); // a failure shows no value: it may be the card number
}

// The first six and last four digits stay and those between become stars: 16 digits leave 6
// hidden.
void TestResultTexts::maskAccountNumber_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("shown");
    QTest::newRow("sixteen digits") << "4111111111111111"
                                    << "411111******1111";
    // Blanks keep their place and do not count as digits, so the sixth digit is the second one of
    // the second group.
    QTest::newRow("with blanks") << "4111 1111 1111 1111"
                                 << "4111 11** **** 1111";
    QTest::newRow("already masked") << "4111********1111"
                                    << "4111********1111";
    // Six and four leave a single digit to hide.
    QTest::newRow("eleven digits") << "41111111111"
                                   << "411111*1111";
    // Six and four would show all ten digits, so here every one is hidden.
    QTest::newRow("ten digits: nothing in clear") << "4111111111"
                                                  << "**********";
    QTest::newRow("empty") << ""
                           << "";
}

// Checks the masking function directly, then the AccountNum that the filter publishes, so the two
// cannot drift apart.
void TestResultTexts::maskAccountNumber()
{
    QFETCH(QString, number);
    QFETCH(QString, shown);
    QCOMPARE(nuv::mask_account_number(number), shown);
    TransactionRecord response;
    nuv::filter_response_keys(TransactionRecord{{"AccountNum", number}}, response);
    QCOMPARE(response.value("AccountNum"), shown);
}

QTEST_APPLESS_MAIN(TestResultTexts)
#include "tst_resulttexts.moc"
