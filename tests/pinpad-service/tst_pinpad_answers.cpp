// How the session reads the pinpad's answers: the predicates and the small parser over
// reply texts, with the shortest inputs each could trip over.
#include "zmessage.h"

#include <QtTest>

using pinpad::ZMessage;

// Checks the static readers of ZMessage on literal reply texts, with no service, link or simulated
// pinpad involved. Qt Test calls each function ending in _data first and then runs its partner
// once per row, so a new case is normally just a new row. Replies cut one byte short stand beside
// complete ones, because a reader must check the length before it looks at a fixed position.
// Device replies can arrive truncated, and a cut one has to count as a failure.
class TestPinpadAnswers : public QObject
{
    Q_OBJECT
private slots:
    void predicates_data()
    {
        // Each predicate reads one kind of answer; the session has told the kind already.
        QTest::addColumn<QString>("predicate");
        // The reply goes in whole, with its message number and dot, so positions count from the
        // first digit of that number.
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("expected");
        const QByteArray quickChipHead = "33.01.0000\x1c\x1cU\x1c\x1c\x1c"; // 16 characters before the verdict
        // The status is the four characters at positions 6 to 9; the tag data after them must not
        // change the verdict.
        QTest::newRow("EMV status ok") << "emvOk" << QByteArray("33.02.0000\x1cT9F27:1:h80") << true;
        QTest::newRow("EMV status failed") << "emvOk" << QByteArray("33.03.0101") << false;
        // One character short of the ten that "33.03.0000" takes, so the status is incomplete even
        // though the digits present are zeros.
        QTest::newRow("EMV status, nine characters") << "emvOk" << QByteArray("33.03.000") << false;
        QTest::newRow("EMV status, empty") << "emvOk" << QByteArray() << false;
        QTest::newRow("EMV last message") << "emvContinues" << QByteArray("33.02.0000\x1cT9F27:1:h80") << false;
        QTest::newRow("EMV more to follow (1)") << "emvContinues" << QByteArray("33.03.0001") << true;
        QTest::newRow("EMV more to follow (2)") << "emvContinues" << QByteArray("33.03.0002") << true;
        QTest::newRow("EMV continuation, nine characters") << "emvContinues" << QByteArray("33.03.000") << false;
        // The verdict is the single character at position 16, right after the head; without it the
        // answer does not count as approved.
        QTest::newRow("quick chip approved") << "quickChipApproved" << quickChipHead + 'A' << true;
        QTest::newRow("quick chip declined") << "quickChipApproved" << quickChipHead + 'D' << false;
        QTest::newRow("quick chip cut before the verdict") << "quickChipApproved" << quickChipHead << false;
        QTest::newRow("configuration written") << "configurationAccepted" << QByteArray("60.2") << true;
        QTest::newRow("configuration refused") << "configurationAccepted" << QByteArray("60.9") << false;
        QTest::newRow("configuration answer cut") << "configurationAccepted" << QByteArray("60.") << false;
        QTest::newRow("file accepted") << "fileAccepted" << QByteArray("62.00") << true;
        // The file status takes two digits, so a lone 0 is not yet an acceptance.
        QTest::newRow("file accepted, cut") << "fileAccepted" << QByteArray("62.0") << false;
        QTest::newRow("file refused") << "fileAccepted" << QByteArray("62.90") << false;
    }
    void predicates()
    {
        QFETCH(QString, predicate);
        QFETCH(QByteArray, reply);
        const QMap<QString, bool (*)(const QByteArray &)> predicates{
            {"emvOk", &ZMessage::isEMVStatusSuccess},
            {"emvContinues", &ZMessage::emvMessageContinues},
            {"quickChipApproved", &ZMessage::isQuickChipApproved},
            {"configurationAccepted", &ZMessage::isConfigurationWriteAccepted},
            {"fileAccepted", &ZMessage::isFileAccepted},
        };
        // For an unknown name value() would return a null function pointer, and the next line
        // would call it.
        QVERIFY(predicates.contains(predicate));
        QTEST(predicates.value(predicate)(reply), "expected");
    }

    void deviceReference_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QString>("model");
        // The head "29.20000255" is 11 characters long, and what follows it is the model.
        QTest::newRow("model") << QByteArray("29.20000255iPP320") << true << "iPP320";
        // An empty model is still a successful parse, and it overwrites the caller's string.
        QTest::newRow("no model") << QByteArray("29.20000255") << true << "";
        QTest::newRow("other variable") << QByteArray("29.20000256iPP320") << false << "unchanged";
        QTest::newRow("failed status") << QByteArray("29.40000255") << false << "unchanged";
        QTest::newRow("cut head") << QByteArray("29.2000025") << false << "unchanged";
    }
    void deviceReference()
    {
        QFETCH(QByteArray, reply);
        // The marker tells a refused reply, which must leave the caller's string alone, from an
        // accepted one without a model, which empties it.
        QString model = QStringLiteral("unchanged");
        QTEST(ZMessage::parseDeviceReference(reply, model), "parsed");
        QTEST(model, "model");
    }
};

QTEST_GUILESS_MAIN(TestPinpadAnswers)
#include "tst_pinpad_answers.moc"
