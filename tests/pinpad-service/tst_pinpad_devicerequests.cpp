// Device requests through the service: image and schedule uploads, message forms, custom
// prompts, and what the service does with requests it cannot serve.
#include "servicerig.h"

#include "zpinpadmanage.h"

#include "waits.h"

#include <QtTest>

using pinpadsim::Scenario;

namespace {

// Adds the two keys that turn a record into a device request. They are inserted last, so they win
// over entries of the same name in keys. The marker's value has to equal its own key name; with
// another value the service runs a card transaction.
nuv::TransactionRecord deviceRequest(const QString &type, const nuv::TransactionRecord &keys = {})
{
    nuv::TransactionRecord r = keys;
    r.insert("PinPadSignalMessageRequest", "PinPadSignalMessageRequest");
    r.insert("TransType", type);
    return r;
}

// Checks the three keys that report an outcome. The loop makes the macro a single statement after
// an if. QCOMPARE returns from the enclosing function on failure, so use it in functions returning
// void; code and stat must be literals, while text may be an expression.
#define VERIFY_OUTCOME(result, code, text, stat)                                                                       \
    do {                                                                                                               \
        QCOMPARE((result).value("ErrorCode"), QStringLiteral(code));                                                   \
        QCOMPARE((result).value("ResponseText"), QString(text));                                                       \
        QCOMPARE((result).value("Status"), QStringLiteral(stat));                                                      \
    } while (0)

// The message 62 packets received, in order.
QList<QByteArray> packets(const QList<QByteArray> &received)
{
    QList<QByteArray> out;
    for (const QByteArray &m : received)
        if (m.startsWith("62."))
            out << m;
    return out;
}

QByteArray asciiData(int size)
{
    QByteArray out(size, 'A');
    for (int i = 0; i < size; ++i)
        out[i] = char('A' + i % 26);
    return out;
}

} // namespace

// Sends device requests, which carry a marker and a type instead of a sale, and checks the outcome
// keys, the messages on the wire and whether the session stays open. Most tests go through run(),
// which starts a rig with the wanted scenario and passes one request to the service. File requests
// are also checked against the files the simulated pinpad put together from the packets. The
// return value and the outcome keys are separate: many prompts return 0 while ErrorCode reports a
// refusal or a time-out. Apart from ShowMessage, the requests end with the session closed.
class PinpadDeviceRequestTest : public rig::ServiceTestCase
{
    Q_OBJECT
public:
    // The same divisor for the waits as in the card tests; several rows here also depend on a
    // device that never answers.
    PinpadDeviceRequestTest() : ServiceTestCase(20) {}

private:
    // Runs one device request on a ready session; the device's record starts empty.
    int run(rig::BluetoothRig &r, const nuv::TransactionRecord &request, nuv::TransactionRecord &result,
            const QString &scenario = QString())
    {
        // No test expects -100, so a rig that failed to start cannot pass for a result of the
        // service.
        if (!r.start(rig::scenarioOf(scenario)))
            return -100;
        // The service takes the request by non-const reference, while the tests pass temporaries;
        // the copy also keeps the caller's record unchanged.
        nuv::TransactionRecord copy = request;
        return r.service().pinPadDeviceRequest(copy, result);
    }

private slots:

    // ---- files ----

    void imagePackets_data()
    {
        // The flags column holds one character per packet, so its length is also the expected
        // packet count: 0 for a single packet, 1 for the first, 2 for those between and 3 for the
        // last.
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("flags");
        QTest::newRow("one byte") << 1 << QByteArray("0");
        QTest::newRow("one full packet") << 3076 << QByteArray("0");
        // One byte over a full packet needs a second one, which then carries a single byte.
        QTest::newRow("one byte more") << 3077 << QByteArray("13");
        // An exact multiple must not produce an empty packet at the end: 2 * 3076 = 6152 bytes
        // make two packets.
        QTest::newRow("two full packets") << 6152 << QByteArray("13");
        QTest::newRow("three packets") << 6153 << QByteArray("123");
        // 12314 bytes fill four packets and leave 10 bytes for the fifth.
        QTest::newRow("five packets") << 4 * 3076 + 10 << QByteArray("12223");
        // The most packets a file may take: two digits number them.
        QTest::newRow("99 full packets") << 99 * 3076 << QByteArray("1" + QByteArray(97, '2') + "3");
    }
    void imagePackets()
    {
        QFETCH(int, size);
        QFETCH(QByteArray, flags);
        const QByteArray image = asciiData(size);
        rig::BluetoothRig r;
        nuv::TransactionRecord result;
        // Blanks inside the id are dropped, so " 0 7" means image 7 and the file is named AD7.JPG.
        QCOMPARE(run(r, deviceRequest("UploadImage", {{"ImageID", " 0 7"}, {"ImageData", image.toBase64()}}), result),
                 0);
        VERIFY_OUTCOME(result, "100", "Complete", "success");

        const QList<QByteArray> sent = packets(r.received());
        QCOMPARE(sent.size(), flags.size());
        int offset = 0;
        for (int i = 0; i < sent.size(); ++i) {
            const QByteArray &p = sent.at(i);
            // The flag stands directly after "62.", at position 3.
            QCOMPARE(p.at(3), flags.at(i));
            // With the flag the header is 13 characters long: the first packet of a two-packet
            // file starts "62.1801000011". The packet number counts from 1 and is padded to two
            // digits.
            QCOMPARE(p.mid(4, 9), QByteArray("8") + QByteArray::number(i + 1).rightJustified(2, '0') + "000011");
            QByteArray data = p.mid(13);
            // The first packet alone carries the file name and a separator, 8 characters for
            // AD7.JPG, in front of its data. They do not count towards the 3076 bytes, so they are
            // removed before the size check.
            if (i == 0) {
                QVERIFY(data.startsWith(QByteArray("AD7.JPG") + rig::FS));
                data = data.mid(8);
            }
            // All packets but the last must be full. For 3077 bytes the expected sizes are 3076
            // and then 1.
            QCOMPARE(data.size(), qMin(3076, size - offset));
            offset += data.size();
        }
        // The packet checks look at the framing; this one shows that the parts join up to the
        // original image.
        QCOMPARE(r.pad().receivedFiles().value("AD7.JPG"), image);
        // The session ends with the request.
        QCOMPARE(r.received().last(), QByteArray("00.0000"));
        QVERIFY(!r.service().isOpen());
    }

    void binaryImage_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QString>("layout"); // of the Base64 text: "", mime, final newline, blanks
        QByteArray all;
        // 40 rounds of the 256 byte values give 10240 bytes, so control bytes and bytes above 0x7F
        // fall at many places in several packets.
        for (int i = 0; i < 40 * 256; ++i)
            all.append(char(i % 256));
        QTest::newRow("every byte value") << all << "";
        QTest::newRow("every byte value, MIME lines") << all << "mime";
        QTest::newRow("every byte value, final newline") << all << "final newline";
        QTest::newRow("every byte value, blanks inside") << all << "blanks";
        // The escape pair of a control byte falls exactly on a packet boundary.
        QByteArray edge = asciiData(5000);
        // Index 3075 is the last data byte of the first packet, as counting starts at 0. The 5000
        // bytes make sure that another packet follows.
        edge[3075] = '\x02';
        QTest::newRow("escape on the boundary") << edge << "";
        QByteArray ff = asciiData(5000);
        // The same position with a byte that turns negative where char is signed.
        ff[3075] = '\xFF';
        QTest::newRow("0xFF on the boundary") << ff << "";
    }
    void binaryImage()
    {
        QFETCH(QByteArray, image);
        QFETCH(QString, layout);
        QByteArray text = image.toBase64();
        // The layouts change the text and not the image: line breaks, a trailing newline and
        // blanks in the middle must all decode to the same bytes.
        if (layout == QLatin1String("mime")) { // 76 columns, CR LF
            QByteArray wrapped;
            for (int i = 0; i < text.size(); i += 76)
                wrapped += text.mid(i, 76) + "\r\n";
            text = wrapped;
        } else if (layout == QLatin1String("final newline")) {
            text += '\n';
        } else if (layout == QLatin1String("blanks")) {
            text.insert(text.size() / 2, " \t ");
        }
        rig::BluetoothRig r;
        nuv::TransactionRecord result;
        QCOMPARE(run(r, deviceRequest("UploadImage", {{"ImageID", "30"}, {"ImageData", QString::fromLatin1(text)}}),
                     result),
                 0);
        VERIFY_OUTCOME(result, "100", "Complete", "success");
        // Compared with QVERIFY, so a failure does not print thousands of binary bytes.
        QVERIFY(r.pad().receivedFiles().value("AD30.JPG") == image);
        for (const QByteArray &p : packets(r.received()))
            QVERIFY(p.size() <= 13 + 9 + 3076); // header, "AD30.JPG" FS on the first, data
    }

    // The packetsSent column separates requests refused before the first packet leaves from
    // uploads that the device turns down or does not answer.
    void imageRefused_data()
    {
        QTest::addColumn<nuv::TransactionRecord>("keys");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("packetsSent");
        // Three bytes encode to four characters without padding, so the text can be joined to a
        // second copy in the stray character row.
        const QByteArray small = QByteArray("IMG").toBase64();
        QTest::newRow("no image data") << nuv::TransactionRecord{{"ImageID", "1"}} << "" << false;
        QTest::newRow("image data not Base64")
            << nuv::TransactionRecord{{"ImageID", "1"}, {"ImageData", "@@ not base64 ##"}} << "" << false;
        // The line break by itself would be accepted; it is the asterisk that makes the text
        // invalid.
        QTest::newRow("Base64 lines with a stray character")
            << nuv::TransactionRecord{{"ImageID", "1"}, {"ImageData", QString::fromLatin1(small + "\r\n*" + small)}}
            << "" << false;
        // 99 * 3076 + 1 = 304525 bytes would need packet number 100, which does not fit in two
        // digits.
        QTest::newRow("one byte more than 99 packets")
            << nuv::TransactionRecord{{"ImageID", "1"},
                                      {"ImageData", QString::fromLatin1(asciiData(99 * 3076 + 1).toBase64())}}
            << "" << false;
        // The run of A is itself valid Base64 and decodes to 7864320 bytes, so the request is
        // refused for its size and not for its text.
        QTest::newRow("10 MB image") << nuv::TransactionRecord{{"ImageID", "1"},
                                                               {"ImageData",
                                                                QString::fromLatin1(QByteArray(10 * 1024 * 1024, 'A'))}}
                                     << "" << false;
        // The highest image id is 30, so 31 is the first one refused.
        QTest::newRow("image id 31") << nuv::TransactionRecord{{"ImageID", "31"}, {"ImageData", small}} << "" << false;
        QTest::newRow("image id -1") << nuv::TransactionRecord{{"ImageID", "-1"}, {"ImageData", small}} << "" << false;
        // The digits exceed the range of an int, so the conversion fails and yields 0, unlike 31,
        // which converts and is then refused.
        QTest::newRow("image id of 12 digits")
            << nuv::TransactionRecord{{"ImageID", "999999999999"}, {"ImageData", small}} << ""
            << true; // not a number: image 0
        QTest::newRow("device refuses the file")
            << nuv::TransactionRecord{{"ImageID", "2"}, {"ImageData", small}} << "fileStatus = 9" << true;
        // The file counts as failed although the packet was sent: without the answer nobody knows
        // whether the device kept it.
        QTest::newRow("no answer to the last packet")
            << nuv::TransactionRecord{{"ImageID", "2"}, {"ImageData", small}} << "silentOn = 62" << true;
        QTest::newRow("short answer") << nuv::TransactionRecord{{"ImageID", "2"}, {"ImageData", small}}
                                      << "silentOn = 62\nanswer = 62.0" << true;
    }
    void imageRefused()
    {
        QFETCH(nuv::TransactionRecord, keys);
        QFETCH(QString, scenario);
        QFETCH(bool, packetsSent);
        rig::BluetoothRig r;
        // The "answer = " line is a note from the row to this test and no simulator setting, so
        // the scenario is replaced before it is parsed.
        const bool shortAnswer = scenario.contains("answer = ");
        if (shortAnswer)
            scenario = QStringLiteral("silentOn = 62");
        QVERIFY(r.start(rig::scenarioOf(scenario)));
        // Four characters, one short of a complete file status, have to be treated as a refusal.
        if (shortAnswer)
            r.answerOn("62.", "62.0");
        nuv::TransactionRecord request = deviceRequest("UploadImage", keys), result;
        const int value = r.service().pinPadDeviceRequest(request, result);
        // The one row that succeeds: its id falls back to image 0, so it leaves before the failure
        // checks.
        if (keys.value("ImageID") == QLatin1String("999999999999")) {
            // Read as image 0, as an id that is no number is.
            QCOMPARE(value, 0);
            QVERIFY(r.pad().receivedFiles().contains("AD0.JPG"));
            return;
        }
        QCOMPARE(value, -1);
        VERIFY_OUTCOME(result, "178", "fail", "fail");
        // An invalid request must not reach the device at all, so no packet may be recorded for
        // it.
        QCOMPARE(!packets(r.received()).isEmpty(), packetsSent);
        QVERIFY(!r.service().isOpen());
    }

    void imageIdNotANumber()
    {
        rig::BluetoothRig r;
        nuv::TransactionRecord result;
        QCOMPARE(run(r, deviceRequest("UploadImage", {{"ImageID", "abc"}, {"ImageData", QByteArray("X").toBase64()}}),
                     result),
                 0);
        // The complete list of files is compared, so the upload made AD0.JPG and nothing else.
        QCOMPARE(r.pad().receivedFiles().keys(), QStringList{"AD0.JPG"});
    }

    // The list is text separated by commas, and the selected column holds the rows that must come
    // out switched on.
    void schedule_data()
    {
        QTest::addColumn<QString>("imageList");
        QTest::addColumn<QList<int>>("selected");
        QTest::newRow("three images") << "1, 5,20" << QList<int>{1, 5, 20};
        QTest::newRow("empty parts change nothing sent") << ",,3,," << QList<int>{3};
        QTest::newRow("none") << "" << QList<int>{};
        // Rows run from 1 to 30, so 30 is the one entry kept. The last number does not fit in an
        // int and is ignored like the others, without failing the request.
        QTest::newRow("outside the table") << "31,-1,1000,30,999999999999" << QList<int>{30};
        // Parts that are no numbers are skipped, while blanks inside a part are removed, so " 1 4
        // " selects row 14.
        QTest::newRow("not numbers") << "abc,x7, 1 4 " << QList<int>{14};
    }
    void schedule()
    {
        QFETCH(QString, imageList);
        QFETCH(QList<int>, selected);
        rig::BluetoothRig r;
        nuv::TransactionRecord result;
        QCOMPARE(run(r, deviceRequest("SetImageList", {{"ImageList", imageList}}), result), 0);
        VERIFY_OUTCOME(result, "100", "Complete", "success");
        QCOMPARE(r.pad().receivedFiles().keys(), QStringList{"ADS.DAT"});

        // NUL-terminated fields: ten of the header, then rows 1 to 30.
        QList<QByteArray> fields = r.pad().receivedFiles().value("ADS.DAT").split('\0');
        // The last field ends with a NUL as well, so split() gives one empty element after the 40
        // real ones.
        QCOMPARE(fields.size(), 10 + 30 + 1);
        QCOMPARE(fields.first(), QByteArray("00000000000001234567890124"));
        QCOMPARE(fields.at(7), QByteArray("OFFLINEVID.K3Z"));
        // The ten header fields take indexes 0 to 9, so row 1 is at index 10 and row 30 at index
        // 39.
        for (int row = 1; row <= 30; ++row) {
            const QByteArray &entry = fields.at(9 + row);
            // Rows 14 to 19 use another series of names that counts from 1: row 14 is ADV1.K3Z and
            // row 19 is ADV6.K3Z. The other rows carry their own number.
            const QByteArray form = row >= 14 && row <= 19 ? QByteArray("ADV" + QByteArray::number(row - 13) + ".K3Z")
                                                           : QByteArray("AD" + QByteArray::number(row) + ".K3Z");
            // All 30 rows are sent whatever the list says; selecting a row changes just the first
            // digit of its last group, 101 against 001.
            QCOMPARE(entry,
                     form.leftJustified(14, ' ') + "50 1111111 00:00 24:00 "
                         + (selected.contains(row) ? "101" : "001"));
        }
    }

    void messageForm_data()
    {
        QTest::addColumn<QByteArray>("form");
        QTest::addColumn<nuv::TransactionRecord>("keys");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("responseText");
        QTest::addColumn<QByteArray>("uploaded");
        // The text occurs twice between bytes that are not text, so the rows show that both places
        // are replaced and that the control bytes and 0xFF come through unchanged.
        const QByteArray form = QByteArray("K3Z\x01\x02 This Lane Closed | This Lane Closed \xFF");
        // The new text has 16 characters like the old one, so this row leaves the length of the
        // file as it was.
        QTest::newRow("new text") << form
                                  << nuv::TransactionRecord{{"MessageIndex", "1001"},
                                                            {"MessageText", "Closed for Lunch"}}
                                  << "100"
                                  << "Complete" << QByteArray("K3Z\x01\x02 Closed for Lunch | Closed for Lunch \xFF");
        // The replacement may be longer than the old text: 31 characters against 16 make the form
        // grow by 15 at each of the two places. ShowMessage, in contrast, refuses 31 characters.
        QTest::newRow("31 characters")
            << form << nuv::TransactionRecord{{"MessageIndex", "1001"}, {"MessageText", QString(31, 'x')}} << "100"
            << "Complete" << QByteArray("K3Z\x01\x02 ") + QByteArray(31, 'x') + " | " + QByteArray(31, 'x') + " \xFF";
        // Index 1001 stands for the text in the form; an index without a text to look for fails
        // before anything is sent.
        QTest::newRow("index not in the table")
            << form << nuv::TransactionRecord{{"MessageIndex", "1002"}, {"MessageText", "x"}} << "176"
            << "fail" << QByteArray();
        QTest::newRow("no index") << form << nuv::TransactionRecord{{"MessageText", "x"}} << "176"
                                  << "fail" << QByteArray();
        // An empty form column tells the test to delete the file and not to write an empty one.
        QTest::newRow("form file missing")
            << QByteArray() << nuv::TransactionRecord{{"MessageIndex", "1001"}, {"MessageText", "x"}} << "176"
            << "fail" << QByteArray();
        // The form is nothing but the text, so replacing it with an empty one leaves no bytes to
        // send. This failure has its own response text, though the code stays 176.
        QTest::newRow("nothing left") << QByteArray("This Lane Closed")
                                      << nuv::TransactionRecord{{"MessageIndex", "1001"}, {"MessageText", ""}} << "176"
                                      << "fileData empty, please check" << QByteArray();
    }
    void messageForm()
    {
        QFETCH(QByteArray, form);
        QFETCH(nuv::TransactionRecord, keys);
        QFETCH(QString, errorCode);
        QFETCH(QString, responseText);
        QFETCH(QByteArray, uploaded);
        // The application directory is shared by all rows, so each one has to write or remove the
        // form itself; otherwise it would use what an earlier row left behind.
        if (form.isEmpty())
            m_appDir->remove("conf/Ingenico/OFFLINE.K3Z");
        else
            QVERIFY(m_appDir->write("conf/Ingenico/OFFLINE.K3Z", form));
        rig::BluetoothRig r;
        nuv::TransactionRecord result;
        QCOMPARE(run(r, deviceRequest("UploadMessage", keys), result), errorCode == QLatin1String("100") ? 0 : -1);
        QCOMPARE(result.value("ErrorCode"), errorCode);
        QCOMPARE(result.value("ResponseText"), responseText);
        QCOMPARE(result.value("Status"),
                 errorCode == QLatin1String("100") ? QStringLiteral("success") : QStringLiteral("fail"));
        // An empty column means that not a single file packet may go out, which is stricter than
        // the file being absent on the device.
        if (uploaded.isEmpty())
            QVERIFY(packets(r.received()).isEmpty());
        else
            QCOMPARE(r.pad().receivedFiles().value("OFFLINE.K3Z"), uploaded);
        QVERIFY(!r.service().isOpen());
    }

    // ---- custom prompts ----

    void showMessage_data()
    {
        // The accepted length is 1 to 30 characters; the rows take both sides of the upper limit
        // and the empty text.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("responseText");
        QTest::addColumn<QString>("status");
        QTest::newRow("30 characters") << QString(30, 'M') << ""
                                       << "100"
                                       << "Complete"
                                       << "success";
        QTest::newRow("31 characters") << QString(31, 'M') << ""
                                       << "176"
                                       << "Invalid Message Length"
                                       << "fail";
        QTest::newRow("empty") << ""
                               << ""
                               << "176"
                               << "Invalid Message Length"
                               << "fail";
        // The text reads "Pin Pad Timeout" here and "PinPad Timeout" for the question prompts.
        // They are compared exactly, so the two spellings must not be merged.
        QTest::newRow("no acknowledgement") << "Hello"
                                            << "eotOn = 24"
                                            << "152"
                                            << "Pin Pad Timeout"
                                            << "timeOut";
    }
    void showMessage()
    {
        QFETCH(QString, text);
        QFETCH(QString, scenario);
        QFETCH(QString, errorCode);
        rig::BluetoothRig r;
        nuv::TransactionRecord result;
        // The call returns 0 even for a refused text or a time-out; the caller learns the outcome
        // from the three keys.
        QCOMPARE(run(r, deviceRequest("ShowMessage", {{"MessageText", text}}), result, scenario), 0);
        QTEST(result.value("ErrorCode"), "errorCode");
        QTEST(result.value("ResponseText"), "responseText");
        QTEST(result.value("Status"), "status");
        // A text of invalid length must not reach the device, so nothing is expected on the wire;
        // the time-out row does expect its message, because it was sent before the wait.
        const QList<QByteArray> expected = errorCode == QLatin1String("176")
            ? QList<QByteArray>()
            : QList<QByteArray>{QByteArray("24.MSG.K3Z") + rig::FS + "TPROMPTLINE1," + text.toLatin1()};
        // The whole record is compared, which also shows that no 00.0000 follows the message.
        QCOMPARE(r.received(), expected);
        // The message stays on the pinpad, and the session stays open, whatever the outcome.
        QVERIFY(r.service().isOpen());
    }

    // Rows pair a simulated form result with the outcome keys. A time-out gives the same keys
    // whether the device reports it with status 8 or stays silent.
    void selectionQuestion_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("responseText");
        QTest::addColumn<QString>("status");
        // The value chosen on the form becomes the response text, so here ResponseText carries
        // data and not a description.
        QTest::newRow("selection") << "formValue = 2"
                                   << "100"
                                   << "2"
                                   << "success";
        // Leaving with the cancel key is code 151 with the text C, while form status 1 is code 101
        // with the text Cancelled; both have the status cancel.
        QTest::newRow("escape") << "scenario = prompt-cancel"
                                << "151"
                                << "C"
                                << "cancel";
        QTest::newRow("cancelled") << "formStatus = 1"
                                   << "101"
                                   << "Cancelled"
                                   << "cancel";
        QTest::newRow("device time-out") << "formStatus = 8"
                                         << "152"
                                         << "PinPad Timeout"
                                         << "timeOut";
        // A status without an entry sets no outcome. value() returns an empty text for a missing
        // key, so the empty columns stand for keys that are absent or empty.
        QTest::newRow("unknown status") << "formStatus = 3"
                                        << ""
                                        << ""
                                        << "";
        QTest::newRow("no answer") << "silentOn = 24"
                                   << "152"
                                   << "PinPad Timeout"
                                   << "timeOut";
    }
    void selectionQuestion()
    {
        QFETCH(QString, scenario);
        rig::BluetoothRig r;
        nuv::TransactionRecord result;
        // As with ShowMessage, 0 says that the request was handled, not that the customer
        // answered.
        QCOMPARE(run(r, deviceRequest("AskSelectionQuestion", {{"MessageText", "Pick one"}}), result, scenario), 0);
        QTEST(result.value("ErrorCode"), "errorCode");
        QTEST(result.value("ResponseText"), "responseText");
        QTEST(result.value("Status"), "status");
        QCOMPARE(r.received().value(0), QByteArray("24.AMTV.K3Z") + rig::FS + "TPROMPTLINE1,Pick one");
        // A question ends with the device offline and the session closed, unlike a shown message,
        // which has to stay on the screen.
        QCOMPARE(r.received().last(), QByteArray("00.0000"));
        QVERIFY(!r.service().isOpen());
    }

    // The sent column is the exact message 21 that the index must lead to; when it is empty, the
    // request has to be refused before any question is sent.
    void numberQuestion_data()
    {
        QTest::addColumn<QString>("index");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("responseText");
        QTest::addColumn<QString>("status");
        // Index 001 leads to prompt number 2, and index 010 in a later row to 14, so the number
        // sent comes from a table and cannot be worked out from the index.
        const QByteArray q001 = QByteArray("21.00040222") + rig::FS + "2" + rig::FS + "INPUT.K3Z";
        QTest::newRow("number entered") << "001"
                                        << "numberValue = 4711" << q001 << "100"
                                        << "4711"
                                        << "success";
        // The empty scenario leaves the simulator at its default entry, 1234.
        QTest::newRow("another question") << "010"
                                          << "" << QByteArray("21.00040151") + rig::FS + "14" + rig::FS + "INPUT.K3Z"
                                          << "100"
                                          << "1234"
                                          << "success";
        // Status 1 breaks the pattern of the other rows, in which the status is appended to "10":
        // it becomes 151 and not 101.
        QTest::newRow("cancelled") << "001"
                                   << "numberStatus = 1" << q001 << "151"
                                   << "User/Operator canceled"
                                   << "cancel";
        QTest::newRow("button") << "001"
                                << "numberStatus = 2" << q001 << "102"
                                << "Button pressed"
                                << "fail";
        QTest::newRow("invalid form") << "001"
                                      << "numberStatus = 4" << q001 << "104"
                                      << "Invalid form"
                                      << "fail";
        QTest::newRow("declined") << "001"
                                  << "numberStatus = 9" << q001 << "109"
                                  << "Declined/Rejected"
                                  << "fail";
        // The status can be a letter, which makes the error code 10E; callers must treat ErrorCode
        // as text and not convert it to a number.
        QTest::newRow("preparation error")
            << "001"
            << "numberStatus = E" << q001 << "10E"
            << "Error occurred during preparation of response message; no return data included"
            << "fail";
        // Statuses 3 and 7 have no entry, so the outcome keys stay empty, though the call itself
        // still returns 0.
        QTest::newRow("status 3") << "001"
                                  << "numberStatus = 3" << q001 << ""
                                  << ""
                                  << "";
        QTest::newRow("status 7") << "001"
                                  << "numberStatus = 7" << q001 << ""
                                  << ""
                                  << "";
        QTest::newRow("no answer") << "001"
                                   << "silentOn = 21" << q001 << "152"
                                   << "PinPad Timeout"
                                   << "timeOut";
        // An index that is missing from the table is refused with 175, and the only message on the
        // wire is the closing one.
        QTest::newRow("index not in the table") << "005"
                                                << "" << QByteArray() << "175"
                                                << "Invalid MessageIndex."
                                                << "fail";
        QTest::newRow("no index") << ""
                                  << "" << QByteArray() << "175"
                                  << "Invalid MessageIndex."
                                  << "fail";
    }
    void numberQuestion()
    {
        QFETCH(QString, index);
        QFETCH(QString, scenario);
        QFETCH(QByteArray, sent);
        rig::BluetoothRig r;
        nuv::TransactionRecord keys;
        // An empty index leaves the key out of the request, so the last row tests a missing key
        // and not an empty value.
        if (!index.isEmpty())
            keys.insert("MessageIndex", index);
        nuv::TransactionRecord result;
        QCOMPARE(run(r, deviceRequest("AskNumberQuestion", keys), result, scenario), 0);
        QTEST(result.value("ErrorCode"), "errorCode");
        QTEST(result.value("ResponseText"), "responseText");
        QTEST(result.value("Status"), "status");
        QList<QByteArray> expected;
        if (!sent.isEmpty())
            expected << sent;
        // The session is closed after every outcome, including the refused index, so the offline
        // message comes last in all rows.
        expected << "00.0000";
        QCOMPARE(r.received(), expected);
    }

    void answerWithAnotherNumber()
    {
        rig::BluetoothRig r;
        QVERIFY(r.start(rig::scenarioOf("silentOn = 21")));
        // The device's own answer to 21 is silenced, and one that belongs to message 24 takes its
        // place.
        r.answerOn("21.", "24.0123");
        nuv::TransactionRecord request = deviceRequest("AskNumberQuestion", {{"MessageIndex", "001"}}), result;
        // A wrong answer is a failure of the dialogue, so the call returns -1 and sets no outcome
        // keys, where a silent device gives 0 with code 152.
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), -1);
        QVERIFY(result.isEmpty());
        QVERIFY(!r.service().isOpen());
    }

    // The configuration answers: the standard message table names no 60 or 61 request, so
    // the answer step is driven directly, with the session's own handling.
    void configurationAnswer_data()
    {
        // The list holds the parts of the request the answer belongs to, starting with the message
        // number: 61, 11 and 2 correspond to "61.11", a separator and "2" on the wire.
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QString>("errorCode");
        QTest::addColumn<QString>("responseText");
        QTest::addColumn<QString>("status");
        const QStringList read{"61", "11", "2"};
        const QStringList write{"60", "11", "2"};
        // Status 2 means success, and whatever follows that digit is returned as the response
        // text.
        QTest::newRow("61 read") << read << QByteArray("61.2ABC") << true << "100"
                                 << "ABC"
                                 << "success";
        QTest::newRow("61 unknown error") << read << QByteArray("61.1") << false << "101"
                                          << "Failed, Unknown Error"
                                          << "fail";
        QTest::newRow("61 invalid id") << read << QByteArray("61.3") << false << "103"
                                       << "Error, one or more of parameters has invalid ID"
                                       << "fail";
        QTest::newRow("61 not updated") << read << QByteArray("61.4") << false << "104"
                                        << "Error, one or more of parameters was not updated."
                                        << "fail";
        QTest::newRow("61 wrong format") << read << QByteArray("61.5") << false << "105"
                                         << "Message rejected, wrong message format."
                                         << "fail";
        QTest::newRow("61 cannot execute") << read << QByteArray("61.9") << false << "109"
                                           << "Message rejected, cannot be executed."
                                           << "fail";
        // A status without an entry fails and leaves the response empty, so the caller gets no
        // code to show.
        QTest::newRow("61 other status") << read << QByteArray("61.7") << false << ""
                                         << ""
                                         << "";
        // The number in the answer is compared with the one in the list before its status counts;
        // a reply to 60 cannot serve a request 61.
        QTest::newRow("61 another number") << read << QByteArray("60.1") << false << ""
                                           << ""
                                           << "";
        QTest::newRow("60 written") << write << QByteArray("60.2") << true << "100"
                                    << "Enable/Disable the function successful"
                                    << "success";
        // A refused write still returns true with the failure in the keys, whereas a failed read,
        // as in the 61 rows, returns false.
        QTest::newRow("60 refused") << write << QByteArray("60.1") << true << "101"
                                    << "Enable/Disable the function fail"
                                    << "fail";
        QTest::newRow("60 another number") << write << QByteArray("61.2") << false << ""
                                           << ""
                                           << "";
    }
    void configurationAnswer()
    {
        QFETCH(QStringList, list);
        QFETCH(QByteArray, reply);
        // No rig and no connection are needed, because the answer is handed over as an argument.
        pinpad::ZPINPADManage session(pinpad::ChannelEthernet);
        QMap<QString, QString> response;
        QTEST(session.processCustomMsgAnswer(list, reply, response), "parsed");
        QTEST(response.value("ErrorCode"), "errorCode");
        QTEST(response.value("ResponseText"), "responseText");
        QTEST(response.value("Status"), "status");
    }

    void unknownRequestType_data()
    {
        QTest::addColumn<QString>("type");
        QTest::newRow("unknown") << "DanceOnScreen";
        QTest::newRow("empty") << "";
        // Request types are matched exactly, unlike the transaction types of card requests, where
        // case does not matter.
        QTest::newRow("wrong case") << "showmessage";
    }
    void unknownRequestType()
    {
        QFETCH(QString, type);
        rig::BluetoothRig r;
        nuv::TransactionRecord result;
        // The extra keys would serve a valid prompt, so the refusal can come from the type alone.
        QCOMPARE(run(r, deviceRequest(type, {{"MessageText", "Hi"}, {"MessageIndex", "001"}}), result), 0);
        VERIFY_OUTCOME(result, "181", "Unknown device request type", "fail");
        // Nothing is shown on the device; the sole message is the one that takes it offline before
        // the session closes.
        QCOMPARE(r.received(), QList<QByteArray>{"00.0000"});
        QVERIFY(!r.service().isOpen());
    }

    void onlyTheMarkerMakesADeviceRequest()
    {
        rig::BluetoothRig r;
        // The value "yes" is not the marker, so TransType and MessageText must not lead to a
        // prompt, and the medium and amount are there to let the card transaction run.
        nuv::TransactionRecord request{{"PinPadSignalMessageRequest", "yes"},
                                       {"TransType", "ShowMessage"},
                                       {"MessageText", "Hi"},
                                       {"Medium", "CREDIT"},
                                       {"MainAmt", "100"}};
        nuv::TransactionRecord result;
        QVERIFY(r.start(Scenario()));
        QCOMPARE(r.service().pinPadDeviceRequest(request, result), 0);
        // These three numbers open a card transaction: reading the configuration, writing it and
        // going online. A prompt would have sent 24 first.
        QCOMPARE(r.numbers().mid(0, 3), (QList<QByteArray>{"61", "60", "01"}));
        QCOMPARE(result.value("EntryModel"), QStringLiteral("Swipe"));
    }
};

// Creates an application object without a GUI, which is enough for the sockets and timers of the
// rig.
QTEST_GUILESS_MAIN(PinpadDeviceRequestTest)
#include "tst_pinpad_devicerequests.moc"
