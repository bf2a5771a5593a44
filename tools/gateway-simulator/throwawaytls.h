#pragma once
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>

namespace gatewaysim {

// A CA made for this run only and a server certificate it signs, for the given names and
// addresses. Nothing of it is stored but what the caller writes out (the CA certificate).
struct ThrowAwayTls
{
    QSslCertificate caCertificate;
    QSslCertificate certificate;
    QSslKey key;
    QString error; // empty on success
};

ThrowAwayTls makeThrowAwayTls(const QStringList &dnsNames, const QList<QHostAddress> &addresses);

} // namespace gatewaysim
