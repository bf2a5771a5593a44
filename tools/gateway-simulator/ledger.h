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

    const Entry *entry(const QString &reference) const;
    int currentBatch() const { return m_batch; }

private:
    QJsonObject voidEntry(const QString &gtrc);
    QJsonObject voidByTrace(const QJsonObject &request);
    QJsonObject refund(const QJsonObject &request, const QString &reference);
    QJsonObject changeAmounts(const QString &operation, const QJsonObject &request);
    QJsonObject closeBatch();
    QJsonObject token(const QString &operation, const QJsonObject &request);

    QHash<QString, Entry> m_entries;
    QSet<QString> m_tokens;
    QString m_tokenPrefix = QStringLiteral("TOK");
    qint64 m_tokenSequence = 0;
    int m_batch = 1;
    qint64 m_recorded = 0;
};

} // namespace gatewaysim
