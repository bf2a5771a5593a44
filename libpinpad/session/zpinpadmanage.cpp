// The session itself: link choice, configuration, opening and closing, the per-operation
// state and the device test. The conversations live in the ZPinPadManage*.cpp files.
#include "zpinpadmanage.h"

#include "zmessage.h"
#include "zsslcomm.h"
#include "bluetoothchannel.h"
#include "logging.h"
#include "nuvconstants.h"
#include "waits.h"

namespace pinpad {

// One width per field, in the order of the record. The widths add up to 36, so with the space
// disableConfirmPrompt puts after each of the 20 fields the record it writes is 56 bytes.
const int ZPINPADManage::dfLen[20] = {1, 1, 1, 2, 3, 5, 1, 1, 1, 1, 6, 3, 1, 1, 1, 1, 1, 1, 3, 1};

namespace {

// Whole cents as the request carries them; anything that is not a base-10 integer counts 0.
qint64 centsOf(const QString &text)
{
    // An empty text, "12.50" and a number too large for 64 bits all leave ok false and count 0, so
    // an absent tip or tax adds nothing. A negative number is accepted as it is.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? value : 0;
}

} // namespace

ZPINPADManage::ZPINPADManage(CommunicationChannelType type, QObject *parent) : QObject(parent), m_channelType(type)
{
    // m_link is a second pointer to whichever link is created here. For other channel types it
    // stays null, which is why open, close and the calls below test it first.
    if (type == ChannelBluetooth) {
        m_bluetoothLink = new BluetoothChannel(this);
        m_link = m_bluetoothLink;
        connectLink(m_link);
    } else if (type == ChannelEthernet) {
        // The network pinpad: a TLS link configured later by setEthernetConf.
        m_ethernetLink = new ZSSLComm(this);
        m_link = m_ethernetLink;
        connectLink(m_link);
    }
    m_serviceType = ServiceDefault;
}

ZPINPADManage::~ZPINPADManage()
{
    // Both are children as well; deleting them here keeps the order (Bluetooth first) and
    // leaves no dangling pointer for a signal that fires while the members go.
    delete m_bluetoothLink;
    m_bluetoothLink = nullptr;
    delete m_ethernetLink;
    m_ethernetLink = nullptr;
    // It pointed to one of the two links just deleted.
    m_link = nullptr;
}

void ZPINPADManage::connectLink(ZCommunicationProtocolInterface *link)
{
    // The direct connection runs cancelExchanges inside the emit, so a link waiting in its local
    // event loop is reached at once. The unique flag keeps the repeated connect in setEthernetConf
    // from adding a second call for each Cancel.
    connect(this, &ZPINPADManage::Cancel, link, &ZCommunicationProtocolInterface::cancelExchanges,
            Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
    connect(link, &ZCommunicationProtocolInterface::Connected, this, &ZPINPADManage::Connected, Qt::DirectConnection);
    connect(link, &ZCommunicationProtocolInterface::Error, this, &ZPINPADManage::Error, Qt::DirectConnection);
    connect(link, &ZCommunicationProtocolInterface::DisplayStatus, this, &ZPINPADManage::DisplayStatus,
            Qt::DirectConnection);
}

void ZPINPADManage::setEthernetConf(const QString &first, const QString &second)
{
    if (m_channelType == ChannelBluetooth && m_bluetoothLink) {
        m_bluetoothLink->setConf(first, second);
    } else if (m_channelType == ChannelEthernet && m_ethernetLink) {
        connect(this, &ZPINPADManage::Cancel, m_ethernetLink, &ZCommunicationProtocolInterface::cancelExchanges,
                Qt::ConnectionType(Qt::DirectConnection | Qt::UniqueConnection));
        m_ethernetLink->setConf(first, second);
    }
}

void ZPINPADManage::setEMVConf(bool quickChip)
{
    m_quickChipEnabled = quickChip;
}

void ZPINPADManage::setServiceType(ServiceType type)
{
    m_serviceType = type;
}

bool ZPINPADManage::open()
{
    if (!m_link) {
        qCWarning(lcPinpadService, "no pinpad link for channel type %d", int(m_channelType));
        return false;
    }
    // Bluetooth starts the connection and tells the outcome later with Connected() or
    // Error(); TLS connects here and returns the outcome.
    return m_link->connectToPinPad();
}

bool ZPINPADManage::isOpen()
{
    return m_link && m_link->isOpen();
}

void ZPINPADManage::close()
{
    qCDebug(lcPinpadService, "closing terminal");
    if (m_link)
        m_link->disconnectFromPinPad();
}

// Only the pointers to the caller's records are dropped; whatever was already written into those
// records stays there.
void ZPINPADManage::resetTransactionData()
{
    m_emvTags.clear();
    m_emvTagLengths.clear();
    m_totalAmount.clear();
    m_request = nullptr;
    m_response = nullptr;
}

// Keeps addresses, not copies, so both records must outlive the loan. MainAmt 1000, TipAmt 200,
// IncTaxAmt 80 and IncCashBackAmt 500 give a total of "1280" and a separate cash-back of "500".
bool ZPINPADManage::checkDataToStart(nuv::TransactionRecord &request, nuv::TransactionRecord &response)
{
    qint64 total = 0;
    // Tip and tax count only together with a main amount; without one the total stays 0.
    if (!request.value(QStringLiteral("MainAmt")).isEmpty()) {
        const qint64 parts[] = {centsOf(request.value(QStringLiteral("MainAmt"))),
                                centsOf(request.value(QStringLiteral("TipAmt"))),
                                centsOf(request.value(QStringLiteral("IncTaxAmt")))};
        for (qint64 part : parts) {
            // The builtin stores the wrapped sum in total even when it reports an overflow, so
            // total must be reset before leaving the loop.
            if (__builtin_add_overflow(total, part, &total)) {
                // No amount can be shown or charged from such a request.
                qCWarning(lcPinpadService, "checkDataToStart: amounts out of range; total set to 0");
                total = 0;
                break;
            }
        }
    }
    qint64 cashBack = centsOf(request.value(QStringLiteral("IncCashBackAmt")));
    qint64 whole = 0;
    // The sum serves only as a range check. The two amounts are stored apart, and
    // amountWithCashBack adds them again when a message needs the whole.
    if (__builtin_add_overflow(total, cashBack, &whole)) {
        // The amount message carries the amount with its cash-back: neither can be shown.
        qCWarning(lcPinpadService, "checkDataToStart: amount and cash-back out of range; both set to 0");
        total = 0;
        cashBack = 0;
    }
    m_totalAmount = QString::number(total);
    m_cashBackAmount = QString::number(cashBack);
    m_request = &request;
    m_response = &response;
    return true;
}

void ZPINPADManage::releaseRecords()
{
    // From here requestValue and resultValue give empty text and setResult does nothing, so a late
    // step cannot write into a record the caller may have destroyed.
    m_request = nullptr;
    m_response = nullptr;
}

bool ZPINPADManage::managerWork()
{
    return transactionBegin();
}

int ZPINPADManage::applicationTest()
{
    if (!open())
        return int(TestResult::NoAnswer);
    emit DisplayStatus(QStringLiteral("pinpad send build app id message"));
    QByteArray reply;
    // A missing link, a phase that is over and a failed exchange all make request return false, so
    // all three are reported as NoAnswer.
    if (!request(ZMessage::buildApplicationIdMsg(), reply))
        return int(TestResult::NoAnswer);
    if (reply.contains(ZMessage::kApplicationIdAnswer))
        return int(TestResult::Ready);
    if (reply.contains("Device Serial Number not defined"))
        return int(TestResult::SerialNotDefined);
    if (reply.contains("PinPad busy"))
        return int(TestResult::Busy);
    return int(TestResult::OtherAnswer);
}

// ---- the three kinds of call ----

void ZPINPADManage::beginPhase(int nominalMs)
{
    // A second call replaces the running deadline instead of adding to it.
    m_phase.setRemainingTime(nuv::waits::ms(nominalMs), Qt::PreciseTimer);
}

void ZPINPADManage::endPhase()
{
    // Forever is also the initial value; waitMs takes it to mean that no phase is running.
    m_phase = QDeadlineTimer(QDeadlineTimer::Forever);
}

int ZPINPADManage::waitMs(int nominalMs) const
{
    const int own = nuv::waits::ms(nominalMs);
    // This test must come first: remainingTime gives -1 for a deadline that never expires, and the
    // bound below would turn that into 0 and stop every call.
    if (m_phase.isForever())
        return own;
    // With an own wait of 30000 ms and 12000 ms left in the phase the result is 12000; with an own
    // wait of 1000 it stays 1000. An expired phase gives 0, which the callers treat as a failure
    // without using the link.
    return int(qBound<qint64>(0, m_phase.remainingTime(), own));
}

bool ZPINPADManage::request(const QByteArray &message, QByteArray &reply, int nominalMs)
{
    // Callers reuse one buffer for several exchanges; clearing it first means a failed call cannot
    // leave the previous answer to be parsed again.
    reply.clear();
    const int wait = waitMs(nominalMs);
    if (!m_link || wait <= 0)
        return false;
    return m_link->send(message, reply, wait);
}

bool ZPINPADManage::request(const QByteArray &message, QByteArray &reply)
{
    return request(message, reply, nuv::waits::kPinpadResponseMs);
}

// For messages that have no answer to read: the link gets the acknowledgement wait instead of a
// response wait. An empty message fails here before it reaches the link.
bool ZPINPADManage::notice(const QByteArray &message)
{
    const int wait = waitMs(nuv::waits::kPinpadAckMs);
    if (!m_link || message.isEmpty() || wait <= 0)
        return false;
    return m_link->send(message, wait);
}

// Reads a message the pinpad sends on its own, without writing one first; transactionBegin needs
// this after a tapped card.
bool ZPINPADManage::followUp(QByteArray &reply)
{
    reply.clear();
    const int wait = waitMs(nuv::waits::kPinpadFollowUpMs);
    if (!m_link || wait <= 0)
        return false;
    return m_link->getMsg(reply, wait);
}

void ZPINPADManage::reportWait(ProgressPoint point, int nominalMs, const QString &text)
{
    // Rounds up to whole seconds: 2500 ms is reported as 3 and 1 ms as 1, so 0 appears only when
    // no time is left. Call it right before the wait, because the phase's remaining time is read
    // now.
    emit Progress(point, text, (waitMs(nominalMs) + 999) / 1000);
}

// ---- the operation's records ----

QString ZPINPADManage::requestValue(const QString &key) const
{
    return m_request ? m_request->value(key) : QString();
}

QString ZPINPADManage::resultValue(const QString &key) const
{
    return m_response ? m_response->value(key) : QString();
}

void ZPINPADManage::setResult(const QString &key, const QString &value)
{
    // An existing value under the key is replaced, so the last step to write a key decides what
    // the caller sees.
    if (m_response)
        m_response->insert(key, value);
}

void ZPINPADManage::writeResult(const QString &errorCode, const QString &responseText, const QString &status)
{
    if (m_response)
        writeOutcome(*m_response, errorCode, responseText, status);
}

void ZPINPADManage::writeResult(int errorCode, const QString &responseText, const QString &status)
{
    writeResult(QString::number(errorCode), responseText, status);
}

void writeOutcome(QMap<QString, QString> &record, const QString &errorCode, const QString &responseText,
                  const QString &status)
{
    // Only these three keys are replaced; everything else the conversation stored in the record is
    // kept.
    record.insert(QString::fromLatin1(_ResponseText_), responseText);
    record.insert(QString::fromLatin1(_ErrorCode_), errorCode);
    record.insert(QString::fromLatin1(_Status_), status);
}

void writeOutcome(QMap<QString, QString> &record, int errorCode, const QString &responseText, const QString &status)
{
    writeOutcome(record, QString::number(errorCode), responseText, status);
}

} // namespace pinpad
