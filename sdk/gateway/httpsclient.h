#pragma once
#include "clientconnectioninterface.h"
#include "httpspoststate.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <atomic>

namespace nuv {

// HTTPS transport of the gateway post, on Qt Network. Lives in the thread that creates it
// (the connector worker's thread, which runs an event loop); every connection is direct, so
// every signal is emitted in that thread. Not to be used from another thread.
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
class HttpsClient : public ClientConnectionInterface
{
    Q_OBJECT
public:
    HttpsClient();
    ~HttpsClient() override;

    void connect(const QUrl &url, int timeout) override;
    void disconnect() override;
    void preconnect() override;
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

    QNetworkAccessManager m_manager;
    QTimer m_timer;
    int m_timeoutMs = 0;  // real milliseconds, the test divisor applied
    int m_deadlineMs = 0; // the next post's shortened time-out, 0 for none
    QUrl m_url;

    QNetworkReply *m_current = nullptr;                // reply of the last send_message; owned by m_manager
    httpspost::State m_state = httpspost::State::Idle; // how far the last post got
    quint64 m_post = 0;                                // counts the posts, so a body's news reaches only its own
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
