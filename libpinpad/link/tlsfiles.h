#pragma once
// TLS credentials read from PEM files, for the pinpad link and the gateway client. A file
// is parsed once and again only when its modification time or size changes, so a rotated
// certificate takes effect without paying for PEM decoding on every connection. Safe to
// call from any thread.

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <functional>

namespace nuv {
namespace tls {

// Every certificate of a PEM file; empty when the file is missing or holds none.
QList<QSslCertificate> certificatesFromFile(const QString &path);
// The unencrypted RSA private key of a PEM file; null when missing or unreadable.
QSslKey rsaKeyFromFile(const QString &path);
// Times a file of either kind was parsed in this process.
int pemParseCount();

// The system's CA certificates, read once per process.
QList<QSslCertificate> systemCaCertificates();
// Replaces where the system list comes from (a test's list, or the system's own when
// `source` is empty) and forgets the list read so far.
void setSystemCaSource(std::function<QList<QSslCertificate>()> source);

} // namespace tls
} // namespace nuv
