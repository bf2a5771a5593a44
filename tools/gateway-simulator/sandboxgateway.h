#pragma once
#include "httpsserver.h"
#include "ledger.h"

#include <QFile>
#include <QJsonObject>
#include <QString>

namespace gatewaysim {

// The gateway's side of the SDK's post: reads the JSON request, picks the scenario from the
// request's "MainAmt" (see README.md) and answers like a payment gateway; follow-ups of what
// it approved in this run are answered from its ledger. Every request goes to the journal
// with its keys, only the values that are not card data, and the answer's code.
class SandboxGateway
{
public:
    struct Options
    {
        int slowMs = 3000;   // pause before a slow reply
        int pieces = 3;      // pieces of a split reply
        int pauseMs = 200;   // pause between the pieces
        int lateMs = 65000;  // pause before a late reply: past the SDK's 60 s
        QString journalPath; // JSON lines, one per request; empty for none
    };

    explicit SandboxGateway(const Options &options);

    bool openJournal(QString *error);
    ReplyPlan answer(const HttpRequest &request);

    // The scenario of a request, e.g. "approve", "decline-051", "never", "void", "batch":
    // a delivery trigger of "MainAmt" first, then the ledger's operation, then the
    // processor code that "MainAmt" asks for.
    static QString scenarioFor(const QJsonObject &request);
    // Whether the value of `key` may be written to the journal (it is no card data).
    static bool isJournalSafe(const QString &key);

    const Ledger &ledger() const { return m_ledger; }

private:
    QJsonObject approvalOrDecline(const QJsonObject &request, const QString &code);
    QJsonObject followUp(const QString &operation, const QJsonObject &request);
    QString freshReference() const;
    void journal(const HttpRequest &request, const QJsonObject &fields, bool parsed, const QString &scenario,
                 const QString &responseCode = QString());

    Options m_options;
    QFile m_journal;
    qint64 m_sequence = 0;
    QString m_runTag; // makes every NewGTRC of this run different from other runs'
    Ledger m_ledger;
};

} // namespace gatewaysim
