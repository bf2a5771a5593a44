#pragma once
#include <QObject>
#include <QString>
#include <QUrl>

namespace nuv {

// The transport under the payment connector: posts one text to a URL and reports the reply
// text, a transport failure or a time-out by signal. It knows nothing of transactions.
//
// Outcomes of one post, exactly one of: finished (a complete answer), error (the request
// certainly did not reach the peer: nothing, or not all of it, was written), in_doubt (the
// whole request was written but no usable answer came: closed, reset, cut short, an HTTP
// failure status) or connect_timeout (no complete answer within the time-out; also in
// doubt). A post is written at most once: nothing below re-sends it.
class ClientConnectionInterface : public QObject
{
    Q_OBJECT
public:
    ClientConnectionInterface() : QObject(nullptr) {}
    ~ClientConnectionInterface() override = default;

    // Prepares the client for `url` with a reply time-out of `timeout` seconds; emits
    // connected() before it returns. No network traffic happens here.
    virtual void connect(const QUrl &url, int timeout) = 0;
    // Drops the client's own connections to its transport; a pending reply goes on.
    virtual void disconnect() = 0;
    // Opens the connection of the next post now (TCP and TLS), so that the post finds it
    // ready; writes nothing of a request. After connect().
    virtual void preconnect() {}
    // Whether the connection preconnect() opened is known to be closed by now (the peer
    // ended it, or it is gone): a request must not wait for it. False when not known.
    virtual bool preconnectionClosed() const { return false; }
    // Posts `body` (UTF-8 JSON text) as it is; 0 at once, the outcome comes later by signal.
    virtual int send_message(const QByteArray &body) = 0;
    // Shortens the time-out of the next post to `ms` real milliseconds (the rest of a
    // deadline that began earlier); 0 or less keeps the time-out given to connect().
    virtual void setReplyDeadlineMs(int ms) { Q_UNUSED(ms); }
    // Why the last post failed before its request was written whole (refused, TLS, DNS, a
    // time-out), in words for the response; empty when it did not fail so.
    virtual QString failureReason() const { return QString(); }

signals:
    void connected();
    void connect_timeout();
    void finished(const QString &response);
    void error(const QString &error_message);
    void in_doubt(const QString &error_message);
};

} // namespace nuv
