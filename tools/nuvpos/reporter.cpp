/*
 * Turns what the SDK reports into text for the user. Logs, progress events and answers go through
 * say(), which masks secrets and writes whole lines to standard error; done() also prints each
 * answer to standard output. Progress events start and end waits in WaitReminder, whose own thread
 * repeats the reminder, and an answer ends the wait too. For each request, expect() comes first,
 * then the SDK's callback lands in done() and releases the thread blocked in wait().
 * customerReceipt() keeps no state: it builds its text from the request, the response and the
 * card-read step.
 */
#include "reporter.h"

#include "secrets.h"
#include "stdoutwatch.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace nuvpos {

namespace {

std::mutex g_sayMutex;
bool g_verbose = false;
// Guards `last` in logHandler(). say() is called while it is held, so the lock order is this one,
// then g_sayMutex.
std::mutex g_lastTlsMutex;

// The SDK's texts are Latin-1; the terminal wants UTF-8.
std::string latin1ToUtf8(const char *data)
{
    std::string utf8;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(data); p && *p; ++p) {
        if (*p < 0x80) {
            utf8 += char(*p);
        } else {
            // Latin-1 codes equal Unicode code points, so two bytes are enough: 0xE9 becomes 0xC3
            // (0xC0 | 3) and 0xA9 (0x80 | 0x29). A null pointer gives an empty string.
            utf8 += char(0xC0 | (*p >> 6));
            utf8 += char(0x80 | (*p & 0x3F));
        }
    }
    return utf8;
}

// Qt's name of a network failure in words a cashier's technician can act on.
std::string networkErrorWords(const QString &name)
{
    static const struct
    {
        const char *name;
        const char *words;
    } table[] = {
        {"ConnectionRefusedError", "connection refused (is the gateway running at that address and port?)"},
        {"HostNotFoundError", "host name not found (DNS)"},
        {"TimeoutError", "no connection within the time limit"},
        {"RemoteHostClosedError", "the gateway closed the connection"},
        {"SslHandshakeFailedError", "TLS handshake failed: the gateway's certificate was not accepted"},
        {"ProtocolUnknownError", "the URL is not https; nothing was sent"},
        {"NetworkSessionFailedError", "no network"},
        {"UnknownNetworkError", "network error"},
    };
    for (const auto &row : table) {
        if (name == QLatin1String(row.name))
            return std::string(row.words) + " [" + row.name + "]";
    }
    // A name outside the table is shown as it came, so a new kind of failure is still reported.
    return name.toStdString();
}

void logHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString category = QString::fromLatin1(context.category ? context.category : "default");
    if (g_verbose)
        say(category.toStdString() + ": " + message.toStdString());
    if (g_verbose)
        return;
    // In quiet mode the gateway's debug lines are searched for two known texts and otherwise
    // dropped; they never reach the warning test below.
    if (category == QLatin1String("nuv.gateway") && type == QtDebugMsg) {
        static const QString error = QStringLiteral("HttpsClient: error ");
        if (message.startsWith(error)) {
            say("nuvpos: gateway failure: " + networkErrorWords(message.mid(error.size())));
        } else if (message.contains(QLatin1String("onSslErrors "))) {
            // 12 is the length of "onSslErrors " with its space, so what remains is the list of
            // errors, joined below into one line.
            QString checks = message.mid(message.indexOf(QLatin1String("onSslErrors ")) + 12).trimmed();
            checks.replace(QLatin1String("\r\n"), QLatin1String("; "));
            checks.remove(QLatin1String("SSL:"));
            // The reply and its manager both report the same errors.
            static std::string last;
            std::lock_guard<std::mutex> lock(g_lastTlsMutex);
            // Compared with the previous text only: A, A, B prints A and B. Since `last` starts
            // empty, an empty list prints nothing.
            if (checks.toStdString() != last)
                say("nuvpos: gateway TLS check failed: " + checks.toStdString());
            last = checks.toStdString();
        }
        return;
    }
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        say(category.toStdString() + ": " + message.toStdString());
}

} // namespace

void say(const std::string &line)
{
    // Masked before g_sayMutex is taken: hideSecrets() has a lock of its own, and this way the two
    // are not held together.
    const std::string shown = hideSecrets(line);
    std::lock_guard<std::mutex> lock(g_sayMutex);
    std::fprintf(stderr, "%s\n", shown.c_str());
    std::fflush(stderr);
}

// run() uses the other members at once, so m_thread must stay the last one declared: members are
// built in that order, and the thread must not start before the mutex and the condition exist.
WaitReminder::WaitReminder() : m_thread([this] { run(); }) {}

WaitReminder::~WaitReminder()
{
    {
        // Set under the lock so that run() can't miss it between testing m_quit and going to
        // sleep. The join must follow, as destroying a running std::thread ends the process.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void WaitReminder::start(const std::string &what, const std::string &limitSeconds)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The same wait reported again keeps its start time and prints nothing, so repeated events
        // don't set the reminder's clock back.
        if (m_what == what)
            return;
        m_what = what;
        m_since = std::chrono::steady_clock::now();
        // The generation tells run() that its wait is over even when the next one has the same
        // text, which comparing m_what would not show.
        ++m_generation;
    }
    // Printed after m_mutex is released, so a slow terminal doesn't hold up the other threads that
    // use the reminder.
    say("nuvpos: waiting for " + what + (limitSeconds.empty() ? std::string() : " (up to " + limitSeconds + " s)"));
    m_changed.notify_all();
}

void WaitReminder::end()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_what.clear();
        ++m_generation;
    }
    m_changed.notify_all();
}

void WaitReminder::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quit) {
        if (m_what.empty()) {
            // No predicate is needed: after a wake-up, spurious or not, the outer loop tests
            // m_quit and m_what again.
            m_changed.wait(lock);
            continue;
        }
        const unsigned generation = m_generation;
        int reminders = 0;
        // Every 10 s of the same wait, until it ends or another begins.
        while (!m_quit && generation == m_generation) {
            // Counted from the start of the wait, not from the last line, so delays don't add up:
            // the third reminder is due at m_since + 30 s.
            const auto next = m_since + std::chrono::seconds(10 * (reminders + 1));
            // True means the wait ended, changed or the object is being destroyed; false means the
            // 10 seconds ran out and a line is due.
            if (m_changed.wait_until(lock, next, [&] { return m_quit || generation != m_generation; }))
                break;
            ++reminders;
            // Built while the lock is held, because m_what may change as soon as it is released
            // for printing. The loop condition then tests the generation again.
            const std::string line =
                "nuvpos: still waiting for " + m_what + ", " + std::to_string(10 * reminders) + " s so far";
            lock.unlock();
            say(line);
            lock.lock();
        }
    }
}

void ResponsePrinter::expect(int index)
{
    // Call this before posting the request: it clears the stored answer, so one that came earlier
    // would be lost and wait() would run to its limit.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_index = index;
    m_done = false;
    m_code = -1;
    m_response.clear();
}

ResponsePrinter::Outcome ResponsePrinter::wait(int seconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate also covers an answer that arrived before this call, which then returns at
    // once.
    if (!m_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; }))
        return NoAnswer;
    // Code 0 counts as an error too; only a negative code, -1 from the data callback, is a normal
    // answer.
    return m_code >= 0 ? Error : Normal;
}

std::string ResponsePrinter::response()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_response;
}

int ResponsePrinter::code()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_code;
}

void ResponsePrinter::done(const char *name, int code, const char *data)
{
    m_reminder.end();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first callback after expect() wins; later ones for the same request are neither printed
    // nor stored.
    if (m_done)
        return;
    const std::string utf8 = latin1ToUtf8(data);
    if (code >= 0)
        say("nuvpos: [" + std::to_string(m_index) + "] " + name + " (code " + std::to_string(code) + ")");
    else
        say("nuvpos: [" + std::to_string(m_index) + "] " + name);
    // Standard output carries the responses and nothing else; a write that fails means its
    // reader has gone.
    const std::string shown = hideSecrets(utf8);
    // The flush makes a failed write show here; output to a pipe would otherwise sit in the buffer
    // and fail later, unnoticed.
    if (std::printf("%s\n", shown.c_str()) < 0 || std::fflush(stdout) != 0)
        standardOutputFailed();
    // Kept in the SDK's Latin-1 and unmasked, unlike the printed text. m_done is set last, so a
    // thread released from wait() finds the response already printed and stored.
    m_response = data ? data : "";
    m_code = code;
    m_done = true;
    m_cv.notify_all();
}

std::string ProgressPrinter::cardRead()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cardRead;
}

void ProgressPrinter::forgetCardRead()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cardRead.clear();
}

namespace {

QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// Whole cents as money: "1250" is "12.50", "-150" is "-1.50".
QString money(const QString &cents)
{
    bool ok = false;
    const qlonglong value = cents.toLongLong(&ok);
    // Text that is not a whole number is returned unchanged; an empty amount stays empty and its
    // receipt line is left out.
    if (!ok)
        return cents;
    // The sign is split off first because -5 / 100 is 0 and would lose it; this way "-5" becomes
    // "-0.05".
    const qlonglong whole = value < 0 ? -value : value;
    return QStringLiteral("%1%2.%3")
        .arg(value < 0 ? QStringLiteral("-") : QString())
        .arg(whole / 100)
        .arg(whole % 100, 2, 10, QLatin1Char('0'));
}

QString entryWords(const QString &mode)
{
    static const struct
    {
        const char *mode;
        const char *words;
    } table[] = {
        {"ChipContact", "Chip"}, {"ChipContactless", "Contactless chip"},        {"Proximity", "Contactless"},
        {"Swipe", "Swiped"},     {"EMVFallback2Swip", "Swiped (chip fallback)"}, {"Manual", "Keyed"},
    };
    for (const auto &row : table)
        if (mode == QLatin1String(row.mode))
            return QString::fromLatin1(row.words);
    return mode;
}

// A processor's own code: three characters from "0" on, such as "005" or "0N7".
bool isProcessorDecline(const QString &code)
{
    return code.size() == 3 && code.startsWith(QLatin1Char('0')) && code != QLatin1String("000");
}

} // namespace

std::string customerReceipt(const QJsonObject &request, const QJsonObject &response, int code,
                            const std::string &cardRead, const QDateTime &when)
{
    // Without a card number in the response there is no receipt, whatever the outcome.
    const QString account = text(response, _CardNum_);
    if (account.isEmpty())
        return std::string();
    // `approved` needs a negative code and `declined` one from 0 up, so they can't both hold.
    // Other errors, such as a timeout, match neither and give an empty text.
    const bool approved = code < 0 && text(response, _Status_) == QLatin1String(_SUCCESS_);
    const bool declined =
        code >= 0 && (code == TAMRIX_ERR_PINPAD_DECLINED || isProcessorDecline(text(response, _ErrorCode_)));
    if (!approved && !declined)
        return std::string();

    QStringList lines;
    // Pads the label to 16 columns so the values line up, and skips empty values, so callers can
    // pass optional fields without testing them.
    auto line = [&lines](const char *label, const QString &value) {
        if (!value.isEmpty())
            lines << QString::fromLatin1(label).leftJustified(16) + value;
    };
    const QString rule(40, QLatin1Char('-'));
    lines << rule;
    lines << QStringLiteral("Merchant %1  Terminal %2").arg(text(response, _GMID_), text(response, _GTID_));
    lines << when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString kind = text(request, _TransType_).toUpper();
    lines << (kind.isEmpty() ? QStringLiteral("SALE") : kind);
    line("Card", account);
    QString entry = text(response, "EntryMode");
    if (entry.isEmpty())
        entry = QString::fromStdString(cardRead);
    line("Entry", entryWords(entry));
    line("Application", text(response, _ReceiptAppLabel_));
    line("AID", text(response, _ReceiptAID_));
    // The authorized amount takes precedence over the requested one, as the two may differ.
    QString amount = text(response, _AuthAmt_);
    if (amount.isEmpty())
        amount = text(request, _MainAmt_);
    line("Amount", money(amount));
    line("Approval code", approved ? text(response, _AuthCode_) : QString());
    const QString verification = text(response, _ReceiptVerification_);
    line("Verification", verification);
    const QString tvr = text(response, _ReceiptTVR_), tsi = text(response, _ReceiptTSI_);
    // Printed when either value is present, with "-" for the absent one.
    if (!tvr.isEmpty() || !tsi.isEmpty())
        lines << QStringLiteral("TVR %1  TSI %2")
                     .arg(tvr.isEmpty() ? QStringLiteral("-") : tvr, tsi.isEmpty() ? QStringLiteral("-") : tsi);
    const QString cryptogram = text(response, _ReceiptCryptogram_);
    // trimmed() drops the leading space left when the cryptogram has no type.
    if (!cryptogram.isEmpty())
        lines << QStringLiteral("%1 %2").arg(text(response, _ReceiptCryptogramType_), cryptogram).trimmed();
    lines << (approved ? QStringLiteral("APPROVED") : QStringLiteral("DECLINED"));
    if (!approved)
        line("Reason", text(response, _ResponseText_));
    // The signature line appears on approved receipts alone, and only for these two exact
    // verification texts.
    if (approved
        && (verification == QLatin1String("Signature") || verification == QLatin1String("PIN and signature"))) {
        lines << QString() << QStringLiteral("X") + QString(30, QLatin1Char('_'))
              << QStringLiteral("Cardholder signature");
    }
    lines << rule << QString(); // a blank line between receipts
    return lines.join(QLatin1Char('\n')).toStdString() + "\n";
}

void ProgressPrinter::TransactionProgress(char *json)
{
    // The waits a cashier stands through, in the words nuvpos uses for them.
    static const struct
    {
        const char *step;
        const char *what;
    } waits[] = {
        {"WaitingForCard", "the card (insert, swipe, tap or key it on the pinpad)"},
        {"WaitingForPin", "the PIN on the pinpad"},
        {"WaitingForCustomer", "the customer's answer on the pinpad"},
        {"SendingToGateway", "the gateway"},
    };
    // The event is Latin-1 but Qt's parser wants UTF-8. Text that doesn't parse gives an empty
    // object, hence an empty step, which ends the wait below.
    const QJsonObject event = QJsonDocument::fromJson(QString::fromLatin1(json).toUtf8()).object();
    const std::string step = event.value(QStringLiteral("Step")).toString().toStdString();
    const std::string text = event.value(QStringLiteral("Text")).toString().toStdString();
    say("nuvpos: " + step + (text.empty() ? std::string() : ": " + text));
    // Stored for customerReceipt(), then carries on: "CardRead" is not in the table, so it also
    // ends the wait for the card.
    if (step == "CardRead") {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cardRead = text;
    }
    for (const auto &wait : waits) {
        if (step == wait.step) {
            // TimeoutSeconds has to be a JSON string; toString() gives an empty text for a number,
            // and the line then omits the limit.
            m_reminder.start(wait.what, event.value(QStringLiteral("TimeoutSeconds")).toString().toStdString());
            return;
        }
    }
    // Any step outside the table means the transaction has moved on, so the current wait ends.
    m_reminder.end();
}

void installLogHandler(bool verbose)
{
    // g_verbose is a plain bool that logging threads read without a lock, so it is set before the
    // handler is installed.
    g_verbose = verbose;
    qInstallMessageHandler(logHandler);
}

} // namespace nuvpos
