#pragma once
// What nuvpos tells its user while a request runs: progress lines, waits and diagnoses on
// standard error; each response, one JSON object per line, on standard output.

#include "nuvsdk.h"

#include <QDateTime>
#include <QJsonObject>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace nuvpos {

// One line to standard error, whole, from any thread.
void say(const std::string &line);

// The long waits of a transaction: a line when one starts and one every 10 seconds while it
// lasts. Its own thread does the reminding; any thread starts or ends a wait.
class WaitReminder
{
public:
    WaitReminder();
    ~WaitReminder();
    // `limitSeconds`, when known, is how long the SDK waits.
    void start(const std::string &what, const std::string &limitSeconds = std::string());
    void end();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_what; // empty: no wait
    std::chrono::steady_clock::time_point m_since;
    unsigned m_generation = 0;
    bool m_quit = false;
    std::thread m_thread;
};

// Receives the callbacks of one request at a time. The SDK calls it on its own threads;
// the main thread waits for the outcome.
class ResponsePrinter : public nuv::iNUVManagerNotify
{
public:
    enum Outcome { Normal = 0, Error = 1, NoAnswer = 2 };

    explicit ResponsePrinter(WaitReminder &reminder) : m_reminder(reminder) {}

    // Arms the printer for request `index` (1-based).
    void expect(int index);
    Outcome wait(int seconds);
    // The last response as the SDK gave it (Latin-1) and its error code (-1 for none).
    std::string response();
    int code();

    void HttpsDataReceivedCallback(char *data) override { done("HttpsDataReceivedCallback", -1, data); }
    void HttpsErrorOccurredCallback(int code, char *data) override { done("HttpsErrorOccurredCallback", code, data); }
    void ICMErrorOccurredCallback(int code, char *data) override { done("ICMErrorOccurredCallback", code, data); }

private:
    void done(const char *name, int code, const char *data);

    WaitReminder &m_reminder;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_index = 0;
    bool m_done = false;
    int m_code = -1;
    std::string m_response;
};

// The steps of a transaction as the SDK reports them (its progress events), printed as
// progress lines; the waits among them go to the reminder.
class ProgressPrinter : public nuv::iNUVManagerProgressNotify
{
public:
    explicit ProgressPrinter(WaitReminder &reminder) : m_reminder(reminder) {}
    // One event: a flat JSON object with "Step", "SourceTraceNum", "Text" and, for a wait
    // that has a limit, "TimeoutSeconds".
    void TransactionProgress(char *json) override;
    // The entry mode of the last "CardRead" event since forgetCardRead() ("ChipContact", ...).
    std::string cardRead();
    void forgetCardRead();

private:
    WaitReminder &m_reminder;
    std::mutex m_mutex;
    std::string m_cardRead;
};

// The plain-text customer receipt of a card transaction that the gateway or the card
// approved or declined, or an empty text for any other outcome (no card, a failure to reach
// the gateway or the pinpad, a refused request). Built from the published keys of the
// response; the request gives the transaction's kind and, when the response carries no
// amount, the amount asked for; `cardRead` (the card-read step's entry mode) names the entry
// when the response does not. `code` is the error callback's code, -1 for none.
std::string customerReceipt(const QJsonObject &request, const QJsonObject &response, int code,
                            const std::string &cardRead, const QDateTime &when);

// Routes the SDK's log lines. Verbose: every line, as "category: text". Otherwise warnings
// and critical lines, and the gateway's reason for a failure.
void installLogHandler(bool verbose);

} // namespace nuvpos
