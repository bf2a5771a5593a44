/*
 * Plays the device end of the pinpad line over a QIODevice, answering the host as the scenario
 * says. Incoming bytes are cut into units, and a good frame normally leads to an ACK and to
 * answer, whose replies join a queue. pump puts one frame in flight at a time and goes on when the
 * host's ACK arrives, the resends run out or the ACK timer fires. Bytes leave through a second
 * queue that keeps ACKs, frames and pauses in order. attach must come before any traffic, and a
 * line closed by the scenario stays closed until the next attach.
 */
#include "simulatedpinpad.h"

#include "simlogging.h"
#include "testcards.h"

#include <QAbstractSocket>
#include <QIODevice>
#include <QLocalSocket>

namespace pinpadsim {

namespace {

// A host that never acknowledges a frame does not stall the device for ever.
constexpr int kAckWaitMs = 5000;
// Pause between the two halves of a split frame, so that they arrive in separate reads.
constexpr int kSplitPauseMs = 15;
// The first sending does not count: after ten resends the eleventh NAK makes handleUnit drop the
// frame.
constexpr int kMaxResends = 10;

const QByteArray kGarbage("\x7F\x7FNOISE\xFF", 8);

bool hasMessageNumber(const QByteArray &text)
{
    // isdigit is undefined for negative values other than EOF, and char may be signed, hence the
    // casts. "33." passes; a JSON answer or "PinPad busy" does not.
    return text.size() >= 3 && isdigit(uchar(text.at(0))) && isdigit(uchar(text.at(1))) && text.at(2) == '.';
}

// Shows control bytes by name, for debug text only.
QByteArray printable(const QByteArray &text)
{
    QByteArray out;
    for (char c : text) {
        switch (c) {
        case kFs: out += "<FS>"; break;
        case kGs: out += "<GS>"; break;
        case kEsc: out += "<ESC>"; break;
        default:
            if (uchar(c) < 0x20 || uchar(c) >= 0x7F)
                out += '<' + QByteArray::number(uchar(c), 16) + '>';
            else
                out += c;
        }
    }
    return out;
}

} // namespace

SimulatedPinpad::SimulatedPinpad(const Scenario &scenario, QObject *parent) : QObject(parent), m_scenario(scenario)
{
    m_ackTimer.setSingleShot(true);
    m_ackTimer.setInterval(kAckWaitMs);
    connect(&m_ackTimer, &QTimer::timeout, this, &SimulatedPinpad::onAckTimeout);
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, &SimulatedPinpad::onIdle);
    m_splitTimer.setSingleShot(true);
    connect(&m_splitTimer, &QTimer::timeout, this, &SimulatedPinpad::flushWrites);
}

SimulatedPinpad::~SimulatedPinpad() = default;

void SimulatedPinpad::setScenario(const Scenario &scenario)
{
    m_scenario = scenario;
}

// Any earlier line is let go first, along with its queues. The record, the counters, the stored
// configuration and the received files are kept, so they add up over several lines. Passing null
// just detaches.
void SimulatedPinpad::attach(QIODevice *device)
{
    detach();
    m_device = device;
    m_closed = false;
    m_jsonSent = false;
    if (!device)
        return;
    connect(device, &QIODevice::readyRead, this, &SimulatedPinpad::onReadyRead);
    if (!m_scenario.json.isEmpty()) {
        m_idleTimer.setInterval(m_scenario.jsonDelayMs);
        m_idleTimer.start();
    }
    // readyRead is not repeated for bytes that arrived before the connect above, so they are
    // fetched by hand.
    if (device->bytesAvailable() > 0)
        onReadyRead();
}

void SimulatedPinpad::detach()
{
    // The device is only let go, not closed or deleted. Clearing the queues below keeps old frames
    // from reaching the next line.
    if (m_device)
        disconnect(m_device, nullptr, this, nullptr);
    m_device = nullptr;
    m_recvBuffer.clear();
    m_outQueue.clear();
    m_inFlight.clear();
    m_writes.clear();
    m_ackTimer.stop();
    m_idleTimer.stop();
    m_splitTimer.stop();
}

void SimulatedPinpad::sendMessage(const QByteArray &text)
{
    queue({{text, false}});
}

QList<QByteArray> SimulatedPinpad::receivedTexts() const
{
    QList<QByteArray> out;
    for (const RecordedMessage &m : m_record)
        if (m.direction == RecordedMessage::Received)
            out << m.text;
    return out;
}

QList<QByteArray> SimulatedPinpad::sentTexts() const
{
    QList<QByteArray> out;
    for (const RecordedMessage &m : m_record)
        if (m.direction == RecordedMessage::Sent)
            out << m.text;
    return out;
}

QByteArray SimulatedPinpad::cardConfiguration(char digit) const
{
    return m_config.value(QStringLiteral("11.") + QLatin1Char(digit), cards::defaultCardConfiguration());
}

void SimulatedPinpad::logLine(const char *what, const QByteArray &text) const
{
    // Without debug text just the first three bytes are shown, which is "33." for a numbered
    // message; what follows them, such as card data, stays out of the log.
    if (m_debugText)
        qCInfo(lcSimulator, "%s %s (%d bytes): %s", what, frame::messageNumber(text).constData(), int(text.size()),
               printable(text).constData());
    else
        qCInfo(lcSimulator, "%s %s (%d bytes)", what, frame::messageNumber(text).constData(), int(text.size()));
}

// ---- receiving ----

void SimulatedPinpad::onReadyRead()
{
    if (!m_device)
        return;
    m_recvBuffer += m_device->readAll();
    // Each arrival pushes the JSON answer back: with a delay of 200 ms and bytes coming in after
    // 150, it goes out at 350. Once it has been sent, the timer is not started again.
    if (m_idleTimer.isActive() || (!m_jsonSent && !m_scenario.json.isEmpty()))
        m_idleTimer.start();
    LineUnit unit;
    // One read may hold several units or part of one. m_closed is tested each time, so units after
    // the closing message are left alone.
    while (!m_closed && frame::takeUnit(m_recvBuffer, unit, &m_counters.droppedBytes))
        handleUnit(unit);
}

void SimulatedPinpad::handleUnit(const LineUnit &unit)
{
    switch (unit.kind) {
    case LineUnit::Ack:
        if (!m_inFlight.isEmpty()) {
            m_inFlight.clear();
            m_ackTimer.stop();
            pump();
        }
        return;
    case LineUnit::Nak:
        ++m_counters.naksReceived;
        if (!m_inFlight.isEmpty()) {
            if (++m_inFlightTries > kMaxResends) {
                qCWarning(lcSimulator, "host refused a frame %d times; giving it up", kMaxResends);
                m_inFlight.clear();
                m_ackTimer.stop();
                pump();
                return;
            }
            ++m_counters.resends;
            // m_inFlight holds the correct bytes, so the resend is good even when the first
            // sending carried a wrong LRC on purpose.
            writeFrame(m_inFlight, 0);
            m_ackTimer.start();
        }
        return;
    case LineUnit::Eot: qCInfo(lcSimulator, "received EOT"); return;
    case LineUnit::Frame: break;
    }

    if (!unit.lrcValid()) {
        ++m_counters.badFrames;
        ++m_counters.naksSent;
        qCInfo(lcSimulator, "frame with a wrong LRC (%d bytes); sending NAK", int(unit.bytes.size()));
        writeBytes(QByteArray(1, kNak));
        return;
    }
    // Only frames with a good LRC are counted. With nakFirst at 2 and the count starting from 0,
    // the first two frames compare as 0 and 1 and are refused, and the third passes on.
    if (m_framesReceived++ < m_scenario.nakFirst) {
        ++m_counters.naksSent;
        writeBytes(QByteArray(1, kNak));
        return;
    }
    handleMessage(unit.text());
}

void SimulatedPinpad::handleMessage(const QByteArray &text)
{
    ++m_messagesReceived;
    m_record.append({RecordedMessage::Received, text});
    logLine("received", text);
    emit messageReceived(text);

    const QByteArray number = text.left(2);
    // The number test matters: a stripe authorization answer also begins with '0' and can start
    // with "00" without being the offline message. Any numbered message ends the wait, but only
    // "00." reports it as ended by the host.
    if (!m_waitingOn.isEmpty() && hasMessageNumber(text)) {
        if (number == "00") {
            qCInfo(lcSimulator, "the host's offline message ended the wait on %s", m_waitingOn.constData());
            m_waitsEnded << m_waitingOn;
            emit waitEndedByOffline(m_waitingOn);
        }
        m_waitingOn.clear();
    }
    const bool lastBeforeClose = m_scenario.disconnectAfter > 0 && m_messagesReceived >= m_scenario.disconnectAfter;
    // answer runs before the EOT and silence checks, so the state it changes, such as a started
    // chip transaction, moves on even when its replies are thrown away. For the message that
    // closes the line it is not called at all.
    QList<Outgoing> answers = lastBeforeClose ? QList<Outgoing>() : answer(text);

    if (!m_scenario.eotOn.isEmpty() && hasMessageNumber(text) && number == m_scenario.eotOn) {
        if (!answers.isEmpty())
            writeBytes(QByteArray(1, kAck));
        writeBytes(QByteArray(1, kEot));
        return;
    }
    ++m_counters.acksSent;
    writeBytes(QByteArray(1, kAck), m_scenario.ackDelayMs);
    if (lastBeforeClose) {
        closeLine();
        return;
    }
    if (!m_scenario.silentOn.isEmpty() && hasMessageNumber(text) && number == m_scenario.silentOn) {
        m_waitingOn = number;
        return;
    }
    // A question left without an answer is remembered, so that a later "00." can be reported as
    // ending the wait: with card None, "13." gives no reply and m_waitingOn becomes "13". A
    // display form asks nothing and is left out.
    const bool question =
        number == "13" || number == "21" || number == "31" || (number == "24" && !text.contains("MSG.K3Z"));
    if (answers.isEmpty() && question && hasMessageNumber(text))
        m_waitingOn = number; // the card, the PIN or the customer's answer does not come
    // The notice is a frame of its own, so the real answer stays queued until the notice has been
    // acknowledged or given up.
    if (m_scenario.notices && !answers.isEmpty())
        answers.prepend({QByteArray("09.010000"), false});
    queue(answers);
}

// ---- answering ----

QList<SimulatedPinpad::Outgoing> SimulatedPinpad::answer(const QByteArray &text)
{
    // This comes first because such a message has no number and would be dropped by the next test.
    // The result follows 14 bytes of echo: "AA" sets the outcome to 1 and anything else to 0,
    // while the -1 from onAmount means undecided.
    if (isStripeAuthResponse(text)) {
        // Approved or declined, as the host decided: the pinpad only shows it.
        m_stripeOutcome = text.mid(14, 2) == "AA" ? 1 : 0;
        return {};
    }
    if (!hasMessageNumber(text))
        return {};

    switch (text.left(2).toInt()) {
    case 0:   // offline: the transaction is over
    case 1: { // online
        // Either message ends the transaction, so the next "13." presents the card afresh and
        // emvContinue may act once more.
        m_emvStarted = false;
        m_continueSent = false;
        if (text.startsWith("01."))
            return {{"01.00000000", false}};
        return {};
    }
    case 4: return {{"04.00", false}};
    case 13: return onAmount(text);
    case 20:
        if (m_scenario.answerSignature)
            return {{"20.0", false}};
        return {};
    case 21: {
        if (m_scenario.promptsUnanswered)
            return {};
        QByteArray reply = QByteArray("21.") + char(m_scenario.numberStatus.toLatin1());
        if (m_scenario.numberStatus == QLatin1Char('0'))
            reply += m_scenario.numberValue.toLatin1();
        return {{reply, false}};
    }
    case 22:
        switch (m_scenario.appId) {
        case Scenario::AppIdAnswer::Busy: return {{"PinPad busy", false}};
        case Scenario::AppIdAnswer::SerialNotDefined: return {{"Device Serial Number not defined", false}};
        case Scenario::AppIdAnswer::Normal: break;
        }
        return {{"22.SIMPINPAD-0100", false}};
    case 24: return onForm(text);
    case 29: return onVariable(text);
    case 31: {
        if (m_scenario.pinStatus == 0)
            return {{QByteArray("31.0") + cards::kPinBlock + cards::kKsn, false}};
        return {{"31." + QByteArray::number(m_scenario.pinStatus), false}};
    }
    case 33: return onEmv(text);
    case 34: return {{"34.0", false}};
    case 60: return onConfigWrite(text);
    case 61: return onConfigRead(text);
    case 62: return onFile(text);
    default: // 10 (new transaction), 14 (transaction type), 28 (display) and unknown ones
        return {};
    }
}

// Compares with the echo of the last stripe request, zero-filled to fixed widths: a head of "123"
// is expected as "00000123". Until such a request has been made m_echoHead is empty and nothing
// matches, even if the text has the right shape.
bool SimulatedPinpad::isStripeAuthResponse(const QByteArray &text) const
{
    // "0" echo head "0" echo tail, then the result ("AA..." or "EX...").
    return !m_echoHead.isEmpty() && text.size() >= 16 && text.at(0) == '0'
        && text.mid(1, 8) == m_echoHead.rightJustified(8, '0') && text.at(9) == '0'
        && text.mid(10, 4) == m_echoTail.rightJustified(4, '0');
}

QList<SimulatedPinpad::Outgoing> SimulatedPinpad::onAmount(const QByteArray &text)
{
    const QByteArray body = text.mid(3);
    const int gs = body.indexOf(kGs);
    m_amount = gs < 0 ? body : body.left(gs);
    m_cashBack = gs < 0 ? QByteArray() : body.mid(gs + 1);

    if (m_emvStarted) {
        // Contact chip, second amount message: the card's authorization request.
        QList<Outgoing> out;
        const auto requests = m_scenario.emvMoreAlways > 0
            ? cards::emvEndlessAuthRequest(false, m_amount, m_cashBack, m_scenario.emvMoreAlways,
                                           cards::verificationOf(m_scenario))
            : cards::emvAuthRequest(false, m_amount, m_cashBack, m_scenario.emvSplit, m_scenario.emvPin,
                                    cards::verificationOf(m_scenario));
        for (const QByteArray &r : requests)
            out.append({r, false});
        return out;
    }
    switch (m_scenario.card) {
    case Scenario::Card::EmvContact:
        // A contact chip takes two rounds: this first "13." yields the notice and the card start,
        // and the flag makes the next "13." yield the authorization request. A tapped card queues
        // both together, below.
        m_emvStarted = true;
        return {{"09.020201I", false}, {cards::emvCardStart(false), false}};
    case Scenario::Card::EmvContactless: {
        QList<Outgoing> out{{cards::emvCardStart(true), false}};
        const auto requests = cards::emvAuthRequest(true, m_amount, m_cashBack, m_scenario.emvSplit, m_scenario.emvPin,
                                                    cards::verificationOf(m_scenario));
        for (const QByteArray &r : requests)
            out.append({r, false});
        return out;
    }
    case Scenario::Card::EmvEarlyEnd: return {{cards::emvEarlyEnd(m_scenario.endCode), false}};
    case Scenario::Card::None: return {};
    default:
        m_echoHead = cards::kEchoHead;
        m_echoTail = cards::kEchoTail;
        m_stripeOutcome = -1;
        return {{cards::stripeAuthRequest(m_scenario.card), false}};
    }
}

QList<SimulatedPinpad::Outgoing> SimulatedPinpad::onVariable(const QByteArray &text)
{
    // "29.00" and the variable id right-aligned to six digits.
    const QByteArray id = text.mid(5);
    bool ok = false;
    const int n = id.toInt(&ok);
    // Status 2 with the id echoed as received: "29.00000255" has id "000255" and n 255, and is
    // answered "29.20000255SIMPINPAD" with the default name.
    const QByteArray head = "29.20" + id;
    if (ok) {
        switch (n) {
        case 255: return {{head + m_scenario.deviceName.toLatin1(), false}};
        case 401:
            return {
                {head + (m_scenario.card == Scenario::Card::EncryptedStripe ? cards::kMaskedPan : cards::kPan), false}};
        case 403: return {{head + cards::kExpiry, false}};
        case 411: return {{head + cards::kEncryptedBlock + ":3:" + cards::kKeyId, false}};
        case 606: return {{head + cards::kFormFactor, false}};
        case 712: return {{head + QByteArray::number(m_scenario.signatureBlocks), false}};
        default:
            // With three signature blocks, 700 to 702 are answered and 703 falls out to the status
            // 5 reply.
            if (n >= 700 && n < 700 + m_scenario.signatureBlocks && n <= 799)
                return {{head + cards::signatureBlock(n - 700), false}};
        }
    }
    return {{"29.50" + id, false}}; // status 5: no such variable
}

QList<SimulatedPinpad::Outgoing> SimulatedPinpad::onEmv(const QByteArray &text)
{
    if (text.startsWith("33.01"))
        return {{"33.01.0000", false}}; // transaction start acknowledged: the card is read next

    if (!text.startsWith("33.04"))
        return {};

    // Quick chip: the 33.04 carries the fixed field in place of a gateway answer.
    const QList<QByteArray> fields = text.split(kFs);
    // Tested before emvContinue, so a quick-chip message is not answered with a second
    // authorization request.
    if (fields.contains("D1004:0001:h00")) {
        if (m_scenario.quickChipViaFinal)
            return {{cards::emvFinal(m_scenario.quickChipApprove ? 'A' : 'D'), false},
                    {cards::quickChipFinal(m_scenario.quickChipApprove), false}};
        return {{cards::quickChipFinal(m_scenario.quickChipApprove), false}};
    }

    if (m_scenario.emvContinue && !m_continueSent) {
        // The flag limits this to one extra round; the next 33.04 goes on to the final answer.
        // "00." or "01." clears it.
        m_continueSent = true;
        return {{cards::emvSecondAuthRequest(), false}};
    }

    // A contact card is still inserted for its last word; a tapped card has gone.
    const cards::CardholderVerification verification = cards::verificationOf(m_scenario);
    const cards::CardholderVerification *contact =
        m_scenario.card == Scenario::Card::EmvContactless ? nullptr : &verification;
    bool issuerData = false;
    for (const QByteArray &f : fields)
        issuerData = issuerData || f.startsWith("T91:");
    char result = 'B'; // neither acceptance nor refusal
    switch (m_scenario.emvResult) {
    case Scenario::EmvResult::Approve: result = 'A'; break;
    case Scenario::EmvResult::Decline: result = 'D'; break;
    case Scenario::EmvResult::Other: result = 'B'; break;
    case Scenario::EmvResult::Gateway: {
        // The card follows the issuer: authorisation response code "00" approves.
        result = 'D';
        for (const QByteArray &f : fields) {
            const QList<QByteArray> parts = f.split(':');
            // A field such as "T8A:0002:a00" splits into three parts, and the third, "a00", gives
            // 'A'. Another value there, or no T8A field at all, gives 'D'.
            if (parts.size() >= 3 && parts.at(0) == "T8A")
                result = parts.at(2) == "a00" ? 'A' : 'D';
        }
        break;
    }
    }
    return {{cards::emvFinal(result, contact, issuerData), false}};
}

QList<SimulatedPinpad::Outgoing> SimulatedPinpad::onForm(const QByteArray &text)
{
    const int fs = text.indexOf(kFs);
    const QByteArray form = text.mid(3, fs < 0 ? -1 : fs - 3);
    if (form == "MSG.K3Z" || m_scenario.promptsUnanswered)
        return {}; // a display form takes no input
    if (m_scenario.formCancel)
        return {{QByteArray("24.0") + kEsc, false}};
    QByteArray reply = QByteArray("24.") + char(m_scenario.formStatus.toLatin1());
    if (m_scenario.formStatus == QLatin1Char('0'))
        reply += m_scenario.formValue.toLatin1();
    return {{reply, false}};
}

QList<SimulatedPinpad::Outgoing> SimulatedPinpad::onConfigWrite(const QByteArray &text)
{
    // Items separated by FS, each group GS index GS value (the card configuration is group 11).
    const QList<QByteArray> items = text.mid(3).split(kFs);
    for (const QByteArray &item : items) {
        const QList<QByteArray> parts = item.split(kGs);
        if (parts.size() < 3)
            continue;
        // Cut by length, not taken from parts, so a value that contains GS survives: for 11 GS 3
        // GS a GS b the value starts at 2 + 1 + 2 = 5 and is a GS b, stored under "11.3".
        const QByteArray value = item.mid(parts.at(0).size() + parts.at(1).size() + 2);
        m_config.insert(QString::fromLatin1(parts.at(0) + '.' + parts.at(1)), value);
    }
    // The status comes from the scenario alone: a failing one is reported even though the items
    // above were stored.
    return {{QByteArray("60.") + char(m_scenario.configWriteStatus.toLatin1()), false}};
}

QList<SimulatedPinpad::Outgoing> SimulatedPinpad::onConfigRead(const QByteArray &text)
{
    QByteArray body = text.mid(3);
    if (body.endsWith(kFs))
        body.chop(1);
    const QList<QByteArray> parts = body.split(kGs);
    const char status = char(m_scenario.configReadStatus.toLatin1());
    if (status != '2')
        return {{QByteArray("61.") + status, false}};
    const QByteArray group = parts.value(0);
    const QByteArray index = parts.value(1);
    if (group == "11") {
        const QByteArray record = m_config.value(QString::fromLatin1("11." + index), cards::defaultCardConfiguration());
        return {{"61.211" + QByteArray(1, kGs) + index + kGs + record, false}};
    }
    // An entry outside group 11 that was never written comes back as an empty value, still with
    // status 2.
    return {{"61.2" + m_config.value(QString::fromLatin1(group + '.' + index)), false}};
}

QList<SimulatedPinpad::Outgoing> SimulatedPinpad::onFile(const QByteArray &text)
{
    // "62." type "8" sequence(2) "0000" "11" [file name FS] escaped data
    if (text.size() < 13)
        return {{"62.90", false}};
    // The fixed part fills bytes 0 to 12, so the payload starts at 13. Types '0' and '1' open a
    // file, '2' goes on with one, and '0' and '3' finish it.
    const char type = text.at(3);
    const int seq = text.mid(5, 2).toInt();
    QByteArray payload = text.mid(13);
    bool ok = type >= '0' && type <= '3';
    if (type == '0' || type == '1') {
        const int fs = payload.indexOf(kFs);
        ok = ok && fs > 0 && seq == 1;
        m_fileName = QString::fromLatin1(payload.left(fs));
        payload = payload.mid(fs + 1);
        m_fileData.clear();
        m_fileOk = ok;
    } else {
        // Packets must come without a gap: after sequence 2 only 3 is accepted. A failed packet
        // leaves m_fileOk false for the rest of the transfer, which is judged at its last packet.
        // An m_fileSeq of 0 means that no transfer is open.
        ok = ok && m_fileSeq > 0 && seq == m_fileSeq + 1;
        m_fileOk = m_fileOk && ok;
    }
    m_fileSeq = seq;

    // Undo the escaping: 0xFF b stands for b - 0x20, and 0xFF 0xFF for 0xFF.
    for (int i = 0; i < payload.size(); ++i) {
        const uchar c = uchar(payload.at(i));
        if (c != 0xFF) {
            m_fileData.append(char(c));
            continue;
        }
        // An escaped pair must not be divided between packets: a single 0xFF at the end of the
        // payload fails the transfer.
        if (i + 1 >= payload.size()) {
            m_fileOk = false;
            break;
        }
        // For example FF 23 yields 03, the ETX value, which would end the frame if it stood bare
        // in the text. A second byte outside 20 to 3F, other than FF, fails the transfer.
        const uchar next = uchar(payload.at(++i));
        if (next == 0xFF)
            m_fileData.append(char(0xFF));
        else if (next >= 0x20 && next < 0x40)
            m_fileData.append(char(next - 0x20));
        else
            m_fileOk = false;
    }

    if (type == '1' || type == '2')
        return {}; // first and middle packets are only acknowledged
    m_fileSeq = 0;
    if (!m_fileOk) {
        qCWarning(lcSimulator, "file transfer of %s failed", qPrintable(m_fileName));
        return {{"62.90", false}};
    }
    // The file is kept whatever fileStatus says, and a second file of the same name replaces the
    // first.
    m_files.insert(m_fileName, m_fileData);
    qCInfo(lcSimulator, "received file %s (%d bytes)", qPrintable(m_fileName), int(m_fileData.size()));
    emit fileReceived(m_fileName);
    return {{QByteArray("62.") + char(m_scenario.fileStatus.toLatin1()) + '0', false}};
}

// ---- sending ----

void SimulatedPinpad::queue(const QList<Outgoing> &items)
{
    m_outQueue.append(items);
    pump();
}

void SimulatedPinpad::pump()
{
    // A frame in flight ends the loop, and its ACK, its last refused resend or the timeout starts
    // it again. An EOT expects no ACK, so the loop carries on past it.
    while (m_inFlight.isEmpty() && !m_outQueue.isEmpty() && m_device && !m_closed) {
        const Outgoing next = m_outQueue.takeFirst();
        if (next.eot) {
            writeBytes(QByteArray(1, kEot));
            continue;
        }
        ++m_framesSent;
        m_record.append({RecordedMessage::Sent, next.text});
        logLine("sent", next.text);
        emit messageSent(next.text);

        const QByteArray bytes = frame::build(next.text);
        // Garbage goes out on its own, a moment before the frame, as line noise would.
        int pause = m_scenario.answerDelayMs;
        if (m_scenario.garbageAt == m_framesSent) {
            writeBytes(kGarbage, pause);
            pause = kSplitPauseMs;
        }
        if (m_scenario.badLrcAt == m_framesSent) {
            QByteArray bad = bytes;
            bad[bad.size() - 1] = char(bad.at(bad.size() - 1) ^ 0x5A);
            writeFrame(bad, pause);
        } else {
            writeFrame(bytes, pause);
        }
        m_inFlight = bytes;
        m_inFlightTries = 0;
        m_ackTimer.start();
    }
}

void SimulatedPinpad::onAckTimeout()
{
    // The frame is given up, not sent again; resends happen only on a NAK.
    qCWarning(lcSimulator, "no ACK for the last frame; going on");
    m_inFlight.clear();
    pump();
}

void SimulatedPinpad::onIdle()
{
    if (m_jsonSent || m_scenario.json.isEmpty() || !m_device)
        return;
    m_jsonSent = true;
    sendMessage(m_scenario.json);
}

void SimulatedPinpad::writeFrame(const QByteArray &frameBytes, int pauseBeforeMs)
{
    if (m_scenario.splitFrames && frameBytes.size() > 1) {
        const int half = frameBytes.size() / 2;
        writeBytes(frameBytes.left(half), pauseBeforeMs);
        writeBytes(frameBytes.mid(half), kSplitPauseMs);
        return;
    }
    writeBytes(frameBytes, pauseBeforeMs);
}

void SimulatedPinpad::writeBytes(const QByteArray &bytes, int pauseBeforeMs)
{
    m_writes.append({bytes, pauseBeforeMs});
    // A running timer means that something queued earlier is still held back, and writing now
    // would overtake it.
    if (!m_splitTimer.isActive())
        flushWrites();
}

void SimulatedPinpad::flushWrites()
{
    // Writes leave in order; a pause holds back everything queued after it.
    while (!m_writes.isEmpty() && m_device) {
        PendingWrite &next = m_writes.first();
        if (next.pauseBeforeMs > 0) {
            m_splitTimer.start(next.pauseBeforeMs);
            // Zeroed so that the next call, from the timer, writes this entry instead of pausing
            // again.
            next.pauseBeforeMs = 0;
            return;
        }
        const QByteArray bytes = m_writes.takeFirst().bytes;
        if (m_device->write(bytes) != bytes.size())
            qCWarning(lcSimulator, "write of %d bytes failed", int(bytes.size()));
    }
    // The close waits until the last queued bytes have been handed to the device.
    if (m_closePending && m_writes.isEmpty())
        finishClose();
}

void SimulatedPinpad::closeLine()
{
    // This stops reading and pump at once, while writes already queued, such as a delayed ACK,
    // still go out before finishClose.
    m_closed = true;
    m_closePending = true;
    if (!m_splitTimer.isActive())
        flushWrites();
}

void SimulatedPinpad::finishClose()
{
    m_closePending = false;
    qCInfo(lcSimulator, "closing the line after %d messages", m_messagesReceived);
    QIODevice *device = m_device;
    // The socket calls send data still waiting in their buffers before they disconnect, so the
    // last ACK is not cut off.
    if (auto *socket = qobject_cast<QAbstractSocket *>(device))
        socket->disconnectFromHost();
    else if (auto *local = qobject_cast<QLocalSocket *>(device))
        local->disconnectFromServer();
    else if (device)
        device->close();
    emit lineClosed();
}

} // namespace pinpadsim
