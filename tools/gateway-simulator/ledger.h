#pragma once
// What the sandbox gateway approved in this run, and the follow-ups a processor answers
// from it: voids, refunds by reference, tips and amount changes, finalizing an
// authorization, batch close, card tokens. Holds references, types, amounts and tokens;
// never card data.

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

namespace gatewaysim {

class Ledger
{
public:
    struct Entry
    {
        QString type;      // "Sale", "Auth", "Force" or "Refund"
        qint64 amount = 0; // whole cents approved (after any modify or finalize)
        qint64 tip = 0;
        qint64 refunded = 0; // refunds by reference against this entry
        QString original;    // for a refund by reference: the refunded entry
        bool voided = false;
        bool finalized = false; // an Auth that a Finalize completed
        int batch = 1;
        QString merchant, terminal, trace; // GMID, GTID and SourceTraceNum of the request
        qint64 sequence = 0;               // order of recording: the newest is the highest
    };

    // The operation a request asks of the ledger ("void", "refund", "tip", "modify",
    // "finalize", "batch", "token-create", "token-update", "token-delete"), or empty for a
    // new transaction that the processor-code triggers decide.
    static QString operationFor(const QJsonObject &request);
    // Whether an approved new transaction of this type goes on record.
    static bool isRecorded(const QString &transType);

    // Runs a follow-up and returns its answer's own keys ("Status", "ResponseCode",
    // "ResponseText", and what the operation adds). `reference` names the follow-up itself.
    QJsonObject apply(const QString &operation, const QJsonObject &request, const QString &reference);
    // Records an approved new transaction under its reference; `request` gives its
    // merchant, terminal and trace number.
    void record(const QString &reference, const QString &transType, qint64 amount,
                const QJsonObject &request = QJsonObject());
    // The reference of the newest transaction of that merchant and terminal with that
    // trace number, or empty.
    QString referenceByTrace(const QString &merchant, const QString &terminal, const QString &trace) const;

    bool knowsToken(const QString &token) const { return m_tokens.contains(token); }
    // A fresh token, different from run to run like the references.
    void setTokenPrefix(const QString &prefix) { m_tokenPrefix = prefix; }

    // Raises the open authorization `gtrc` (on record, not voided, not finalized) by
    // `amount`; `reference` then names it too. False when `gtrc` names no such authorization.
    bool increment(const QString &gtrc, const QString &reference, qint64 amount);

    // The entry a reference names: a transaction's own "NewGTRC", or that of a follow-up of
    // it (a tip, an amount change, a finalize, a void, an incremental authorization), which
    // names the same transaction.
    const Entry *entry(const QString &reference) const;
    // The open batch of a merchant and terminal ("GMID" and "GTID"); each has its own.
    int currentBatch(const QString &merchant, const QString &terminal) const;

private:
    QHash<QString, Entry>::iterator find(const QString &reference);
    QJsonObject voidEntry(const QString &gtrc, const QString &reference);
    QJsonObject voidByTrace(const QJsonObject &request, const QString &reference);
    QJsonObject refund(const QJsonObject &request, const QString &reference);
    QJsonObject changeAmounts(const QString &operation, const QJsonObject &request, const QString &reference);
    QJsonObject closeBatch(const QJsonObject &request);
    QJsonObject token(const QString &operation, const QJsonObject &request);
    static QString batchKey(const QString &merchant, const QString &terminal);

    QHash<QString, Entry> m_entries;
    QHash<QString, QString> m_aliases; // a follow-up's reference -> the entry it names
    QSet<QString> m_tokens;
    QString m_tokenPrefix = QStringLiteral("TOK");
    qint64 m_tokenSequence = 0;
    QHash<QString, int> m_batches; // open batch by merchant and terminal; absent: 1
    qint64 m_recorded = 0;
};

} // namespace gatewaysim
