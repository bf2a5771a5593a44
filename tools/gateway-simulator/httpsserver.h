#pragma once
// A small HTTPS/1.1 server for a loopback gateway: one request per connection, answered by
// a handler with a scripted reply (pieces, pauses, or no answer at all). Used by the gateway
// simulator and by the tests that need a real TLS gateway.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSslConfiguration>
#include <QTcpServer>

#include <functional>
#include <memory>

namespace gatewaysim {

class TlsServerContext;

struct HttpRequest
{
    QByteArray method;
    QByteArray target;
    QList<QPair<QByteArray, QByteArray>> headers; // as received, in order
    QByteArray body;
    bool tlsResumed = false; // the connection resumed an earlier TLS session

    // Value of the first header of that name (names compare case-insensitively), or null.
    QByteArray header(const QByteArray &name) const;
    int headerCount(const QByteArray &name) const;
};

// How the server answers one request: bytes sent after pauses, then the connection closes,
// unless holdOpen keeps it open with nothing more to say, or reset ends it with a TCP reset.
struct ReplyPlan
{
    struct Piece
    {
        int delayMs = 0; // pause before this piece
        QByteArray bytes;
    };
    QList<Piece> pieces;
    bool holdOpen = false;
    bool reset = false; // after the pieces: an abortive close (RST), not an orderly one

    // A complete response with Content-Length, sent as one piece after `delayMs`.
    static ReplyPlan response(int status, const QByteArray &contentType, const QByteArray &body, int delayMs = 0);
    // The same response cut into `count` pieces with `pauseMs` between them.
    static ReplyPlan split(int status, const QByteArray &contentType, const QByteArray &body, int count, int pauseMs);
    // A chunked response, one chunk per part, `pauseMs` between chunks.
    static ReplyPlan chunked(int status, const QByteArray &contentType, const QList<QByteArray> &parts, int pauseMs);
    // Reads the request and never answers.
    static ReplyPlan never();
    // Reads the request and closes the connection without a byte of answer.
    static ReplyPlan closeAfterRead();
    // Reads the request and resets the connection.
    static ReplyPlan resetAfterRead();
};

QByteArray statusLine(int status);

class HttpsServer : public QTcpServer
{
    Q_OBJECT
public:
    using Handler = std::function<ReplyPlan(const HttpRequest &)>;

    // Every connection shares one TLS context made from `tls`'s certificate chain and key,
    // so a client may resume its session on a later connection.
    HttpsServer(const QSslConfiguration &tls, Handler handler, QObject *parent = nullptr);
    ~HttpsServer() override;

    // Listens on `address` (loopback by default), `port` 0 for any free port.
    bool start(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    // https://<address>:<port>/
    QString url() const;

    // Closes every new connection as it is accepted, before the TLS handshake: a request
    // that cannot have been read.
    void setCloseOnAccept(bool on) { m_closeOnAccept = on; }
    // Closes each connection once it has read `bytes` bytes of the request (head and body),
    // before the request is whole: a gateway that read only part of it. Negative: never.
    void setCloseAfterReading(qint64 bytes) { m_closeAfterReading = bytes; }
    qint64 closeAfterReading() const { return m_closeAfterReading; }
    // A connection that brings no whole request within `ms` of its acceptance is closed, as
    // a gateway ends an idle connection (30 s unless set).
    void setIdleTimeoutMs(int ms) { m_idleMs = ms; }
    // Connections accepted so far.
    int connectionCount() const { return m_connections; }
    // Handshakes that resumed an earlier session.
    int resumedCount() const { return m_resumed; }

    // Safety limits of one request.
    static constexpr int kMaxHeaderBytes = 64 * 1024;
    static constexpr int kMaxBodyBytes = 1024 * 1024;

signals:
    // A complete request was read (before the handler's reply goes out).
    void requestReceived(const gatewaysim::HttpRequest &request);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    std::unique_ptr<TlsServerContext> m_tls;
    Handler m_handler;
    bool m_closeOnAccept = false;
    qint64 m_closeAfterReading = -1;
    int m_connections = 0;
    int m_resumed = 0;
    int m_idleMs = 30000;
};

} // namespace gatewaysim
