/*
 * Runs the server side of TLS with OpenSSL while a QTcpSocket does the network traffic.
 * TlsServerContext loads the certificate chain and key once; each TlsServerStream makes its own
 * SSL from that context. Received bytes go from the socket into m_in, through OpenSSL and into
 * m_plain, where readAll() collects them; whatever OpenSSL produces waits in m_out until
 * flushOutgoing() sends it.
 */
#include "tlsstream.h"

#include <QSslCertificate>
#include <QSslKey>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace gatewaysim {

TlsServerContext::TlsServerContext(const QSslConfiguration &tls)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    bool ok = true;
    const QList<QSslCertificate> chain = tls.localCertificateChain();
    // The first certificate is the server's own; the later ones are sent along as its chain.
    for (int i = 0; ok && i < chain.size(); ++i) {
        const QByteArray pem = chain.at(i).toPem(); // the BIO reads it in place
        BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
        X509 *x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ok = x509 && (i == 0 ? SSL_CTX_use_certificate(ctx, x509) == 1 : SSL_CTX_add1_chain_cert(ctx, x509) == 1);
        X509_free(x509); // both calls take their own reference
    }
    if (ok && !chain.isEmpty()) {
        const QByteArray pem = tls.privateKey().toPem();
        BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
        EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        // The key is checked against the certificate loaded above, so a mismatched pair fails here
        // and not in a handshake.
        ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        EVP_PKEY_free(key);
    }
    ERR_clear_error();
    // m_ctx stays null on failure, which is what isValid() reports.
    if (!ok || chain.isEmpty()) {
        SSL_CTX_free(ctx);
        return;
    }
    m_ctx = ctx;
}

TlsServerContext::~TlsServerContext()
{
    SSL_CTX_free(m_ctx);
}

TlsServerStream::TlsServerStream(QTcpSocket *socket, SSL_CTX *ctx, QObject *parent) : QObject(parent), m_socket(socket)
{
    m_socket->setParent(this);
    m_ssl = SSL_new(ctx);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    // The SSL takes over both BIOs, so SSL_free() in the destructor releases them too.
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_accept_state(m_ssl);
    connect(m_socket, &QTcpSocket::readyRead, this, &TlsServerStream::onSocketReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &TlsServerStream::disconnected);
}

TlsServerStream::~TlsServerStream()
{
    SSL_free(m_ssl);
}

bool TlsServerStream::sessionResumed() const
{
    return m_encrypted && SSL_session_reused(m_ssl) == 1;
}

QByteArray TlsServerStream::readAll()
{
    QByteArray bytes;
    bytes.swap(m_plain);
    return bytes;
}

// Bytes given before the handshake is done, or after it failed, are dropped, not queued.
void TlsServerStream::write(const QByteArray &bytes)
{
    if (!m_encrypted || m_failed || bytes.isEmpty())
        return;
    // One record per call where it fits, so a piece of a scripted answer leaves as one write.
    if (SSL_write(m_ssl, bytes.constData(), bytes.size()) <= 0)
        ERR_clear_error();
    flushOutgoing();
}

void TlsServerStream::disconnectFromHost()
{
    if (m_encrypted && !m_failed) {
        // Called once: it queues close_notify and does not wait for the peer's.
        SSL_shutdown(m_ssl);
        ERR_clear_error();
        flushOutgoing();
    }
    m_socket->disconnectFromHost();
}

void TlsServerStream::abort()
{
    m_socket->abort();
}

void TlsServerStream::flushOutgoing()
{
    char buffer[16384];
    int n;
    while ((n = BIO_read(m_out, buffer, sizeof buffer)) > 0)
        m_socket->write(buffer, n);
    m_socket->flush();
}

// Feeds received bytes to OpenSSL, first for the handshake and then for decryption. The memory
// BIOs never block; OpenSSL just asks for more input when a record is incomplete.
void TlsServerStream::onSocketReadyRead()
{
    const QByteArray wire = m_socket->readAll();
    if (m_failed)
        return;
    BIO_write(m_in, wire.constData(), wire.size());
    if (!m_encrypted) {
        const int done = SSL_do_handshake(m_ssl);
        // Flushed before the result is looked at: an unfinished handshake needs its reply sent to
        // go on, and a failed one may have left an alert.
        flushOutgoing();
        if (done != 1) {
            const int why = SSL_get_error(m_ssl, done);
            // SSL_get_error also looks at the thread's error queue, so an entry left behind could
            // make a later call, even on another connection, look failed.
            ERR_clear_error();
            if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
                m_failed = true;
                m_socket->abort();
            }
            return;
        }
        // Set before the signal, so that a slot can already write. There is no return here,
        // because the bytes that finished the handshake may be followed by application data.
        m_encrypted = true;
        emit encrypted();
    }
    char buffer[16384];
    const int before = m_plain.size();
    // One SSL_read returns data from a single record at most, so it repeats until nothing more can
    // be decrypted.
    for (;;) {
        const int n = SSL_read(m_ssl, buffer, sizeof buffer);
        if (n > 0) {
            m_plain.append(buffer, n);
            continue;
        }
        ERR_clear_error();
        break;
    }
    flushOutgoing(); // a TLS 1.3 key update or ticket the reads produced
    // One signal per batch, however many records it held, and none when only protocol messages
    // came.
    if (m_plain.size() > before)
        emit readyRead();
}

} // namespace gatewaysim
