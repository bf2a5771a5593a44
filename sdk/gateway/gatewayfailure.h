#pragma once
// Why a gateway post did not reach the gateway, in words an integrator can act on, and the
// one warning the first failure of each kind gives for a gateway.

#include <QList>
#include <QNetworkReply>
#include <QSslError>
#include <QString>
#include <QUrl>

namespace nuv {

struct GatewayFailure
{
    QString kind;   // "tls", "refused", "unknown-host", "timeout", "not-https", or Qt's error name
    QString reason; // the text of the response's "NetworkErrorReason"; never card data
};

// A failure of the connection before the request was written whole. `sslErrors` are the
// certificate checks that failed in the handshake (empty when none did).
GatewayFailure gatewayFailureOf(QNetworkReply::NetworkError error, const QList<QSslError> &sslErrors);
// No complete connection within the time-out: the request was not written whole.
GatewayFailure gatewayTimeoutBeforeWriting();
// The URL is not https: nothing is sent.
GatewayFailure gatewayNotHttps();

// Warns (category nuv.gateway, at the default level) the first time a failure of this kind
// happens for the gateway at the URL's host and port; later ones of the kind stay quiet.
// The line names the host, the port and the reason, never the URL's path or query.
void warnGatewayFailureOnce(const QUrl &url, const GatewayFailure &failure);

} // namespace nuv
