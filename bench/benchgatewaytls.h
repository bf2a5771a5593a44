#pragma once
// What a benchmark with a loopback HTTPS gateway sets up first: a throw-away CA, an
// application directory whose settings make the SDK trust it (NUVSDK_APP_DIR points there),
// and the gateway's own TLS configuration.
#include "throwawaytls.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>

struct BenchGatewayTls
{
    gatewaysim::ThrowAwayTls made;
    QTemporaryDir appDir;

    BenchGatewayTls()
        : made(gatewaysim::makeThrowAwayTls({QStringLiteral("localhost")}, {QHostAddress(QHostAddress::LocalHost)}))
    {
        if (!made.error.isEmpty() || !appDir.isValid() || !QDir(appDir.path()).mkpath(QStringLiteral("conf")))
            qFatal("bench setup failed");
        QFile ca(appDir.filePath(QStringLiteral("ca.pem")));
        QFile ini(appDir.filePath(QStringLiteral("conf/nuvsdk.ini")));
        if (!ca.open(QIODevice::WriteOnly) || !ini.open(QIODevice::WriteOnly))
            qFatal("bench setup failed");
        ca.write(made.caCertificate.toPem());
        ca.close();
        ini.write("[gateway]\ncaCertificates=" + QFile::encodeName(ca.fileName()) + "\n");
        ini.close();
        qputenv("NUVSDK_APP_DIR", QFile::encodeName(appDir.path()));
    }

    QSslConfiguration serverTls() const
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain({made.certificate});
        tls.setPrivateKey(made.key);
        return tls;
    }
};
