/*
 * Runs a simulated pinpad and two HTTPS gateways on loopback, and writes the application directory
 * that gives the SDK the pinpad's port and the CA of one gateway. Rig::start() creates these
 * servers, so it has to succeed before a scenario is set or a request posted. The gateway's
 * handler shapes its answers by the reply modes set on the rig, while signal handlers record what
 * the simulators saw. Delegate and ProgressLog store the callbacks under one shared sequence
 * counter. waitUntil() keeps the event loop turning, without which the simulators cannot answer.
 */
#include "e2erig.h"

#include "credentials.h"
#include "simulatedpinpad.h"
#include "testcards.h"
#include "throwawaytls.h"
#include "tlspinpadserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QEventLoop>
#include <QTimer>

namespace e2e {

namespace {

// One form of card data to look for. A hit is reported by `name`, so the value itself need not be
// shown; `expiry` marks the pattern that firstWithCardData() skips unless asked for it.
struct CardValue
{
    QString name;
    QRegularExpression pattern;
    bool expiry;
};

QList<CardValue> makeCardValues()
{
    namespace c = pinpadsim::cards;
    // Escaping makes each character of a value match only itself, and ignoring case lets one entry
    // find hex digits written either way.
    auto literal = [](const QString &name, const QByteArray &value) {
        return CardValue{name,
                         QRegularExpression(QRegularExpression::escape(QString::fromLatin1(value)),
                                            QRegularExpression::CaseInsensitiveOption),
                         false};
    };
    const QByteArray pan(c::kPan);
    const QByteArray track2 = c::track2("101");
    // The chip's form of track 2, as hex digits: 'D' is the field separator and the final 'F' is
    // filler.
    const QByteArray emv57 = pan + 'D' + c::kExpiry + "201" + "000000000" + 'F';
    const QByteArray emv99 = QByteArray(QByteArray(c::kPinBlock) + c::kKsn).toHex();
    QList<CardValue> out{literal(QStringLiteral("account number"), pan),
                         literal(QStringLiteral("account number (hex)"), pan.toHex()),
                         literal(QStringLiteral("track 2"), track2),
                         literal(QStringLiteral("track 2 (hex)"), track2.toHex()),
                         literal(QStringLiteral("EMV 57"), emv57),
                         literal(QStringLiteral("EMV 99"), emv99),
                         literal(QStringLiteral("PIN block"), c::kPinBlock),
                         literal(QStringLiteral("PIN block (hex)"), QByteArray(c::kPinBlock).toHex()),
                         literal(QStringLiteral("KSN"), c::kKsn),
                         literal(QStringLiteral("KSN (hex)"), QByteArray(c::kKsn).toHex()),
                         literal(QStringLiteral("encrypted block"), c::kEncryptedBlock)};
    // EMV 5A is the account number itself. Expiry: YYMM as the card holds it, MMYY as
    // the SDK reports it, YYMMDD of tag 5F24; only as a number of its own.
    out << CardValue{QStringLiteral("expiry date"),
                     QRegularExpression(QStringLiteral("(?<![0-9])(?:%1|%2|%3)(?![0-9])")
                                            .arg(QLatin1String(c::kExpiry), QStringLiteral("1230"),
                                                 QLatin1String(c::kExpiry) + QLatin1String("31"))),
                     true};
    return out;
}

// True only if every byte was accepted; an existing file is replaced.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// Sends the CA along behind the server's own certificate. That alone makes no client trust it:
// start() also has to write the CA to the file that the SDK's configuration names.
QSslConfiguration serverTls(const gatewaysim::ThrowAwayTls &made)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain({made.certificate, made.caCertificate});
    tls.setPrivateKey(made.key);
    return tls;
}

// Shared by Delegate and ProgressLog, so the numbers order results against progress events, across
// instances too. It is not reset between runs, so compare the numbers and do not expect them to
// start at 0.
QAtomicInt g_sequence;

// A flat JSON object of strings into `fields`; false when the text is anything else.
bool decodeFlat(const QByteArray &latin1, QMap<QString, QString> &fields)
{
    // fromJson() expects UTF-8, so Latin-1 input is converted first: the single byte E9 becomes C3
    // A9 instead of an invalid sequence.
    const QJsonDocument doc = QJsonDocument::fromJson(QString::fromLatin1(latin1).toUtf8());
    bool flat = doc.isObject();
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // The loop goes on after a value that is not a string, so {"a":"1","b":2} returns false
        // but still leaves a="1" and an empty b in `fields`.
        if (!it.value().isString())
            flat = false;
        fields.insert(it.key(), it.value().toString());
    }
    return flat;
}

} // namespace

const char *kindName(int kind)
{
    switch (kind) {
    case Outcome::Data: return "HttpsDataReceivedCallback";
    case Outcome::HttpsError: return "HttpsErrorOccurredCallback";
    // Any other number lands here too, so the caller gets a name for every value.
    default: return "ICMErrorOccurredCallback";
    }
}

// ---- delegate ----

void Delegate::add(Outcome::Kind kind, int code, const char *data)
{
    Outcome o;
    o.kind = kind;
    o.code = code;
    // A deep copy, so the outcome does not depend on the caller's buffer after this call. A null
    // pointer gives an empty array, which is stored as not well formed.
    o.json = QByteArray(data);
    o.wellFormed = decodeFlat(o.json, o.response);
    // Taken before the lock, so two threads may append in the opposite order to their numbers. Go
    // by `sequence`, not by list position, when order matters.
    o.sequence = g_sequence.fetchAndAddOrdered(1);
    QMutexLocker lock(&m_mutex);
    m_outcomes << o;
}

// The text is copied and decoded before the lock is taken, so readers wait only for the append.
void ProgressLog::TransactionProgress(char *json)
{
    ProgressEvent e;
    e.json = QByteArray(json);
    e.wellFormed = decodeFlat(e.json, e.fields);
    e.sequence = g_sequence.fetchAndAddOrdered(1);
    QMutexLocker lock(&m_mutex);
    m_events << e;
}

QList<ProgressEvent> ProgressLog::events() const
{
    QMutexLocker lock(&m_mutex);
    return m_events;
}

// An event without the key compares as an empty string, so an empty `trace` selects exactly the
// events that carry no trace number or an empty one.
QList<ProgressEvent> ProgressLog::withTrace(const QString &trace) const
{
    QMutexLocker lock(&m_mutex);
    QList<ProgressEvent> out;
    for (const ProgressEvent &e : m_events)
        if (e.fields.value(QStringLiteral("SourceTraceNum")) == trace)
            out << e;
    return out;
}

QList<Outcome> Delegate::outcomes() const
{
    QMutexLocker lock(&m_mutex);
    return m_outcomes;
}

int Delegate::count() const
{
    QMutexLocker lock(&m_mutex);
    return m_outcomes.size();
}

// Goes by the trace number inside the answer. An answer that did not decode to an object has none,
// so look for it through outcomes().
QList<Outcome> Delegate::withTrace(const QString &trace) const
{
    QMutexLocker lock(&m_mutex);
    QList<Outcome> out;
    for (const Outcome &o : m_outcomes)
        if (o.response.value(QStringLiteral("SourceTraceNum")) == trace)
            out << o;
    return out;
}

// Returns whether `done` holds at the end. It is called about once a millisecond and again after
// the loop, so it has to be cheap and repeatable.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // Not QTest::qWaitFor: it sleeps 10 ms between rounds, and the simulators, which run on
    // this thread, would answer every message that much late.
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // Gives pending deleteLater() calls a chance to run before the check, so that `done` can
        // also wait for an object to go away.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (done())
            loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    deadline.start(timeoutMs);
    loop.exec();
    // Asked once more, so a condition that came true just as the deadline fired still counts.
    return done();
}

// "A=1;B=;C" gives A="1" and empty values for B and C. Only the first '=' splits an item, so
// "X=a=b" gives X="a=b"; a value cannot hold ';'. A repeated key keeps its last value.
QMap<QString, QString> pairsOf(const QString &text)
{
    QMap<QString, QString> out;
    for (const QString &item : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int eq = item.indexOf(QLatin1Char('='));
        if (eq < 0)
            out.insert(item, QString());
        else
            out.insert(item.left(eq), item.mid(eq + 1));
    }
    return out;
}

// ---- rig ----

Rig::Rig() = default;

// The servers go first, while the members that their handlers use, such as m_sandbox and the
// record lists, still exist. After a failed start() some of these pointers are null, and resetting
// them does nothing.
Rig::~Rig()
{
    m_pinpad.reset();
    m_gateway.reset();
    m_untrusted.reset();
}

// The first failure fills *error, which must not be null, and returns false. Servers started
// before that stay up until the rig is destroyed.
bool Rig::start(QString *error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    // The environment belongs to the whole process, so a second rig would redirect the first one's
    // application directory.
    qputenv("NUVSDK_APP_DIR", m_dir.path().toLocal8Bit());
    QDir root(m_dir.path());
    for (const char *sub : {"conf/Ingenico", "signature", "certificate/PinPad"})
        root.mkpath(QString::fromLatin1(sub));

    // Gateway: a throw-away CA, written where gateway/caCertificates names it.
    const gatewaysim::ThrowAwayTls made =
        gatewaysim::makeThrowAwayTls({QStringLiteral("localhost")}, {QHostAddress(QHostAddress::LocalHost)});
    if (!made.error.isEmpty()) {
        *error = made.error;
        return false;
    }
    if (!writeFile(root.filePath(QStringLiteral("certificate/gateway-ca.pem")), made.caCertificate.toPem())) {
        *error = QStringLiteral("cannot write the gateway CA");
        return false;
    }
    gatewaysim::SandboxGateway::Options options;
    options.slowMs = 1500;
    m_sandbox = std::make_unique<gatewaysim::SandboxGateway>(options);
    // The refuse, http-500, never and close modes return before the sandbox is asked, so it knows
    // nothing of such a Void. Any other value of m_voidReply falls through to the normal answer.
    m_gateway = std::make_unique<gatewaysim::HttpsServer>(serverTls(made), [this](const gatewaysim::HttpRequest &r) {
        const bool isVoid = QJsonDocument::fromJson(r.body).object().value(QStringLiteral("TransType")).toString()
            == QLatin1String("Void");
        if (isVoid && m_voidReply == QLatin1String("refuse"))
            return gatewaysim::ReplyPlan::response(
                200, "application/json", R"({"Status":"fail","ResponseCode":"096","ResponseText":"SYSTEM ERROR"})");
        if (isVoid && m_voidReply == QLatin1String("http-500"))
            return gatewaysim::ReplyPlan::response(500, "text/plain", "internal error\n");
        if (isVoid && m_voidReply == QLatin1String("never"))
            return gatewaysim::ReplyPlan::never();
        if (isVoid && m_voidReply == QLatin1String("close"))
            return gatewaysim::ReplyPlan::closeAfterRead();
        // Carried out and on record; the answer of the first Void is lost.
        if (isVoid && m_voidReply == QLatin1String("lose-first") && !m_voidAnswerLost) {
            // Only one Void loses its answer: a repeat takes the normal path below and reaches the
            // sandbox a second time. clearRecords() arms the loss again.
            m_voidAnswerLost = true;
            m_sandbox->answer(r);
            return gatewaysim::ReplyPlan::closeAfterRead();
        }
        gatewaysim::ReplyPlan plan = m_sandbox->answer(r);
        // Applies to every request that is not a Void, not just to sales. With an empty
        // m_saleReply the sandbox's plan goes out unchanged.
        if (!isVoid && !m_saleReply.isEmpty() && m_saleReply != QLatin1String("trickle"))
            return reframed(plan, m_saleReply);
        if (!isVoid && m_saleReply == QLatin1String("trickle")) {
            // The whole answer, a few bytes at a time, each after a pause.
            QByteArray all;
            for (const gatewaysim::ReplyPlan::Piece &p : qAsConst(plan.pieces))
                all += p.bytes;
            plan.pieces.clear();
            // The division rounds down, so there can be more pieces than asked for: 103 bytes in
            // 10 pieces gives a step of 10 and 11 pieces. The minimum of 1 keeps the loop moving
            // when the answer has fewer bytes than pieces. m_tricklePieces must not be 0.
            const int step = qMax(1, int(all.size()) / m_tricklePieces);
            for (int at = 0; at < all.size(); at += step)
                plan.pieces.append({at == 0 ? 0 : m_tricklePauseMs, all.mid(at, step)});
        }
        return plan;
    });
    connect(m_gateway.get(), &gatewaysim::HttpsServer::requestReceived, this, [this](const gatewaysim::HttpRequest &r) {
        // A body that is not a JSON object is stored as an empty object, so the list's length
        // still equals the number of requests.
        m_gatewayRequests << QJsonDocument::fromJson(r.body).object();
        if (m_onGatewayRequest)
            m_onGatewayRequest(m_gatewayRequests.last());
        // Cuts every pinpad connection while the gateway request is in progress. This comes after
        // the hook, so m_onGatewayRequest can still set m_dropPinpad for the very request it is
        // given.
        if (m_dropPinpad) {
            for (pinpadsim::SimulatedPinpad *pad : m_pinpad->devices())
                if (auto *socket = qobject_cast<QAbstractSocket *>(pad->device()))
                    socket->disconnectFromHost();
        }
    });
    if (!m_gateway->start()) {
        *error = QStringLiteral("gateway: ") + m_gateway->errorString();
        return false;
    }

    // The same gateway behind a certificate of another CA, which the SDK does not trust.
    const gatewaysim::ThrowAwayTls stranger =
        gatewaysim::makeThrowAwayTls({QStringLiteral("localhost")}, {QHostAddress(QHostAddress::LocalHost)});
    if (!stranger.error.isEmpty()) {
        *error = stranger.error;
        return false;
    }
    // Answers from the same sandbox, so a transaction that did get through here would show up
    // beside those of the trusted gateway.
    m_untrusted =
        std::make_unique<gatewaysim::HttpsServer>(serverTls(stranger), [this](const gatewaysim::HttpRequest &r) {
            return m_sandbox->answer(r);
        });
    // Counts requests, not connections: a client that breaks off at the certificate leaves it at
    // 0.
    connect(m_untrusted.get(), &gatewaysim::HttpsServer::requestReceived, this, [this] { ++m_untrustedRequests; });
    if (!m_untrusted->start()) {
        *error = QStringLiteral("untrusted gateway: ") + m_untrusted->errorString();
        return false;
    }
    {
        // Port 0 lets the system choose a free port. The probe closes at the end of this block, so
        // m_refusedUrl then names a port on which the rig has no listener and a connection is
        // refused, unless another process takes the port.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            *error = QStringLiteral("no free port");
            return false;
        }
        m_refusedUrl = QStringLiteral("https://127.0.0.1:%1/").arg(probe.serverPort());
    }

    // Pinpad: test credentials where the SDK's TLS link reads them.
    const QString pinpadDir = root.filePath(QStringLiteral("certificate/PinPad"));
    pinpadsim::Credentials credentials;
    if (!pinpadsim::Credentials::generate(pinpadDir, {}, &credentials, error))
        return false;
    m_pinpad = std::make_unique<pinpadsim::TlsPinpadServer>();
    if (!m_pinpad->loadCredentials(credentials.serverCertificate, credentials.serverKey, credentials.caCertificate,
                                   error))
        return false;
    connect(m_pinpad.get(), &pinpadsim::TlsPinpadServer::deviceConnected, this,
            [this](pinpadsim::SimulatedPinpad *pad) {
                ++m_pinpadConnections;
                // The peak of what devices() lists at the moment of a connection, whereas
                // m_pinpadConnections adds up all connections since the last clearRecords().
                m_pinpadMostOpen = qMax(m_pinpadMostOpen, int(m_pinpad->devices().size()));
                connect(pad, &pinpadsim::SimulatedPinpad::messageReceived, this,
                        [this](const QByteArray &text) { m_pinpadReceived << text; });
                connect(pad, &pinpadsim::SimulatedPinpad::waitEndedByOffline, this,
                        [this](const QByteArray &number) { m_pinpadWaitsEnded << number; });
                connect(pad, &pinpadsim::SimulatedPinpad::messageSent, this, [this](const QByteArray &text) {
                    if (m_onPinpadSent)
                        m_onPinpadSent(text);
                });
                // The content is taken from the pad as soon as the signal comes and kept in the
                // rig, so a test can read it without the pad.
                connect(pad, &pinpadsim::SimulatedPinpad::fileReceived, this,
                        [this, pad](const QString &name) { m_files.insert(name, pad->receivedFiles().value(name)); });
            });
    connect(m_pinpad.get(), &pinpadsim::TlsPinpadServer::handshakeFailed, this, [this] { ++m_handshakeFailures; });
    if (!m_pinpad->listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("pinpad: ") + m_pinpad->errorString();
        return false;
    }

    // The port is known only once listen() has succeeded, so this text has to be built after it.
    // The CA path is relative to the application directory and must match the file written there
    // above.
    const QByteArray ini = "[gateway]\ncaCertificates=certificate/gateway-ca.pem\n\n"
                           "[pinpad]\nlink=tls\nhost=127.0.0.1\nport="
        + QByteArray::number(m_pinpad->serverPort()) + "\n";
    // The signature scenario's device takes signatures; the others do not. OFFLINE.K3Z is
    // the message form that UploadMessage rewrites.
    if (!writeFile(root.filePath(QStringLiteral("conf/nuvsdk.ini")), ini)
        || !writeFile(root.filePath(QStringLiteral("conf/com.morvane.gateway.pinpadNameList.ini")),
                      "[DeviceSupportELECSignature]\nSIMPINPAD-SIG=true\nSIMPINPAD=false\n")
        || !writeFile(root.filePath(QStringLiteral("conf/Ingenico/OFFLINE.K3Z")),
                      QByteArray("K3Z\x01\x02 This Lane Closed | This Lane Closed \xFF"))) {
        *error = QStringLiteral("cannot write the application directory");
        return false;
    }
    return true;
}

// Valid only after start() has created the server; before that m_pinpad is null. The same holds
// for setScenario().
quint16 Rig::pinpadPort() const
{
    return m_pinpad->serverPort();
}

void Rig::setScenario(const pinpadsim::Scenario &scenario)
{
    m_pinpad->setScenario(scenario);
}

// Takes settings separated by ';' and hands them to applyText() one per line. They are applied to
// a new Scenario, so a setting left out returns to its default instead of keeping its earlier
// value. Text that fails to parse leaves the current scenario in force.
bool Rig::setScenario(const QString &settings, QString *error)
{
    pinpadsim::Scenario sc;
    if (!sc.applyText(QString(settings).replace(QLatin1Char(';'), QLatin1Char('\n')), error))
        return false;
    setScenario(sc);
    return true;
}

// Forgets what was recorded, but keeps the scenario, the reply modes, the hooks and the sandbox.
// The trace counter goes on as well, so generated trace numbers do not repeat between the runs of
// one rig.
void Rig::clearRecords()
{
    m_pinpadReceived.clear();
    m_pinpadWaitsEnded.clear();
    m_files.clear();
    m_pinpadConnections = 0;
    m_pinpadMostOpen = 0;
    m_handshakeFailures = 0;
    m_untrustedRequests = 0;
    m_gatewayRequests.clear();
    m_voidAnswerLost = false;
}

// Starts from a complete sale and lets `pairs` change it: "MainAmt=250;GTID=" sets the amount to
// 250 and drops GTID, as an empty value removes the field. *trace receives the number to look for
// with withTrace(); it is empty when the pairs leave SourceTraceNum empty.
QByteArray Rig::request(const QString &pairs, QString *trace)
{
    QJsonObject r{{QStringLiteral("GMID"), QStringLiteral("e2e-merchant")},
                  {QStringLiteral("GTID"), QStringLiteral("e2e-terminal")},
                  {QStringLiteral("GMPW"), QStringLiteral("e2e-password")},
                  {QStringLiteral("TransType"), QStringLiteral("Sale")},
                  {QStringLiteral("MainAmt"), QStringLiteral("1000")}};
    const QMap<QString, QString> extra = pairsOf(pairs);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().isEmpty())
            r.remove(it.key());
        else
            r.insert(it.key(), it.value());
    }
    // A trace number the pairs give (or leave empty, so the SDK makes one) stands.
    const QString traceKey = QStringLiteral("SourceTraceNum");
    if (extra.contains(traceKey)) {
        *trace = extra.value(traceKey);
    } else {
        *trace = QStringLiteral("T%1").arg(++m_trace);
        r.insert(traceKey, *trace);
    }
    return QJsonDocument(r).toJson(QJsonDocument::Compact);
}

// Sends the sandbox's answer again in an unusual or broken form. `mode` is a name, or a name and a
// number as in "cut-length:50"; without a number the value is 0. A name that matches no branch
// ends up in the chunked one.
gatewaysim::ReplyPlan Rig::reframed(const gatewaysim::ReplyPlan &plan, const QString &mode)
{
    QByteArray all;
    for (const gatewaysim::ReplyPlan::Piece &p : plan.pieces)
        all += p.bytes;
    // The blank line ends the HTTP head, and the body starts 4 bytes after its first byte. A plan
    // without a complete head gives an empty body.
    const int headEnd = all.indexOf("\r\n\r\n");
    QByteArray body = headEnd < 0 ? QByteArray() : all.mid(headEnd + 4);
    const QString framing = mode.section(QLatin1Char(':'), 0, 0);
    const int given = mode.section(QLatin1Char(':'), 1).toInt();
    // With a body of 200 bytes, 50 stays 50 and -5 becomes 195.
    const int cut = given < 0 ? int(body.size()) + given : given; // negative: that many short of the whole
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n";
    gatewaysim::ReplyPlan out;
    if (framing == QLatin1String("no-status")) {
        // The HTTP framing stays valid here; only the JSON lacks its Status field.
        QJsonObject answer = QJsonDocument::fromJson(body).object();
        answer.remove(QStringLiteral("Status"));
        return gatewaysim::ReplyPlan::response(200, "application/json",
                                               QJsonDocument(answer).toJson(QJsonDocument::Compact));
    }
    if (framing == QLatin1String("late")) { // the whole answer, `cut` ms late
        // The number is a delay here: "late:2500" holds back the first piece for 2500 ms and
        // leaves the later pieces as they were. A negative number would be counted from the body
        // size, so give a positive one.
        out = plan;
        if (!out.pieces.isEmpty())
            out.pieces[0].delayMs = cut;
        return out;
    }
    if (framing == QLatin1String("html"))
        return gatewaysim::ReplyPlan::response(200, "text/html", "<html><body>Service unavailable</body></html>");
    if (framing == QLatin1String("100-first")) {
        // The interim response and the real one go out in a single piece, so the client has to
        // read on past the first head to find the final status.
        out.pieces.append({0, "HTTP/1.1 100 Continue\r\n\r\n" + all});
        return out;
    }
    if (framing == QLatin1String("cut-length")) {
        // Announces the full length but sends only `cut` bytes, so the client can tell from the
        // count that some are missing.
        out.pieces.append(
            {0, head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body.left(cut)});
    } else if (framing == QLatin1String("cut-close")) {
        // With neither a length nor chunks, the end of the connection ends the body. The framing
        // therefore cannot show the cut; only the incomplete JSON does.
        out.pieces.append({0, head + "\r\n" + body.left(cut)});
    } else if (framing == QLatin1String("short-length")) {
        // The reverse case: the whole body is sent, but a client that keeps to the announced
        // length reads only the first `cut` bytes.
        out.pieces.append({0, head + "Content-Length: " + QByteArray::number(cut) + "\r\n\r\n" + body});
    } else { // cut-chunked
        body = body.left(cut);
        QByteArray chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
        // Each chunk is its size in hex, then up to 16 bytes: a body of 40 goes out in chunks of
        // 10, 10 and 8 hex. The closing chunk of size 0 is left out, so the message stays
        // unfinished even when the body is whole.
        for (int at = 0; at < body.size(); at += 16)
            chunked += QByteArray::number(body.mid(at, 16).size(), 16) + "\r\n" + body.mid(at, 16) + "\r\n";
        out.pieces.append({0, chunked});
    }
    return out;
}

void Rig::post(nuv::iNUVManager *manager, const QString &url, const QByteArray &json)
{
    // The call takes writable char pointers. data() detaches each copy, so the caller's strings
    // cannot be changed through them; the buffers last only until this method returns.
    QByteArray u = url.toUtf8();
    QByteArray j = json;
    manager->postTransactionToUrl(u.data(), j.data());
}

// ---- logs ----

// Every level: the SDK's categories start at warning level, and the capture is only as good
// as the lines it sees. Echoed for diagnosis only, and never a line that holds card data.
LogCapture::LogCapture()
    : nuvtest::LogCapture(QStringLiteral("nuv.*=true\npinpad.*=true"),
                          [](const QString &line) { return firstWithCardData({line}, true) < 0; })
{}

// Returns the index of the first text that matches, or -1, in which case *which is left alone. The
// order of the list decides the name: a text with the EMV 57 value is reported as "account
// number", since that value begins with it and is tried first.
int firstWithCardData(const QStringList &texts, bool withExpiry, QString *which)
{
    // Compiled once, on first use. The echo filter calls this from whichever thread logs, and the
    // language guarantees that a local static is initialised by one thread while others wait.
    static const QList<CardValue> values = makeCardValues();
    for (int i = 0; i < texts.size(); ++i) {
        for (const CardValue &v : values) {
            if (v.expiry && !withExpiry)
                continue;
            if (v.pattern.match(texts.at(i)).hasMatch()) {
                if (which)
                    *which = v.name;
                return i;
            }
        }
    }
    return -1;
}

} // namespace e2e
