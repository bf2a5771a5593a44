/*
 * Drives one pinpad session, m_manage, through the steps of a card transaction and turns its
 * outcomes into the numbers the caller gets. communicateTest() starts the card phase,
 * pinPadDeviceRequest() reads the card and leaves the session open on success, and
 * pinPadEMVResponse() completes the transaction and closes it. A completion may take several
 * calls; m_completing ties them to one deadline. Registration and status requests stand outside a
 * transaction: they end its phase and close the session afterwards. An approved stripe sale may
 * also leave a signature file.
 */
#include "zservice.h"

#include "waits.h"

#include "zpinpadmanage.h"
#include "appdir.h"
#include "logging.h"
#include "nuvconstants.h"
#include "requesttypes.h"

#include <QFile>
#include <QScopeGuard>
#include <QSet>

namespace pinpad {

namespace {

// Result keys whose values are no card data and may appear in the log; every other value
// is logged by its length only.
bool isLoggableKey(const QString &key)
{
    // Built on first use and deliberately not destroyed, so a log call during program exit cannot
    // meet a set that is already gone.
    static const QSet<QString> &keys =
        *new QSet<QString>{QString::fromLatin1(_EntryModel_), QString::fromLatin1(_ResponseText_),
                           QString::fromLatin1(_ErrorCode_),  QString::fromLatin1(_Status_),
                           QString::fromLatin1(_EncrptTrgt_), QStringLiteral("TransactionContinue")};
    return keys.contains(key);
}

void logResult(const nuv::TransactionRecord &result)
{
    for (auto it = result.constBegin(); it != result.constEnd(); ++it) {
        if (isLoggableKey(it.key()))
            qCDebug(lcPinpadService, "result %s: %s", qPrintable(it.key()), qPrintable(it.value()));
        else
            qCDebug(lcPinpadService, "result %s: (%d characters)", qPrintable(it.key()), int(it.value().size()));
    }
}

// A part of the signature file name taken from the record. The record comes from outside,
// so anything but letters, digits and "-" becomes "_": no value can leave the directory or
// make a name the file system refuses.
QString fileNamePart(const QString &value)
{
    // With both parts at their limit the signature file name has 14 + 65 + 65 + 4 = 148
    // characters, below the usual limit of 255.
    constexpr int kMaxPart = 64;
    QString out = value.left(kMaxPart);
    for (QChar &c : out) {
        const ushort u = c.unicode();
        // Plain ASCII ranges, since QChar::isLetterOrNumber() would also let through letters of
        // other scripts. "AB/1.2" becomes "AB_1_2".
        const bool plain = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '-';
        if (!plain)
            c = QLatin1Char('_');
    }
    return out;
}

} // namespace

// The session gets no parent, so the destructor must delete it. `parent` is not used either:
// whoever creates the service has to delete it.
ZIPP3xxPinpadService::ZIPP3xxPinpadService(CommunicationChannelType type, QObject *parent)
    : ZPinpadInterface(), m_manage(new ZPINPADManage(type, nullptr))
{
    Q_UNUSED(parent);
    // Direct connections run the slot inside the emit. A queued Cancel would have to wait for an
    // event loop to deliver it, while this one reaches the session at once.
    connect(this, &ZPinpadInterface::Cancel, m_manage, &ZPINPADManage::Cancel, Qt::DirectConnection);
    connect(m_manage, &ZPINPADManage::Connected, this, &ZPinpadInterface::Connected, Qt::DirectConnection);
    connect(m_manage, &ZPINPADManage::Error, this, &ZPinpadInterface::Error, Qt::DirectConnection);
    connect(m_manage, &ZPINPADManage::DisplayStatus, this, &ZPinpadInterface::DisplayStatus, Qt::DirectConnection);
    connect(m_manage, &ZPINPADManage::Progress, this, &ZPinpadInterface::Progress, Qt::DirectConnection);
}

ZIPP3xxPinpadService::~ZIPP3xxPinpadService()
{
    m_manage->close();
    // Deleted here, not later: the service's owner deletes it as its thread ends, when a
    // deferred deletion would no longer run and the session with its link would leak.
    delete m_manage;
}

void ZIPP3xxPinpadService::setEthernetSettings(const QString &first, const QString &second)
{
    m_manage->setEthernetConf(first, second);
}

void ZIPP3xxPinpadService::setEMVConf(bool quickChip)
{
    m_manage->setEMVConf(quickChip);
}

void ZIPP3xxPinpadService::setServiceType(ServiceType type)
{
    m_manage->setServiceType(type);
}

bool ZIPP3xxPinpadService::isOpen()
{
    return m_manage->isOpen();
}

// A completion that stopped at CallAgain or on a lost link leaves m_completing set. Clearing it
// here gives the next transaction's completion a deadline of its own.
int ZIPP3xxPinpadService::communicateTest()
{
    // Every card step and device request begins with this test: its phase begins here.
    m_completing = false;
    m_manage->beginPhase(nuv::waits::kPinpadCardPhaseMs);
    const int result = m_manage->applicationTest();
    if (result == int(TestResult::Ready))
        m_manage->enableEMV();
    return result;
}

// The session is closed whatever the outcome, so the result is kept in `r` first.
// unregisterTerminal() and getTerminalStatus() follow the same order.
int ZIPP3xxPinpadService::registerTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result)
{
    m_manage->endPhase(); // no transaction's phase
    const int r = m_manage->registerTerminal(request, result);
    m_manage->close();
    return r;
}

int ZIPP3xxPinpadService::unregisterTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result)
{
    m_manage->endPhase(); // no transaction's phase
    const int r = m_manage->unregisterTerminal(request, result);
    m_manage->close();
    return r;
}

int ZIPP3xxPinpadService::getTerminalStatus(nuv::TransactionRecord &request, nuv::TransactionRecord &result)
{
    m_manage->endPhase(); // no transaction's phase
    const int r = m_manage->getTerminalStatus(request, result);
    m_manage->close();
    return r;
}

int ZIPP3xxPinpadService::setTerminalFunction(const nuv::TransactionRecord &request,
                                              const TerminalFunctionType &function)
{
    Q_UNUSED(request);
    if (!m_manage->isOpen())
        return 0;
    // Switching on the plain int covers numbers outside the enumeration: 7, for example, reaches
    // the default and gives 0 with nothing sent.
    switch (int(function)) {
    case TerminalFunctionEnableEMV: return m_manage->enableEMV() ? 1 : 0;
    case TerminalFunctionDisableEMV: return m_manage->disEnableEMV() ? 1 : 0;
    default: return 0;
    }
}

int ZIPP3xxPinpadService::closeTerminal()
{
    qCDebug(lcPinpadService, "close terminal");
    // The transaction must be ended while the session is still open, so close() comes last.
    m_manage->transactionEnd();
    m_manage->close();
    return 0;
}

int ZIPP3xxPinpadService::pinPadDeviceRequest(nuv::TransactionRecord &request, nuv::TransactionRecord &result)
{
    qCDebug(lcPinpadService, "Enter pinPadDeviceRequest");
    // This return comes before result.clear(), so the caller's result record is left untouched
    // when the session cannot be opened.
    if (!m_manage->open())
        return int(CardStepResult::NotOpen);

    CardStepResult value = CardStepResult::Failed;
    // Cleared before checkDataToStart() receives the record, so no key of an earlier operation can
    // be taken for an answer of this one.
    result.clear();
    m_manage->resetTransactionData();
    m_manage->checkDataToStart(request, result);
    // The session may use the caller's records during this call only: they may be gone by
    // the next.
    const auto endLoan = qScopeGuard([this] { m_manage->releaseRecords(); });

    // Device requests return from inside this block and do not reach the card steps below. A type
    // not named here goes to PinPadProcessSingalMessageRequest().
    if (nuv::isDeviceRequest(request)) {
        const QString type = request.value(QString::fromLatin1(_TransType_));
        emit Progress(ProgressDeviceRequest, type, 0);
        bool done = false;
        if (type == QLatin1String(_SetImageList_))
            done = m_manage->setImageList();
        else if (type == QLatin1String(_UploadImage_))
            done = m_manage->UploadImage();
        else if (type == QLatin1String(_UploadMessage_))
            done = m_manage->UploadMessage();
        else
            done = m_manage->PinPadProcessSingalMessageRequest();
        // A message shown stays on the pinpad, and so does the session.
        if (type != QLatin1String(_ShowMessage_))
            closeTerminal();
        value = done ? CardStepResult::Done : CardStepResult::Failed;
        logResult(result);
        qCDebug(lcPinpadService, "Exit pinPadDeviceRequest");
        return int(value);
    }

    if (m_manage->managerWork()) {
        const QString cardResult = result.value(QStringLiteral("EMV1003"));
        // Only these two values count as a refusal; a result without EMV1003 passes as done. A
        // refused contact chip still counts as done in quick-chip mode, and its session stays open
        // for the completion.
        const bool refused = cardResult == QLatin1String("44") || cardResult == QLatin1String("45");
        if (!refused)
            value = CardStepResult::Done;
        else if (m_manage->isQuickChipEnable()
                 && result.value(QStringLiteral("EntryModel")) == QLatin1String("ChipContact"))
            value = CardStepResult::Done;
        // The gateway takes the expiry as MMYY; the card gives YYMM.
        const QString expDate = result.value(QStringLiteral("ExpDate"));
        // "2512" becomes "12" + "25" = "1225". The key is written even when the card gave no
        // expiry, then with an empty value.
        result.insert(QStringLiteral("ExpDate"), expDate.isEmpty() ? QString() : expDate.right(2) + expDate.left(2));
    }
    logResult(result);
    // Reached with a failure both when managerWork() fails and when the card refuses. After
    // success the session must stay open, because pinPadEMVResponse() returns NotOpen without it.
    if (value != CardStepResult::Done) {
        m_manage->transactionEnd();
        m_manage->close();
    }
    qCDebug(lcPinpadService, "Exit pinPadDeviceRequest");
    return int(value);
}

int ZIPP3xxPinpadService::pinPadEMVResponse(const nuv::TransactionRecord &record, nuv::TransactionRecord &result)
{
    qCDebug(lcPinpadService, "Enter pinPadEMVResponse");
    if (!m_manage->isOpen())
        return int(CompletionResult::NotOpen);

    // One deadline for the whole completion, the chip's further exchanges included.
    if (!m_completing) {
        // Set on the first call only. When that call returns CallAgain, the next one finds the
        // flag set and runs on what is left of the same phase instead of starting a new one.
        m_completing = true;
        m_manage->beginPhase(nuv::waits::kPinpadCompletionPhaseMs);
    }
    CompletionResult value = CompletionResult::StripeOrQuickChip;
    const QString chip = record.value(QStringLiteral("EMV9001"));
    const bool approved = record.value(QString::fromLatin1(_Status_)) == QLatin1String(_SUCCESS_);
    // EMV9001 from the caller's record picks the path: "43" and "44" are completed as chip,
    // everything else, a missing value included, as stripe. These are not the EMV1003 values
    // compared further down.
    if (chip == QLatin1String("43") || chip == QLatin1String("44")) {
        if (record.value(QStringLiteral("EntryModel")) == QLatin1String("ChipContact")
            && m_manage->isQuickChipEnable()) {
            m_manage->EMVQuickChipCallBack(record, result);
            value = CompletionResult::StripeOrQuickChip;
        } else {
            m_manage->EMVCallBack(record, result);
            const QString cardResult = result.value(QStringLiteral("EMV1003"));
            // The link went while the card was to complete: it never gave its answer.
            if (cardResult.isEmpty() && !m_manage->isOpen()) {
                qCDebug(lcPinpadService, "Exit pinPadEMVResponse, link lost");
                return int(CompletionResult::NotOpen);
            }
            // Gateway and card must agree for a clear outcome. Approved with "41" is
            // ApprovedByBoth and not approved with "44" is DeclinedByBoth; approved with "44", or
            // not approved with "41", is Mixed.
            if (approved && (cardResult == QLatin1String("41") || cardResult == QLatin1String("43")))
                value = CompletionResult::ApprovedByBoth;
            else if (!approved && (cardResult == QLatin1String("44") || cardResult == QLatin1String("45")))
                value = CompletionResult::DeclinedByBoth;
            else
                value = CompletionResult::Mixed;
            // Checked last because it overrides the outcome just chosen. The marker is taken out
            // since the caller adds this result to the record of its next call.
            if (result.value(QStringLiteral("TransactionContinue")) == QLatin1String("TransactionContinue")) {
                result.remove(QStringLiteral("TransactionContinue"));
                value = CompletionResult::CallAgain;
            }
        }
    } else {
        m_manage->MSRCallBack(record, result);
        value = CompletionResult::StripeOrQuickChip;
        // Tested from left to right, so the customer is asked to sign only after an approval and
        // only on a pinpad that supports it. This comes before transactionEnd(), while the
        // transaction is still open.
        if (approved && m_manage->isPinPadSupportSignatrue() && m_manage->displayElecSignature())
            writeElecSignature(record, m_manage->getElecSignature());
        m_manage->transactionEnd();
    }

    // CallAgain keeps both the session and m_completing, as the next call needs them; every other
    // outcome that gets here ends the completion.
    if (value != CompletionResult::CallAgain) {
        m_completing = false;
        m_manage->close();
    }
    qCDebug(lcPinpadService, "Exit pinPadEMVResponse");
    return int(value);
}

// The time is passed in, so equal arguments give equal names. With GTRC "A/1" and 1000 "25.00" the
// name is the 14 digits of the time followed by "_A_1_25_00.sig". A key that is absent adds
// nothing; one that is present but empty adds a bare "_".
QString ZIPP3xxPinpadService::signatureFileName(const nuv::TransactionRecord &record, const QDateTime &when)
{
    QString name = when.toString(QStringLiteral("yyyyMMddHHmmss"));
    if (record.contains(QStringLiteral("GTRC")))
        name += QLatin1Char('_') + fileNamePart(record.value(QStringLiteral("GTRC")));
    if (record.contains(QStringLiteral("1000")))
        name += QLatin1Char('_') + fileNamePart(record.value(QStringLiteral("1000")));
    return name + QStringLiteral(".sig");
}

bool ZIPP3xxPinpadService::writeElecSignature(const nuv::TransactionRecord &record, const QByteArray &signature)
{
    // Without signature data no file is created at all, not even an empty one.
    if (signature.isEmpty())
        return false;
    const QString path = nuv::applicationDirectory() + QStringLiteral("/signature/")
        + signatureFileName(record, QDateTime::currentDateTime());
    QFile file(path);
    // Opening creates the file but not its directory: if "signature" does not exist below the
    // application directory, this fails and is logged.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcPinpadService, "signature file cannot be written: %s", qPrintable(file.errorString()));
        return false;
    }
    // write() returns -1 on an error and may return a smaller count; both differ from the size and
    // give false.
    const bool written = file.write(signature) == signature.size();
    file.close();
    return written;
}

} // namespace pinpad
