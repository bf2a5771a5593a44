/*
 * Keeps approved transactions in memory and answers the requests that refer back to them. A caller
 * asks operationFor() whether a request is such a follow-up; if so, apply() routes it to a
 * handler, otherwise record() stores the new approval. The handlers for voids and amount changes
 * find the entry, check its state, change it and add their own reference as an alias, so later
 * requests may quote either one. A refund gets its own entry, linked to the refunded one. Entries
 * carry the batch number open when they were recorded; closeBatch() sums by that number, then
 * opens the next.
 */
#include "ledger.h"

namespace gatewaysim {

namespace {

QJsonObject result(const QString &code, const QString &text, bool success)
{
    return QJsonObject{{QStringLiteral("Status"), success ? QStringLiteral("success") : QStringLiteral("fail")},
                       {QStringLiteral("ResponseCode"), code},
                       {QStringLiteral("ResponseText"), text}};
}

QJsonObject approved()
{
    return result(QStringLiteral("000"), QStringLiteral("APPROVAL"), true);
}

QJsonObject invalidTransaction()
{
    return result(QStringLiteral("012"), QStringLiteral("INVALID TRANSACTION"), false);
}

QJsonObject invalidAmount()
{
    return result(QStringLiteral("013"), QStringLiteral("INVALID AMOUNT"), false);
}

QJsonObject alreadyReversed()
{
    return result(QStringLiteral("079"), QStringLiteral("ALREADY REVERSED"), false);
}

QJsonObject invalidToken()
{
    return result(QStringLiteral("014"), QStringLiteral("INVALID CARD TOKEN"), false);
}

QString text(const QJsonObject &request, const char *key)
{
    // QJsonValue::toString() gives an empty string for a missing key and for a value that is not a
    // JSON string, so an amount sent as a bare number reads as absent.
    return request.value(QLatin1String(key)).toString();
}

// Whole cents; -1 when absent, empty or not a number.
qint64 cents(const QJsonObject &request, const char *key)
{
    bool ok = false;
    const qint64 value = text(request, key).toLongLong(&ok);
    return ok && value >= 0 ? value : -1;
}

// One card source is enough. The four plain keys must hold text, while for chip data the mere
// presence of a key starting with "EMV" counts, even with an empty value.
bool holdsCard(const QJsonObject &request)
{
    for (const char *key : {"AccountNum", "Track1", "Track2", "EncrptBlock"})
        if (!text(request, key).isEmpty())
            return true;
    for (auto it = request.begin(); it != request.end(); ++it)
        if (it.key().startsWith(QLatin1String("EMV")))
            return true;
    return false;
}

// What a batch settles: sales, forced sales, finalized authorizations and refunds.
bool settles(const Ledger::Entry &e)
{
    return !e.voided && (e.type != QLatin1String("Auth") || e.finalized);
}

} // namespace

QString Ledger::operationFor(const QJsonObject &request)
{
    const QString type = text(request, "TransType").toUpper();
    if (type == QLatin1String("VOID") || type == QLatin1String("REVERSE"))
        return QStringLiteral("void");
    if (type == QLatin1String("REFUND") && !text(request, "GTRC").isEmpty())
        return QStringLiteral("refund");
    if (type == QLatin1String("ADDTIP"))
        return QStringLiteral("tip");
    if (type == QLatin1String("MODIFY") || type == QLatin1String("ADJUST") || type == QLatin1String("TXNEDIT"))
        return QStringLiteral("modify");
    if (type == QLatin1String("FINALIZE"))
        return QStringLiteral("finalize");
    if (type == QLatin1String("BATCH"))
        return QStringLiteral("batch");
    if (type == QLatin1String("CREATECARDTOKEN"))
        return QStringLiteral("token-create");
    if (type == QLatin1String("UPDATECARDTOKENINFO"))
        return QStringLiteral("token-update");
    if (type == QLatin1String("DELETECARDTOKEN"))
        return QStringLiteral("token-delete");
    return QString();
}

bool Ledger::isRecorded(const QString &transType)
{
    const QString type = transType.toUpper();
    return type == QLatin1String("SALE") || type == QLatin1String("AUTH") || type == QLatin1String("FORCE")
        || type == QLatin1String("REFUND");
}

void Ledger::record(const QString &reference, const QString &transType, qint64 amount, const QJsonObject &request)
{
    Entry e;
    e.merchant = text(request, "GMID");
    e.terminal = text(request, "GTID");
    e.trace = text(request, "SourceTraceNum");
    e.sequence = ++m_recorded;
    const QString type = transType.toUpper();
    e.type = type == QLatin1String("AUTH") ? QStringLiteral("Auth")
        : type == QLatin1String("FORCE")   ? QStringLiteral("Force")
        : type == QLatin1String("REFUND")  ? QStringLiteral("Refund")
                                           : QStringLiteral("Sale");
    e.amount = qMax<qint64>(0, amount);
    e.batch = currentBatch(e.merchant, e.terminal);
    m_entries.insert(reference, e);
}

QString Ledger::batchKey(const QString &merchant, const QString &terminal)
{
    // The line break keeps the two apart: without it, merchant "12" with terminal "3" and merchant
    // "1" with terminal "23" would share a key.
    return merchant + QLatin1Char('\n') + terminal;
}

int Ledger::currentBatch(const QString &merchant, const QString &terminal) const
{
    return m_batches.value(batchKey(merchant, terminal), 1);
}

QHash<QString, Ledger::Entry>::iterator Ledger::find(const QString &reference)
{
    // Aliases are followed for one step only. That suffices because whoever adds one stores
    // it.key(), the entry's own key, and not the reference it was given: after sale S and tip T, a
    // modify M that quotes T is stored as M -> S.
    return m_entries.find(m_aliases.value(reference, reference));
}

bool Ledger::increment(const QString &gtrc, const QString &reference, qint64 amount)
{
    auto it = find(gtrc);
    if (it == m_entries.end() || it->type != QLatin1String("Auth") || it->voided || it->finalized)
        return false;
    it->amount += qMax<qint64>(0, amount);
    m_aliases.insert(reference, it.key());
    return true;
}

QString Ledger::referenceByTrace(const QString &merchant, const QString &terminal, const QString &trace) const
{
    // Entries recorded without a trace number hold an empty one, so an empty search would
    // otherwise match them.
    if (trace.isEmpty())
        return QString();
    QString newest;
    qint64 newestSequence = -1;
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it) {
        const Entry &e = it.value();
        // Voided entries take part too: a repeated reversal then finds the same entry and is told
        // it is already reversed, instead of reaching back to an older transaction with that trace
        // number.
        if (e.trace == trace && e.merchant == merchant && e.terminal == terminal && e.sequence > newestSequence) {
            newest = it.key();
            newestSequence = e.sequence;
        }
    }
    return newest;
}

const Ledger::Entry *Ledger::entry(const QString &reference) const
{
    const auto it = m_entries.constFind(m_aliases.value(reference, reference));
    return it == m_entries.constEnd() ? nullptr : &*it;
}

// Expects a name that operationFor() returned: whatever matches none of the tests here reaches
// token(), which treats anything but a create or delete as a mere check that the token exists.
QJsonObject Ledger::apply(const QString &operation, const QJsonObject &request, const QString &reference)
{
    if (operation == QLatin1String("void"))
        return text(request, "GTRC").isEmpty() ? voidByTrace(request, reference)
                                               : voidEntry(text(request, "GTRC"), reference);
    if (operation == QLatin1String("refund"))
        return refund(request, reference);
    if (operation == QLatin1String("tip") || operation == QLatin1String("modify")
        || operation == QLatin1String("finalize"))
        return changeAmounts(operation, request, reference);
    if (operation == QLatin1String("batch"))
        return closeBatch(request);
    return token(operation, request);
}

QJsonObject Ledger::voidEntry(const QString &gtrc, const QString &reference)
{
    auto it = find(gtrc);
    if (it == m_entries.end())
        return invalidTransaction();
    if (it->voided)
        return alreadyReversed();
    it->voided = true;
    m_aliases.insert(reference, it.key());
    // Voiding a refund gives its amount back to the refunded sale.
    if (!it->original.isEmpty()) {
        // Looked up without aliases, because refund() stored the entry's own key. With a sale of
        // 1000 and a refund of 400, voiding the refund takes `refunded` from 400 back to 0, and
        // the whole 1000 can be refunded again.
        auto original = m_entries.find(it->original);
        if (original != m_entries.end())
            original->refunded -= it->amount;
    }
    return approved();
}

// A timeout reversal: the terminal never got the reference, so its trace number names the
// transaction.
QJsonObject Ledger::voidByTrace(const QJsonObject &request, const QString &reference)
{
    const QString voided =
        referenceByTrace(text(request, "GMID"), text(request, "GTID"), text(request, "SourceTraceNum"));
    return voided.isEmpty() ? invalidTransaction() : voidEntry(voided, reference);
}

QJsonObject Ledger::refund(const QJsonObject &request, const QString &reference)
{
    auto it = find(text(request, "GTRC"));
    if (it == m_entries.end() || it->type == QLatin1String("Refund"))
        return invalidTransaction();
    if (it->voided)
        return alreadyReversed();
    // Partial refunds add up against amount plus tip. For a sale of 1000 with a tip of 200 and 500
    // already refunded, 700 is left: asking for 800 gives 013, naming no amount refunds 700.
    const qint64 left = it->amount + it->tip - it->refunded;
    const qint64 asked = cents(request, "MainAmt");
    const qint64 amount = asked < 0 ? left : asked;
    if (amount <= 0 || amount > left)
        return invalidAmount();
    it->refunded += amount;
    Entry e;
    e.type = QStringLiteral("Refund");
    e.amount = amount;
    // The key is read before the insert below, since adding to a QHash may invalidate its
    // iterators.
    e.original = it.key();
    e.merchant = text(request, "GMID");
    e.terminal = text(request, "GTID");
    e.batch = currentBatch(e.merchant, e.terminal);
    e.trace = text(request, "SourceTraceNum");
    e.sequence = ++m_recorded;
    // Being an entry and not an alias, the refund can be voided by its own reference and settles
    // in the batch open now, which may be later than the sale's.
    m_entries.insert(reference, e);
    QJsonObject answer = approved();
    answer.insert(QStringLiteral("AuthAmt"), QString::number(amount));
    return answer;
}

// Three operations share the lookup and the answer but read different fields: a tip reads only
// "TipAmt", a finalize only "MainAmt", a modify either or both.
QJsonObject Ledger::changeAmounts(const QString &operation, const QJsonObject &request, const QString &reference)
{
    auto it = find(text(request, "GTRC"));
    if (it == m_entries.end() || it->type == QLatin1String("Refund"))
        return invalidTransaction();
    if (it->voided)
        return alreadyReversed();
    const qint64 amount = cents(request, "MainAmt");
    const qint64 tip = cents(request, "TipAmt");
    if (operation == QLatin1String("tip")) {
        if (tip < 0)
            return invalidAmount();
        // Replaces the earlier tip: 200 followed by 300 leaves 300, not 500.
        it->tip = tip;
    } else if (operation == QLatin1String("finalize")) {
        if (it->type != QLatin1String("Auth") || it->finalized)
            return invalidTransaction();
        if (amount >= 0)
            it->amount = amount;
        it->finalized = true;
    } else {
        // Both new values are worked out and checked before either is stored, so a refused modify
        // changes nothing. With 600 already refunded, lowering a sale of 1000 without tip to 500
        // gives 013, as 500 is below 600.
        const qint64 newAmount = amount < 0 ? it->amount : amount;
        const qint64 newTip = tip < 0 ? it->tip : tip;
        if (newAmount + newTip < it->refunded)
            return invalidAmount();
        it->amount = newAmount;
        it->tip = newTip;
    }
    m_aliases.insert(reference, it.key());
    QJsonObject answer = approved();
    answer.insert(QStringLiteral("AuthAmt"), QString::number(it->amount + it->tip));
    return answer;
}

// Settles the open batch of the request's merchant and terminal only.
QJsonObject Ledger::closeBatch(const QJsonObject &request)
{
    const QString merchant = text(request, "GMID");
    const QString terminal = text(request, "GTID");
    const int batch = currentBatch(merchant, terminal);
    int count = 0;
    qint64 total = 0;
    for (const Entry &e : qAsConst(m_entries)) {
        // Entries of closed batches stay in the hash for later follow-ups; the batch number is
        // what keeps them from being settled twice.
        if (e.merchant != merchant || e.terminal != terminal || e.batch != batch || !settles(e))
            continue;
        ++count;
        // A sale of 1000 with a tip of 200 and a refund of 300 make a total of 900 and a count of
        // 2.
        total += e.type == QLatin1String("Refund") ? -e.amount : e.amount + e.tip;
    }
    // Returns before the number is advanced, so closing an empty batch leaves it open under the
    // same number.
    if (count == 0)
        return result(QStringLiteral("0NB"), QStringLiteral("No Finalized Transactions to Batch"), false);
    QJsonObject answer = result(QStringLiteral("0GB"), QStringLiteral("Good Batch"), true);
    answer.insert(QStringLiteral("BatchNum"), QString::number(batch));
    answer.insert(QStringLiteral("BatchCount"), QString::number(count));
    // Refunds count against it: a day of more refunds than sales is negative ("-400").
    answer.insert(QStringLiteral("BatchAmt"), QString::number(total));
    m_batches.insert(batchKey(merchant, terminal), batch + 1);
    return answer;
}

QJsonObject Ledger::token(const QString &operation, const QJsonObject &request)
{
    const QString given = text(request, "CardToken");
    if (operation == QLatin1String("token-create")) {
        if (!holdsCard(request))
            return invalidToken();
        const QString minted = m_tokenPrefix + QString::number(++m_tokenSequence).rightJustified(8, QLatin1Char('0'));
        m_tokens.insert(minted);
        QJsonObject answer = approved();
        answer.insert(QStringLiteral("CardToken"), minted);
        return answer;
    }
    // An update checks only this and stores nothing; SandboxGateway::followUp() uses that to
    // refuse a sale with an unknown token.
    if (!m_tokens.contains(given))
        return invalidToken();
    if (operation == QLatin1String("token-delete"))
        m_tokens.remove(given);
    return approved();
}

} // namespace gatewaysim
