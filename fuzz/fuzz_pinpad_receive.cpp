// The receive path: bytes from the pinpad, in any split, through the link base's own
// device wiring, pull_Msg and exchange loops, in both link styles.
//
// Input: byte 0 chooses the link kind (bit 0: Bluetooth), the call (bits 1-2) and whether an
// ACK is enough (bit 3); then chunks, each led by a byte that gives its length.

#include "fuzz_pinpad_common.h"
#include "waits.h"
#include "zcommunicationprotocolinterface.h"

#include <QBuffer>
#include <QCoreApplication>

namespace {

using pinpad::ZCommunicationProtocolInterface;

// The pinpad's side of the line: bytes fed in are read by the link as if a socket had
// received them; what the link writes is thrown away.
class FeedDevice : public QIODevice
{
public:
    FeedDevice() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    void feed(const QByteArray &bytes)
    {
        m_in.append(bytes);
        emit readyRead();
    }
    qint64 bytesAvailable() const override { return m_in.size() + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 n = qMin<qint64>(maxSize, m_in.size());
        memcpy(data, m_in.constData(), size_t(n));
        m_in.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *, qint64 size) override { return size; }

private:
    QByteArray m_in;
};

// The base engine with nothing of a concrete link but a device.
class EngineUnderTest : public ZCommunicationProtocolInterface
{
public:
    explicit EngineUnderTest(bool bluetooth)
        : ZCommunicationProtocolInterface(bluetooth ? ExchangeStyle::bluetooth() : ExchangeStyle::tls(), nullptr)
    {
        setDevice(&m_device);
        m_linkState = LinkConnected;
    }
    bool connectToPinPad() override { return true; }
    void disconnectFromPinPad() override {}
    bool isOpen() override { return true; }

    void feed(const QByteArray &bytes) { m_device.feed(bytes); }
    bool take(QByteArray &unit) { return pull_Msg(unit); }
    bool pending() const { return !m_recvBuffer.isEmpty(); }

private:
    FeedDevice m_device;
};

void checkUnit(const QByteArray &unit)
{
    FUZZ_CHECK(!unit.isEmpty());
    if (unit.at(0) == 0x02) {
        // One frame: its first ETX is the one before the LRC.
        FUZZ_CHECK(unit.size() >= 3);
        FUZZ_CHECK(unit.indexOf(char(0x03)) == unit.size() - 2);
    } else {
        FUZZ_CHECK(unit.size() == 1);
        FUZZ_CHECK(unit.at(0) == 0x04 || unit.at(0) == 0x06 || unit.at(0) == 0x15);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    fuzzQuietLogs();
    nuv::waits::setTestDivisor(1000); // the 20 ms poll step becomes 1 ms
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    EngineUnderTest link(mode & 1);
    const int call = (mode >> 1) & 3;
    const bool ackIsEnough = mode & 8;

    size_t i = 1;
    while (i < size) {
        const size_t length = 1 + data[i] % 32;
        ++i;
        const size_t n = length < size - i ? length : size - i;
        link.feed(fuzzBytes(data + i, n));
        i += n;
        if (call == 0) {
            QByteArray unit;
            while (link.take(unit)) {
                checkUnit(unit);
                link.isCardStatusNotify(unit.mid(1, unit.size() - 3));
                link.verificationMsg(unit);
            }
        }
    }
    for (int round = 0; round < 4 && link.pending(); ++round) {
        QByteArray text;
        bool ok = false;
        const QByteArray frame("\x02"
                               "22.\x03\x2D",
                               6);
        if ((call == 1 || call == 3) && ackIsEnough)
            ok = link.send(frame, 1);
        else if (call == 1 || call == 3)
            ok = link.send(frame, text, 1);
        else if (call == 2)
            ok = link.getMsg(text, 1);
        if (ok)
            FUZZ_CHECK(!text.contains(char(0x03))); // a response is the text of one frame
    }
    const int state = link.getCardTypeAndState();
    FUZZ_CHECK(state == 0 || state == 4);
    return 0;
}
