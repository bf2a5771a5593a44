#pragma once
#include "clientconnectioninterface.h"
#include "httpspoststate.h"
#include "socketwatch.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>

namespace nuv {

namespace gateway {
class Network;
}

// HTTPS transport of the gateway post, on Qt Network. Lives in the thread that creates it
// (the gateway thread, which runs an event loop); every connection is direct, so every
// signal is emitted in that thread. Not to be used from another thread. On the gateway
// thread a client takes its network access manager from the gateway thread's managers
// (gatewaythread.h); made on any other thread, from a set of its own.
//
// One outcome per post: finished with the whole reply body once the reply completes; error
// with the name of the Qt network error when the request was not written whole (also at the
// deadline, "DeadlineBeforeWritten"); in_doubt with that name when it was, or when a body
// came that cannot be one answer (empty, or a NUL inside it); connect_timeout when no
// complete answer came within the time-out counted from the post (data that trickles in does
// not extend it) after the request was written. "Written" is as far as Qt tells: every byte
// of the body went to the socket, or Qt has taken the last of them from the body.
//
// At most once: the body goes to Qt as a device that cannot be read a second time, with
// upload buffering off, so Qt's HTTP layer cannot re-send it on a fresh connection when the
// first one closes before the answer; it reports ContentReSendError instead. A connection
// opened by preconnect() that the gateway has closed before the post is not used: Qt opens
// a new one for the post, which then carries its first and only copy of the request.
//
// One connection per request: every request says "Connection: close", and the body is given
// to Qt only on a connection that cannot have carried a request before (one that made its
// handshake for this request, or the one preconnect() opened for it).
// Should Qt put the request on an idle connection of its pool all the same, only the head
// has gone out there: the reply is dropped and the request goes once more, on a manager
// with an empty pool. A client's manager is its own while it lives (gatewaythread.h).
class HttpsClient : public ClientConnectionInterface
{
    Q_OBJECT
public:
    HttpsClient();
    ~HttpsClient() override;

    void connect(const QUrl &url, int timeout) override;
    void disconnect() override;
    void preconnect() override;
    bool preconnectionClosed() const override { return m_preconnected.peerClosed(); }
    int send_message(const QByteArray &body) override;
    void setReplyDeadlineMs(int ms) override;
    QString failureReason() const override { return m_failureReason; }

    // Live clients in the process; lets tests see that every exchange releases its client.
    static int liveCount();

public slots:
    void onError(QNetworkReply::NetworkError error_code);
    void onTimeout();
    void onSslErrors(const QList<QSslError> &sslErrors);
    void onSslErrors(QNetworkReply *reply, const QList<QSslError> &sslErrors);

private slots:
    void onUploadProgress(qint64 sent, qint64 total);
    void onReplyFinished();

private:
    // The reply whose outcome is still to be reported, or null.
    QNetworkReply *pendingReply(QObject *sender) const;
    // The TLS configuration of a connection to m_url, offering the last session with it.
    QSslConfiguration connectionTls(QByteArray *sessionKey) const;
    // The one place the post's state changes: applies the transition of `event` and carries
    // out its actions. `name` is the failure's name or the in-doubt reason, `body` the
    // answer, `code` the failure, each where the event has one.
    void fire(httpspost::Event event, const QString &name = QString(), const QByteArray &body = QByteArray(),
              QNetworkReply::NetworkError code = QNetworkReply::NoError);
    // Posts m_body to m_request through the manager; the outcome is the last post's.
    void post();
    // Whether Qt may have the body now: the request's connection cannot have carried one.
    bool mayHandOverBody() const;
    // Follows the TLS errors and handshakes of m_manager.
    void watchManager();
    // Qt put the request on a connection it may have used before; the body was held back.
    void onUsedConnection();
    // Takes the current reply out of reporting and ends it.
    void dropCurrentReply();

    std::unique_ptr<gateway::Network> m_ownNetwork; // when not made on the gateway thread
    gateway::Network *m_network = nullptr;          // where m_manager comes from
    QNetworkAccessManager *m_manager = nullptr;     // leased from m_network
    QTimer m_timer;
    int m_timeoutMs = 0;  // real milliseconds, the test divisor applied
    int m_deadlineMs = 0; // the next post's shortened time-out, 0 for none
    QUrl m_url;

    QNetworkReply *m_current = nullptr;       // reply of the last send_message; owned by m_manager
    QList<QPointer<QNetworkReply>> m_replies; // every reply of this client, ended with it
    QNetworkRequest m_request;                // the last post's request and body, for a post again
    QByteArray m_bodyData;
    QByteArray m_sessionKey;
    bool m_ownHandshake = false;                       // the current reply's connection made its handshake for it
    bool m_postedAgain = false;                        // the last request has been posted again once
    SocketWatch m_preconnected;                        // the socket preconnect() opened, once its handshake is done
    QList<SocketWatch> m_beforePreconnect;             // the sockets to the gateway as preconnect() began
    bool m_bodyHeld = false;                           // the current reply's body was held back from its connection
    quint64 m_attempt = 0;                             // counts the replies, so a body's news reaches only its own
    httpspost::State m_state = httpspost::State::Idle; // how far the last post got
    qint64 m_bodyBytes = 0;                            // the size of its body
    QList<QSslError> m_sslErrors;                      // the certificate checks its handshake failed
    QString m_failureReason;                           // see failureReason()

    static std::atomic<int> s_live;
};

// The TLS configuration of every gateway post: TLS 1.2 or later, the peer verified against
// the gateway CA list (the configured bundle, or the system's).
QSslConfiguration gatewayTlsConfiguration();

// The current thread's id as text, for the log lines that name the thread.
QString currentThreadIdText();

} // namespace nuv
