/*
 * Turns one HTTP request into one scripted reply. answer() parses the JSON body, lets
 * scenarioFor() name the scenario and returns early for those that process nothing. Otherwise it
 * builds the answer, through the ledger in followUp() or from the processor code in
 * approvalOrDecline(), and only then does the scenario choose how that answer is delivered. A
 * counter raised once per request feeds references, authorization codes and journal lines, so it
 * must advance before they are made. openJournal() has to run before the first request if that
 * request is to be journaled.
 */
#include "sandboxgateway.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace gatewaysim {

namespace {

// Request keys whose values the journal may show. Everything else (card numbers, tracks,
// PIN blocks, key serial numbers, expiry dates, encrypted blocks, EMV data, tokens, the
// gateway password, and any key this list does not know) is masked.
const QSet<QString> &journalSafeKeys()
{
    static const QSet<QString> keys = {
        QStringLiteral("GMID"),
        QStringLiteral("GTID"),
        QStringLiteral("TransType"),
        QStringLiteral("MainAmt"),
        QStringLiteral("IncTaxAmt"),
        QStringLiteral("TipAmt"),
        QStringLiteral("IncCashBackAmt"),
        QStringLiteral("ExtraChargeAmt"),
        QStringLiteral("GTRC"),
        QStringLiteral("SourceTraceNum"),
        QStringLiteral("Medium"),
        QStringLiteral("EntryModel"),
        QStringLiteral("EntryMode"),
        QStringLiteral("NeedSwipCard"),
        QStringLiteral("IsOffline"),
        QStringLiteral("InvoiceNum"),
        QStringLiteral("OrderNum"),
        QStringLiteral("TransDesc"),
        QStringLiteral("AllowsPartialAuth"),
        QStringLiteral("ClientTxnId"),
        QStringLiteral("POSProtocol"),
        QStringLiteral("SN"),
        QStringLiteral("DeviceStatus"),
        QStringLiteral("ErrorCode"),
    };
    return keys;
}

// The same three characters whatever the value, so that not even its length shows in the journal.
const char kMasked[] = "***";

QString processorText(const QString &code)
{
    if (code == QLatin1String("000"))
        return QStringLiteral("APPROVAL");
    if (code == QLatin1String("010"))
        return QStringLiteral("PARTIAL APPROVAL");
    if (code == QLatin1String("085"))
        return QStringLiteral("CARD OK");
    if (code == QLatin1String("005"))
        return QStringLiteral("DECLINE");
    if (code == QLatin1String("051"))
        return QStringLiteral("INSUFFICIENT FUNDS");
    if (code == QLatin1String("054"))
        return QStringLiteral("EXPIRED CARD");
    if (code == QLatin1String("012"))
        return QStringLiteral("INVALID TRANSACTION");
    // Reached by codes not listed above, which an amount can ask for freely: "5999" leads to code
    // 999 and this text.
    return QStringLiteral("DECLINED");
}

bool isApproval(const QString &code)
{
    return code == QLatin1String("000") || code == QLatin1String("010") || code == QLatin1String("085");
}

// The processor code a "MainAmt" of the form 5xyz asks for ("xyz"), else "000".
QString processorCode(const QJsonObject &request)
{
    // Exactly four digits, so other amounts starting with 5 are unaffected: "5051" gives "051",
    // while "51000" and "505" do not match and give "000". An amount sent as a JSON number reads
    // as empty text and gives "000" too.
    static const QRegularExpression magic(QStringLiteral("^5(\\d{3})$"));
    const QRegularExpressionMatch m = magic.match(request.value(QStringLiteral("MainAmt")).toString());
    return m.hasMatch() ? m.captured(1) : QStringLiteral("000");
}

bool isChipRequest(const QJsonObject &request)
{
    if (request.value(QStringLiteral("EntryModel")).toString().startsWith(QLatin1String("Chip")))
        return true;
    for (auto it = request.begin(); it != request.end(); ++it)
        if (it.key().startsWith(QLatin1String("EMV")) && it.key() != QLatin1String("EMVFallback2Swip"))
            return true;
    return false;
}

QByteArray compact(const QJsonObject &object)
{
    // Compact output has no line breaks, which the journal needs to keep one object per line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// The run tag is the clock in milliseconds modulo 100000000, written in base 36, so references and
// tokens of two runs differ unless their starts lie an exact multiple of 100000 seconds (about 28
// hours) apart.
SandboxGateway::SandboxGateway(const Options &options)
    : m_options(options), m_runTag(QString::number(QDateTime::currentMSecsSinceEpoch() % 100000000, 36).toUpper())
{
    m_ledger.setTokenPrefix(QStringLiteral("TOK") + m_runTag);
}

QString SandboxGateway::freshReference() const
{
    // Reads the counter without raising it, so repeated calls within one request give the same
    // reference; that of request 7 ends in 00000007.
    return QStringLiteral("SIM") + m_runTag + QString::number(m_sequence).rightJustified(8, QLatin1Char('0'));
}

bool SandboxGateway::openJournal(QString *error)
{
    if (m_options.journalPath.isEmpty())
        return true;
    m_journal.setFileName(m_options.journalPath);
    if (!m_journal.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        if (error)
            *error = m_journal.errorString();
        return false;
    }
    return true;
}

bool SandboxGateway::isJournalSafe(const QString &key)
{
    return journalSafeKeys().contains(key);
}

QString SandboxGateway::scenarioFor(const QJsonObject &request)
{
    static const QHash<QString, QString> delivery{
        {QStringLiteral("6001"), QStringLiteral("never")},    {QStringLiteral("6002"), QStringLiteral("html-error")},
        {QStringLiteral("6003"), QStringLiteral("http-500")}, {QStringLiteral("6004"), QStringLiteral("split")},
        {QStringLiteral("6005"), QStringLiteral("slow")},     {QStringLiteral("6006"), QStringLiteral("chunked")},
        {QStringLiteral("6007"), QStringLiteral("close")},    {QStringLiteral("6008"), QStringLiteral("reset")},
        {QStringLiteral("6009"), QStringLiteral("late")},     {QStringLiteral("6010"), QStringLiteral("lost")},
    };
    // Delivery amounts win over everything else, so a void with "MainAmt" "6004" is reported as
    // "split" and not as "void"; answer() therefore asks operationFor() again to learn what to
    // process.
    const QString byAmount = delivery.value(request.value(QStringLiteral("MainAmt")).toString());
    if (!byAmount.isEmpty())
        return byAmount;
    const QString operation = Ledger::operationFor(request);
    if (!operation.isEmpty())
        return operation;
    const QString code = processorCode(request);
    if (code == QLatin1String("000"))
        return QStringLiteral("approve");
    if (code == QLatin1String("010"))
        return QStringLiteral("partial");
    if (code == QLatin1String("085"))
        return QStringLiteral("card-ok");
    return QStringLiteral("decline-") + code;
}

QJsonObject SandboxGateway::approvalOrDecline(const QJsonObject &request, const QString &code)
{
    QJsonObject answer;
    const bool approved = isApproval(code);
    answer.insert(QStringLiteral("Status"), approved ? QStringLiteral("success") : QStringLiteral("fail"));
    answer.insert(QStringLiteral("ResponseCode"), code);
    answer.insert(QStringLiteral("ResponseText"), processorText(code));
    const QString gtrc = freshReference();
    answer.insert(QStringLiteral("NewGTRC"), gtrc);
    for (const char *echo : {"GMID", "GTID", "SourceTraceNum"}) {
        const QString key = QString::fromLatin1(echo);
        if (request.contains(key))
            answer.insert(key, request.value(key).toString());
    }
    const QString amount = request.value(QStringLiteral("MainAmt")).toString();
    if (approved) {
        // Stays within six digits, 100000 to 999999: request 1 gets 100001, and request 900000
        // starts over at 100000.
        answer.insert(QStringLiteral("AuthCode"), QString::number(100000 + m_sequence % 900000));
        // Code 010 comes from the amount "5010", so the partial approval is for 2505. Code 085
        // gets no "AuthAmt", and answer() then records such a transaction with an amount of 0.
        if (code == QLatin1String("010"))
            answer.insert(QStringLiteral("AuthAmt"), QString::number(amount.toLongLong() / 2));
        else if (code == QLatin1String("000"))
            answer.insert(QStringLiteral("AuthAmt"), amount);
    }
    if (isChipRequest(request)) {
        // Authorisation response code (text) and issuer authentication data (binary, as
        // hexadecimal text), the keys the pinpad's EMV completion reads.
        answer.insert(QStringLiteral("EMV8A"), code.right(2));
        // Derived from the reference, so it differs from request to request; 8 bytes give 16
        // hexadecimal digits.
        const QByteArray arpc = QCryptographicHash::hash(gtrc.toLatin1(), QCryptographicHash::Sha256).left(8);
        answer.insert(QStringLiteral("EMV91"), QString::fromLatin1(arpc.toHex().toUpper()));
    }
    return answer;
}

ReplyPlan SandboxGateway::answer(const HttpRequest &request)
{
    // Raised before the checks below, so refused requests use up a number as well and "seq" runs
    // without gaps within a run.
    ++m_sequence;
    const QByteArray json = "application/json";
    if (request.method != "POST") {
        journal(request, {}, false, QStringLiteral("not-post"));
        return ReplyPlan::response(405, "text/plain", "POST only\n");
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        journal(request, {}, false, QStringLiteral("malformed"));
        return ReplyPlan::response(400, json, R"({"Status":"fail","ResponseText":"Malformed request"})");
    }
    const QJsonObject fields = doc.object();
    const QString scenario = scenarioFor(fields);

    // These never bring an answer to the application, so nothing goes on record.
    if (scenario == QLatin1String("never")) {
        journal(request, fields, true, scenario);
        return ReplyPlan::never();
    }
    if (scenario == QLatin1String("html-error")) {
        journal(request, fields, true, scenario);
        return ReplyPlan::response(200, "text/html",
                                   "<html><head><title>Gateway error</title></head>"
                                   "<body><h1>Service temporarily unavailable</h1></body></html>\n");
    }
    if (scenario == QLatin1String("http-500")) {
        journal(request, fields, true, scenario, QStringLiteral("096"));
        return ReplyPlan::response(500, json,
                                   R"({"Status":"fail","ResponseCode":"096","ResponseText":"SYSTEM ERROR"})");
    }
    // Read, then the connection goes: the request was not processed.
    if (scenario == QLatin1String("close") || scenario == QLatin1String("reset")) {
        journal(request, fields, true, scenario);
        return scenario == QLatin1String("close") ? ReplyPlan::closeAfterRead() : ReplyPlan::resetAfterRead();
    }

    const QString operation = Ledger::operationFor(fields);
    QJsonObject answer;
    if (!operation.isEmpty()) {
        answer = followUp(operation, fields);
    } else if (!fields.value(QStringLiteral("CardToken")).toString().isEmpty()
               && !m_ledger.knowsToken(fields.value(QStringLiteral("CardToken")).toString())) {
        answer = followUp(QStringLiteral("token-sale"), fields);
    } else {
        // Provisional for an incremental authorization: if increment() below finds no open
        // authorization, the answer is built again with 012, under the same reference because the
        // counter has not moved.
        answer = approvalOrDecline(fields, processorCode(fields));
        const QString type = fields.value(QStringLiteral("TransType")).toString();
        const bool approved = answer.value(QStringLiteral("Status")).toString() == QLatin1String("success");
        // The recorded amount is the answer's "AuthAmt", not the request's "MainAmt": a sale of
        // "5010" goes on record as 2505. "IncrementalAuth" is not a recorded type, so it gets no
        // entry of its own and only raises the one it names.
        if (approved && Ledger::isRecorded(type))
            m_ledger.record(answer.value(QStringLiteral("NewGTRC")).toString(), type,
                            answer.value(QStringLiteral("AuthAmt")).toString().toLongLong(), fields);
        // An incremental authorization raises the open authorization it names; its
        // "NewGTRC" then names that authorization too. Of anything else: 012.
        if (approved && type.compare(QLatin1String("IncrementalAuth"), Qt::CaseInsensitive) == 0
            && !m_ledger.increment(fields.value(QStringLiteral("GTRC")).toString(),
                                   answer.value(QStringLiteral("NewGTRC")).toString(),
                                   answer.value(QStringLiteral("AuthAmt")).toString().toLongLong()))
            answer = approvalOrDecline(fields, QStringLiteral("012"));
    }
    // Written with the final code and before the reply plan is returned, so the line is in the
    // file by the time a client has its answer.
    journal(request, fields, true, scenario, answer.value(QStringLiteral("ResponseCode")).toString());

    // Delivery amounts such as "6004" do not have the 5xyz form, so for a new sale without a token
    // the body delivered in these ways is an ordinary approval.
    const QByteArray body = compact(answer);
    if (scenario == QLatin1String("split"))
        return ReplyPlan::split(200, json, body, m_options.pieces, m_options.pauseMs);
    if (scenario == QLatin1String("chunked")) {
        QList<QByteArray> parts;
        const int n = qMax(1, m_options.pieces);
        // Cuts the body into at most n parts, the last taking the rest: 100 bytes in 3 parts give
        // 33, 33 and 34. With --pieces 0 there is still one part. A body of 2 bytes with n = 3
        // uses steps of 1 and stops after two parts, since an empty chunk would mark the end of a
        // chunked response.
        const int step = qMax(1, int(body.size()) / n);
        for (int i = 0; i < n && i * step < body.size(); ++i)
            parts << body.mid(i * step, i == n - 1 ? -1 : step);
        return ReplyPlan::chunked(200, json, parts, m_options.pauseMs);
    }
    if (scenario == QLatin1String("slow"))
        return ReplyPlan::response(200, json, body, m_options.slowMs);
    // Processed and on record, but the answer comes too late or never.
    if (scenario == QLatin1String("late"))
        return ReplyPlan::response(200, json, body, m_options.lateMs);
    // Unlike "close", the ledger has already handled the request, so a sale lost this way can
    // still be voided by its trace number.
    if (scenario == QLatin1String("lost"))
        return ReplyPlan::closeAfterRead();
    return ReplyPlan::response(200, json, body);
}

// answer() passes "token-sale" only for a token the ledger does not know, so the token check of
// the update fails and gives 014 without changing anything.
QJsonObject SandboxGateway::followUp(const QString &operation, const QJsonObject &request)
{
    const QString reference = freshReference();
    // A sale with a token this gateway never issued is refused like an unknown token.
    QJsonObject answer = operation == QLatin1String("token-sale")
        ? m_ledger.apply(QStringLiteral("token-update"), request, reference)
        : m_ledger.apply(operation, request, reference);
    // Added to refusals too, though the ledger then holds nothing under it: a later follow-up
    // quoting it gets 012.
    answer.insert(QStringLiteral("NewGTRC"), reference);
    for (const char *echo : {"GMID", "GTID", "SourceTraceNum", "GTRC"}) {
        const QString key = QString::fromLatin1(echo);
        if (request.contains(key))
            answer.insert(key, request.value(key).toString());
    }
    return answer;
}

void SandboxGateway::journal(const HttpRequest &request, const QJsonObject &fields, bool parsed,
                             const QString &scenario, const QString &responseCode)
{
    if (!m_journal.isOpen())
        return;
    QJsonObject line;
    line.insert(QStringLiteral("seq"), double(m_sequence));
    line.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    line.insert(QStringLiteral("method"), QString::fromLatin1(request.method));
    line.insert(QStringLiteral("target"), QString::fromLatin1(request.target));
    line.insert(QStringLiteral("contentType"), QString::fromLatin1(request.header("Content-Type")));
    line.insert(QStringLiteral("contentLength"), QString::fromLatin1(request.header("Content-Length")));
    line.insert(QStringLiteral("bodyBytes"), double(request.body.size()));
    line.insert(QStringLiteral("json"), parsed);
    line.insert(QStringLiteral("tlsResumed"), request.tlsResumed);
    line.insert(QStringLiteral("scenario"), scenario);
    if (!responseCode.isEmpty())
        line.insert(QStringLiteral("responseCode"), responseCode);
    QJsonArray keys;
    QJsonObject values;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        // Names are listed openly even where the value is masked. An allowed value that is not a
        // JSON string appears as empty text.
        keys.append(it.key());
        values.insert(it.key(), isJournalSafe(it.key()) ? it.value().toString() : QString::fromLatin1(kMasked));
    }
    line.insert(QStringLiteral("keys"), keys);
    line.insert(QStringLiteral("values"), values);
    m_journal.write(compact(line) + '\n');
    // Flushed for each line, so that a program following the file sees a request at once and a
    // killed run keeps what was logged.
    m_journal.flush();
}

} // namespace gatewaysim
