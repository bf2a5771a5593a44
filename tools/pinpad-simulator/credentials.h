#pragma once
#include <QString>
#include <QStringList>

namespace pinpadsim {

// Test credentials for the TLS pinpad, made with the openssl command: a CA, a server
// certificate for the simulator and a client certificate the SDK presents. They are for
// tests and desk runs only (short-lived, keys without pass phrase).
//
// Layout under the directory given to generate(), chosen so that pointing it at
// <app dir>/certificate/PinPad gives the SDK its default paths:
//   ca/CA_CERT.PEM                     CA the SDK trusts (pinpad/caCertificates)
//   client/CLIENT_CERT.PEM, CLIENT_KEY.PEM   client credentials of the SDK
//   simulator/SERVER_CERT.PEM, SERVER_KEY.PEM, CA_KEY.PEM   the simulator's own files
struct Credentials
{
    QString caCertificate;
    QString clientCertificate;
    QString clientKey;
    QString serverCertificate;
    QString serverKey;

    // `hostNames` go into the server certificate besides localhost, 127.0.0.1 and ::1.
    static bool generate(const QString &directory, const QStringList &hostNames, Credentials *out, QString *error);
};

} // namespace pinpadsim
