/*
 * Serves scripted answers over HTTPS, one request per connection. Each accepted socket is wrapped
 * in a TLS stream, and an HttpsConnection gathers its bytes until head and body are complete,
 * announces the request and asks the handler for a ReplyPlan. The plan is a list of delayed pieces
 * followed by a close, a reset or silence, so slow, split and broken answers all take the same
 * path through play(). Call start() before expecting connections; it refuses to listen with an
 * unusable TLS context.
 */
#include "httpsserver.h"

#include "tlsstream.h"

#include <QPointer>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace gatewaysim {

// Returns the first match, ignoring case. A null result means the header is absent, which
// parseHead relies on.
QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

int HttpRequest::headerCount(const QByteArray &name) const
{
    int n = 0;
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            ++n;
    return n;
}

// A status not listed still gets a well-formed line: 418 gives "HTTP/1.1 418 Status".
QByteArray statusLine(int status)
{
    const char *reason = "Status";
    switch (status) {
    case 200: reason = "OK"; break;
    case 400: reason = "Bad Request"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
    }
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
}

namespace {

// Leaves the head open: the caller adds the length or encoding header and the blank line.
QByteArray head(int status, const QByteArray &contentType)
{
    return statusLine(status) + "Content-Type: " + contentType + "\r\nConnection: close\r\n";
}

// One TLS connection: read one request, play the handler's reply, close.
class HttpsConnection : public QObject
{
public:
    HttpsConnection(TlsServerStream *socket, HttpsServer *server, const HttpsServer::Handler &handler, int idleMs)
        : QObject(socket), m_socket(socket), m_server(server), m_handler(handler)
    {
        connect(socket, &TlsServerStream::readyRead, this, &HttpsConnection::onReadyRead);
        // Deleting the stream also deletes this object, which is its child, together with its
        // timer.
        connect(socket, &TlsServerStream::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its request does not hold the connection for ever.
        m_idle.setSingleShot(true);
        connect(&m_idle, &QTimer::timeout, socket, [socket] { socket->disconnectFromHost(); });
        // Arriving data does not restart the timer, so idleMs limits the time for the whole
        // request.
        m_idle.start(idleMs);
    }

private:
    void onReadyRead()
    {
        // Anything sent after the answer was decided is drained and dropped.
        if (m_answered) {
            m_socket->readAll();
            return;
        }
        const QByteArray data = m_socket->readAll();
        m_read += data.size();
        // A negative setting turns this off. It is checked before parsing, so it wins even when
        // the request is already complete.
        if (m_server && m_server->closeAfterReading() >= 0 && m_read >= m_server->closeAfterReading()) {
            m_answered = true;
            m_socket->abort();
            return;
        }
        m_buffer += data;
        if (m_headerEnd < 0) {
            const int end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > HttpsServer::kMaxHeaderBytes)
                    refuse(413);
                return;
            }
            // The size is tested again because the blank line may arrive in the same read that
            // passes the limit.
            if (end > HttpsServer::kMaxHeaderBytes || !parseHead(m_buffer.left(end))) {
                refuse(end > HttpsServer::kMaxHeaderBytes ? 413 : 400);
                return;
            }
            // Skips the blank line itself. For "GET / HTTP/1.1" with no headers, end is 14 and the
            // body would begin at 18.
            m_headerEnd = end + 4;
        }
        if (m_buffer.size() - m_headerEnd < m_contentLength)
            return;
        // Bytes beyond the declared length are left out of the body.
        m_request.body = m_buffer.mid(m_headerEnd, m_contentLength);
        m_request.tlsResumed = m_socket->sessionResumed();
        m_answered = true;
        // Stopped before the reply is played, or a long planned delay would be cut off by the
        // timeout.
        m_idle.stop();
        emit m_server->requestReceived(m_request);
        play(m_handler(m_request), 0);
    }

    // Fills m_request and m_contentLength from the head; false makes the caller refuse with 400.
    bool parseHead(const QByteArray &text)
    {
        const QList<QByteArray> lines = text.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        // The request line must split into exactly three parts, so a doubled space is refused too.
        if (first.size() != 3 || !first.at(2).startsWith("HTTP/1."))
            return false;
        m_request.method = first.at(0);
        m_request.target = first.at(1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
            const int colon = line.indexOf(':');
            // Refuses a line with no colon and one with an empty name.
            if (colon <= 0)
                return false;
            m_request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        if (m_request.headerCount("Content-Length") > 1)
            return false;
        const QByteArray length = m_request.header("Content-Length");
        // Without a declared length m_contentLength stays 0, and the request is complete at the
        // end of its head.
        if (length.isNull())
            return true;
        bool ok = false;
        m_contentLength = length.toInt(&ok);
        if (!ok || m_contentLength < 0 || m_contentLength > HttpsServer::kMaxBodyBytes)
            return false;
        return true;
    }

    // Answers without the handler and without emitting requestReceived.
    void refuse(int status)
    {
        m_answered = true;
        m_idle.stop();
        play(ReplyPlan::response(status, "text/plain", QByteArray()), 0);
    }

    // Sends the piece at index after its delay, then calls itself for the next. Past the last
    // piece it resets, closes or leaves the connection open.
    void play(const ReplyPlan &plan, int index)
    {
        if (index >= plan.pieces.size()) {
            if (plan.reset)
                resetConnection();
            else if (!plan.holdOpen)
                m_socket->disconnectFromHost();
            return;
        }
        const ReplyPlan::Piece &piece = plan.pieces.at(index);
        // The plan is captured by value because the caller's plan is gone when the timer fires.
        // With this as context, the timer does nothing once the connection is deleted.
        QTimer::singleShot(piece.delayMs, this, [this, plan, index] {
            if (!m_socket->isConnected())
                return;
            m_socket->write(plan.pieces.at(index).bytes);
            play(plan, index + 1);
        });
    }

    // SO_LINGER with a zero time makes the close send a reset instead of a FIN.
    void resetConnection()
    {
        const qintptr fd = m_socket->socketDescriptor();
        // The option has to be set while the descriptor is still open, before abort() below.
        if (fd >= 0) {
            struct linger off = {1, 0};
            ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
        m_socket->abort();
    }

    TlsServerStream *m_socket;
    QPointer<HttpsServer> m_server;
    HttpsServer::Handler m_handler;
    QTimer m_idle;
    QByteArray m_buffer;
    HttpRequest m_request;
    // -1 until the head is parsed, then the offset of the first body byte.
    int m_headerEnd = -1;
    int m_contentLength = 0;
    qint64 m_read = 0;
    bool m_answered = false;
};

} // namespace

ReplyPlan ReplyPlan::response(int status, const QByteArray &contentType, const QByteArray &body, int delayMs)
{
    ReplyPlan plan;
    plan.pieces.append(
        {delayMs,
         head(status, contentType) + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body});
    return plan;
}

ReplyPlan ReplyPlan::split(int status, const QByteArray &contentType, const QByteArray &body, int count, int pauseMs)
{
    ReplyPlan plan;
    const QByteArray all =
        head(status, contentType) + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // The head goes with the first piece of the body, so every piece after it is body only.
    const int headSize = all.size() - body.size();
    // No more pieces than body bytes, and at least one, so an empty body is sent as a single
    // piece.
    count = qMax(1, qMin(count, qMax(1, body.size())));
    const int step = body.size() / count;
    int from = 0;
    for (int i = 0; i < count; ++i) {
        // The last piece takes the remainder: 10 bytes in 3 pieces go out as 3, 3 and 4.
        const int to = (i == count - 1) ? all.size() : headSize + step * (i + 1);
        plan.pieces.append({i == 0 ? 0 : pauseMs, all.mid(from, to - from)});
        from = to;
    }
    return plan;
}

ReplyPlan ReplyPlan::chunked(int status, const QByteArray &contentType, const QList<QByteArray> &parts, int pauseMs)
{
    ReplyPlan plan;
    plan.pieces.append({0, head(status, contentType) + "Transfer-Encoding: chunked\r\n\r\n"});
    // Chunk sizes are hexadecimal, so 26 bytes are announced as 1a. Parts must not be empty: a
    // zero size would end the body early.
    for (const QByteArray &part : parts)
        plan.pieces.append({pauseMs, QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n"});
    plan.pieces.append({pauseMs, "0\r\n\r\n"});
    return plan;
}

// With no pieces and holdOpen set, play() returns at once and the connection waits for the peer to
// leave.
ReplyPlan ReplyPlan::never()
{
    ReplyPlan plan;
    plan.holdOpen = true;
    return plan;
}

ReplyPlan ReplyPlan::closeAfterRead()
{
    // An empty plan goes straight to the closing step in play().
    return ReplyPlan();
}

ReplyPlan ReplyPlan::resetAfterRead()
{
    ReplyPlan plan;
    plan.reset = true;
    return plan;
}

HttpsServer::HttpsServer(const QSslConfiguration &tls, Handler handler, QObject *parent)
    : QTcpServer(parent), m_tls(std::make_unique<TlsServerContext>(tls)), m_handler(std::move(handler))
{}

// A connection that outlives the context keeps its own reference to it (OpenSSL counts them).
HttpsServer::~HttpsServer() = default;

bool HttpsServer::start(const QHostAddress &address, quint16 port)
{
    if (!m_tls->isValid()) {
        qWarning("gateway server: the TLS certificate chain or key cannot be used");
        return false;
    }
    return listen(address, port);
}

QString HttpsServer::url() const
{
    const QHostAddress address = serverAddress();
    // The brackets keep an IPv6 address's colons apart from the port's.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return QStringLiteral("https://") + host + QLatin1Char(':') + QString::number(serverPort()) + QLatin1Char('/');
}

void HttpsServer::incomingConnection(qintptr socketDescriptor)
{
    ++m_connections;
    // Closes before any TLS byte; the connection has already been counted.
    if (m_closeOnAccept) {
        ::close(int(socketDescriptor));
        return;
    }
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    // Each piece of an answer leaves as it is written, never held for the client's ACK.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto *stream = new TlsServerStream(socket, m_tls->handle(), this);
    // Whether the session was resumed is known only once the handshake is done.
    connect(stream, &TlsServerStream::encrypted, this, [this, stream] {
        if (stream->sessionResumed())
            ++m_resumed;
    });
    // Not leaked: the stream is its parent and deletes it.
    new HttpsConnection(stream, this, m_handler, m_idleMs);
}

} // namespace gatewaysim
