// The connector's full exchange (run_transaction to finished, its own thread, client and TLS
// connection) against a bare QNetworkAccessManager POST of the same body to the same loopback
// HTTPS gateway, in one run. Both make a new TLS connection per post: the gateway closes
// every connection after its reply.
#include "benchratio.h"
#include "factories.h"
#include "httpsserver.h"
#include "paymentconnectorinterface.h"
#include "throwawaytls.h"
#include "transactionrecord.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>

#include <condition_variable>
#include <mutex>

namespace {

struct Signal
{
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    void bump()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
        }
        cv.notify_all();
    }
    void waitFor(long target)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return count >= target; });
    }
};

const QByteArray kAnswer = R"({"AuthCode":"123456","NewGTRC":"G1","ResponseCode":"000","Status":"success"})";

QString g_url;
QList<QSslCertificate> g_ca;
nuv::TransactionRecord g_request;

void BM_ConnectorExchange(benchmark::State &state)
{
    nuv::PaymentConnectorInterface *connector = nuv::createPaymentConnectorObject(g_url);
    Signal done;
    bool ok = true;
    QObject::connect(connector, &nuv::PaymentConnectorInterface::finished, [&](QString, const nuv::TransactionRecord &r) {
        ok = ok && r.value(QStringLiteral("Status")) == QLatin1String("success");
        done.bump();
    });
    QObject::connect(connector, &nuv::PaymentConnectorInterface::error, [&](QString, const nuv::TransactionRecord &) {
        ok = false;
        done.bump();
    });
    long target = 0;
    for (auto _ : state) {
        QString id = QStringLiteral("B-1");
        connector->run_transaction(g_request, id);
        done.waitFor(++target);
        QCoreApplication::processEvents(); // the finished exchanges' thread objects go here
    }
    if (!ok)
        state.SkipWithError("an exchange failed");
    QThread::msleep(50);
    QCoreApplication::processEvents();
    delete connector;
}
BENCHMARK(BM_ConnectorExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareNetworkAccessManagerPost(benchmark::State &state)
{
    QThread clientThread;
    clientThread.start();
    auto *manager = new QNetworkAccessManager;
    manager->moveToThread(&clientThread);
    QString body;
    nuv::TransactionRequestSerialize().save(g_request, body);
    const QByteArray bytes = body.toUtf8();
    QNetworkRequest request{QUrl(g_url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::ContentLengthHeader, bytes.size());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(g_ca);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);

    Signal done;
    bool ok = true;
    long target = 0;
    for (auto _ : state) {
        QMetaObject::invokeMethod(manager, [&] {
            QNetworkReply *reply = manager->post(request, bytes);
            QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
                ok = ok && reply->error() == QNetworkReply::NoError && reply->readAll() == kAnswer;
                reply->deleteLater();
                done.bump();
            });
        });
        done.waitFor(++target);
    }
    if (!ok)
        state.SkipWithError("a post failed");
    QMetaObject::invokeMethod(manager, [manager] { delete manager; }, Qt::BlockingQueuedConnection);
    clientThread.quit();
    clientThread.wait();
}
BENCHMARK(BM_BareNetworkAccessManagerPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "*.debug=false");
    QCoreApplication app(argc, argv);

    // A throw-away CA that the SDK's settings name, and a gateway on its own thread.
    const gatewaysim::ThrowAwayTls made =
        gatewaysim::makeThrowAwayTls({QStringLiteral("localhost")}, {QHostAddress(QHostAddress::LocalHost)});
    QTemporaryDir appDir;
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
    g_ca = {made.caCertificate};

    QSslConfiguration serverTls = QSslConfiguration::defaultConfiguration();
    serverTls.setLocalCertificateChain({made.certificate});
    serverTls.setPrivateKey(made.key);
    QThread serverThread;
    serverThread.start();
    auto *server = new gatewaysim::HttpsServer(serverTls, [](const gatewaysim::HttpRequest &) {
        return gatewaysim::ReplyPlan::response(200, "application/json", kAnswer);
    });
    server->moveToThread(&serverThread);
    QMetaObject::invokeMethod(
        server,
        [server] {
            if (!server->start())
                qFatal("bench gateway cannot listen");
            g_url = server->url();
        },
        Qt::BlockingQueuedConnection);

    g_request.insert(QStringLiteral("GMID"), QStringLiteral("M100"));
    g_request.insert(QStringLiteral("GTID"), QStringLiteral("T200"));
    g_request.insert(QStringLiteral("TransType"), QStringLiteral("Sale"));
    g_request.insert(QStringLiteral("MainAmt"), QStringLiteral("1500"));
    g_request.insert(QStringLiteral("SourceTraceNum"), QStringLiteral("ST42"));

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("connector exchange / bare QNetworkAccessManager post", "BM_ConnectorExchange/real_time",
                        "BM_BareNetworkAccessManagerPost/real_time", 1.2);

    QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
