/*
 * Carries frames, acknowledgements and re-sends over whatever QIODevice setDevice() was given.
 * Arriving bytes are appended to m_recvBuffer by the readyRead handler, which then emits Stop() to
 * quit the local event loop of a running wait. The woken exchange cuts one unit at a time from the
 * front of that buffer and decides whether to answer, re-send, go on waiting or return. sendMsg()
 * and receiveMsg() are the two loops behind the public calls; both give up on the time-out, a
 * thread interruption, m_cancelled, a missing device or a closed link.
 */
#include "zcommunicationprotocolinterface.h"

#include "logging.h"
#include "waits.h"
#include "zframe.h"

#include <QAbstractSocket>
#include <QBluetoothSocket>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace pinpad {

ZCommunicationProtocolInterface::ExchangeStyle ZCommunicationProtocolInterface::ExchangeStyle::bluetooth()
{
    // With a sleep limit of 0, sleepFor() hands back all the time that remains, so a Bluetooth
    // exchange sleeps until data, Stop() or its time-out.
    return {/*dropBeforeLastAck*/ true,
            /*showsUnknownResponse*/ true,
            /*longestSleepMs*/ 0,
            /*receiveLogAtInfo*/ false,
            "send: ",
            "Received: ",
            "Unknown start character... message invalid!"};
}

ZCommunicationProtocolInterface::ExchangeStyle ZCommunicationProtocolInterface::ExchangeStyle::tls()
{
    // The poll limit caps one sleep, not the exchange: sendMsg() goes round its loop again and
    // checks interruption, cancellation and the device each time.
    return {/*dropBeforeLastAck*/ false,
            /*showsUnknownResponse*/ false,
            nuv::waits::kPinpadTlsPollMs,
            /*receiveLogAtInfo*/ true,
            "send:",
            "Rec: ",
            "Unknown character"};
}

ZCommunicationProtocolInterface::ZCommunicationProtocolInterface(const ExchangeStyle &style, QObject *parent)
    : QObject(parent), m_style(style)
{}

ZCommunicationProtocolInterface::~ZCommunicationProtocolInterface() = default;

void ZCommunicationProtocolInterface::setConf(const QString &, const QString &) {}

void ZCommunicationProtocolInterface::setDevice(QIODevice *device)
{
    // The handlers of the previous device go first, so that its signals can no longer start a read
    // or end a wait. Disconnecting a handle that was never set, or whose device is gone, does
    // nothing.
    for (QMetaObject::Connection &c : m_deviceConnections)
        disconnect(c);
    m_device = device;
    if (!device)
        return;
    // Direct: the device lives on the link's thread, and a wait in progress must hear of
    // the data from inside its own event loop.
    m_deviceConnections[0] = connect(device, &QIODevice::readyRead, this,
                                     &ZCommunicationProtocolInterface::deviceReadyRead, Qt::DirectConnection);
    m_deviceConnections[1] =
        connect(device, &QIODevice::aboutToClose, this, &ZCommunicationProtocolInterface::Stop, Qt::DirectConnection);
    // QIODevice has no disconnected(); each socket kind declares its own.
    if (auto *s = qobject_cast<QAbstractSocket *>(device))
        m_deviceConnections[2] = connect(s, &QAbstractSocket::disconnected, this,
                                         &ZCommunicationProtocolInterface::deviceGone, Qt::DirectConnection);
    else if (auto *s = qobject_cast<QLocalSocket *>(device))
        m_deviceConnections[2] = connect(s, &QLocalSocket::disconnected, this,
                                         &ZCommunicationProtocolInterface::deviceGone, Qt::DirectConnection);
    else if (auto *s = qobject_cast<QBluetoothSocket *>(device))
        m_deviceConnections[2] = connect(s, &QBluetoothSocket::disconnected, this,
                                         &ZCommunicationProtocolInterface::deviceGone, Qt::DirectConnection);
}

bool ZCommunicationProtocolInterface::readDevice()
{
    // m_device is a QPointer and turns null by itself when the device is deleted, hence the check
    // on every use.
    QIODevice *d = device();
    if (!d)
        return false;
    bool any = false;
    while (d->bytesAvailable() > 0) {
        const QByteArray bytes = d->readAll();
        // A failed read gives an empty array while bytesAvailable() may stay above zero; without
        // this exit the loop could spin.
        if (bytes.isEmpty())
            break;
        any = true;
        const QString line = QString::fromLatin1(m_style.receiveLog) + frame::describe(bytes);
        if (m_style.receiveLogAtInfo)
            qCInfo(lcPinpadLink, "%s", qPrintable(line));
        else
            qCDebug(lcPinpadLink, "%s", qPrintable(line));
        m_recvBuffer.append(bytes);
    }
    return any;
}

void ZCommunicationProtocolInterface::deviceReadyRead()
{
    readDevice();
    emit Stop(); // the wait in progress looks at the buffer at once
}

void ZCommunicationProtocolInterface::deviceGone()
{
    // The link notes the loss before the wait ends, so isOpen() already answers false when the
    // woken exchange asks it and gives up early.
    deviceDisconnected();
    emit Stop();
}

void ZCommunicationProtocolInterface::setConf(const QMap<QString, QString> &, const QString &) {}

void ZCommunicationProtocolInterface::Cancel()
{
    emit Stop();
}

void ZCommunicationProtocolInterface::cancelExchanges()
{
    // Stop() alone only wakes the wait; the flag is what makes the exchange loop return false on
    // its next round, and what refuses later exchanges before they write.
    m_cancelled = true;
    emit Stop();
}

bool ZCommunicationProtocolInterface::sendDespiteCancel(const QByteArray &frame, int timeoutMs)
{
    const bool cancelled = m_cancelled;
    m_cancelled = false;
    const bool acknowledged = send(frame, timeoutMs);
    // A cancel that arrives during the send sets m_cancelled again, and restoring the saved value
    // alone would lose it: saved false, now true, must stay true.
    m_cancelled = m_cancelled || cancelled;
    return acknowledged;
}

bool ZCommunicationProtocolInterface::send(const QByteArray &frame, int timeoutMs)
{
    // The text of a message that arrives ahead of the ACK lands here and is dropped; such a
    // message also ends the call with true.
    QByteArray scratch;
    return sendMsg(frame, scratch, timeoutMs, true);
}

bool ZCommunicationProtocolInterface::send(const QByteArray &frame, QByteArray &response, int timeoutMs)
{
    return sendMsg(frame, response, timeoutMs, false);
}

bool ZCommunicationProtocolInterface::getMsg(QByteArray &message, int timeoutMs)
{
    return receiveMsg(message, timeoutMs);
}

bool ZCommunicationProtocolInterface::stopRequested()
{
    return QThread::currentThread()->isInterruptionRequested();
}

// Stop() is not remembered: emitted while no loop runs, it has no effect on the next wait. Callers
// therefore look at the buffer and the flags themselves, before and after sleeping.
void ZCommunicationProtocolInterface::waitingForEvent(int ms)
{
    QEventLoop loop;
    connect(this, &ZCommunicationProtocolInterface::Stop, &loop, &QEventLoop::quit, Qt::DirectConnection);
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit, Qt::DirectConnection);
    // A zero or negative time becomes a zero timer, so the loop handles pending events and ends
    // instead of blocking.
    timer.start(ms > 0 ? ms : 0);
    loop.exec();
}

// Every text that starts with "09." counts as a notice and is kept from the caller. Only the two
// contents below change m_cardState; with others it stays as it was.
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
                // Skips ETX and the LRC behind it. For STX, one character, ETX, LRC, ACK the ETX
                // is at 2, so the scan resumes at 4 and finds the ACK there, whatever the LRC's
                // value. If the LRC has not come yet, the index passes the end and the loop stops.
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

// Removes one complete unit from the front of the buffer. False means that none is ready; an
// incomplete frame stays in place for the next attempt.
bool ZCommunicationProtocolInterface::pull_Msg(QByteArray &unit)
{
    if (m_recvBuffer.isEmpty())
        return false;
    if (m_style.dropBeforeLastAck) {
        const int ack = lastStandaloneAck(m_recvBuffer);
        // An ACK at position 0 has nothing before it. With NAK, ACK, frame in the buffer the
        // position is 1: the NAK goes, while the ACK and the frame behind it stay.
        if (ack > 0) {
            qCDebug(lcPinpadLink, "Drop socket buffer: %s", qPrintable(frame::describe(m_recvBuffer.left(ack))));
            m_recvBuffer.remove(0, ack);
        }
    }
    const char first = m_recvBuffer.at(0);
    if (first == ctl::STX) {
        const int etx = m_recvBuffer.indexOf(ctl::ETX);
        // A frame runs to the LRC, one byte past ETX. With STX, two characters and ETX at 3, five
        // bytes are needed; at four the LRC is still missing.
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
    // The whole buffer goes, later units included, as no search for the next start character is
    // made. The caller sees the same false as for an empty buffer and waits on.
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

int ZCommunicationProtocolInterface::sleepFor(int remainingMs) const
{
    if (m_style.longestSleepMs <= 0)
        return remainingMs;
    return qMin(remainingMs, nuv::waits::ms(m_style.longestSleepMs));
}

// One waiting step: take a unit if the buffer holds one; otherwise sleep until data
// arrives, Stop() or `sleepMs`, and try once more.
bool ZCommunicationProtocolInterface::nextUnit(frame::Unit &unit, int sleepMs)
{
    QByteArray bytes;
    // One read may bring several units, such as an ACK and the answer behind it. readyRead does
    // not fire again for bytes already in the buffer, so they must be tried before sleeping.
    if (!pull_Msg(bytes)) {
        waitingForEvent(sleepMs);
        if (!pull_Msg(bytes))
            return false;
    }
    unit = frame::Unit::fromBytes(bytes);
    return true;
}

bool ZCommunicationProtocolInterface::acceptFrame(const frame::Unit &unit, QByteArray &text)
{
    if (!unit.lrcValid()) {
        qCWarning(lcPinpadLink, "message verification failed; sending NAK");
        send_NAK_Msg(); // the pinpad repeats the frame
        return false;
    }
    // Notices are acknowledged as well, before they are filtered out; the caller then just goes on
    // waiting for its message.
    send_ACK_Msg();
    if (isCardStatusNotify(unit.text()))
        return false;
    text = unit.text();
    return true;
}

// `response` is written only when a message is accepted; it is not cleared at the start, so after
// a failure it still holds what the caller passed in.
bool ZCommunicationProtocolInterface::sendMsg(const QByteArray &frame, QByteArray &response, int timeoutMs,
                                              bool ackIsEnough)
{
    if (!device() || m_cancelled)
        return false;
    qCDebug(lcPinpadLink, "%s%s", m_style.sendLog, qPrintable(frame::describe(frame)));
    if (device()->write(frame) == -1)
        return false;

    QElapsedTimer timer;
    timer.start();
    // One time-out covers the whole exchange: re-sends, notices and bad frames do not restart the
    // clock.
    while (timer.elapsed() < timeoutMs && !stopRequested()) {
        // The device may go away while a wait runs (a reconnect from a slot), or the wait be
        // cancelled; then the exchange is over.
        if (!device() || m_cancelled)
            return false;
        frame::Unit unit;
        // isOpen() is asked only when no unit came, so units already buffered when the link
        // dropped are still used.
        if (!nextUnit(unit, sleepFor(int(timeoutMs - timer.elapsed())))) {
            // A lost link brings nothing more: the exchange ends now, not at its time-out.
            if (!isOpen())
                return false;
            continue;
        }
        switch (unit.kind()) {
        case frame::Unit::Kind::Nak:
            // Re-sends are not counted; only the time-out bounds them. The device is looked up
            // again because the wait inside nextUnit() may have removed it.
            if (!device() || device()->write(frame) == -1)
                return false;
            continue;
        case frame::Unit::Kind::Ack:
            if (ackIsEnough)
                return true;
            continue;
        case frame::Unit::Kind::Frame:
            if (acceptFrame(unit, response))
                return true;
            continue;
        // This break leaves only the switch, so EOT reaches the failure below, while the other
        // cases return or continue the loop.
        case frame::Unit::Kind::Eot: break;
        }
        qCCritical(lcPinpadLink, "Unkown response message");
        if (m_style.showsUnknownResponse)
            emit DisplayStatus(QStringLiteral("Unknown response message"));
        return false;
    }
    return false;
}

bool ZCommunicationProtocolInterface::receiveMsg(QByteArray &message, int timeoutMs)
{
    message.clear();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && !stopRequested()) {
        if (!device() || m_cancelled)
            return false;
        frame::Unit unit;
        // Here the sleep is capped by the poll step on every link, whatever its ExchangeStyle
        // says.
        if (!nextUnit(unit, qMin(int(timeoutMs - timer.elapsed()), nuv::waits::ms(nuv::waits::kPinpadTlsPollMs)))) {
            if (!isOpen())
                return false;
            continue;
        }
        // An ACK left over from an earlier send says nothing about the awaited message and is
        // skipped. NAK and EOT end the wait below, as there is no frame here to send again.
        if (unit.kind() == frame::Unit::Kind::Ack)
            continue;
        if (unit.kind() == frame::Unit::Kind::Frame) {
            if (acceptFrame(unit, message))
                return true;
            continue;
        }
        return false;
    }
    return false;
}

} // namespace pinpad
