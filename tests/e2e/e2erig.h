#pragma once
// Whole transactions through the public API against both simulators in process: the
// gateway simulator over real TLS (its throw-away CA named by gateway/caCertificates) and the
// pinpad simulator behind its TLS server (pinpad/link=tls, generated client credentials).
// The simulators live on the test's main thread, so every wait here spins its event loop.

#include "httpsserver.h"
#include "logcapture.h"
#include "processresources.h"
#include "sandboxgateway.h"
#include "scenario.h"

#include "nuvsdk.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace pinpadsim {
class TlsPinpadServer;
}

namespace e2e {

// One callback as the application saw it, with its JSON decoded.
struct Outcome
{
    enum Kind { Data, HttpsError, IcmError };
    Kind kind = Data;
    int code = 0;
    QByteArray json;
    QMap<QString, QString> response; // empty when the JSON was not an object of strings
    bool wellFormed = false;
    int sequence = 0; // order among every callback and progress event of the process
};

// One progress event as the application's progress listener saw it.
struct ProgressEvent
{
    QByteArray json;
    QMap<QString, QString> fields; // empty when the JSON was not an object of strings
    bool wellFormed = false;
    int sequence = 0;
};

const char *kindName(int kind);

// The application's callback object. Callbacks arrive on SDK threads.
class Delegate : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *data) override { add(Outcome::Data, 0, data); }
    void HttpsErrorOccurredCallback(int code, char *data) override { add(Outcome::HttpsError, code, data); }
    void ICMErrorOccurredCallback(int code, char *data) override { add(Outcome::IcmError, code, data); }

    QList<Outcome> outcomes() const;
    int count() const;
    // Callbacks whose response carries this SourceTraceNum.
    QList<Outcome> withTrace(const QString &trace) const;

private:
    void add(Outcome::Kind kind, int code, const char *data);
    mutable QMutex m_mutex;
    QList<Outcome> m_outcomes;
};

// The application's progress listener. Events arrive on SDK threads.
class ProgressLog : public nuv::iNUVManagerProgressNotify
{
public:
    void TransactionProgress(char *json) override;

    QList<ProgressEvent> events() const;
    // Events whose "SourceTraceNum" is `trace`.
    QList<ProgressEvent> withTrace(const QString &trace) const;

private:
    mutable QMutex m_mutex;
    QList<ProgressEvent> m_events;
};

// Spins the event loop until `done` or `timeoutMs`.
bool waitUntil(const std::function<bool()> &done, int timeoutMs);

// "k=v;k=v" into a map (values may hold '=').
QMap<QString, QString> pairsOf(const QString &text);

class Rig : public QObject
{
    Q_OBJECT
public:
    Rig();
    ~Rig() override;

    // App dir, credentials, both simulators listening, conf/nuvsdk.ini written.
    bool start(QString *error);

    QString appDir() const { return m_dir.path(); }
    QString gatewayUrl() const { return m_gateway->url(); }
    // A port where nothing listens.
    QString refusedUrl() const { return m_refusedUrl; }
    // A TLS gateway whose certificate chains to a CA nobody trusts.
    QString untrustedUrl() const { return m_untrusted->url(); }
    int untrustedRequests() const { return m_untrustedRequests; }
    quint16 pinpadPort() const;

    void setScenario(const pinpadsim::Scenario &scenario);
    bool setScenario(const QString &settings, QString *error);
    void clearRecords();
    // Closes the pinpad's connections when the gateway receives a request.
    void setDropPinpadOnGatewayRequest(bool on) { m_dropPinpad = on; }
    // How the gateway answers a "Void": "" as its ledger says, "refuse" a 200 answer with
    // "Status" "fail", "http-500" an HTTP failure, "never" no answer at all, "close" the
    // connection closed after reading, "lose-first" the first Void (after clearRecords)
    // carried out and its answer lost, later ones as the ledger says.
    void setVoidReply(const QString &mode) { m_voidReply = mode; }
    // How the gateway answers anything but a "Void": "" as its ledger says, "trickle" the
    // ledger's answer in `pieces` pieces, `pauseMs` apart. Or carried out as the ledger says
    // and answered otherwise: "cut-length:N", "cut-close:N", "cut-chunked:N" the first N
    // bytes of the answer's body (N < 0: all but -N; with its Content-Length, ended by the
    // close, chunked), then the close; "short-length:N" the whole body under a Content-Length of N; "no-status"
    // the answer without "Status"; "html" an HTML page with 200; "100-first" a 100 Continue
    // before the answer; "late:N" the answer N ms late.
    void setSaleReply(const QString &mode, int pieces = 1, int pauseMs = 0)
    {
        m_saleReply = mode;
        m_tricklePieces = qMax(1, pieces);
        m_tricklePauseMs = pauseMs;
    }
    // What the gateway approved and what became of it.
    const gatewaysim::Ledger &gatewayLedger() const { return m_sandbox->ledger(); }

    // What the pinpad received, every connection in order, and how many connections it served.
    QList<QByteArray> pinpadReceived() const { return m_pinpadReceived; }
    // The waits the pinpad's offline message ended (SimulatedPinpad::waitsEndedByOffline),
    // every connection in order.
    QList<QByteArray> pinpadWaitsEnded() const { return m_pinpadWaitsEnded; }
    // Called on this thread as the gateway receives a request (before it answers), and as
    // the pinpad sends a message; empty functions remove them.
    void setOnGatewayRequest(std::function<void(const QJsonObject &)> hook) { m_onGatewayRequest = std::move(hook); }
    void setOnPinpadSent(std::function<void(const QByteArray &)> hook) { m_onPinpadSent = std::move(hook); }
    int pinpadConnections() const { return m_pinpadConnections; }
    // The most pinpad connections that were open at one time.
    int pinpadMostOpen() const { return m_pinpadMostOpen; }
    int pinpadHandshakeFailures() const { return m_handshakeFailures; }
    QMap<QString, QByteArray> pinpadFiles() const { return m_files; }
    // The gateway's received requests as JSON objects, in order.
    QList<QJsonObject> gatewayRequests() const { return m_gatewayRequests; }

    // A card request: the base sale (GMID, GTID, GMPW, TransType Sale, MainAmt 1000) with
    // `pairs` ("k=v;k=v", an empty value removes the key) and a fresh SourceTraceNum, unless
    // the pairs name one ("SourceTraceNum=": none, the SDK makes it; `trace` is then empty).
    QByteArray request(const QString &pairs, QString *trace);

    static void post(nuv::iNUVManager *manager, const QString &url, const QByteArray &json);

private:
    static gatewaysim::ReplyPlan reframed(const gatewaysim::ReplyPlan &plan, const QString &mode);

    QTemporaryDir m_dir;
    std::unique_ptr<gatewaysim::SandboxGateway> m_sandbox;
    std::unique_ptr<gatewaysim::HttpsServer> m_gateway;
    std::unique_ptr<gatewaysim::HttpsServer> m_untrusted;
    std::unique_ptr<pinpadsim::TlsPinpadServer> m_pinpad;
    QString m_refusedUrl;
    QList<QByteArray> m_pinpadReceived;
    QList<QByteArray> m_pinpadWaitsEnded;
    std::function<void(const QJsonObject &)> m_onGatewayRequest;
    std::function<void(const QByteArray &)> m_onPinpadSent;
    QMap<QString, QByteArray> m_files;
    int m_pinpadConnections = 0;
    int m_pinpadMostOpen = 0;
    int m_handshakeFailures = 0;
    int m_untrustedRequests = 0;
    QList<QJsonObject> m_gatewayRequests;
    int m_trace = 0;
    bool m_dropPinpad = false;
    QString m_voidReply;
    bool m_voidAnswerLost = false;
    QString m_saleReply;
    int m_tricklePieces = 1;
    int m_tricklePauseMs = 0;
};

// Collects every log line of the process while it lives: the SDK's and the pinpad's
// categories at debug level, everything else at its default. Lines are never printed
// (under NUV_TEST_VERBOSE, only those without card data).
class LogCapture : public nuvtest::LogCapture
{
public:
    LogCapture();
};

// Index of the first text that holds one of the simulator's card values (account number,
// tracks, PIN block, KSN, encrypted block, EMV 57/5A/99, their hexadecimal forms and, with
// `withExpiry`, the expiry date), or -1. `which` gets the value's name, never the value.
// The masked account number is not card data here.
int firstWithCardData(const QStringList &texts, bool withExpiry, QString *which = nullptr);

// Live threads, open descriptors and resident memory of this process.
using nuvtest::openFdCount;
using nuvtest::processUsage;
using nuvtest::ProcessUsage;
using nuvtest::residentKiB;
using nuvtest::taskCount;

// A message handler for long runs that keep the log out of their output.
inline void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace e2e
