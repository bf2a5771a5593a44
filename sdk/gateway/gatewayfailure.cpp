/*
 * Turns a network error into a short kind and a readable reason, and logs a warning with them. The
 * kind becomes part of the warning's key, while the reason is only shown. The texts say that the
 * request was not written, so they fit only failures from before that point.
 */
#include "gatewayfailure.h"

#include "logging.h"

#include <QMetaEnum>
#include <QStringList>

namespace nuv {

GatewayFailure gatewayFailureOf(QNetworkReply::NetworkError error, const QList<QSslError> &sslErrors)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError: {
        QStringList checks;
        for (const QSslError &e : sslErrors)
            checks << e.errorString();
        // Several certificates of a chain can fail the same check; each text is named once, joined
        // by "; ".
        checks.removeDuplicates();
        if (checks.isEmpty())
            return {QStringLiteral("tls"), QStringLiteral("TLS handshake failed")};
        return {QStringLiteral("tls"),
                QStringLiteral("TLS certificate not trusted: ") + checks.join(QStringLiteral("; "))};
    }
    case QNetworkReply::ConnectionRefusedError:
        return {QStringLiteral("refused"), QStringLiteral("connection refused")};
    case QNetworkReply::HostNotFoundError: return {QStringLiteral("unknown-host"), QStringLiteral("host not found")};
    case QNetworkReply::TimeoutError: return gatewayTimeoutBeforeWriting();
    case QNetworkReply::ProtocolUnknownError: return gatewayNotHttps();
    default: break;
    }
    // valueToKey returns null for a value the enum does not name, and the number stands in.
    // RemoteHostClosedError, for example, gives that name as the kind and again in brackets in the
    // reason.
    const char *key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    const QString name = key ? QString::fromLatin1(key) : QString::number(int(error));
    return {name, QStringLiteral("connection failed before the request was written (") + name + QLatin1Char(')')};
}

GatewayFailure gatewayTimeoutBeforeWriting()
{
    return {QStringLiteral("timeout"), QStringLiteral("timed out before the request was written")};
}

GatewayFailure gatewayNotHttps()
{
    return {QStringLiteral("not-https"), QStringLiteral("the URL is not https; nothing was sent")};
}

void warnGatewayFailureOnce(const QUrl &url, const GatewayFailure &failure)
{
    const QString host = url.host().isEmpty() ? QStringLiteral("(no host)") : url.host();
    // A port in the URL wins; otherwise http gives 80 and any other scheme 443, so the log and the
    // key always name a port.
    const int port = url.port(url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ? 80 : 443);
    // Keyed apart from the deployment warnings (one-line texts): by gateway and kind.
    const QString key = QStringLiteral("\ngateway failure ") + host + QLatin1Char(':') + QString::number(port)
        + QLatin1Char(' ') + failure.kind;
    warnOnceFor(lcGateway(), key,
                QStringLiteral("gateway %1:%2 not reached: %3").arg(host).arg(port).arg(failure.reason));
}

} // namespace nuv
