/*
 * Turns a network error into a short kind and a readable reason, and logs a failure to reach a
 * gateway once per host, port and kind. The kind is part of the key that holds back repeats, so it
 * has to stay the same for the same sort of failure, while the reason may vary in detail.
 */
#include "gatewayfailure.h"

#include "logging.h"

#include <QMetaEnum>
#include <QSet>
#include <QStringList>

#include <mutex>

namespace nuv {

GatewayFailure gatewayFailureOf(QNetworkReply::NetworkError error, const QList<QSslError> &sslErrors)
{
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError: {
        QStringList checks;
        for (const QSslError &e : sslErrors)
            checks << e.errorString();
        // Several certificates of one chain can bring the same text; it is named once.
        checks.removeDuplicates();
        if (checks.isEmpty())
            return {QStringLiteral("tls"), QStringLiteral("TLS handshake failed")};
        return {QStringLiteral("tls"), QStringLiteral("TLS certificate not trusted: ") + checks.join(QStringLiteral("; "))};
    }
    case QNetworkReply::ConnectionRefusedError:
        return {QStringLiteral("refused"), QStringLiteral("connection refused")};
    case QNetworkReply::HostNotFoundError:
        return {QStringLiteral("unknown-host"), QStringLiteral("host not found")};
    case QNetworkReply::TimeoutError:
        return gatewayTimeoutBeforeWriting();
    case QNetworkReply::ProtocolUnknownError:
        return gatewayNotHttps();
    default:
        break;
    }
    // valueToKey gives null for a value the enum does not name; the number then serves as the
    // kind, so such errors still get separate keys.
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
    // A URL without a port counts as 80 for http and 443 otherwise, so one that spells out its
    // default port shares its key with one that leaves it out.
    const int port = url.port(url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 ? 80 : 443);
    const QString key = host + QLatin1Char(':') + QString::number(port) + QLatin1Char(' ') + failure.kind;
    {
        static std::mutex mutex;
        // Never destroyed: an exchange may still fail while the process ends.
        static QSet<QString> &seen = *new QSet<QString>;
        std::lock_guard<std::mutex> lock(mutex);
        // Once 1024 keys are held, a failure with a new key is logged each time it happens; the
        // keys already held stay silent.
        if (seen.contains(key))
            return;
        // Bounded: a host posting to ever new gateways does not grow it without end.
        if (seen.size() < 1024)
            seen.insert(key);
    }
    qCWarning(lcGateway, "gateway %s:%d not reached: %s", qPrintable(host), port, qPrintable(failure.reason));
}

} // namespace nuv
