#pragma once
// The server side of one TLS connection, on OpenSSL over a QTcpSocket, so that every
// connection of a server shares one TLS context and a client can resume its session (a Qt
// server socket makes a context of its own per connection, whose tickets no other
// connection can read).

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QTcpSocket>

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace gatewaysim {

// One TLS context for a server's life: its certificate chain and key, TLS 1.2 or later,
// session tickets on.
class TlsServerContext
{
public:
    explicit TlsServerContext(const QSslConfiguration &tls);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext &) = delete;
    TlsServerContext &operator=(const TlsServerContext &) = delete;

    bool isValid() const { return m_ctx != nullptr; }
    SSL_CTX *handle() const { return m_ctx; }

private:
    SSL_CTX *m_ctx = nullptr;
};

// Accepts the handshake on `socket` (which it owns) and then carries application data.
// readyRead when decrypted bytes are waiting, disconnected when the TCP connection ends,
// whatever happened to the TLS layer (a failed handshake aborts the connection).
class TlsServerStream : public QObject
{
    Q_OBJECT
public:
    TlsServerStream(QTcpSocket *socket, SSL_CTX *ctx, QObject *parent = nullptr);
    ~TlsServerStream() override;

    QByteArray readAll();
    void write(const QByteArray &bytes);
    // close_notify, then an orderly TCP close once the bytes are out.
    void disconnectFromHost();
    void abort();
    bool isConnected() const { return m_socket->state() == QAbstractSocket::ConnectedState; }
    qintptr socketDescriptor() const { return m_socket->socketDescriptor(); }
    bool isEncrypted() const { return m_encrypted; }
    // The handshake resumed an earlier session (from this context).
    bool sessionResumed() const;

signals:
    void encrypted();
    void readyRead();
    void disconnected();

private:
    void onSocketReadyRead();
    void flushOutgoing();

    QTcpSocket *m_socket; // child
    SSL *m_ssl = nullptr;
    BIO *m_in = nullptr;  // owned by m_ssl
    BIO *m_out = nullptr; // owned by m_ssl
    QByteArray m_plain;
    bool m_encrypted = false;
    bool m_failed = false;
};

} // namespace gatewaysim
