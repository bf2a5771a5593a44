// The connector's full exchange (run_transaction to finished, its own thread, client and TLS
// connection) against a bare QNetworkAccessManager POST of the same body to the same loopback
// HTTPS gateway, in one run. Both make a new TLS connection per post: the gateway closes
// every connection after its reply.
//
// And the gateway step as a card sale sees it, from "card data ready" (run_transaction) to
// the answer, against its floor: a bare POST written at once on a TLS connection opened
// beforehand, to the same gateway, directly and through a proxy that makes an 80 ms round
// trip; the two alternated, the spread of the rounds' ratios printed.
#include "benchratio.h"
#include "delayproxy.h"
#include "factories.h"
#include "benchgatewaytls.h"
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
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <functional>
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
QString g_proxyUrl; // the same gateway through the delay proxy
QList<QSslCertificate> g_ca;
nuv::TransactionRecord g_request;
double g_alternatedRatio = 0;

// The connector's exchange, one at a time.
class ConnectorRig
{
public:
    explicit ConnectorRig(const QString &url = g_url) : m_connector(nuv::createPaymentConnectorObject(url))
    {
        QObject::connect(m_connector, &nuv::PaymentConnectorInterface::finished,
                         [this](QString, const nuv::TransactionRecord &r) {
                             m_ok = m_ok && r.value(QStringLiteral("Status")) == QLatin1String("success");
                             m_done.bump();
                         });
        QObject::connect(m_connector, &nuv::PaymentConnectorInterface::error,
                         [this](QString, const nuv::TransactionRecord &) {
                             m_ok = false;
                             m_done.bump();
                         });
    }
    ~ConnectorRig()
    {
        QThread::msleep(50);
        QCoreApplication::processEvents();
        delete m_connector;
    }
    void runOnce()
    {
        QString id = QStringLiteral("B-1");
        m_connector->run_transaction(g_request, id);
        m_done.waitFor(++m_target);
        QCoreApplication::processEvents(); // the finished exchanges' thread objects go here
    }
    bool ok() const { return m_ok; }
    // The card step begins: the connector may open its connection while the card is read.
    void cardStepStarts() { m_connector->prepare_transaction(); }

private:
    nuv::PaymentConnectorInterface *m_connector;
    Signal m_done;
    long m_target = 0;
    bool m_ok = true;
};

// The same post through one QNetworkAccessManager on a thread of its own.
class BareRig
{
public:
    BareRig() : m_manager(new QNetworkAccessManager)
    {
        m_thread.start();
        m_manager->moveToThread(&m_thread);
        QString body;
        nuv::TransactionRequestSerialize().save(g_request, body);
        m_body = body.toUtf8();
        m_request = QNetworkRequest(QUrl(g_url));
        m_request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        m_request.setHeader(QNetworkRequest::ContentLengthHeader, m_body.size());
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(g_ca);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_request.setSslConfiguration(tls);
    }
    ~BareRig()
    {
        QNetworkAccessManager *manager = m_manager;
        QMetaObject::invokeMethod(
            manager, [manager] { delete manager; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    void runOnce()
    {
        QMetaObject::invokeMethod(m_manager, [this] {
            QNetworkReply *reply = m_manager->post(m_request, m_body);
            QObject::connect(reply, &QNetworkReply::finished, [this, reply] {
                m_ok = m_ok && reply->error() == QNetworkReply::NoError && reply->readAll() == kAnswer;
                reply->deleteLater();
                m_done.bump();
            });
        });
        m_done.waitFor(++m_target);
    }
    bool ok() const { return m_ok; }

private:
    QThread m_thread;
    QNetworkAccessManager *m_manager;
    QNetworkRequest m_request;
    QByteArray m_body;
    Signal m_done;
    long m_target = 0;
    bool m_ok = true;
};

// The floor of a gateway step: a connection opened and its TLS handshake done beforehand (not
// timed), then the request written in one piece and the whole answer read.
class WarmPost
{
public:
    explicit WarmPost(const QString &url)
    {
        const QUrl u(url);
        m_host = u.host();
        m_port = quint16(u.port(443));
        QString body;
        nuv::TransactionRequestSerialize().save(g_request, body);
        const QByteArray bytes = body.toUtf8();
        m_request = "POST / HTTP/1.1\r\nHost: " + m_host.toLatin1() + ':' + QByteArray::number(m_port)
            + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + QByteArray::number(bytes.size()) + "\r\n\r\n" + bytes;
    }
    double runOnce()
    {
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(g_ca);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(m_host, m_port);
        if (!socket.waitForEncrypted(10000)) {
            m_ok = false;
            return 0;
        }
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const auto t0 = std::chrono::steady_clock::now();
        socket.write(m_request);
        QByteArray answer;
        int bodyAt = -1;
        qint64 length = -1;
        while (bodyAt < 0 || answer.size() < bodyAt + length) {
            if (!socket.bytesAvailable() && !socket.waitForReadyRead(10000))
                break;
            answer += socket.readAll();
            if (bodyAt < 0 && answer.contains("\r\n\r\n")) {
                bodyAt = answer.indexOf("\r\n\r\n") + 4;
                const int at = answer.indexOf("Content-Length: ");
                length = at < 0 ? 0 : answer.mid(at + 16, answer.indexOf("\r\n", at) - at - 16).toLongLong();
            }
        }
        const auto t1 = std::chrono::steady_clock::now();
        m_ok = m_ok && bodyAt >= 0 && answer.mid(bodyAt) == kAnswer;
        socket.abort();
        return std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    bool ok() const { return m_ok; }

private:
    QString m_host;
    quint16 m_port = 0;
    QByteArray m_request;
    bool m_ok = true;
};

// One gateway step of a card sale, timed from run_transaction ("card data ready") to the
// answer. Before it, not timed: the card step starts and the card takes `cardReadMs` to
// read; the exchanges before have settled (their teardown runs on other threads after
// their outcome).
double timedStep(ConnectorRig &rig, int cardReadMs)
{
    rig.cardStepStarts();
    QThread::msleep(unsigned(cardReadMs));
    QCoreApplication::processEvents();
    const auto t0 = std::chrono::steady_clock::now();
    rig.runOnce();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ConnectorExchange(benchmark::State &state)
{
    ConnectorRig rig;
    for (auto _ : state)
        rig.runOnce();
    if (!rig.ok())
        state.SkipWithError("an exchange failed");
}
BENCHMARK(BM_ConnectorExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareNetworkAccessManagerPost(benchmark::State &state)
{
    BareRig rig;
    for (auto _ : state)
        rig.runOnce();
    if (!rig.ok())
        state.SkipWithError("a post failed");
}
BENCHMARK(BM_BareNetworkAccessManagerPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both in every iteration, settled and alternated: each side is timed after a pause of its
// own (so neither pays for the other's teardown, which runs on other threads after its
// outcome), and the side that goes first alternates, so that a busy machine slows both
// alike. The ratio of their sums is the counter "ratio".
void BM_ConnectorAndBareAlternated(benchmark::State &state)
{
    ConnectorRig connector;
    BareRig bare;
    double connectorNs = 0, bareNs = 0;
    bool connectorFirst = true;
    const auto timed = [](const std::function<void()> &run) {
        QThread::msleep(5);
        QCoreApplication::processEvents();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        if (connectorFirst) {
            connectorNs += timed([&] { connector.runOnce(); });
            bareNs += timed([&] { bare.runOnce(); });
        } else {
            bareNs += timed([&] { bare.runOnce(); });
            connectorNs += timed([&] { connector.runOnce(); });
        }
        connectorFirst = !connectorFirst;
    }
    if (!connector.ok() || !bare.ok())
        state.SkipWithError("an exchange failed");
    g_alternatedRatio = bareNs > 0 ? connectorNs / bareNs : 0;
    state.counters["ratio"] = g_alternatedRatio;
}
BENCHMARK(BM_ConnectorAndBareAlternated)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "*.debug=false");
    // This process brings its own application, so configure it as the SDK's own core
    // application is configured in a host without Qt (see NUVCoreApp).
    if (!qEnvironmentVariableIsSet("QT_EXCLUDE_GENERIC_BEARER"))
        qputenv("QT_EXCLUDE_GENERIC_BEARER", "1");
    QCoreApplication app(argc, argv);

    // A throw-away CA that the SDK's settings name, and a gateway on its own thread.
    const BenchGatewayTls setup;
    const gatewaysim::ThrowAwayTls &made = setup.made;
    g_ca = {made.caCertificate};

    const QSslConfiguration serverTls = setup.serverTls();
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

    DelayProxy proxy(QUrl(g_url).port(), 40);
    const unsigned short proxyPort = proxy.start();
    if (!proxyPort)
        qFatal("bench delay proxy cannot listen");
    g_proxyUrl = QStringLiteral("https://127.0.0.1:%1/").arg(proxyPort);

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
    if (g_alternatedRatio > 0)
        RatioReporter::printValue("connector exchange / bare QNetworkAccessManager post, settled and alternated",
                                  g_alternatedRatio, 1.2);

    {
        ConnectorRig direct, proxied(g_proxyUrl);
        WarmPost warmDirect(g_url), warmProxied(g_proxyUrl);
        AlternatedRatios::measure(
            12, 15, [&] { return timedStep(direct, 20); }, [&] { return warmDirect.runOnce(); })
            .print("gateway step from card data ready / bare POST on a warm connection", 1.2);
        AlternatedRatios::measure(
            5, 3, [&] { return timedStep(proxied, 400); }, [&] { return warmProxied.runOnce(); })
            .print("gateway step from card data ready / bare POST on a warm connection, 80 ms round trip", 1.1);
        if (!direct.ok() || !proxied.ok() || !warmDirect.ok() || !warmProxied.ok())
            std::printf("a gateway step or a warm post failed: the ratios above are not to be trusted\n");
    }

    {
        // A request with a value of 512 KiB (the largest a request may hold): its gateway step
        // against the same bare POST of it on a warm connection.
        g_request.insert(QStringLiteral("Memo"), QString(512 * 1024, QLatin1Char('x')));
        ConnectorRig direct;
        WarmPost warm(g_url);
        AlternatedRatios::measure(
            12, 5, [&] { return timedStep(direct, 20); }, [&] { return warm.runOnce(); })
            .print("512 KiB request: gateway step from card data ready / bare POST on a warm connection");
        if (!direct.ok() || !warm.ok())
            std::printf("a 512 KiB exchange failed: the ratio above is not to be trusted\n");
    }

    QMetaObject::invokeMethod(
        server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
