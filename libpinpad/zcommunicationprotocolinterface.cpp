/*
 * Runs the framed ACK/NAK conversation with a pinpad over whatever QIODevice the concrete link has
 * set. Sending writes a frame and then takes units from the front of m_recvBuffer until one
 * settles the exchange or the time is up; receiving does the same without writing first. Complete
 * frames pass through one check that answers them and filters out card status notices. The code
 * here only consumes m_recvBuffer: the concrete link has to fill it, which it can do while a wait
 * runs its local event loop.
 */
#include "zcommunicationprotocolinterface.h"

#include "logging.h"
#include "waits.h"
#include "zframe.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace pinpad {

// Copying the style copies only the pointers to its log texts, so those strings must live as long
// as the link.
ZCommunicationProtocolInterface::ZCommunicationProtocolInterface(const ExchangeStyle &style, QObject *parent)
    : QObject(parent)
    , m_style(style)
{
}

ZCommunicationProtocolInterface::~ZCommunicationProtocolInterface() = default;

void ZCommunicationProtocolInterface::setConf(const QString &, const QString &) {}

void ZCommunicationProtocolInterface::setConf(const QMap<QString, QString> &, const QString &) {}

// Stop() ends a wait that is running at that moment; it is not remembered for a later one.
void ZCommunicationProtocolInterface::Cancel()
{
    emit Stop();
}

// Other slots run during the wait, so the receive buffer and the device may have changed when it
// returns. Zero or a negative time still gives the event loop a turn.
void ZCommunicationProtocolInterface::waitingForEvent(int ms)
{
    QEventLoop loop;
    connect(this, &ZCommunicationProtocolInterface::Stop, &loop, &QEventLoop::quit, Qt::DirectConnection);
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit, Qt::DirectConnection);
    timer.start(ms > 0 ? ms : 0);
    loop.exec();
}

// Any text starting with "09." is reported as a notice, even when it leaves the card state alone.
// The state only ever moves to 0 here, never back to 4.
bool ZCommunicationProtocolInterface::isCardStatusNotify(const QByteArray &text)
{
    if (!text.startsWith("09."))
        return false;
    if (text.contains("09.020201I") || text.contains("09.020203I"))
        m_cardState = 0;
    return true;
}

bool ZCommunicationProtocolInterface::verificationMsg(const QByteArray &frame) const
{
    return frame::hasValidLrc(frame);
}

int ZCommunicationProtocolInterface::getCardTypeAndState() const
{
    return m_cardState;
}

void ZCommunicationProtocolInterface::dropReceiveBuffer()
{
    if (m_recvBuffer.isEmpty())
        return;
    qCDebug(lcPinpadLink, "Drop socket buffer: %s", qPrintable(frame::describe(m_recvBuffer)));
    m_recvBuffer.clear();
}

namespace {

// Position of the last ACK that stands as a unit of its own. The LRC of a complete frame
// can be the ACK value; that byte belongs to its frame and is skipped.
int lastStandaloneAck(const QByteArray &buffer)
{
    int last = -1;
    int i = 0;
    const int n = buffer.size();
    while (i < n) {
        const char c = buffer.at(i);
        if (c == ctl::STX) {
            const int etx = buffer.indexOf(ctl::ETX, i + 1);
            if (etx >= 0) {
                // Skips ETX and the LRC byte after it. With STX, 'A', ETX, 06 the ETX is at 2, so
                // the scan goes on at 4 and the 06 is not taken for an ACK.
                i = etx + 2;
                continue;
            }
        } else if (c == ctl::ACK) {
            last = i;
        }
        ++i;
    }
    return last;
}

} // namespace

bool ZCommunicationProtocolInterface::pull_Msg(QByteArray &unit)
{
    if (m_recvBuffer.isEmpty())
        return false;
    if (m_style.dropBeforeLastAck) {
        const int ack = lastStandaloneAck(m_recvBuffer);
        // At 0 the ACK already leads the buffer and at -1 there is none. Otherwise only the bytes
        // before it go; the ACK itself stays as the next unit.
        if (ack > 0) {
            qCDebug(lcPinpadLink, "Drop socket buffer: %s", qPrintable(frame::describe(m_recvBuffer.left(ack))));
            m_recvBuffer.remove(0, ack);
        }
    }
    const char first = m_recvBuffer.at(0);
    if (first == ctl::STX) {
        const int etx = m_recvBuffer.indexOf(ctl::ETX);
        // A frame needs its LRC byte after ETX: with ETX at index 3, five bytes must be there.
        // Until then the buffer is left untouched for the next try.
        if (etx < 0 || m_recvBuffer.size() < etx + 2)
            return false; // the rest of the frame is still to come
        unit = m_recvBuffer.left(etx + 2);
        m_recvBuffer.remove(0, etx + 2);
        return true;
    }
    if (first == ctl::EOT || first == ctl::ACK || first == ctl::NAK) {
        unit = m_recvBuffer.left(1);
        m_recvBuffer.remove(0, 1);
        return true;
    }
    qCWarning(lcPinpadLink, "%s", m_style.unknownStartLog);
    dropReceiveBuffer();
    return false;
}

void ZCommunicationProtocolInterface::send_ACK_Msg()
{
    if (QIODevice *d = device())
        d->write(&ctl::ACK, 1);
}

void ZCommunicationProtocolInterface::send_NAK_Msg()
{
    if (QIODevice *d = device())
        d->write(&ctl::NAK, 1);
}

// The Bluetooth step: take a unit; if none is there, wait for data (or the rest of the
// time) and try once more.
bool ZCommunicationProtocolInterface::nextUnit(QByteArray &unit, int remainingMs)
{
    if (!m_style.wakesOnData)
        return nextUnitPolled(unit);
    // Looks before waiting, because a unit that is already buffered need not cause another
    // wake-up, and the wait could then use up the remaining time.
    if (pull_Msg(unit))
        return true;
    waitingForEvent(remainingMs);
    // The wake-up may have brought only part of a frame; this then gives false and the caller's
    // loop waits again with what is left of the time.
    return pull_Msg(unit);
}

bool ZCommunicationProtocolInterface::nextUnitPolled(QByteArray &unit)
{
    waitingForEvent(nuv::waits::ms(nuv::waits::kPinpadTlsPollMs));
    return pull_Msg(unit);
}

bool ZCommunicationProtocolInterface::acceptFrame(const QByteArray &unit, QByteArray &text)
{
    if (!verificationMsg(unit)) {
        qCWarning(lcPinpadLink, "message verification failed; sending NAK");
        send_NAK_Msg(); // the pinpad repeats the frame
        return false;
    }
    // Card status notices are acknowledged too, although they are not handed on and `text` stays
    // as it was.
    send_ACK_Msg();
    const QByteArray received = frame::textOf(unit);
    if (isCardStatusNotify(received))
        return false;
    text = received;
    return true;
}

bool ZCommunicationProtocolInterface::sendMsg(const QByteArray &frame, QByteArray &response, int timeoutMs,
                                              bool ackIsEnough)
{
    if (!device())
        return false;
    qCDebug(lcPinpadLink, "%s%s", m_style.sendLog, qPrintable(frame::describe(frame)));
    if (device()->write(frame) == -1)
        return false;

    // The clock starts after the write and is not restarted by a re-send or a notice, so the one
    // time-out covers the whole exchange.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // The device may go away while a wait runs (a reconnect from a slot); then the
        // exchange is over.
        if (!device())
            return false;
        QByteArray unit;
        if (!nextUnit(unit, int(timeoutMs - timer.elapsed())))
            continue;
        const char kind = unit.at(0);
        if (kind == ctl::NAK) {
            // Repeats the same frame for each NAK; no counter limits this, only the time-out.
            if (!device() || device()->write(frame) == -1)
                return false;
            continue;
        }
        // When a response is wanted, the ACK is only a step on the way and the loop goes on to the
        // frame. A message frame ends the exchange in both modes, even if it comes before the ACK.
        if (kind == ctl::ACK) {
            if (ackIsEnough)
                return true;
            continue;
        }
        if (kind == ctl::STX) {
            if (acceptFrame(unit, response))
                return true;
            continue;
        }
        // Of the units pull_Msg() can deliver, only EOT gets this far.
        qCCritical(lcPinpadLink, "Unkown response message");
        if (m_style.showsUnknownResponse)
            emit DisplayStatus(QStringLiteral("Unknown response message"));
        return false;
    }
    return false;
}

bool ZCommunicationProtocolInterface::receiveMsg(QByteArray &message, int timeoutMs)
{
    // Cleared first so that a failed call leaves no earlier text behind.
    message.clear();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (!device())
            return false;
        QByteArray unit;
        bool got = false;
        // Unlike nextUnit(), this waits in short polling steps even on a link that wakes on data,
        // after first taking what is already buffered.
        if (m_style.wakesOnData)
            got = pull_Msg(unit) || nextUnitPolled(unit);
        else
            got = nextUnitPolled(unit);
        if (!got)
            continue;
        const char kind = unit.at(0);
        if (kind == ctl::ACK)
            continue;
        if (kind == ctl::STX) {
            if (acceptFrame(unit, message))
                return true;
            continue;
        }
        // A NAK or EOT ends the wait at once, since no frame was sent that could be repeated.
        return false;
    }
    return false;
}

} // namespace pinpad
