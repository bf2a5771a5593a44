#include "httpsclient.h"

#include "gatewayfailure.h"
#include "logging.h"
#include "lowdelay.h"
#include "metatypes.h"
#include "settings.h"
#include "tlsfiles.h"
#include "waits.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMetaEnum>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include "gatewaythread.h"

#include <functional>
#include <utility>

namespace nuv {

std::atomic<int> HttpsClient::s_live{0};

namespace {

// The CA list the gateway's certificate must chain to: the system's, or the PEM bundle named
// by gateway/caCertificates, which replaces it. A bundle that cannot be read trusts nothing:
// a deployment that pins its gateway's CA must never fall back to every public CA.
QList<QSslCertificate> gatewayCaCertificates()
{
    const QString bundle = Settings::load().gatewayCaCertificates;
    if (bundle.isEmpty())
        return tls::systemCaCertificates();

    const QList<QSslCertificate> certificates = tls::certificatesFromFile(bundle);
    if (certificates.isEmpty())
        warnOnce(lcGateway(),
                 QStringLiteral("HttpsClient: gateway CA bundle %1 cannot be read or holds no PEM "
                                "certificate; no gateway certificate is trusted")
                     .arg(bundle));
    return certificates;
}

} // namespace

QSslConfiguration gatewayTlsConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Setting the list (even an empty one) also stops Qt from loading system roots on demand.
    config.setCaCertificates(gatewayCaCertificates());
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // TLS 1.0 and 1.1 are refused whatever the system's OpenSSL would allow.
    config.setProtocol(QSsl::TlsV1_2OrLater);
    return config;
}

namespace {

// TLS sessions of earlier clients, by gateway and trust: a new client resumes the last
// session with its gateway instead of making a full handshake. The CA list is part of the
// key, so a session verified under one trust is never resumed under another.
class SessionStore
{
public:
    static QByteArray keyFor(const QUrl &url, const QList<QSslCertificate> &cas)
    {
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(url.host().toUtf8() + ':' + QByteArray::number(url.port(443)));
        for (const QSslCertificate &ca : cas)
            hash.addData(ca.digest(QCryptographicHash::Sha256));
        return hash.result();
    }
    QByteArray ticket(const QByteArray &key)
    {
        QMutexLocker lock(&m_mutex);
        return m_tickets.value(key);
    }
    void keep(const QByteArray &key, const QByteArray &ticket)
    {
        if (ticket.isEmpty())
            return;
        QMutexLocker lock(&m_mutex);
        m_tickets.insert(key, ticket);
    }

private:
    QMutex m_mutex;
    QHash<QByteArray, QByteArray> m_tickets;
};

// Shared by the clients of every connector thread. Never destroyed: an exchange that is
// still finishing while the process exits must not find it gone.
SessionStore &sessions()
{
    static SessionStore *store = new SessionStore;
    return *store;
}

// The body of one post, readable once. Sequential, and reset() refuses: with upload
// buffering off Qt reads the body from here, and when its connection closes before the
// answer it must rewind the body to send it again, which this device does not allow.
//
// `mayRead` says whether Qt may have the body yet; while it says no, nothing is read and
// `onHeld` is told (on the reply's thread, which reads the body for Qt's HTTP thread).
// `onDrained` runs once, as Qt takes the last byte: from then on the body may be on its way
// to the gateway.
class OneShotBody : public QIODevice
{
public:
    OneShotBody(const QByteArray &body, std::function<bool()> mayRead, std::function<void()> onHeld,
                std::function<void()> onDrained)
        : m_body(body), m_mayRead(std::move(mayRead)), m_onHeld(std::move(onHeld)), m_onDrained(std::move(onDrained))
    {
        open(QIODevice::ReadOnly);
    }

    bool reset() override { return false; }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return (m_held ? 0 : m_body.size() - m_read) + QIODevice::bytesAvailable();
    }
    bool atEnd() const override { return m_read >= m_body.size() && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_read == 0 && m_body.size() > 0 && (m_held || !m_mayRead())) {
            if (!m_held && m_onHeld) {
                m_held = true;
                m_onHeld();
            }
            return 0;
        }
        const qint64 n = qMin<qint64>(maxSize, m_body.size() - m_read);
        if (n <= 0)
            return m_read >= m_body.size() ? -1 : 0;
        memcpy(data, m_body.constData() + m_read, size_t(n));
        m_read += n;
        if (m_read >= m_body.size() && m_onDrained)
            std::exchange(m_onDrained, nullptr)();
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const QByteArray m_body;
    qint64 m_read = 0;
    bool m_held = false; // refused once: never read, the reply is dropped
    std::function<bool()> m_mayRead;
    std::function<void()> m_onHeld;
    std::function<void()> m_onDrained;
};

QString sslErrorsText(const QList<QSslError> &errors)
{
    QString text;
    for (const QSslError &e : errors)
        text += QStringLiteral("SSL:") + e.errorString() + QStringLiteral("\r\n");
    return text;
}

} // namespace

QString currentThreadIdText()
{
    return QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16);
}

HttpsClient::HttpsClient()
{
    registerMetaTypes();
    s_live.fetch_add(1);
    m_network = gateway::onGatewayThread() ? gateway::network() : nullptr;
    if (!m_network) {
        m_ownNetwork = std::make_unique<gateway::Network>();
        m_network = m_ownNetwork.get();
    }
    m_manager = m_network->acquire();
}

// Nothing is emitted. The replies go with the client: the manager outlives it.
HttpsClient::~HttpsClient()
{
    for (const QPointer<QNetworkReply> &reply : qAsConst(m_replies)) {
        if (!reply)
            continue;
        QObject::disconnect(reply, nullptr, this, nullptr);
        // One still on its way ends now, its connection closed with it; one that failed or
        // finished has nothing left to end.
        if (!reply->isFinished() && reply->error() == QNetworkReply::NoError)
            reply->abort();
        // Now, not later: the manager's pool, and Qt's HTTP thread with it, may go in
        // release() below, and a reply deleted after that leaves its half on that thread
        // behind. (A client is never deleted from inside one of its replies' signals: its
        // worker goes by a deferred deletion.)
        delete reply;
    }
    QObject::disconnect(m_manager, nullptr, this, nullptr);
    m_network->release(m_manager);
    s_live.fetch_sub(1);
}

int HttpsClient::liveCount()
{
    return s_live.load();
}

void HttpsClient::connect(const QUrl &url, int timeout)
{
    qCDebug(lcGateway, "HttpsClient::connect, tid: %s", qPrintable(currentThreadIdText()));
    m_timer.stop();
    m_timer.setSingleShot(true);
    // A coarse timer may fire some percent early or late; the deadline is a promise.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_url = url;
    m_timeoutMs = waits::ms(timeout * 1000);
    QObject::connect(&m_timer, &QTimer::timeout, this, &HttpsClient::onTimeout, Qt::DirectConnection);
    watchManager();
    emit connected();
}

void HttpsClient::disconnect()
{
    QObject::disconnect(m_manager, nullptr, this, nullptr);
}

void HttpsClient::setReplyDeadlineMs(int ms)
{
    m_deadlineMs = ms;
}

int HttpsClient::send_message(const QByteArray &body)
{
    qCDebug(lcGateway, "HttpsClient::send_message, tid: %s", qPrintable(currentThreadIdText()));
    m_timer.stop();
    // An earlier reply of this client is no longer reported: the outcome belongs to the
    // last post, which owns the timer.
    m_current = nullptr;
    m_postedAgain = false;
    m_sslErrors.clear();
    m_failureReason.clear();

    // The body carries card data: it goes out over TLS or not at all.
    if (m_url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        qCWarning(lcGateway, "HttpsClient: gateway URL is not https; nothing is sent");
        m_failureReason = gatewayNotHttps().reason;
        fire(httpspost::Event::PostRefused);
        return 0;
    }

    m_bodyData = body;
    m_bodyBytes = m_bodyData.size();
    m_request = QNetworkRequest(m_url);
    m_request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // The length must be known: Qt reads an unbuffered body as it sends it.
    m_request.setHeader(QNetworkRequest::ContentLengthHeader, m_bodyData.size());
    m_request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    // One request per connection: the gateway closes it after its answer.
    m_request.setRawHeader(QByteArrayLiteral("Connection"), QByteArrayLiteral("close"));
    m_request.setSslConfiguration(connectionTls(&m_sessionKey));

    fire(httpspost::Event::Post);
    post();

    // One deadline from the post, whatever arrives before it.
    m_timer.start(m_deadlineMs > 0 ? qMin(m_deadlineMs, m_timeoutMs) : m_timeoutMs);
    m_deadlineMs = 0;
    return 0;
}

void HttpsClient::watchManager()
{
    QObject::connect(m_manager, &QNetworkAccessManager::sslErrors, this,
                     QOverload<QNetworkReply *, const QList<QSslError> &>::of(&HttpsClient::onSslErrors),
                     Qt::DirectConnection);
    // Qt's HTTP thread waits in this signal (of the post, or of preconnect's connection); the
    // request is written after it. The manager may be shared: the handshakes of other
    // clients' replies are theirs.
    const quint16 port = quint16(m_url.port(443));
    const QHostAddress peer(m_url.host());
    QObject::connect(
        m_manager, &QNetworkAccessManager::encrypted, this,
        [this, port, peer](QNetworkReply *reply) {
            if (reply != m_current && m_current)
                return;
            if (reply == m_current) {
                m_ownHandshake = true;
                setLowDelayToPeer(port, peer);
                return;
            }
            setLowDelayToPeer(port, peer);
            // The connection preconnect() opened, watched while it waits for its request: the
            // one socket to the gateway that is new since then. Should another client have
            // opened one meanwhile, this one cannot be told apart and goes unwatched.
            QList<SocketWatch> opened;
            for (int fd : socketsToPeer(port, peer)) {
                const SocketWatch socket = SocketWatch::of(fd);
                if (socket.isSet() && !m_beforePreconnect.contains(socket))
                    opened.append(socket);
            }
            m_preconnected = opened.size() == 1 ? opened.first() : SocketWatch();
        },
        Qt::DirectConnection);
}

// A connection that made its handshake for this request, or one this client's manager
// opened for its first request (preconnect), has carried no request before. Anything else
// may have.
bool HttpsClient::mayHandOverBody() const
{
    return m_ownHandshake || m_network->firstRequestSinceAcquired(m_manager);
}

void HttpsClient::post()
{
    m_ownHandshake = false;
    m_bodyHeld = false;
    const quint64 attempt = ++m_attempt;
    auto *device = new OneShotBody(
        m_bodyData, [this] { return mayHandOverBody(); },
        [this, attempt] {
            if (attempt != m_attempt)
                return;
            m_bodyHeld = true;
            // Out of Qt's read: the reply is dropped from here, unless its failure comes first.
            QMetaObject::invokeMethod(
                this,
                [this, attempt] {
                    if (attempt == m_attempt && m_bodyHeld)
                        onUsedConnection();
                },
                Qt::QueuedConnection);
        },
        [this, attempt] {
            if (attempt == m_attempt)
                fire(httpspost::Event::BodyHandedOver);
        });
    m_network->notePost(m_manager);
    m_current = m_manager->post(m_request, device);
    m_replies.append(m_current);
    device->setParent(m_current); // read by Qt until the reply ends, deleted with it
    if (m_bodyData.isEmpty())
        fire(httpspost::Event::BodyHandedOver); // nothing left for Qt to take
    QObject::connect(m_current, &QNetworkReply::uploadProgress, this, &HttpsClient::onUploadProgress,
                     Qt::DirectConnection);
    // Under TLS 1.3 the session ticket comes after the handshake, with the answer.
    QNetworkReply *reply = m_current;
    const QByteArray sessionKey = m_sessionKey;
    QObject::connect(
        m_current, &QNetworkReply::finished, this,
        [reply, sessionKey] { sessions().keep(sessionKey, reply->sslConfiguration().sessionTicket()); },
        Qt::DirectConnection);
    QObject::connect(m_current, &QNetworkReply::finished, this, &HttpsClient::onReplyFinished, Qt::DirectConnection);
    QObject::connect(m_current, &QNetworkReply::errorOccurred, this, &HttpsClient::onError, Qt::DirectConnection);
    QObject::connect(m_current, &QNetworkReply::sslErrors, this,
                     QOverload<const QList<QSslError> &>::of(&HttpsClient::onSslErrors), Qt::DirectConnection);
}

// Nothing of the body went out on that connection: the request goes once more, on a
// connection of its own; a second time it is not delivered.
void HttpsClient::onUsedConnection()
{
    m_bodyHeld = false;
    if (m_postedAgain) {
        fire(httpspost::Event::Failed, QStringLiteral("ConnectionReused"), QByteArray(),
             QNetworkReply::UnknownNetworkError);
        return;
    }
    qCDebug(lcGateway, "HttpsClient: the request was put on a used connection; posted again");
    fire(httpspost::Event::ReusedConnection);
}

void HttpsClient::dropCurrentReply()
{
    QNetworkReply *reply = std::exchange(m_current, nullptr);
    if (!reply)
        return;
    QObject::disconnect(reply, nullptr, this, nullptr);
    reply->abort(); // its connection is closed with it
}

QSslConfiguration HttpsClient::connectionTls(QByteArray *sessionKey) const
{
    QSslConfiguration tls = gatewayTlsConfiguration();
    *sessionKey = SessionStore::keyFor(m_url, tls.caCertificates());
    tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    tls.setSessionTicket(sessions().ticket(*sessionKey));
    return tls;
}

// The post that follows goes out on this connection when it is still open then; one post
// per client all the same.
void HttpsClient::preconnect()
{
    if (m_url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return; // send_message refuses it
    m_beforePreconnect.clear();
    for (int fd : socketsToPeer(quint16(m_url.port(443)), QHostAddress(m_url.host())))
        m_beforePreconnect.append(SocketWatch::of(fd));
    QByteArray sessionKey;
    m_manager->connectToHostEncrypted(m_url.host(), quint16(m_url.port(443)), connectionTls(&sessionKey));
}

QNetworkReply *HttpsClient::pendingReply(QObject *sender) const
{
    auto *reply = qobject_cast<QNetworkReply *>(sender);
    return reply && reply == m_current && httpspost::awaitsOutcome(m_state) ? reply : nullptr;
}

void HttpsClient::fire(httpspost::Event event, const QString &name, const QByteArray &body,
                       QNetworkReply::NetworkError code)
{
    using namespace httpspost;
    const Step step = transition(m_state, event);
    // The state changes before anything is done: what an action sets off (an abort's own
    // failure and end, a receiver's next post) meets the new state.
    m_state = step.next;
    const Actions actions = step.actions;
    if (actions & StopTimer)
        m_timer.stop();
    if ((actions & AbortReply) && m_current)
        m_current->abort();
    if (actions & PostAgain) {
        dropCurrentReply();
        m_postedAgain = true;
        QObject::disconnect(m_manager, nullptr, this, nullptr);
        m_network->release(m_manager);
        m_manager = m_network->acquire(); // an empty pool: a connection of its own
        watchManager();
        post();
    }
    if (actions & ScheduleRefusal)
        // Reported after send_message has returned, as every other failure is.
        QMetaObject::invokeMethod(
            this, [this] { fire(Event::RefusalDue); }, Qt::QueuedConnection);
    if (actions & ReportRefused) {
        qCDebug(lcGateway, "HttpsClient: error ProtocolUnknownError");
        emit error(QStringLiteral("ProtocolUnknownError"));
    }
    if (actions & ReportAnswer) {
        qCDebug(lcGateway, "HttpsClient: message received, bytes: %d", int(body.size()));
        emit finished(QString::fromUtf8(body));
    }
    if (actions & ReportInDoubt) {
        qCDebug(lcGateway, "HttpsClient: no usable answer after the request was written: %s", qPrintable(name));
        emit in_doubt(name);
    }
    // Qt reports the whole body written on the reply's thread after its own HTTP thread wrote
    // it, so a failure can come between the write and that report. Once Qt has taken every
    // byte of the body, nothing here tells the two apart: in doubt, and the log says why.
    if (actions & ReportMaybeWritten) {
        qCInfo(lcGateway,
               "HttpsClient: the connection failed (%s) after the whole request was handed over, "
               "before it was known to be written; it may have reached the gateway: in doubt",
               qPrintable(name));
        const QString why = name + QStringLiteral(" (maybe written)");
        qCDebug(lcGateway, "HttpsClient: no usable answer after the request was written: %s", qPrintable(why));
        emit in_doubt(why);
    }
    if (actions & ReportNotDelivered) {
        const GatewayFailure failure = gatewayFailureOf(code, m_sslErrors);
        m_failureReason = failure.reason;
        warnGatewayFailureOnce(m_url, failure);
        qCDebug(lcGateway, "HttpsClient: error %s", qPrintable(name));
        emit error(name);
    }
    if (actions & ReportDeadlineUnsent) {
        m_failureReason = gatewayTimeoutBeforeWriting().reason;
        warnGatewayFailureOnce(m_url, gatewayTimeoutBeforeWriting());
        qCDebug(lcGateway, "HttpsClient: deadline passed before the request was written");
        emit error(QStringLiteral("DeadlineBeforeWritten"));
    }
    if (actions & ReportTimeout)
        emit connect_timeout();
}

// The whole body has been handed to the socket: from now on the gateway may have it, and
// any failure leaves the outcome in doubt. Measured against the body's own size: for a body
// it reads as it sends, Qt's total is only what it has read so far.
void HttpsClient::onUploadProgress(qint64 sent, qint64)
{
    if (pendingReply(sender()) && m_bodyBytes > 0 && sent >= m_bodyBytes)
        fire(httpspost::Event::BodyWritten);
}

void HttpsClient::onReplyFinished()
{
    QNetworkReply *reply = pendingReply(sender());
    if (!reply)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        fire(httpspost::Event::ReplyEndedInFailure); // the failure has gone out through onError
        return;
    }
    QByteArray body = reply->readAll();
    // A complete reply without a body is no answer, and no more can come.
    if (body.isEmpty()) {
        fire(httpspost::Event::NoAnswer, QStringLiteral("EmptyAnswer"));
        return;
    }
    // Padding NULs after the answer are not part of it. One inside it ends what the JSON
    // parser reads, so what follows (another object) would go unseen: no answer.
    while (body.endsWith('\0'))
        body.chop(1);
    if (body.contains('\0')) {
        fire(httpspost::Event::NoAnswer, QStringLiteral("AnswerHoldsNul"));
        return;
    }
    fire(httpspost::Event::Answer, QString(), body);
}

void HttpsClient::onError(QNetworkReply::NetworkError error_code)
{
    QNetworkReply *reply = pendingReply(sender());
    if (!reply)
        return;
    // The connection Qt chose failed while the body was held back from it: still nothing of
    // the body went out, and the request goes on a connection of its own.
    if (m_bodyHeld) {
        onUsedConnection();
        return;
    }
    const char *key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error_code);
    const QString name = key ? QString::fromLatin1(key) : QString::number(int(error_code));
    // Every byte went to the socket: a close or reset now cannot be told from one after the
    // gateway read the whole request.
    if (m_state == httpspost::State::Written && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        qCInfo(lcGateway,
               "HttpsClient: the connection failed (%s) after the whole request went to the socket; "
               "whether the gateway read it cannot be told: in doubt",
               qPrintable(name));
    fire(httpspost::Event::Failed, name, QByteArray(), error_code);
}

// TLS errors stay in force: the handshake is not continued and the reply ends through
// onError with SslHandshakeFailedError.
void HttpsClient::onSslErrors(const QList<QSslError> &sslErrors)
{
    if (pendingReply(sender()))
        m_sslErrors = sslErrors;
    qCDebug(lcGateway, "HttpsClient:onSslErrors %s", qPrintable(sslErrorsText(sslErrors)));
}

void HttpsClient::onSslErrors(QNetworkReply *, const QList<QSslError> &sslErrors)
{
    qCDebug(lcGateway, "HttpsClient Manager:onSslErrors %s", qPrintable(sslErrorsText(sslErrors)));
}

void HttpsClient::onTimeout()
{
    qCDebug(lcGateway, "HttpsClient::onTimeout, tid: %s", qPrintable(currentThreadIdText()));
    fire(httpspost::Event::Timeout);
}

} // namespace nuv
