// The receive path: bytes from the pinpad, in any split, through pull_Msg and through the
// exchange loops of both link kinds.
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

class FuzzLink : public ZCommunicationProtocolInterface
{
public:
    explicit FuzzLink(bool bluetooth)
        : ZCommunicationProtocolInterface(
            bluetooth ? ExchangeStyle{true, true, true, "send: ", "Unknown start character... message invalid!"}
                      : ExchangeStyle{false, false, false, "send:", "Unknown character"},
            nullptr)
    {
        m_out.open(QIODevice::WriteOnly);
        setDevice(&m_out);
        m_linkState = LinkConnected;
    }
    bool connectToPinPad() override { return true; }
    void disconnectFromPinPad() override {}
    bool isOpen() override { return true; }
    bool send(const QByteArray &frame, int timeoutMs) override
    {
        QByteArray scratch;
        return sendMsg(frame, scratch, timeoutMs, true);
    }
    bool send(const QByteArray &frame, QByteArray &response, int timeoutMs) override
    {
        return sendMsg(frame, response, timeoutMs, false);
    }
    bool getMsg(QByteArray &message, int timeoutMs) override { return receiveMsg(message, timeoutMs); }

    void feed(const QByteArray &bytes) { m_recvBuffer.append(bytes); }
    bool take(QByteArray &unit) { return pull_Msg(unit); }
    bool exchange(QByteArray &response, bool ackIsEnough)
    {
        return sendMsg(QByteArray("\x02" "22.\x03\x2D", 6), response, 1, ackIsEnough);
    }
    bool pending() const { return !m_recvBuffer.isEmpty(); }

private:
    QBuffer m_out;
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
    FuzzLink link(mode & 1);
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
        if (call == 1 || call == 3)
            ok = link.exchange(text, ackIsEnough);
        else if (call == 2)
            ok = link.getMsg(text, 1);
        if (ok)
            FUZZ_CHECK(!text.contains(char(0x03))); // a response is the text of one frame
    }
    const int state = link.getCardTypeAndState();
    FUZZ_CHECK(state == 0 || state == 4);
    return 0;
}
