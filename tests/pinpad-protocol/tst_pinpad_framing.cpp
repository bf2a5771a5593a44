// The line protocol over every link: framing, LRC, the ACK/NAK handshake, re-sends, card
// status notices, the three exchange calls, waits that end when data arrives, and the
// logging rule. Each case runs against a scripted pinpad through the real Bluetooth link
// (over its local socket pair seam) and through the real TLS link (over a loopback TLS
// connection to a test pinpad).

#include "zmessage.h"
#include "zsslcomm.h"
#include "bluetoothchannel.h"
#include "linkfixture.h"
#include "waits.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using pinpad::BluetoothChannel;
using pinpad::ZCommunicationProtocolInterface;
using testing::frameOf;
using testing::ScriptedPinpad;

namespace {

// Control bytes travel alone, while a frame starts with 0x02. The pad scripts below test that
// first byte to tell a frame from an ACK or NAK sent by the link.
const char ACK = 0x06;
const char NAK = 0x15;
const char EOT = 0x04;

// Reports success and leaves the list untouched, so the Bluetooth link sees no bonded devices and
// works with the socket that makeRig() hands it through setTestDevice().
class NoBondedDevices : public pinpad::BondedDeviceSource
{
public:
    bool bondedDevices(QStringList &) override { return true; }
};

// Destroyed pad first, then link, then the TLS pinpad's server.
struct Rig
{
    // Members are destroyed in reverse order of declaration, so reordering these three changes the
    // teardown order. Null for the Bluetooth kind.
    std::unique_ptr<testing::TlsPinpad> server;
    std::unique_ptr<ZCommunicationProtocolInterface> link;
    // Null when the TLS pinpad got no connection within makeRig()'s five seconds.
    std::unique_ptr<ScriptedPinpad> pad;
};

// These strings serve as both row names and values of the `kind` column. makeRig() treats anything
// other than "bluetooth" as TLS.
const char *const kKinds[] = {"bluetooth", "tls"};

// A text whose frame ends with the LRC byte `lrc`.
QByteArray textWithLrc(char lrc)
{
    // The LRC can't be chosen directly, so the number at the end of the text is varied until the
    // frame happens to end with the wanted byte.
    for (int i = 0; i < 1000; ++i) {
        const QByteArray text = "22.DEVICE" + QByteArray::number(i);
        if (frameOf(text).endsWith(lrc))
            return text;
    }
    // Empty means that none of the 1000 candidates matched; the caller has to check for it before
    // using the text.
    return QByteArray();
}

} // namespace

class TestPinpadFraming : public QObject
{
    Q_OBJECT
private:
    Rig makeRig(const QString &kind);
    void addKinds();
    // Shared by all cases: initTestCase() puts the test certificates here and makeRig() starts the
    // TLS pinpad from the same path. The directory is removed with the test object.
    QTemporaryDir m_appDir;

private slots:
    void initTestCase();

    // Qt Test calls the matching _data() slot first and then runs the case once per row, so each
    // of these cases runs once on each link.
    void ackIsEnough_data() { addKinds(); }
    void ackIsEnough();
    void responseInTwoReads_data() { addKinds(); }
    void responseInTwoReads();
    void ackAndResponseInOneRead_data() { addKinds(); }
    void ackAndResponseInOneRead();
    void nakThenAck_data() { addKinds(); }
    void nakThenAck();
    void nakStormUntilTimeout_data() { addKinds(); }
    void nakStormUntilTimeout();
    void badLrcAnsweredWithNak_data() { addKinds(); }
    void badLrcAnsweredWithNak();
    void cardStatusNotice_data();
    void cardStatusNotice();
    void garbageEmptiesBuffer_data() { addKinds(); }
    void garbageEmptiesBuffer();
    void staleBytesBeforeLastAck_data();
    void staleBytesBeforeLastAck();
    void lrcWithTheValueOfAck_data() { addKinds(); }
    void lrcWithTheValueOfAck();
    void eotWhileSending_data() { addKinds(); }
    void eotWhileSending();
    void getMsg_data();
    void getMsg();
    void responseAfterAckWaitsForNextExchange_data() { addKinds(); }
    void responseAfterAckWaitsForNextExchange();
    void dataEndsTheWait_data() { addKinds(); }
    void dataEndsTheWait();
    void cancelEndsOnlyTheCurrentWait_data() { addKinds(); }
    void cancelEndsOnlyTheCurrentWait();
    void cancelExchangesEndsTheExchange_data() { addKinds(); }
    void cancelExchangesEndsTheExchange();
    void noDeviceOrClosedDevice_data() { addKinds(); }
    void noDeviceOrClosedDevice();
    void framesAreLoggedByLengthAndNumberOnly_data();
    void framesAreLoggedByLengthAndNumberOnly();
};

// A failed check here makes Qt Test skip all the cases, which is wanted because the TLS rows need
// the certificates. The variable is set before any link is created.
void TestPinpadFraming::initTestCase()
{
    QVERIFY(m_appDir.isValid());
    qputenv("NUVSDK_APP_DIR", m_appDir.path().toLocal8Bit());
    QVERIFY(testing::makePinpadPki(m_appDir.path()));
}

void TestPinpadFraming::addKinds()
{
    QTest::addColumn<QString>("kind");
    // Qt Test converts a streamed const char * to QString, which is why it matches the QString
    // column.
    for (const char *kind : kKinds)
        QTest::newRow(kind) << kind;
}

// Returns a link that has been told to connect, with a pad on its far end. Failures are only
// reported with qWarning, because QVERIFY contains a plain `return;` and can't be used in a
// function that returns a value; the case's own checks then fail.
Rig TestPinpadFraming::makeRig(const QString &kind)
{
    Rig rig;
    // The first socket is the link's end and the second the pad's. The pair is made for both
    // kinds, and the TLS branch discards it.
    auto pair = testing::makeSocketPair();
    rig.pad = std::make_unique<ScriptedPinpad>(pair.second);
    if (kind == QLatin1String("bluetooth")) {
        auto *bt = new BluetoothChannel;
        bt->setBondedDeviceSource(std::make_unique<NoBondedDevices>());
        bt->setTestDevice(pair.first);
        // wait() counts only signals that arrive after it starts, so this relies on Connected
        // coming from the event loop and not from inside connectToPinPad().
        QSignalSpy connected(bt, &ZCommunicationProtocolInterface::Connected);
        bt->connectToPinPad();
        rig.link.reset(bt);
        if (!connected.wait(5000))
            qWarning("the Bluetooth link did not connect over the socket pair");
        return rig;
    }
    delete pair.first;
    rig.pad.reset();
    rig.server = std::make_unique<testing::TlsPinpad>();
    rig.server->scripted = true;
    if (!rig.server->start(m_appDir.path(), QStringLiteral("pinpad")))
        qWarning("the test pinpad cannot listen");
    auto *tls = new pinpad::ZSSLComm;
    rig.link.reset(tls);
    // The port is read back from the server, so start() has to come before this line.
    tls->setConf(QStringLiteral("127.0.0.1"), QString::number(rig.server->serverPort()));
    if (!tls->connectToPinPad())
        qWarning("the TLS link did not connect to the test pinpad");
    QElapsedTimer waited;
    waited.start();
    // The client side can report a connection before the server side has taken it up. qWait()
    // keeps the event loop running while `current` is polled.
    while (!rig.server->current && waited.elapsed() < 5000)
        QTest::qWait(5);
    if (rig.server->current)
        rig.pad = std::make_unique<ScriptedPinpad>(rig.server->current, false);
    return rig;
}

// The send() overload without a text argument is satisfied by the ACK alone. Comparing the whole
// list of units also proves that the frame went out once and that the link added no other byte.
void TestPinpadFraming::ackIsEnough()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    // Only frames are answered. Without the 0x02 test the pad would also reply to the link's own
    // ACK or NAK bytes. The lambda holds `rig` by reference, so it is valid only while the case
    // runs.
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, ACK));
    };
    const QByteArray frame = pinpad::ZMessage::build_EMV_14_Message("SALE");
    QVERIFY(rig.link->send(frame, 2000));
    QCOMPARE(rig.pad->units, QList<QByteArray>{frame});
}

void TestPinpadFraming::responseInTwoReads()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    const QByteArray response = frameOf("22.IPP320 0123");
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (!u.startsWith(0x02))
            return;
        // The first six bytes end inside the text, so the link has the ACK and the start of a
        // frame but no LRC yet, and must keep them until the rest arrives.
        rig.pad->write(QByteArray(1, ACK) + response.left(6));
        // The pad is the timer's context object, so the second write is dropped if the pad is
        // destroyed first.
        QTimer::singleShot(60, rig.pad.get(), [&] { rig.pad->write(response.mid(6)); });
    };
    QByteArray text;
    QVERIFY(rig.link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 3000));
    QCOMPARE(text, QByteArray("22.IPP320 0123"));
    // send() may return before its ACK has reached the pad, hence a check that retries while
    // events are processed.
    QTRY_COMPARE(rig.pad->count(ACK), 1); // the link acknowledged the assembled frame once
}

// Both parts can land in the buffer together, so taking the ACK must leave the bytes behind it for
// the wait for the response.
void TestPinpadFraming::ackAndResponseInOneRead()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, ACK) + frameOf("04.0B"));
    };
    QByteArray text;
    QVERIFY(rig.link->send(pinpad::ZMessage::build_EMV_04_Message("CREDIT", "100"), text, 3000));
    QCOMPARE(text, QByteArray("04.0B"));
}

void TestPinpadFraming::nakThenAck()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    int naks = 0;
    rig.pad->onUnit = [&](const QByteArray &u) {
        // `naks` is 0, 1 and 2 for the first three frames: the first two get NAK and the third
        // gets ACK. The pad therefore records the same frame three times, one original and two
        // re-sends.
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, naks++ < 2 ? NAK : ACK));
    };
    const QByteArray frame = pinpad::ZMessage::build_34_Message("R");
    QVERIFY(rig.link->send(frame, 3000));
    QCOMPARE(rig.pad->units, (QList<QByteArray>{frame, frame, frame}));
}

// Each NAK provokes a re-send, so the number of frames depends on speed and only a lower bound of
// three is checked. The 400 ms time-out still has to end the exchange even though bytes keep
// arriving.
void TestPinpadFraming::nakStormUntilTimeout()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, NAK));
    };
    const QByteArray frame = pinpad::ZMessage::build_34_Message("R");
    QByteArray text("old");
    QVERIFY(!rig.link->send(frame, text, 400));
    QVERIFY(rig.pad->units.size() >= 3);
    for (const QByteArray &u : qAsConst(rig.pad->units))
        QCOMPARE(u, frame); // every re-send is the same frame
    // A failed send() leaves the caller's text as it was, unlike getMsg(), which empties it.
    QCOMPARE(text, QByteArray("old"));
}

// The exchange runs request, ACK with the damaged frame, NAK from the link, good frame, ACK from
// the link. So the pad counts one NAK and one ACK, and the damaged frame is never acknowledged.
void TestPinpadFraming::badLrcAnsweredWithNak()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    QByteArray corrupt = frameOf("22.GOOD");
    // Flipping one bit gives a wrong LRC whatever the right one was, which a fixed replacement
    // byte could not promise.
    corrupt[corrupt.size() - 1] = char(corrupt.at(corrupt.size() - 1) ^ 0x01);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, ACK) + corrupt);
        else if (u == QByteArray(1, NAK))
            rig.pad->write(frameOf("22.GOOD"));
    };
    QByteArray text;
    QVERIFY(rig.link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 3000));
    QCOMPARE(text, QByteArray("22.GOOD"));
    QCOMPARE(rig.pad->count(NAK), 1);
    QTRY_COMPARE(rig.pad->count(ACK), 1);
}

void TestPinpadFraming::cardStatusNotice_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("notice");
    QTest::addColumn<int>("cardState");
    for (const char *kind : kKinds) {
        QTest::addRow("%s chip inserted", kind) << kind << QByteArray("09.020201I") << 0;
        QTest::addRow("%s 0203", kind) << kind << QByteArray("09.020203I") << 0;
        // 4 is also what a link reports before any notice, so this row expects the state to read
        // the same as at the start.
        QTest::addRow("%s other notice", kind) << kind << QByteArray("09.020202R") << 4;
    }
}

// The notice arrives between the ACK and the real response. The link has to acknowledge it, update
// the card state and go on to the next frame, so that the caller receives only 33.02.0000.
void TestPinpadFraming::cardStatusNotice()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, notice);
    Rig rig = makeRig(kind);
    QCOMPARE(rig.link->getCardTypeAndState(), 4);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, ACK) + frameOf(notice) + frameOf("33.02.0000"));
    };
    QByteArray text;
    QVERIFY(rig.link->send(pinpad::ZMessage::buildAmountMsg("100", "0"), text, 3000));
    QCOMPARE(text, QByteArray("33.02.0000"));
    QTEST(rig.link->getCardTypeAndState(), "cardState");
    QTRY_COMPARE(rig.pad->count(ACK), 2); // the notice and the response
}

// A buffer that doesn't start with a known byte is dropped whole, including the valid frame behind
// the garbage. 22.LOST is therefore neither returned nor acknowledged, and the single ACK belongs
// to 22.REAL.
void TestPinpadFraming::garbageEmptiesBuffer()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (!u.startsWith(0x02))
            return;
        rig.pad->write("xyz" + frameOf("22.LOST"));
        // The delay puts this frame in a later read; arriving together with the garbage, it would
        // be dropped as well.
        QTimer::singleShot(100, rig.pad.get(), [&] { rig.pad->write(frameOf("22.REAL")); });
    };
    QByteArray text;
    QVERIFY(rig.link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 3000));
    QCOMPARE(text, QByteArray("22.REAL"));
    QTRY_COMPARE(rig.pad->count(ACK), 1);
}

// The links differ here, so the rows are written out instead of using kKinds. From 24.STALE, ACK,
// 22.REAL, Bluetooth discards what precedes the ACK and returns 22.REAL, while TLS returns the
// first frame, 24.STALE.
void TestPinpadFraming::staleBytesBeforeLastAck_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("bluetooth drops them") << "bluetooth" << QByteArray("22.REAL");
    QTest::newRow("tls keeps them") << "tls" << QByteArray("24.STALE");
}

void TestPinpadFraming::staleBytesBeforeLastAck()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, expected);
    Rig rig = makeRig(kind);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(frameOf("24.STALE") + QByteArray(1, ACK) + frameOf("22.REAL"));
    };
    QByteArray text;
    QVERIFY(rig.link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 3000));
    QCOMPARE(text, expected);
}

void TestPinpadFraming::lrcWithTheValueOfAck()
{
    // A response whose LRC happens to be the ACK byte is still a response.
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    // This matters most for Bluetooth, which drops what precedes the last ACK: if the closing LRC
    // were taken for that ACK, the whole response would be lost.
    const QByteArray text = textWithLrc(ACK);
    QVERIFY(!text.isEmpty());
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, ACK) + frameOf(text));
    };
    QByteArray got;
    QVERIFY(rig.link->send(pinpad::ZMessage::buildApplicationIdMsg(), got, 3000));
    QCOMPARE(got, text);
}

// EOT ends the exchange with a failure on both links, and both log it. Only Bluetooth also shows
// it to the user through DisplayStatus.
void TestPinpadFraming::eotWhileSending()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    QSignalSpy status(rig.link.get(), &ZCommunicationProtocolInterface::DisplayStatus);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, EOT));
    };
    testing::LogCapture log;
    QByteArray text;
    QVERIFY(!rig.link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 3000));
    // Log text and display text are matched exactly as the link emits them, and their spelling
    // differs, so the two strings can't be shared.
    QVERIFY(log.contains("Unkown response message"));
    // isEmpty() is tested first because last() on an empty list is not allowed.
    const bool shown = !status.isEmpty() && status.last().at(0).toString() == "Unknown response message";
    QCOMPARE(shown, kind == QLatin1String("bluetooth"));
}

// An empty `message` in the failing rows is a real expectation: getMsg() has to clear what the
// caller passed in.
void TestPinpadFraming::getMsg_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("message");
    QByteArray corrupt = frameOf("33.03");
    // This makes a bad LRC only as long as the frame's own LRC isn't 0; keep that in mind when
    // changing the text.
    corrupt[corrupt.size() - 1] = 0;
    for (const char *kind : kKinds) {
        QTest::addRow("%s frame", kind) << kind << frameOf("33.03.1") << true << QByteArray("33.03.1");
        QTest::addRow("%s ack then frame", kind)
            << kind << QByteArray(1, ACK) + frameOf("33.05") << true << QByteArray("33.05");
        QTest::addRow("%s notice then frame", kind)
            << kind << frameOf("09.020201I") + frameOf("33.05") << true << QByteArray("33.05");
        // Here the good frame already follows the bad one in the buffer, so only the bad frame may
        // be dropped, not everything after it as with garbage.
        QTest::addRow("%s bad lrc then frame", kind)
            << kind << corrupt + frameOf("33.05") << true << QByteArray("33.05");
        QTest::addRow("%s nak", kind) << kind << QByteArray(1, NAK) << false << QByteArray();
        QTest::addRow("%s eot", kind) << kind << QByteArray(1, EOT) << false << QByteArray();
        QTest::addRow("%s nothing", kind) << kind << QByteArray() << false << QByteArray();
        // Four bytes can't complete the frame, so the call has to run into its 400 ms time-out and
        // must not hand out the part it has.
        QTest::addRow("%s half a frame", kind) << kind << frameOf("33.05").left(4) << false << QByteArray();
    }
}

void TestPinpadFraming::getMsg()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, bytes);
    Rig rig = makeRig(kind);
    if (!bytes.isEmpty())
        rig.pad->write(bytes);
    // Starts with content so that the rows expecting an empty message prove that it was cleared.
    QByteArray message("stale");
    QTEST(rig.link->getMsg(message, 400), "ok");
    QTEST(message, "message");
}

// send() without a text argument returns on the ACK, although a response came with it. That
// response has to stay in the buffer until the next getMsg() collects it.
void TestPinpadFraming::responseAfterAckWaitsForNextExchange()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, ACK) + frameOf("24.0"));
    };
    QVERIFY(rig.link->send(pinpad::ZMessage::build_24_Message("24.MSG.K3Z", "P", 0), 2000));
    // With the script removed the pad sends nothing more, so the message read next can only come
    // from the first exchange.
    rig.pad->onUnit = nullptr;
    QByteArray message;
    QVERIFY(rig.link->getMsg(message, 2000));
    QCOMPARE(message, QByteArray("24.0"));
}

// A wait ends when bytes arrive, not at its time-out or the next poll. The bound is far
// above any real delivery and far below the wait.
void TestPinpadFraming::dataEndsTheWait()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    QVERIFY(rig.pad);
    QTimer::singleShot(30, rig.pad.get(), [&] { rig.pad->write(frameOf("33.05")); });
    QElapsedTimer timer;
    timer.start();
    // The wait starts on an empty buffer and the frame comes about 30 ms later. The getMsg() below
    // then shows that waiting consumed none of it.
    rig.link->waitingForEvent(20000);
    QVERIFY2(timer.elapsed() < 10000, "the wait ran to its time-out with data in the buffer");
    QByteArray message;
    QVERIFY(rig.link->getMsg(message, 1000));
    QCOMPARE(message, QByteArray("33.05"));
}

// Cancel() at 20 ms interrupts the wait but not the exchange: send() goes back to waiting and
// still returns the answer written at 250 ms. Compare cancelExchanges() in the next case.
void TestPinpadFraming::cancelEndsOnlyTheCurrentWait()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    QSignalSpy stops(rig.link.get(), &ZCommunicationProtocolInterface::Stop);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (!u.startsWith(0x02))
            return;
        QTimer::singleShot(20, rig.link.get(), [&] { rig.link->Cancel(); });
        QTimer::singleShot(250, rig.pad.get(), [&] { rig.pad->write(QByteArray(1, ACK) + frameOf("22.LATE")); });
    };
    QByteArray text;
    QVERIFY(rig.link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 5000));
    QCOMPARE(text, QByteArray("22.LATE"));
    QVERIFY(stops.count() >= 2); // the cancel, then the data
}

// The session's cancel: the exchange in progress fails as soon as the cancel runs (not at its
// time-out, nor with the late answer), later exchanges fail without writing a byte, and only
// the notice that must still go out (the offline message) is written and acknowledged.
void TestPinpadFraming::cancelExchangesEndsTheExchange()
{
    QFETCH(QString, kind);
    Rig rig = makeRig(kind);
    QVERIFY(rig.pad);
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (!u.startsWith(0x02))
            return;
        QTimer::singleShot(20, rig.link.get(), [&] { rig.link->cancelExchanges(); });
        QTimer::singleShot(250, rig.pad.get(), [&] { rig.pad->write(QByteArray(1, ACK) + frameOf("22.LATE")); });
    };
    QByteArray text;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!rig.link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 20000));
    QVERIFY2(timer.elapsed() < 10000, "the cancelled exchange waited for its time-out");
    QVERIFY(text.isEmpty());
    QVERIFY(rig.link->isCancelled());

    // From here on the pad would acknowledge any frame, so a failing send() is due to the
    // cancelled state and not to a silent pad.
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, ACK));
    };
    QTest::qWait(300); // the late answer has come and gone
    // Counted after the pause, so bytes still on their way from the cancelled exchange are not
    // mistaken for new ones.
    const int unitsBefore = rig.pad->units.size();
    QVERIFY(!rig.link->send(pinpad::ZMessage::build_EMV_14_Message("SALE"), 2000));
    QVERIFY(!rig.link->getMsg(text, 2000));
    // Gives a wrongly written frame time to reach the pad; comparing at once could pass merely
    // because nothing had been delivered yet.
    QTest::qWait(50);
    QCOMPARE(rig.pad->units.size(), unitsBefore); // nothing written after the cancel

    const QByteArray offline = pinpad::ZMessage::buildOfflineMsg();
    QVERIFY(rig.link->sendDespiteCancel(offline, 2000));
    QTRY_VERIFY(rig.pad->units.contains(offline));
    QVERIFY(rig.link->isCancelled()); // and it stays cancelled
    QVERIFY(!rig.link->send(pinpad::ZMessage::build_EMV_14_Message("SALE"), 2000));
}

// Covers a link that was never given a device or address, and one that was connected and then
// closed. Both have to return false without a connection to talk to.
void TestPinpadFraming::noDeviceOrClosedDevice()
{
    QFETCH(QString, kind);
    std::unique_ptr<ZCommunicationProtocolInterface> fresh;
    if (kind == QLatin1String("bluetooth"))
        fresh = std::make_unique<BluetoothChannel>();
    else
        fresh = std::make_unique<pinpad::ZSSLComm>();
    QByteArray text;
    QVERIFY(!fresh->send(pinpad::ZMessage::buildApplicationIdMsg(), 5000));
    QVERIFY(!fresh->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 5000));
    QVERIFY(!fresh->getMsg(text, 5000));

    Rig rig = makeRig(kind);
    rig.link->disconnectFromPinPad();
    // Timing starts after the disconnect, so only the failing send() counts. The 5000 ms bound
    // leaves ample room above its 300 ms time-out.
    QElapsedTimer timer;
    timer.start();
    // A closed link fails at once, or at the latest when its short time-out passes.
    QVERIFY(!rig.link->send(pinpad::ZMessage::buildApplicationIdMsg(), text, 300));
    QVERIFY(timer.elapsed() < 5000);
}

// The expected wording differs per link, down to the space after "send:" that only Bluetooth has,
// since the send line is compared as a whole.
void TestPinpadFraming::framesAreLoggedByLengthAndNumberOnly_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sendLine");
    QTest::addColumn<QString>("receivePrefix");
    QTest::newRow("bluetooth") << "bluetooth"
                               << "send: "
                               << "Received: ";
    QTest::newRow("tls") << "tls"
                         << "send:"
                         << "Rec: ";
}

void TestPinpadFraming::framesAreLoggedByLengthAndNumberOnly()
{
    QFETCH(QString, kind);
    QFETCH(QString, sendLine);
    QFETCH(QString, receivePrefix);
    // The account number goes out in the request, while the PIN block and key serial number come
    // back in the response, so both directions of logging are exercised.
    const QByteArray pan("5413330089604111");
    const QByteArray pinBlock("A1B2C3D4E5F60718");
    const QByteArray ksn("FFFF9876543210E0FEED");
    Rig rig = makeRig(kind);
    // Created after makeRig(), so the captured lines belong to the exchange and not to connecting.
    testing::LogCapture log;
    rig.pad->onUnit = [&](const QByteArray &u) {
        if (u.startsWith(0x02))
            rig.pad->write(QByteArray(1, ACK) + frameOf("31.0" + pinBlock + ksn));
    };
    const QByteArray request = pinpad::ZMessage::buildPinReqMsg(QString::fromLatin1(pan));
    QByteArray text;
    QVERIFY(rig.link->send(request, text, 3000));
    // The caller still gets the full data; the restriction applies to the log alone.
    QCOMPARE(text, "31.0" + pinBlock + ksn);

    const QStringList lines = log.lines();
    // Without any lines the loop below would pass without checking anything.
    QVERIFY(!lines.isEmpty());
    // QStringList::contains() matches a complete line, so any extra content on the send line makes
    // this fail.
    QVERIFY(lines.contains(sendLine + QStringLiteral("%1 bytes, message 31.").arg(request.size())));
    QVERIFY(log.contains(receivePrefix));
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(QString::fromLatin1(pan)), "account number in the log");
        QVERIFY2(!line.contains(QString::fromLatin1(pinBlock)), "PIN block in the log");
        QVERIFY2(!line.contains(QString::fromLatin1(ksn)), "key serial number in the log");
        // Also rejects a masked number that leaves the last four digits, 4111, readable.
        QVERIFY2(!line.contains(QString::fromLatin1(pan.right(4))), "part of the account number in the log");
    }
}

// Runs the cases under a QCoreApplication, which supplies the event loop for sockets, timers and
// qWait() without needing a display.
QTEST_GUILESS_MAIN(TestPinpadFraming)
#include "tst_pinpad_framing.moc"
