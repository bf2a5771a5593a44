/*
 * Keeps the journal entry of one transaction in step with its progress, and answers inquiries
 * about what the journal holds. For a request that moves money, begin() writes the entry and
 * settles older ones; sent(), answered(), completed(), reversing() and reversalEnded() then record
 * each new state, and ended() removes the entry or releases it. m_active gates these steps, so
 * they do nothing for a request without an entry. An inquiry takes another path: inquire() claims
 * settled entries and remembers their ids, and ended() removes them, so it must run only after the
 * answer has been delivered.
 */
#include "transactionjournal.h"

#include "journalsettler.h"
#include "logging.h"
#include "nuvsdk.h"
#include "resulttexts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace nuv {

namespace {

QString get(const TransactionRecord &record, const char *key)
{
    return record.value(QString::fromLatin1(key));
}

// What the application hears of an entry: never more than the entry holds.
QJsonObject published(const JournalEntry &entry)
{
    QJsonObject o;
    o.insert(QString::fromLatin1(_SourceTraceNum_), entry.sourceTraceNum);
    o.insert(QString::fromLatin1(_TransType_), entry.transType);
    if (!entry.gtrc.isEmpty())
        o.insert(QString::fromLatin1(_GTRC_), entry.gtrc);
    if (!entry.newGtrc.isEmpty())
        o.insert(QString::fromLatin1(_NewGTRC_), entry.newGtrc);
    // The amounts were stored under their request keys by begin(), so they go out under the same
    // names.
    for (auto it = entry.amounts.constBegin(); it != entry.amounts.constEnd(); ++it)
        o.insert(it.key(), it.value());
    o.insert(QString::fromLatin1(_JournalState_), JournalEntry::stateName(entry.state));
    if (entry.state == JournalEntry::State::Reversed)
        o.insert(QString::fromLatin1(_ReversalStatus_), QString::fromLatin1(_SUCCESS_));
    // Both states report a failure with its reason; only the journal state inserted above tells a
    // reversal that will be tried again from one the gateway refused.
    if (entry.state == JournalEntry::State::ReversalFailed || entry.state == JournalEntry::State::ReversalRefused) {
        o.insert(QString::fromLatin1(_ReversalStatus_), QString::fromLatin1(_FAIL_));
        o.insert(QString::fromLatin1(_ReversalText_), entry.reversalText);
    }
    return o;
}

bool isSettled(const JournalEntry &entry)
{
    // ReversalFailed is left out on purpose: the gateway never answered, so the entry is still
    // open and an inquiry lists it as held. ReversalRefused counts as settled because the gateway
    // did answer, and another attempt is not planned.
    return entry.state == JournalEntry::State::Reversed || entry.state == JournalEntry::State::Completed
        || entry.state == JournalEntry::State::ReversalRefused;
}

QString text(const QJsonArray &array)
{
    // Compact JSON, since the record carries the list as one text value; an empty list becomes
    // "[]", not an empty text.
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace

bool TransactionJournal::isInquiry(const TransactionRecord &request)
{
    return get(request, _TransType_).compare(QLatin1String(_JournalInquiry_), Qt::CaseInsensitive) == 0;
}

TransactionRecord TransactionJournal::refusalFor(const TransactionRecord &request, int code, const QString &folder)
{
    TransactionRecord response;
    // Only keys the request really has are echoed, so the answer never shows an empty key the
    // application did not send.
    for (const char *key : {_GMID_, _GTID_, _SourceTraceNum_, _TransType_}) {
        if (request.contains(QString::fromLatin1(key)))
            response.insert(QString::fromLatin1(key), get(request, key));
    }
    response.insert(QString::fromLatin1(_ErrorCode_), QString::number(code));
    shape_result_texts(response);
    // Set after shape_result_texts so that the text with the folder is the one that stays in both
    // keys.
    const QString named = result_code_text(code) + QStringLiteral(" Folder: ") + folder;
    response.insert(QString::fromLatin1(_ErrorText_), named);
    response.insert(QString::fromLatin1(_ResponseText_), named);
    return response;
}

bool TransactionJournal::openJournal(const TransactionRecord &request, TransactionRecord &refusal)
{
    m_journal = Journal::configured();
    const Journal::Status status = m_journal->open();
    if (status == Journal::Status::Ready)
        return true;
    refusal = refusalFor(request,
                         status == Journal::Status::InUse ? TAMRIX_ERR_JOURNAL_IN_USE : TAMRIX_ERR_JOURNAL_UNAVAILABLE,
                         m_journal->folder());
    return false;
}

bool TransactionJournal::inquire(const TransactionRecord &request, TransactionRecord &answer)
{
    const QString gmid = get(request, _GMID_);
    const QString gtid = get(request, _GTID_);
    answer.clear();
    for (const char *key : {_GMID_, _GTID_, _TransType_, _SourceTraceNum_}) {
        if (request.contains(QString::fromLatin1(key)))
            answer.insert(QString::fromLatin1(key), get(request, key));
    }
    // The merchant is checked first: with both ids empty the answer carries
    // TAMRIX_ERR_INVALID_GMID. The journal is not opened in either case.
    if (gmid.isEmpty() || gtid.isEmpty()) {
        answer.insert(QString::fromLatin1(_ErrorCode_),
                      QString::number(gmid.isEmpty() ? TAMRIX_ERR_INVALID_GMID : TAMRIX_ERR_INVALID_GTID));
        shape_result_texts(answer);
        return false;
    }
    // On failure the refusal replaces the whole answer built so far, including the keys copied
    // above.
    if (!openJournal(request, answer))
        return false;
    // Settled entries are this answer's alone: a second inquiry meanwhile does not report them.
    QJsonArray settled;
    // Claiming and remembering the id belong together: the entry stays in the journal until
    // ended() removes it by that id.
    for (const JournalEntry &e : m_journal->claim(gmid, gtid, isSettled)) {
        settled.append(published(e));
        m_reported << e.id;
    }
    // Not the transactions running in this process (their callbacks are still to come), nor
    // settled ones another inquiry is reporting.
    QJsonArray held;
    for (const JournalEntry &e : m_journal->entries(gmid, gtid)) {
        if (!m_journal->owned(e.id) && !isSettled(e))
            held.append(published(e));
    }
    answer.insert(QString::fromLatin1(_JournalSettled_), text(settled));
    answer.insert(QString::fromLatin1(_JournalHeld_), text(held));
    answer.insert(QString::fromLatin1(_ErrorCode_), QString::number(TAMRIX_ERR_NONE));
    shape_result_texts(answer);
    return true;
}

bool TransactionJournal::begin(const TransactionRecord &request, bool movesMoney, PaymentConnectorInterface *connector,
                               TransactionRecord &refusal)
{
    const bool batch = get(request, _TransType_).compare(QLatin1String(_TransBatch_), Qt::CaseInsensitive) == 0;
    // A batch passes this test but gets no entry below, so m_active stays false and the later
    // steps leave the journal alone.
    if (!movesMoney && !batch)
        return true; // a follow-up, a token, an inquiry: nothing of its own to settle
    // A batch too: it must not close over approvals that another process, or a journal that
    // cannot be read, still has to reverse.
    if (!openJournal(request, refusal))
        return false;
    if (movesMoney) {
        m_entry = JournalEntry();
        m_entry.gmid = get(request, _GMID_);
        m_entry.gtid = get(request, _GTID_);
        m_entry.sourceTraceNum = get(request, _SourceTraceNum_);
        m_entry.transType = get(request, _TransType_);
        m_entry.gtrc = get(request, _GTRC_);
        // Only amounts that are present are kept; an inquiry then shows no empty ones.
        for (const char *key : {_MainAmt_, _IncTaxAmt_, _TipAmt_, _IncCashBackAmt_, _ExtraChargeAmt_}) {
            if (!get(request, key).isEmpty())
                m_entry.amounts.insert(QString::fromLatin1(key), get(request, key));
        }
        // m_active is set only once the entry is written. After a refusal here, ended() therefore
        // has nothing to remove or release.
        if (!m_journal->begin(m_entry)) {
            refusal = refusalFor(request, TAMRIX_ERR_JOURNAL_UNAVAILABLE, m_journal->folder());
            return false;
        }
        m_active = true;
    }
    settleJournal(*m_journal, request, connector);
    return true;
}

void TransactionJournal::step(JournalEntry::State state)
{
    if (!m_active)
        return;
    m_entry.state = state;
    // A failed write is only logged here, because the transaction has already gone too far to be
    // refused. sent() differs: it hands the failure to its caller while the request can still be
    // held back.
    if (!m_journal->write(m_entry))
        qCWarning(lcSdk, "journal: the state \"%s\" of trace %s could not be written to %s",
                  qPrintable(JournalEntry::stateName(state)), qPrintable(m_entry.sourceTraceNum),
                  qPrintable(m_journal->folder()));
}

bool TransactionJournal::sent()
{
    // Without an entry there is nothing to record, so the request may go.
    if (!m_active)
        return true;
    m_entry.state = JournalEntry::State::Sent;
    return m_journal->write(m_entry);
}

void TransactionJournal::answered(const TransactionRecord &answer)
{
    if (!m_active)
        return;
    // Every status other than _SUCCESS_ ends the entry here. With m_active cleared, later steps
    // and ended() do not touch it again.
    if (get(answer, _Status_) != QLatin1String(_SUCCESS_)) {
        // Declined: nothing stands at the gateway.
        m_journal->remove(m_entry.id);
        m_active = false;
        return;
    }
    m_entry.newGtrc = get(answer, _NewGTRC_);
    step(JournalEntry::State::Approved);
}

void TransactionJournal::completed()
{
    step(JournalEntry::State::Completed);
}

void TransactionJournal::reversing(const QString &reference)
{
    // An empty reference keeps the one answered() took from the gateway's answer.
    if (!reference.isEmpty())
        m_entry.newGtrc = reference;
    step(JournalEntry::State::Reversing);
}

void TransactionJournal::reversalEnded(bool confirmed, const QString &why)
{
    // No answer to any attempt: kept, and tried again before the next money request.
    m_keep = !confirmed && !m_reversalAnswered;
    m_entry.reversalText = confirmed ? QString() : why;
    step(confirmed                ? JournalEntry::State::Reversed
             : m_reversalAnswered ? JournalEntry::State::ReversalRefused
                                  : JournalEntry::State::ReversalFailed);
}

void TransactionJournal::ended()
{
    // Runs before the m_active test because an inquiry has reported entries but no entry of its
    // own. The list is filled only after the journal was opened, so m_journal is set whenever this
    // loop has work.
    for (const QString &id : qAsConst(m_reported))
        m_journal->remove(id);
    m_reported.clear();
    if (!m_active)
        return;
    m_active = false;
    if (m_keep)
        m_journal->release(m_entry.id); // settled with the others before the next request
    else
        m_journal->remove(m_entry.id);
}

} // namespace nuv
