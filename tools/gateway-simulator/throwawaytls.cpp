/*
 * Generates two P-256 key pairs, makes a self-signed CA certificate with the first and a server
 * certificate signed by that CA, and returns both certificates and the server key as Qt objects.
 * The CA has to be made first, because the server certificate takes its issuer name, authority key
 * identifier and signature from it. Results cross from OpenSSL to Qt as PEM text held in memory.
 * The CA's private key is not part of the result and is freed on return.
 */
#include "throwawaytls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace gatewaysim {

namespace {

// One deleter for the three OpenSSL types: the overload is chosen by pointer type, so each early
// return below frees what was made so far.
struct Free
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// 2,592,000 seconds, counted from the moment the certificate is made.
constexpr long kValidSeconds = 30L * 24 * 3600;

// `value` uses the syntax of OpenSSL's configuration files, such as "critical,CA:TRUE". False when
// it cannot be parsed or added.
bool addExtension(X509 *cert, X509 *issuer, int nid, const QByteArray &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context is where "hash" finds the subject's public key and "keyid:always" the issuer's
    // key identifier, so `cert` must have its key, and `issuer` its own identifier, before this
    // runs.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.constData());
    if (!ext)
        return false;
    // X509_add_ext appends a copy (-1 is the end of the list), so `ext` is freed here whether or
    // not it succeeded.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` named `commonName`; `issuer` null makes it self-signed.
CertPtr makeCertificate(EVP_PKEY *key, const char *commonName, X509 *issuer, EVP_PKEY *issuerKey,
                        const QList<QPair<int, QByteArray>> &extensions)
{
    CertPtr cert(X509_new());
    if (!cert)
        return nullptr;
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    // Keeps the serial below 2^63, so that its DER integer fits in eight bytes without a leading
    // zero byte.
    serial[0] &= 0x7f;
    uint64_t serialValue = 0;
    // The first byte ends up most significant: 01 02 gives 0x0102 after two rounds.
    for (unsigned char b : serial)
        serialValue = (serialValue << 8) | b;
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serialValue);
    // Valid from an hour ago, so that a peer whose clock runs a little behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("gateway-simulator"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1, -1,
                               0);
    // A self-signed certificate is its own issuer, so its subject name must be complete before the
    // next line copies it.
    X509 *signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    for (const auto &ext : extensions)
        if (!addExtension(cert.get(), signer, ext.first, ext.second))
            return nullptr;
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

// BIO_get_mem_data points into the BIO's own buffer; the returned array is a copy, which outlives
// the BIO.
QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

QByteArray certificatePem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return QByteArray();
    return bioText(bio.get());
}

// Writes the key without a passphrase, so Qt can read it back without one. Empty on failure, which
// makeThrowAwayTls() notices as a null key.
QByteArray keyPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return QByteArray();
    return bioText(bio.get());
}

} // namespace

ThrowAwayTls makeThrowAwayTls(const QStringList &dnsNames, const QList<QHostAddress> &addresses)
{
    ThrowAwayTls out;
    KeyPtr caKey(EVP_EC_gen("P-256"));
    KeyPtr serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        out.error = QStringLiteral("key generation failed");
        return out;
    }
    CertPtr ca = makeCertificate(caKey.get(), "gateway-simulator throw-away CA", nullptr, nullptr,
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}});
    if (!ca) {
        out.error = QStringLiteral("CA certificate could not be made");
        return out;
    }
    QStringList names;
    for (const QString &dns : dnsNames)
        names << QStringLiteral("DNS:") + dns;
    for (const QHostAddress &address : addresses)
        names << QStringLiteral("IP:") + address.toString();
    const QByteArray commonName = dnsNames.value(0, QStringLiteral("localhost")).toUtf8();
    CertPtr server = makeCertificate(serverKey.get(), commonName.constData(), ca.get(), caKey.get(),
                                     {{NID_basic_constraints, "critical,CA:FALSE"},
                                      {NID_key_usage, "critical,digitalSignature,keyAgreement"},
                                      {NID_ext_key_usage, "serverAuth"},
                                      {NID_subject_alt_name, names.join(QLatin1Char(',')).toUtf8()},
                                      {NID_subject_key_identifier, "hash"},
                                      {NID_authority_key_identifier, "keyid:always"}});
    if (!server) {
        out.error = QStringLiteral("server certificate could not be made");
        return out;
    }
    // Text that is empty or unreadable gives a null Qt object, so the one check below also covers
    // a failed PEM export. The other fields may be partly filled then; `error` is what tells
    // success.
    out.caCertificate = QSslCertificate(certificatePem(ca.get()), QSsl::Pem);
    out.certificate = QSslCertificate(certificatePem(server.get()), QSsl::Pem);
    out.key = QSslKey(keyPem(serverKey.get()), QSsl::Ec, QSsl::Pem);
    if (out.caCertificate.isNull() || out.certificate.isNull() || out.key.isNull())
        out.error = QStringLiteral("generated certificate could not be read back");
    return out;
}

} // namespace gatewaysim
