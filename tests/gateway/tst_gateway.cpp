// The gateway connector and its HTTPS client against a real TLS server on loopback.

#include "countedthread.h"
#include "factories.h"
#include "gatewayfixture.h"
#include "httpsclient.h"
#include "httpsserver.h"
#include "logcapture.h"
#include "lowdelay.h"
#include "paymentconnectorimpl.h"
#include "paymentconnectorinterface.h"
#include "paymentconnectorworker.h"
#include "resumingserver.h"
#include "testrecords.h"
#include "tlsfiles.h"
#include "transactionrecord.h"
#include "waits.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QSignalSpy>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>
#include <QtTest>

#include <memory>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

using gatewaysim::HttpRequest;
using gatewaysim::HttpsServer;
using gatewaysim::ReplyPlan;
using gatewaytest::Outcome;
using gatewaytest::OutcomeRecorder;
using nuv::TransactionRecord;
using nuvtest::record;

Q_DECLARE_METATYPE(gatewaysim::ReplyPlan)

namespace {

QByteArray json(const TransactionRecord &r)
{
    QString text;
    nuv::TransactionRequestSerialize().save(r, text);
    return text.toUtf8();
}

struct ConnectorDeleter
{
    void operator()(nuv::PaymentConnectorInterface *c) const { nuv::destroyPaymentConnectorObject(c); }
};
using ConnectorPtr = std::unique_ptr<nuv::PaymentConnectorInterface, ConnectorDeleter>;

// A connector that keeps no connection ready between requests: each request's exchange, and
// the one a card's hint opens, is all there is to count at the fixtures.
nuv::PaymentConnectorInterface *connectorWithoutKeptConnection(const QString &url)
{
    return new nuv::PaymentConnectorImpl(url, false);
}

// The raw bytes of a 200 answer carrying `body`, framed as `framing` says: "length"
// (Content-Length), "close" (HTTP/1.1, ended by the close), "http/1.0" (ended by the close),
// "chunked" (chunks of 40 bytes), "short length" (a Content-Length of half the body),
// "1xx first" (a 100 Continue and a 102 Processing, then the answer with its length).
QByteArray rawAnswer(const QString &framing, const QByteArray &body)
{
    const QByteArray type = "Content-Type: application/json\r\nConnection: close\r\n";
    if (framing == QLatin1String("length"))
        return "HTTP/1.1 200 OK\r\n" + type + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    if (framing == QLatin1String("close"))
        return "HTTP/1.1 200 OK\r\n" + type + "\r\n" + body;
    if (framing == QLatin1String("http/1.0"))
        return "HTTP/1.0 200 OK\r\n" + type + "\r\n" + body;
    if (framing == QLatin1String("short length"))
        return "HTTP/1.1 200 OK\r\n" + type + "Content-Length: " + QByteArray::number(body.size() / 2) + "\r\n\r\n"
            + body;
    if (framing == QLatin1String("100 first"))
        return "HTTP/1.1 100 Continue\r\n\r\n" + rawAnswer(QStringLiteral("length"), body);
    if (framing == QLatin1String("102 first"))
        return "HTTP/1.1 102 Processing\r\n\r\n" + rawAnswer(QStringLiteral("length"), body);
    if (framing == QLatin1String("103 first"))
        return "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + rawAnswer(QStringLiteral("length"), body);
    QByteArray chunked = "HTTP/1.1 200 OK\r\n" + type + "Transfer-Encoding: chunked\r\n\r\n";
    for (int at = 0; at < body.size(); at += 40) {
        const QByteArray part = body.mid(at, 40);
        chunked += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    return chunked + "0\r\n\r\n";
}

// For each TCP socket of this process whose peer is loopback `port` (the client's ends of
// connections to a test gateway): whether it has TCP_NODELAY.
QList<bool> lowDelayOfClientsOf(quint16 port)
{
    QList<bool> found;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return found;
    while (const dirent *entry = ::readdir(dir)) {
        bool ok = false;
        const int fd = QByteArray(entry->d_name).toInt(&ok);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (ok && ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET
            && ntohs(peer.sin_port) == port)
            found.append(nuv::hasLowDelay(fd));
    }
    ::closedir(dir);
    return found;
}

} // namespace

// A loopback peer that takes connections and then holds them: without answering the TLS
// handshake, or after it never reading the request, or resetting the connection as soon as
// the handshake is done.
class StallingServer : public QTcpServer
{
public:
    enum Mode { NoHandshake, NeverRead, ResetOnData };
    StallingServer(const QSslConfiguration &tls, Mode mode) : m_tls(tls), m_mode(mode) {}
    int connections() const { return m_connections; }

protected:
    void incomingConnection(qintptr handle) override
    {
        ++m_connections;
        if (m_mode == NoHandshake) {
            auto *socket = new QTcpSocket(this);
            socket->setSocketDescriptor(handle); // and never a byte read or written
            return;
        }
        auto *socket = new QSslSocket(this);
        socket->setSslConfiguration(m_tls);
        if (!socket->setSocketDescriptor(handle))
            return;
        connect(socket, &QSslSocket::encrypted, socket, [socket, mode = m_mode] {
            const int fd = int(socket->socketDescriptor());
            if (mode == ResetOnData) {
                struct linger off = {1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                socket->abort();
                return;
            }
            // Nothing more is read: the kernel's buffers fill and the client's writes stop.
            socket->setReadBufferSize(1);
            ::shutdown(fd, SHUT_RD);
        });
        socket->startServerEncryption();
    }

private:
    QSslConfiguration m_tls;
    Mode m_mode;
    int m_connections = 0;
};

class TstGateway : public QObject
{
    Q_OBJECT

private:
    gatewaytest::TestPki m_pki;
    std::unique_ptr<gatewaytest::TestAppDir> m_app;

    static int replyWaitMs() { return nuv::waits::ms(nuv::waits::kGatewayReplyMs); }
    // Upper bound for one outcome: the reply wait plus room for a slow (sanitizer) machine.
    static int outcomeBoundMs() { return replyWaitMs() * 2 + 15000; }

    QSslConfiguration serverTls(const QString &name) const
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        QFile certFile(m_pki.path(name));
        QFile keyFile(m_pki.keyPath(name));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            qFatal("test certificate missing");
        tls.setLocalCertificateChain(QSslCertificate::fromData(certFile.readAll(), QSsl::Pem));
        tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem));
        return tls;
    }

    // A loopback gateway with `certName`'s certificate that answers every request with `plan`
    // and keeps what it received in `requests`.
    std::unique_ptr<HttpsServer> gateway(const ReplyPlan &plan, QList<HttpRequest> *requests,
                                         const QString &certName = QStringLiteral("server"))
    {
        auto server = std::make_unique<HttpsServer>(serverTls(certName), [plan](const HttpRequest &) { return plan; });
        if (requests)
            connect(server.get(), &HttpsServer::requestReceived, server.get(),
                    [requests](const HttpRequest &r) { requests->append(r); });
        if (!server->start())
            qFatal("test gateway cannot listen");
        return server;
    }

    // Every exchange has released its thread, worker and client.
    void verifyExchangesReleased()
    {
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentConnectorWorker::liveCount(), 0, outcomeBoundMs());
        QTRY_COMPARE_WITH_TIMEOUT(nuv::HttpsClient::liveCount(), 0, outcomeBoundMs());
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, outcomeBoundMs());
    }

    // Posts `request` through a fresh connector and collects its outcomes: those seen once
    // the exchange has released its worker and thread, after which none can follow.
    // A `timeoutMs` above 0 shortens the reply wait.
    void exchange(const QString &url, const TransactionRecord &request, QList<Outcome> *outcomes, int timeoutMs = 0)
    {
        ConnectorPtr connector(connectorWithoutKeptConnection(url));
        OutcomeRecorder recorder;
        recorder.watch(connector.get());
        QString id = QStringLiteral("T-1");
        QCOMPARE(connector->run_transaction_within(request, id, timeoutMs), 0);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.count() > 0, outcomeBoundMs());
        verifyExchangesReleased();
        *outcomes = recorder.outcomes();
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_pki.make(&error), qPrintable(error));
        m_app = std::make_unique<gatewaytest::TestAppDir>();
        m_app->setGatewayCa(m_pki.path(QStringLiteral("ca")));
        nuv::waits::setTestDivisor(nuvtest::kGatewayWaitDivisor);
        QLoggingCategory::setFilterRules(QStringLiteral("nuv.gateway.debug=false"));
        nuv::registerRecordMetaType();
    }

    void cleanup()
    {
        m_app->setGatewayCa(m_pki.path(QStringLiteral("ca")));
        nuv::tls::setSystemCaSource({});
    }

    // What the gateway does, and the one outcome the connector reports for it.
    void gatewayAnswer_data()
    {
        QTest::addColumn<ReplyPlan>("plan");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<TransactionRecord>("answer");

        const QByteArray approval = R"({"AuthCode":"A1","NewGTRC":"G77","ResponseCode":"000","Status":"success"})";
        const TransactionRecord approved =
            record({{"AuthCode", "A1"}, {"NewGTRC", "G77"}, {"ResponseCode", "000"}, {"Status", "success"}});
        const TransactionRecord timeout = record({{"ErrorCode", "118"}});
        const TransactionRecord network = record({{"ErrorCode", "160"}});
        const int wait = replyWaitMs();

        QTest::newRow("JSON answer") << ReplyPlan::response(200, "application/json", approval) << "finished"
                                     << approved;
        QTest::newRow("answer in pieces with pauses")
            << ReplyPlan::split(200, "application/json", approval, 4, wait / 6) << "finished" << approved;
        QTest::newRow("chunked answer with pauses")
            << ReplyPlan::chunked(200, "application/json", {approval.left(10), approval.mid(10, 30), approval.mid(40)},
                                  wait / 6)
            << "finished" << approved;
        QTest::newRow("answer just inside the time-out")
            << ReplyPlan::response(200, "application/json", approval, wait * 2 / 3) << "finished" << approved;
        // The deadline counts from the post: pieces that keep coming do not extend it.
        QTest::newRow("pieces slower in total than the time-out")
            << ReplyPlan::split(200, "application/json", approval, 4, wait / 2) << "error" << timeout;
        // Only one whole JSON object with "Status" is an answer: anything else after the
        // request was written leaves the outcome in doubt.
        QTest::newRow("HTML error page with 200")
            << ReplyPlan::response(200, "text/html", "<html><body>Service unavailable</body></html>") << "error"
            << timeout;
        QTest::newRow("two objects split by a NUL")
            << ReplyPlan::response(200, "application/json",
                                   QByteArray("{\"Status\":\"success\"}\0{\"Status\":\"fail\"}", 38))
            << "error" << timeout;
        QTest::newRow("two objects") << ReplyPlan::response(200, "application/json",
                                                            R"({"Status":"fail"}{"Status":"success"})")
                                     << "error" << timeout;
        QTest::newRow("NUL padding after the object")
            << ReplyPlan::response(200, "application/json", QByteArray("{\"Status\":\"fail\"}\0\0", 19)) << "finished"
            << record({{"Status", "fail"}});
        QTest::newRow("object without Status")
            << ReplyPlan::response(200, "application/json", R"({"AuthCode":"A1","ResponseCode":"000"})") << "error"
            << timeout;
        QTest::newRow("Status not a string")
            << ReplyPlan::response(200, "application/json", R"({"Status":true})") << "error" << timeout;
        QTest::newRow("a JSON array") << ReplyPlan::response(200, "application/json", R"([{"Status":"success"}])")
                                      << "error" << timeout;
        QTest::newRow("non-string members")
            << ReplyPlan::response(200, "application/json", R"({"A":1,"B":"x","Status":"fail"})") << "finished"
            << record({{"A", ""}, {"B", "x"}, {"Status", "fail"}});
        // The gateway had the whole request and gave no result: in doubt, never "unreachable".
        QTest::newRow("500 with a JSON body")
            << ReplyPlan::response(500, "application/json", R"({"Status":"fail","ResponseCode":"096"})") << "error"
            << timeout;
        QTest::newRow("503 without a body")
            << ReplyPlan::response(503, "text/plain", QByteArray()) << "error" << timeout;
        QTest::newRow("400 with a body") << ReplyPlan::response(400, "text/plain", "bad request\n") << "error"
                                         << timeout;
        ReplyPlan cut = ReplyPlan::response(200, "application/json", approval);
        cut.pieces[0].bytes.chop(5); // Content-Length promises more, then the connection closes
        QTest::newRow("connection closed inside the body") << cut << "error" << timeout;
        QTest::newRow("closed after reading the request") << ReplyPlan::closeAfterRead() << "error" << timeout;
        QTest::newRow("reset after reading the request") << ReplyPlan::resetAfterRead() << "error" << timeout;
        QTest::newRow("no answer") << ReplyPlan::never() << "error" << timeout;
        ReplyPlan stalled = ReplyPlan::split(200, "application/json", approval, 2, 0);
        stalled.pieces.removeLast();
        stalled.holdOpen = true;
        QTest::newRow("first piece, then nothing") << stalled << "error" << timeout;
        QTest::newRow("empty body with 200")
            << ReplyPlan::response(200, "application/json", QByteArray()) << "error" << timeout;
    }

    void gatewayAnswer()
    {
        QFETCH(ReplyPlan, plan);
        QFETCH(QString, kind);
        QFETCH(TransactionRecord, answer);

        QList<HttpRequest> requests;
        auto server = gateway(plan, &requests);
        QList<Outcome> outcomes;
        exchange(server->url(), record({{"GMID", "M1"}, {"MainAmt", "100"}}), &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, kind);
        QCOMPARE(outcomes.at(0).id, QStringLiteral("T-1"));
        QCOMPARE(outcomes.at(0).record, answer);
        QCOMPARE(requests.size(), 1);
    }

    // The post as the gateway receives it.
    void requestOnTheWire_data()
    {
        QTest::addColumn<TransactionRecord>("request");
        QTest::newRow("ASCII") << record({{"GMID", "M1"}, {"GTID", "T1"}, {"MainAmt", "1234"}, {"TransType", "Sale"}});
        QTest::newRow("non-ASCII") << record(
            {{"CustomerName", QStringLiteral("Zoë Ångström 東京 \U0001F600")}, {"GMID", "M1"}});
        QTest::newRow("quotes and controls") << record({{"TransDesc", QStringLiteral("a\"b\\c\nd\te")}});
    }

    void requestOnTheWire()
    {
        QFETCH(TransactionRecord, request);
        QList<HttpRequest> requests;
        auto server = gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})"), &requests);
        // Seen as the request arrives, while the client's socket waits for the answer: the
        // header and body went out without waiting for the gateway's delayed ACKs.
        QList<bool> lowDelay;
        connect(server.get(), &HttpsServer::requestReceived, server.get(),
                [&] { lowDelay = lowDelayOfClientsOf(server->serverPort()); });
        QList<Outcome> outcomes;
        exchange(server->url() + QStringLiteral("gw/post?x=1"), request, &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
        QCOMPARE(lowDelay, QList<bool>{true});

        QCOMPARE(requests.size(), 1);
        const HttpRequest &r = requests.at(0);
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.target, QByteArray("/gw/post?x=1"));
        QCOMPARE(r.headerCount("Content-Type"), 1);
        QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QCOMPARE(r.headerCount("Content-Length"), 1);
        QCOMPARE(r.header("Content-Length"), QByteArray::number(r.body.size()));
        QCOMPARE(r.body, json(request));
        TransactionRecord back;
        QCOMPARE(nuv::TransactionRequestSerialize().load(QString::fromUtf8(r.body), back), 0);
        QCOMPARE(back, request);
    }

    // A gateway whose certificate the client must not accept: the client reports the failed
    // handshake and never a reply; the connector reports 160.
    void untrustedGateway_data()
    {
        QTest::addColumn<QString>("certName");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("clientError"); // empty: the exchange succeeds

        QTest::newRow("trusted chain") << "server"
                                       << "127.0.0.1"
                                       << "";
        QTest::newRow("trusted chain by name") << "server"
                                               << "localhost"
                                               << "";
        QTest::newRow("self-signed") << "selfsigned"
                                     << "127.0.0.1"
                                     << "SslHandshakeFailedError";
        QTest::newRow("other CA") << "othercaserver"
                                  << "127.0.0.1"
                                  << "SslHandshakeFailedError";
        QTest::newRow("wrong host name") << "wronghost"
                                         << "127.0.0.1"
                                         << "SslHandshakeFailedError";
        QTest::newRow("expired") << "expired"
                                 << "127.0.0.1"
                                 << "SslHandshakeFailedError";
    }

    void untrustedGateway()
    {
        QFETCH(QString, certName);
        QFETCH(QString, host);
        QFETCH(QString, clientError);

        QList<HttpRequest> requests;
        auto server =
            gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})"), &requests, certName);
        const QString url = QStringLiteral("https://%1:%2/").arg(host).arg(server->serverPort());

        {
            std::unique_ptr<nuv::ClientConnectionInterface> client(nuv::createHttpsClientConnection());
            QSignalSpy finished(client.get(), &nuv::ClientConnectionInterface::finished);
            QSignalSpy error(client.get(), &nuv::ClientConnectionInterface::error);
            QSignalSpy timeout(client.get(), &nuv::ClientConnectionInterface::connect_timeout);
            client->connect(QUrl(url), 60);
            QCOMPARE(client->send_message(QByteArrayLiteral("{}")), 0);
            QTRY_VERIFY_WITH_TIMEOUT(finished.size() + error.size() + timeout.size() > 0, outcomeBoundMs());
            // A second outcome would follow at once; a wait that ends as soon as one shows.
            QVERIFY(!QTest::qWaitFor([&] { return finished.size() + error.size() + timeout.size() > 1; }, 200));
            QCOMPARE(timeout.size(), 0);
            if (clientError.isEmpty()) {
                QCOMPARE(error.size(), 0);
                QCOMPARE(finished.size(), 1);
            } else {
                QCOMPARE(finished.size(), 0);
                QCOMPARE(error.size(), 1);
                QCOMPARE(error.at(0).at(0).toString(), clientError);
            }
        }

        QList<Outcome> outcomes;
        exchange(url, record({{"GMID", "M1"}}), &outcomes);
        QCOMPARE(outcomes.size(), 1);
        if (clientError.isEmpty()) {
            QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
            QCOMPARE(requests.size(), 2);
        } else {
            QCOMPARE(outcomes.at(0).kind, QStringLiteral("error"));
            QCOMPARE(outcomes.at(0).record.value(QStringLiteral("ErrorCode")), QStringLiteral("160"));
            QVERIFY(outcomes.at(0)
                        .record.value(QStringLiteral("NetworkErrorReason"))
                        .startsWith("TLS certificate not trusted: "));
            QCOMPARE(requests.size(), 0); // nothing was posted over the rejected connection
        }
    }

    // gateway/caCertificates replaces the system CA list. A bundle that cannot be used trusts
    // nothing, even when the system list would trust the gateway: the rows with the test CA
    // among the system CAs tell "nothing" from "the system CAs".
    void trustSetting_data()
    {
        QTest::addColumn<QString>("bundle"); // file name in the test PKI directory, or ""
        QTest::addColumn<bool>("systemTrustsGateway");
        QTest::addColumn<QString>("kind");
        QTest::newRow("test CA bundle") << "ca.pem" << false << "finished";
        QTest::newRow("system CAs") << "" << false << "error";
        QTest::newRow("system CAs with the test CA") << "" << true << "finished";
        QTest::newRow("bundle of another CA") << "otherca.pem" << true << "error";
        QTest::newRow("missing bundle") << "nosuchfile.pem" << false << "error";
        QTest::newRow("missing bundle, system would trust") << "nosuchfile.pem" << true << "error";
        QTest::newRow("file without certificates") << "server.key" << false << "error";
        QTest::newRow("file without certificates, system would trust") << "server.key" << true << "error";
    }

    void trustSetting()
    {
        QFETCH(QString, bundle);
        QFETCH(bool, systemTrustsGateway);
        QFETCH(QString, kind);
        if (systemTrustsGateway)
            nuv::tls::setSystemCaSource([this] { return QSslCertificate::fromPath(m_pki.path(QStringLiteral("ca"))); });
        m_app->setGatewayCa(bundle.isEmpty() ? QString() : m_pki.dir() + QLatin1Char('/') + bundle);
        QList<HttpRequest> requests;
        auto server = gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})"), &requests);
        QList<Outcome> outcomes;
        exchange(server->url(), record({{"GMID", "M1"}}), &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, kind);
        if (kind == QLatin1String("error")) {
            QCOMPARE(outcomes.at(0).record.value(QStringLiteral("ErrorCode")), QStringLiteral("160"));
            QVERIFY(outcomes.at(0).record.value(QStringLiteral("NetworkErrorReason")).startsWith("TLS "));
            QCOMPARE(requests.size(), 0);
        }
    }

    // The system's CA store is costly to read: once per process, however many posts.
    void systemCaStoreReadOnce()
    {
        int reads = 0;
        nuv::tls::setSystemCaSource([this, &reads] {
            ++reads;
            return QSslCertificate::fromPath(m_pki.path(QStringLiteral("ca")));
        });
        m_app->setGatewayCa(QString());
        auto server = gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})"), nullptr);
        for (int post = 0; post < 2; ++post) {
            QList<Outcome> outcomes;
            exchange(server->url(), record({{"GMID", "M1"}}), &outcomes);
            QCOMPARE(outcomes.size(), 1);
            QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
        }
        QCOMPARE(reads, 1);
    }

    // The client itself, without the connector's own guard: exactly one outcome per post,
    // and a failure status is an error only, even when it carries a body.
    void clientGivesOneOutcomePerPost_data()
    {
        QTest::addColumn<ReplyPlan>("plan");
        QTest::addColumn<QString>("finished"); // the one finished text, or ""
        QTest::addColumn<QString>("error");    // the one error name (not delivered), or ""
        QTest::addColumn<QString>("inDoubt");  // the one in-doubt name (written, no answer), or ""
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<int>("settleMs"); // room for a second outcome of the same post
        const QByteArray approval = R"({"AuthCode":"A1","Status":"success"})";
        const int wait = replyWaitMs();
        QTest::newRow("answer") << ReplyPlan::response(200, "application/json", approval) << QString(approval) << ""
                                << "" << false << 300;
        QTest::newRow("answer in pieces")
            << ReplyPlan::split(200, "application/json", approval, 4, wait / 8) << QString(approval) << ""
            << "" << false << 300;
        QTest::newRow("500 with a body") << ReplyPlan::response(500, "application/json", R"({"Status":"fail"})") << ""
                                         << ""
                                         << "InternalServerError" << false << 300;
        QTest::newRow("404 with a body") << ReplyPlan::response(404, "text/html", "<html>gone</html>") << ""
                                         << ""
                                         << "ContentNotFoundError" << false << 300;
        QTest::newRow("503 without a body") << ReplyPlan::response(503, "text/plain", QByteArray()) << ""
                                            << ""
                                            << "ServiceUnavailableError" << false << 300;
        // Qt would send it again on a fresh connection; the body cannot be read twice.
        QTest::newRow("closed after reading") << ReplyPlan::closeAfterRead() << ""
                                              << ""
                                              << "ContentReSendError" << false << 300;
        QTest::newRow("empty answer") << ReplyPlan::response(200, "application/json", QByteArray()) << ""
                                      << ""
                                      << "EmptyAnswer" << false << 300;
        QTest::newRow("no answer") << ReplyPlan::never() << ""
                                   << ""
                                   << "" << true << 300;
        // The time-out is the outcome; the answer that follows it is not a second one.
        QTest::newRow("answer after the time-out")
            << ReplyPlan::response(200, "application/json", approval, wait + wait / 4) << ""
            << ""
            << "" << true << wait / 2;
    }

    void clientGivesOneOutcomePerPost()
    {
        QFETCH(ReplyPlan, plan);
        QFETCH(QString, finished);
        QFETCH(QString, error);
        QFETCH(QString, inDoubt);
        QFETCH(bool, timedOut);
        QFETCH(int, settleMs);
        QList<HttpRequest> requests;
        auto server = gateway(plan, &requests);
        std::unique_ptr<nuv::ClientConnectionInterface> client(nuv::createHttpsClientConnection());
        QSignalSpy finishedSpy(client.get(), &nuv::ClientConnectionInterface::finished);
        QSignalSpy errorSpy(client.get(), &nuv::ClientConnectionInterface::error);
        QSignalSpy doubtSpy(client.get(), &nuv::ClientConnectionInterface::in_doubt);
        QSignalSpy timeoutSpy(client.get(), &nuv::ClientConnectionInterface::connect_timeout);
        auto all = [&] { return finishedSpy.size() + errorSpy.size() + doubtSpy.size() + timeoutSpy.size(); };
        client->connect(QUrl(server->url()), 60);
        for (int post = 1; post <= 2; ++post) {
            QCOMPARE(client->send_message(QByteArrayLiteral("{}")), 0);
            QTRY_VERIFY_WITH_TIMEOUT(all() >= post, outcomeBoundMs());
            // A second outcome of the same post would show within settleMs; the wait ends as
            // soon as one does.
            QVERIFY(!QTest::qWaitFor([&] { return all() > post; }, settleMs));
            QCOMPARE(all(), post);
        }
        QCOMPARE(requests.size(), 2); // each post reached the gateway once
        QCOMPARE(doubtSpy.size(), inDoubt.isEmpty() ? 0 : 2);
        if (!inDoubt.isEmpty())
            QCOMPARE(doubtSpy.at(1).at(0).toString(), inDoubt);
        QCOMPARE(finishedSpy.size(), finished.isEmpty() ? 0 : 2);
        if (!finished.isEmpty())
            QCOMPARE(finishedSpy.at(1).at(0).toString(), finished);
        QCOMPARE(errorSpy.size(), error.isEmpty() ? 0 : 2);
        if (!error.isEmpty())
            QCOMPARE(errorSpy.at(1).at(0).toString(), error);
        QCOMPARE(timeoutSpy.size(), timedOut ? 2 : 0);
    }

    // Each exchange has a client of its own, yet only the first makes a full handshake with
    // a gateway that resumes sessions; a changed CA list starts afresh.
    void sessionResumedAcrossClients()
    {
        ResumingServer server;
        QString error;
        QVERIFY2(server.start(m_pki.path(QStringLiteral("server")), m_pki.keyPath(QStringLiteral("server")), &error),
                 qPrintable(error));
        const QString url = QStringLiteral("https://127.0.0.1:%1/").arg(server.port());
        for (int post = 0; post < 3; ++post) {
            QList<Outcome> outcomes;
            exchange(url, record({{"GMID", "M1"}}), &outcomes);
            QCOMPARE(outcomes.size(), 1);
            QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
        }
        QCOMPARE(server.resumed(), (QList<bool>{false, true, true}));

        // The test CA beside another CA is another trust: a full handshake.
        QFile::remove(m_pki.dir() + QStringLiteral("/both.pem"));
        QVERIFY(QFile::copy(m_pki.path(QStringLiteral("ca")), m_pki.dir() + QStringLiteral("/both.pem")));
        QFile both(m_pki.dir() + QStringLiteral("/both.pem"));
        QVERIFY(both.open(QIODevice::Append));
        QFile other(m_pki.path(QStringLiteral("otherca")));
        QVERIFY(other.open(QIODevice::ReadOnly));
        both.write(other.readAll());
        both.close();
        m_app->setGatewayCa(both.fileName());
        QList<Outcome> outcomes;
        exchange(url, record({{"GMID", "M1"}}), &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
        QCOMPARE(server.resumed().last(), false);
    }

    // Every request goes out on a connection of its own, whether the gateway closes its
    // connections after the answer or keeps them open for more (and ignores the request's
    // "Connection: close"): posted one after another, two at once, or on a connection
    // opened while the card is read. The gateway's own count of requests per connection
    // says so, and every post is answered.
    void eachRequestOnAConnectionOfItsOwn_data()
    {
        QTest::addColumn<bool>("keepAlive");
        QTest::addColumn<QString>("shape");
        for (bool keepAlive : {false, true}) {
            for (const char *shape : {"one after another", "two at once", "ready connection", "one client, two posts"})
                QTest::newRow(qPrintable(
                    QStringLiteral("%1, %2").arg(keepAlive ? QStringLiteral("kept open") : QStringLiteral("closed"),
                                                 QLatin1String(shape))))
                    << keepAlive << QString::fromLatin1(shape);
        }
    }

    void eachRequestOnAConnectionOfItsOwn()
    {
        QFETCH(bool, keepAlive);
        QFETCH(QString, shape);
        ResumingServer server;
        server.setKeepAlive(keepAlive);
        QString error;
        QVERIFY2(server.start(m_pki.path(QStringLiteral("server")), m_pki.keyPath(QStringLiteral("server")), &error),
                 qPrintable(error));
        const QString url = QStringLiteral("https://127.0.0.1:%1/").arg(server.port());
        if (shape == QLatin1String("one client, two posts")) {
            // The client alone: its second request must not go on the connection of its first.
            std::unique_ptr<nuv::ClientConnectionInterface> client(nuv::createHttpsClientConnection());
            QSignalSpy finishedSpy(client.get(), &nuv::ClientConnectionInterface::finished);
            QSignalSpy errorSpy(client.get(), &nuv::ClientConnectionInterface::error);
            QSignalSpy doubtSpy(client.get(), &nuv::ClientConnectionInterface::in_doubt);
            QSignalSpy timeoutSpy(client.get(), &nuv::ClientConnectionInterface::connect_timeout);
            client->connect(QUrl(url), 60);
            for (int post = 1; post <= 2; ++post) {
                QCOMPARE(client->send_message(QByteArrayLiteral("{}")), 0);
                QTRY_COMPARE_WITH_TIMEOUT(finishedSpy.size() + errorSpy.size() + doubtSpy.size() + timeoutSpy.size(),
                                          post, outcomeBoundMs());
            }
            QCOMPARE(finishedSpy.size(), 2);
            client.reset();
            QTRY_COMPARE_WITH_TIMEOUT(server.requestsPerConnection().value(0, 0)
                                          + server.requestsPerConnection().value(1, 0),
                                      2, outcomeBoundMs());
            for (int n : server.requestsPerConnection())
                QVERIFY2(n <= 1, qPrintable(QStringLiteral("a connection carried %1 requests").arg(n)));
            return;
        }
        ConnectorPtr connector(connectorWithoutKeptConnection(url));
        OutcomeRecorder recorder;
        recorder.watch(connector.get());
        constexpr int kPosts = 3;
        int posted = 0;
        auto post = [&] {
            QString id = QStringLiteral("T-%1").arg(++posted);
            QCOMPARE(connector->run_transaction(record({{"GMID", "M1"}, {"MainAmt", "100"}}), id), 0);
        };
        for (int round = 0; round < kPosts; ++round) {
            if (shape == QLatin1String("ready connection")) {
                connector->prepare_transaction();
                QTRY_VERIFY_WITH_TIMEOUT(server.resumed().size() > round, outcomeBoundMs()); // its handshake done
            }
            post();
            if (shape == QLatin1String("two at once"))
                post();
            QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), posted, outcomeBoundMs());
            verifyExchangesReleased();
        }
        QTest::qWait(200); // room for a request more, were there one
        for (const Outcome &o : recorder.outcomes())
            QVERIFY2(o.kind == QLatin1String("finished"), qPrintable(o.id + QLatin1Char(' ') + o.kind));
        const QList<int> perConnection = server.requestsPerConnection();
        int requests = 0;
        for (int n : perConnection) {
            QVERIFY2(n <= 1, qPrintable(QStringLiteral("a connection carried %1 requests").arg(n)));
            requests += n;
        }
        QCOMPARE(requests, posted);
    }

    // A connector keeps a fresh connection ready after each request, for the next one,
    // which may read no card. It is used; one the gateway closes while it waits is replaced
    // (a few times at most between two requests), and a request that meets a closed one goes
    // once, on a new connection, answered. The gateway's own counts say so.
    void keptConnection_data()
    {
        QTest::addColumn<int>("idleCloseMs"); // 0: the gateway never closes an idle connection
        QTest::addColumn<int>("idleCloses");  // how many idle connections it closes
        QTest::addColumn<QString>("shape");
        QTest::newRow("used by the next request") << 0 << 0 << "used";
        // A card step that ended before its request lets its own hint go, not this connection.
        QTest::newRow("kept through a card's released hint") << 0 << 0 << "hint released";
        QTest::newRow("closed, replaced, the replacement used") << 100 << 1 << "replaced";
        QTest::newRow("closed as the next request comes") << 100 << 1 << "closed";
        QTest::newRow("every idle connection closed: dialled a few times only") << 50 << 1000 << "every";
    }

    void keptConnection()
    {
        QFETCH(int, idleCloseMs);
        QFETCH(int, idleCloses);
        QFETCH(QString, shape);
        ResumingServer server;
        if (idleCloseMs > 0)
            server.setIdleCloseMs(idleCloseMs, idleCloses);
        QString error;
        QVERIFY2(server.start(m_pki.path(QStringLiteral("server")), m_pki.keyPath(QStringLiteral("server")), &error),
                 qPrintable(error));
        const QString url = QStringLiteral("https://127.0.0.1:%1/").arg(server.port());
        auto connections = [&] { return server.requestsPerConnection().size(); };
        auto closedIdle = [&] { return server.closedIdle().count(true); };
        OutcomeRecorder recorder;
        int posted = 0;
        {
            ConnectorPtr connector(nuv::createPaymentConnectorObject(url));
            recorder.watch(connector.get());
            auto post = [&] {
                QString id = QStringLiteral("T-%1").arg(++posted);
                QCOMPARE(connector->run_transaction(record({{"GMID", "M1"}, {"MainAmt", "100"}}), id), 0);
                QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), posted, outcomeBoundMs());
            };
            post();
            // The request's connection, then the one kept for the next request.
            QTRY_COMPARE_WITH_TIMEOUT(connections(), 2, outcomeBoundMs());
            int before = 2; // connections when the second request goes
            if (shape == QLatin1String("hint released")) {
                connector->prepare_transaction(); // finds the kept connection
                connector->release_prepared();
                shape = QStringLiteral("used");
            } else if (shape == QLatin1String("replaced")) {
                QTRY_COMPARE_WITH_TIMEOUT(closedIdle(), 1, outcomeBoundMs());
                QTRY_COMPARE_WITH_TIMEOUT(connections(), 3, outcomeBoundMs());
                before = 3;
            } else if (shape == QLatin1String("closed")) {
                QTRY_COMPARE_WITH_TIMEOUT(closedIdle(), 1, outcomeBoundMs());
                before = connections(); // replaced or not yet
            } else if (shape == QLatin1String("every")) {
                const int dials = 1 + nuv::PaymentConnectorImpl::kReadyReplacements;
                QTRY_COMPARE_WITH_TIMEOUT(closedIdle(), dials, outcomeBoundMs());
                // Long enough for several looks at a connection, and a dial more, were there one.
                QTest::qWait(nuv::waits::ms(nuv::PaymentConnectorWorker::kReadyLookMs) * 4 + 200);
                QCOMPARE(connections(), 1 + dials);
                before = connections();
            }
            post();
            if (shape == QLatin1String("used") || shape == QLatin1String("replaced")) {
                // The second request took the waiting connection and a new one was kept after it.
                QTRY_COMPARE_WITH_TIMEOUT(connections(), before + 1, outcomeBoundMs());
                QTest::qWait(200); // room for a connection more, were there one
                QCOMPARE(connections(), before + 1);
            }
        }
        QTest::qWait(200); // room for a request more, were there one
        for (const Outcome &o : recorder.outcomes())
            QVERIFY2(o.kind == QLatin1String("finished"), qPrintable(o.id + QLatin1Char(' ') + o.kind));
        const QList<int> perConnection = server.requestsPerConnection();
        const QList<bool> closed = server.closedIdle();
        int requests = 0;
        for (int i = 0; i < perConnection.size(); ++i) {
            QVERIFY2(perConnection.at(i) <= 1,
                     qPrintable(QStringLiteral("a connection carried %1 requests").arg(perConnection.at(i))));
            QVERIFY(!(closed.at(i) && perConnection.at(i) > 0)); // closed idle: it carried nothing
            requests += perConnection.at(i);
        }
        QCOMPARE(requests, posted);
    }

    // TLS 1.0 and 1.1 are refused whatever the system's OpenSSL allows (this machine's
    // OpenSSL cannot serve TLS 1.1, so the configuration of the posts is checked).
    void tlsOneTwoOrLater() { QCOMPARE(nuv::gatewayTlsConfiguration().protocol(), QSsl::TlsV1_2OrLater); }

    // An answer cut at every byte, however it is framed: the request was written whole, so
    // anything short of the whole answer is in doubt (118), never an answer; the whole one
    // is the answer. Every post reaches the gateway once. The cuts run many at a time.
    void answerCutAtEveryByte_data()
    {
        QTest::addColumn<QString>("framing");
        for (const char *framing :
             {"length", "close", "http/1.0", "chunked", "short length", "100 first", "102 first", "103 first"})
            QTest::newRow(framing) << QString::fromLatin1(framing);
    }

    void answerCutAtEveryByte()
    {
        QFETCH(QString, framing);
        const QByteArray body =
            R"({"AuthAmt":"1000","AuthCode":"A1","NewGTRC":"G77","ResponseCode":"000","ResponseText":"APPROVAL","Status":"success"})";
        const QByteArray whole = rawAnswer(framing, body);
        // Case n: the first n bytes of the answer, then the close; the whole answer last.
        QMap<QString, int> received;
        auto server = std::make_unique<HttpsServer>(serverTls(QStringLiteral("server")), [&](const HttpRequest &r) {
            TransactionRecord request;
            nuv::TransactionRequestSerialize().load(QString::fromUtf8(r.body), request);
            const QString id = request.value(QStringLiteral("Case"));
            ++received[id];
            ReplyPlan plan;
            plan.pieces.append({0, whole.left(id.toInt())});
            return plan;
        });
        QVERIFY(server->start());
        ConnectorPtr connector(connectorWithoutKeptConnection(server->url()));
        OutcomeRecorder recorder;
        recorder.watch(connector.get());
        const int cases = whole.size() + 1;
        constexpr int kAtOnce = 16;
        for (int from = 0; from < cases; from += kAtOnce) {
            const int to = qMin(cases, from + kAtOnce);
            for (int n = from; n < to; ++n) {
                QString id = QString::number(n);
                QCOMPARE(connector->run_transaction(record({{"Case", id}, {"MainAmt", "1000"}}), id), 0);
            }
            QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), to, outcomeBoundMs());
        }
        verifyExchangesReleased();
        const QList<Outcome> outcomes = recorder.outcomes();
        QCOMPARE(outcomes.size(), cases);
        const TransactionRecord answer = record({{"AuthAmt", "1000"},
                                                 {"AuthCode", "A1"},
                                                 {"NewGTRC", "G77"},
                                                 {"ResponseCode", "000"},
                                                 {"ResponseText", "APPROVAL"},
                                                 {"Status", "success"}});
        // With a Content-Length of half the body no cut, and not the whole, is an answer. Qt
        // passes over a 100 Continue, but takes a 102 or 103 for the answer itself (a head
        // without a body): in doubt, never an answer it could misread.
        const bool wholeIsAnswer = framing != QLatin1String("short length") && framing != QLatin1String("102 first")
            && framing != QLatin1String("103 first");
        for (const Outcome &o : outcomes) {
            const int n = o.id.toInt();
            QCOMPARE(received.value(o.id), 1);
            if (n == whole.size() && wholeIsAnswer) {
                QCOMPARE(o.kind, QStringLiteral("finished"));
                QCOMPARE(o.record, answer);
                continue;
            }
            QVERIFY2(o.kind == QLatin1String("error") && o.record == record({{"ErrorCode", "118"}}),
                     qPrintable(QStringLiteral("cut at byte %1 of %2: %3 %4")
                                    .arg(n)
                                    .arg(whole.size())
                                    .arg(o.kind, o.record.value(QStringLiteral("ErrorCode")))));
        }
    }

    // A deadline that passes before the request was written whole leaves the gateway nothing
    // to act on: 160 with its reason, never in doubt. A TCP peer that never answers the TLS
    // handshake, one that takes the handshake but never reads the request, and one that
    // resets the connection as the request comes: Qt hands a large body to the socket a
    // piece at a time, so the SDK sees that it did not go out whole.
    void requestNotWrittenWhole_data()
    {
        QTest::addColumn<int>("mode");       // StallingServer::Mode
        QTest::addColumn<QString>("reason"); // what "NetworkErrorReason" must match, whole
        QTest::newRow("TLS handshake never answered")
            << int(StallingServer::NoHandshake) << "timed out before the request was written";
        // Qt may also give up on the stuck connection itself, as the deadline comes, and try
        // the body again on another, which it cannot read twice: the request still never left.
        QTest::newRow("request never read")
            << int(StallingServer::NeverRead)
            << "(timed out|connection failed) before the request was written( \\(ContentReSendError\\))?";
        QTest::newRow("reset as the request comes") << int(StallingServer::ResetOnData) << "";
    }

    void requestNotWrittenWhole()
    {
        QFETCH(int, mode);
        QFETCH(QString, reason);
        StallingServer server(serverTls(QStringLiteral("server")), StallingServer::Mode(mode));
        QVERIFY(server.listen(QHostAddress::LocalHost));
        // A body far larger than the socket buffers, so that it cannot leave in full.
        const TransactionRecord request = record({{"GMID", "M1"}, {"Filler", QString(8 << 20, 'x')}});
        QList<Outcome> outcomes;
        exchange(QStringLiteral("https://127.0.0.1:%1/").arg(server.serverPort()), request, &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, QStringLiteral("error"));
        QCOMPARE(outcomes.at(0).record.value(QStringLiteral("ErrorCode")), QStringLiteral("160"));
        if (!reason.isEmpty()) {
            const QString said = outcomes.at(0).record.value(QStringLiteral("NetworkErrorReason"));
            QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(reason)).match(said).hasMatch(),
                     qPrintable(said));
        }
        // After a reset Qt may open a second connection to send the request again, and gives
        // up there, since the body cannot be read twice.
        QVERIFY(mode == StallingServer::ResetOnData ? server.connections() >= 1 : server.connections() == 1);
    }

    // Gateways that cannot be reached, or URLs that must not be posted to: 160.
    void unreachableGateway_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("reason");
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 closedPort = probe.serverPort();
        probe.close();
        const QString notHttps = QStringLiteral("the URL is not https; nothing was sent");
        QTest::newRow("connection refused")
            << QStringLiteral("https://127.0.0.1:%1/").arg(closedPort) << "connection refused";
        QTest::newRow("empty URL") << QString() << notHttps;
        QTest::newRow("not a URL") << QStringLiteral("::not a url::") << notHttps;
        QTest::newRow("unknown scheme") << QStringLiteral("gopher://127.0.0.1:%1/").arg(closedPort) << notHttps;
        QTest::newRow("plain http") << QStringLiteral("http://127.0.0.1:%1/").arg(closedPort) << notHttps;
    }

    void unreachableGateway()
    {
        QFETCH(QString, url);
        QFETCH(QString, reason);
        QList<Outcome> outcomes;
        exchange(url, record({{"GMID", "M1"}}), &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, QStringLiteral("error"));
        QCOMPARE(outcomes.at(0).record, record({{"ErrorCode", "160"}, {"NetworkErrorReason", reason}}));
    }

    // The first failure of each kind for a gateway is one warning at the default level,
    // naming the gateway's host and port and the reason; the response carries the reason.
    // A second failure of the same kind stays quiet. No line holds the request's card data.
    void firstFailureOfEachKindWarns_data()
    {
        QTest::addColumn<QString>("gatewayKind"); // untrusted, closed, unknown-host, silent
        QTest::addColumn<QString>("reason");      // the start of "NetworkErrorReason"
        QTest::newRow("TLS not trusted") << "untrusted"
                                         << "TLS certificate not trusted: ";
        QTest::newRow("refused") << "closed"
                                 << "connection refused";
        QTest::newRow("unknown host") << "unknown-host"
                                      << "host not found";
        QTest::newRow("time-out before writing") << "silent"
                                                 << "timed out before the request was written";
    }

    void firstFailureOfEachKindWarns()
    {
        QFETCH(QString, gatewayKind);
        QFETCH(QString, reason);
        const QString pan = QStringLiteral("4761739001010119");
        std::unique_ptr<HttpsServer> untrusted;
        QTcpServer silent; // takes the connection and never speaks TLS
        QString host = QStringLiteral("127.0.0.1");
        quint16 port = 0;
        if (gatewayKind == QLatin1String("untrusted")) {
            untrusted = gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})"), nullptr,
                                QStringLiteral("selfsigned"));
            port = untrusted->serverPort();
        } else if (gatewayKind == QLatin1String("silent")) {
            QVERIFY(silent.listen(QHostAddress::LocalHost));
            port = silent.serverPort();
        } else if (gatewayKind == QLatin1String("unknown-host")) {
            host = QStringLiteral("nuvsdk-gateway-test.invalid");
            port = 8443;
        } else {
            // An address of its own: the other tests' refused ports are on 127.0.0.1.
            host = QStringLiteral("127.0.0.3");
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress(host)));
            port = probe.serverPort();
        }
        const QString url = QStringLiteral("https://%1:%2/gw?merchant=M1").arg(host).arg(port);
        const QString named = QStringLiteral("gateway %1:%2 not reached: ").arg(host).arg(port) + reason;

        nuvtest::LogCapture log(QStringLiteral("nuv.gateway.debug=false"));
        for (int attempt = 1; attempt <= 2; ++attempt) {
            QList<Outcome> outcomes;
            // The silent gateway is given a short deadline of its own.
            exchange(url, record({{"GMID", "M1"}, {"AccountNum", pan}, {"ExpDate", "1230"}}), &outcomes,
                     gatewayKind == QLatin1String("silent") ? replyWaitMs() / 10 : 0);
            QCOMPARE(outcomes.size(), 1);
            QCOMPARE(outcomes.at(0).kind, QStringLiteral("error"));
            QVERIFY2(outcomes.at(0).record.value(QStringLiteral("NetworkErrorReason")).startsWith(reason),
                     qPrintable(outcomes.at(0).record.value(QStringLiteral("NetworkErrorReason"))));
            if (gatewayKind != QLatin1String("silent"))
                QCOMPARE(outcomes.at(0).record.value(QStringLiteral("ErrorCode")), QStringLiteral("160"));
            QVERIFY2(log.countStartingWith(named) == 1, qPrintable(log.lines().join(QLatin1Char('\n'))));
        }
        const QString all = log.lines().join(QLatin1Char('\n'));
        QVERIFY2(!all.contains(pan) && !all.contains(QLatin1String("1230")), "card data reached the log");
        QVERIFY2(!all.contains(QLatin1String("merchant=M1")), "the warning shows more of the URL than host and port");
    }

    // Card data must not travel in clear: a plain-http gateway URL is refused before any
    // byte goes out, even when a server listens there.
    void plainHttpIsNeverPosted()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        int connections = 0;
        connect(&listener, &QTcpServer::newConnection, this, [&connections] { ++connections; });
        QList<Outcome> outcomes;
        exchange(QStringLiteral("http://127.0.0.1:%1/").arg(listener.serverPort()), record({{"AccountNum", "4111"}}),
                 &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).record.value(QStringLiteral("ErrorCode")), QStringLiteral("160"));
        QCOMPARE(connections, 0);
    }

    // Each post is written to the network at most once, whatever the gateway does with the
    // connection: the gateway's own count of connections and requests says so. A request
    // that was not written whole is 160; one written whole without an answer is 118.
    void atMostOnce_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("requests");    // what the gateway read
        QTest::addColumn<int>("connections"); // what it accepted
        QTest::addColumn<QString>("errorCode");
        QTest::newRow("closes after reading") << "close" << 1 << 1 << "118";
        QTest::newRow("resets after reading") << "reset" << 1 << 1 << "118";
        QTest::newRow("holds past the time-out") << "hold" << 1 << 1 << "118";
        QTest::newRow("trickles past the time-out") << "trickle" << 1 << 1 << "118";
        QTest::newRow("loses only the first answer") << "lose-first" << 1 << 1 << "118";
        QTest::newRow("closes before reading (TLS handshake cut)") << "close-on-accept" << 0 << 1 << "160";
        QTest::newRow("refuses the connection") << "refuse" << 0 << 0 << "160";
        // The same on a connection opened before the request came.
        QTest::newRow("ready connection: closes after reading") << "ready close" << 1 << 1 << "118";
        QTest::newRow("ready connection: resets after reading") << "ready reset" << 1 << 1 << "118";
        QTest::newRow("ready connection: loses only the first answer") << "ready lose-first" << 1 << 1 << "118";
    }

    void atMostOnce()
    {
        QFETCH(QString, fault);
        const bool ready = fault.startsWith(QLatin1String("ready "));
        if (ready)
            fault = fault.mid(6);
        QFETCH(int, requests);
        QFETCH(int, connections);
        QFETCH(QString, errorCode);
        const QByteArray approval = R"({"Status":"success","ResponseCode":"000","NewGTRC":"G1"})";
        int answered = 0;
        auto server = std::make_unique<HttpsServer>(serverTls(QStringLiteral("server")), [&](const HttpRequest &) {
            ++answered;
            if (fault == QLatin1String("close"))
                return ReplyPlan::closeAfterRead();
            if (fault == QLatin1String("reset"))
                return ReplyPlan::resetAfterRead();
            if (fault == QLatin1String("hold"))
                return ReplyPlan::response(200, "application/json", approval, replyWaitMs() * 2);
            if (fault == QLatin1String("trickle"))
                return ReplyPlan::split(200, "application/json", approval, 6, replyWaitMs() / 4);
            // lose-first: the first request is processed and its answer lost; any later one
            // (a re-send) would be answered.
            return answered == 1 ? ReplyPlan::closeAfterRead() : ReplyPlan::response(200, "application/json", approval);
        });
        QList<HttpRequest> received;
        connect(server.get(), &HttpsServer::requestReceived, server.get(),
                [&received](const HttpRequest &r) { received.append(r); });
        server->setCloseOnAccept(fault == QLatin1String("close-on-accept"));
        QVERIFY(server->start());
        QString url = server->url();
        if (fault == QLatin1String("refuse")) {
            url = QStringLiteral("https://127.0.0.1:%1/").arg(server->serverPort());
            server->close();
        }
        QList<Outcome> outcomes;
        if (ready) {
            ConnectorPtr connector(connectorWithoutKeptConnection(url));
            OutcomeRecorder recorder;
            recorder.watch(connector.get());
            connector->prepare_transaction();
            QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 1, outcomeBoundMs());
            QTest::qWait(200); // its handshake done
            QString id = QStringLiteral("T-1");
            connector->run_transaction(record({{"GMID", "M1"}, {"MainAmt", "100"}}), id);
            QTRY_VERIFY_WITH_TIMEOUT(recorder.count() > 0, outcomeBoundMs());
            verifyExchangesReleased();
            outcomes = recorder.outcomes();
        } else {
            exchange(url, record({{"GMID", "M1"}, {"MainAmt", "100"}}), &outcomes);
        }
        // Room for a re-send to reach the gateway, were there one.
        QTest::qWait(200);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, QStringLiteral("error"));
        QCOMPARE(outcomes.at(0).record.value(QStringLiteral("ErrorCode")), errorCode);
        // A reason only for a request that was not written.
        QCOMPARE(outcomes.at(0).record.contains(QStringLiteral("NetworkErrorReason")), requests == 0);
        QCOMPARE(received.size(), requests);
        QCOMPARE(server->connectionCount(), connections);
    }

    // Written means the whole body: a gateway that reads the head and the start of a request
    // larger than the socket buffers, then closes, has not received it, however many bytes
    // had gone out: not delivered, never in doubt.
    void partlyReadRequestIsNotDelivered_data()
    {
        QTest::addColumn<qint64>("readBytes"); // what the gateway reads before it closes
        QTest::newRow("closes within the head") << qint64(100);
        QTest::newRow("closes within the body") << qint64(256 * 1024);
    }

    void partlyReadRequestIsNotDelivered()
    {
        QFETCH(qint64, readBytes);
        // Far more than loopback's send and receive buffers hold, so the client is still
        // writing when the gateway closes.
        constexpr int kBodyChars = 48 * 1024 * 1024;
        QList<HttpRequest> requests;
        auto server = gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})"), &requests);
        server->setCloseAfterReading(readBytes);
        std::unique_ptr<nuv::ClientConnectionInterface> client(nuv::createHttpsClientConnection());
        QSignalSpy finishedSpy(client.get(), &nuv::ClientConnectionInterface::finished);
        QSignalSpy errorSpy(client.get(), &nuv::ClientConnectionInterface::error);
        QSignalSpy doubtSpy(client.get(), &nuv::ClientConnectionInterface::in_doubt);
        QSignalSpy timeoutSpy(client.get(), &nuv::ClientConnectionInterface::connect_timeout);
        auto all = [&] { return finishedSpy.size() + errorSpy.size() + doubtSpy.size() + timeoutSpy.size(); };
        client->connect(QUrl(server->url()), 60);
        QCOMPARE(client->send_message(QByteArray(kBodyChars, 'x')), 0);
        QTRY_VERIFY_WITH_TIMEOUT(all() > 0, outcomeBoundMs());
        QVERIFY(!QTest::qWaitFor([&] { return all() > 1; }, 300));
        QCOMPARE(doubtSpy.size(), 0);
        QCOMPARE(timeoutSpy.size(), 0);
        QCOMPARE(errorSpy.size(), 1);
        QVERIFY(requests.isEmpty());
        QCOMPARE(server->connectionCount(), 1);
    }

    // TLS errors reported while the exchange waits for its answer do not stop the deadline:
    // the handshake is not continued, and should the reply's own end never come, the time-out
    // still ends the exchange.
    void tlsErrorsLeaveTheDeadlineRunning()
    {
        QList<HttpRequest> requests;
        auto server = gateway(ReplyPlan::never(), &requests);
        std::unique_ptr<nuv::ClientConnectionInterface> client(nuv::createHttpsClientConnection());
        auto *https = qobject_cast<nuv::HttpsClient *>(client.get());
        QVERIFY(https);
        QSignalSpy finishedSpy(client.get(), &nuv::ClientConnectionInterface::finished);
        QSignalSpy errorSpy(client.get(), &nuv::ClientConnectionInterface::error);
        QSignalSpy doubtSpy(client.get(), &nuv::ClientConnectionInterface::in_doubt);
        QSignalSpy timeoutSpy(client.get(), &nuv::ClientConnectionInterface::connect_timeout);
        client->connect(QUrl(server->url()), 60);
        QCOMPARE(client->send_message(QByteArrayLiteral("{}")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(requests.size(), 1, outcomeBoundMs());
        // As the reply and its manager report them.
        const QList<QSslError> errors{QSslError(QSslError::CertificateUntrusted)};
        https->onSslErrors(errors);
        https->onSslErrors(nullptr, errors);
        QTRY_COMPARE_WITH_TIMEOUT(timeoutSpy.size(), 1, outcomeBoundMs());
        QCOMPARE(finishedSpy.size() + errorSpy.size() + doubtSpy.size(), 0);
    }

    // A later attempt of a reversal gets the rest of the deadline: the exchange ends at it,
    // not a whole time-out later.
    void shortenedDeadline()
    {
        auto server = gateway(ReplyPlan::never(), nullptr);
        ConnectorPtr connector(connectorWithoutKeptConnection(server->url()));
        OutcomeRecorder recorder;
        recorder.watch(connector.get());
        QString id = QStringLiteral("T-D");
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(connector->run_transaction_within(record({{"GMID", "M1"}}), id, replyWaitMs() / 10), 0);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.count() > 0, outcomeBoundMs());
        // Well before the full time-out (a sanitizer build is slow, so only half of it).
        QVERIFY2(clock.elapsed() < replyWaitMs() / 2, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(recorder.outcomes().at(0).record, record({{"ErrorCode", "118"}}));
        verifyExchangesReleased();
    }

    // An answer after the time-out: 118, and the late answer is never reported.
    void lateAnswerIsNotReported()
    {
        QList<HttpRequest> requests;
        auto server =
            gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})", replyWaitMs() * 2),
                    &requests);
        QList<Outcome> outcomes;
        exchange(server->url(), record({{"GMID", "M1"}}), &outcomes);
        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).kind, QStringLiteral("error"));
        QCOMPARE(outcomes.at(0).record, record({{"ErrorCode", "118"}}));
        QCOMPARE(requests.size(), 1);
    }

    // Two exchanges at once on one connector: two outcomes, each with its own id and its own
    // answer, both on the one gateway thread, not the caller's.
    void overlappingExchanges()
    {
        auto server = std::make_unique<HttpsServer>(serverTls(QStringLiteral("server")), [](const HttpRequest &r) {
            TransactionRecord request;
            nuv::TransactionRequestSerialize().load(QString::fromUtf8(r.body), request);
            const QByteArray answer = json(
                record({{"SourceTraceNum", request.value(QStringLiteral("SourceTraceNum"))}, {"Status", "success"}}));
            return ReplyPlan::response(200, "application/json", answer, replyWaitMs() / 3);
        });
        QVERIFY(server->start());
        ConnectorPtr connector(connectorWithoutKeptConnection(server->url()));
        OutcomeRecorder recorder;
        recorder.watch(connector.get());
        QString first = QStringLiteral("T-A"), second = QStringLiteral("T-B");
        QCOMPARE(connector->run_transaction(record({{"SourceTraceNum", "111"}}), first), 0);
        QCOMPARE(connector->run_transaction(record({{"SourceTraceNum", "222"}}), second), 0);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, outcomeBoundMs());
        verifyExchangesReleased(); // no outcome can follow
        const QList<Outcome> outcomes = recorder.outcomes();
        QCOMPARE(outcomes.size(), 2);
        QMap<QString, QString> traceById;
        for (const Outcome &o : outcomes) {
            QCOMPARE(o.kind, QStringLiteral("finished"));
            QVERIFY(o.thread != QThread::currentThread());
            traceById.insert(o.id, o.record.value(QStringLiteral("SourceTraceNum")));
        }
        QCOMPARE(traceById.value(QStringLiteral("T-A")), QStringLiteral("111"));
        QCOMPARE(traceById.value(QStringLiteral("T-B")), QStringLiteral("222"));
        QCOMPARE(outcomes.at(0).thread, outcomes.at(1).thread);
    }

    // A connection opened while the card is read: the request finds it ready and goes out on
    // it, without Nagle's delay; one request at the gateway whatever became of that
    // connection before the post (the gateway closed it when idle: the request goes on a new
    // one, once).
    void readyConnection_data()
    {
        QTest::addColumn<bool>("closedWhenIdle");
        QTest::addColumn<int>("connections");
        QTest::newRow("still open") << false << 1;
        QTest::newRow("closed by the gateway") << true << 2;
    }

    void readyConnection()
    {
        QFETCH(bool, closedWhenIdle);
        QFETCH(int, connections);
        QList<HttpRequest> requests;
        auto server = gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})"), &requests);
        server->setIdleTimeoutMs(closedWhenIdle ? 50 : 30000);
        QList<bool> lowDelay;
        connect(server.get(), &HttpsServer::requestReceived, server.get(),
                [&] { lowDelay = lowDelayOfClientsOf(server->serverPort()); });
        ConnectorPtr connector(connectorWithoutKeptConnection(server->url()));
        OutcomeRecorder recorder;
        recorder.watch(connector.get());
        connector->prepare_transaction();
        connector->prepare_transaction(); // one ready connection, however often asked
        QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 1, outcomeBoundMs());
        // The handshake done (and, for the idle case, the connection closed by the gateway).
        QTest::qWait(300);
        QCOMPARE(server->connectionCount(), 1);
        QCOMPARE(nuv::PaymentConnectorWorker::liveCount(), 1);

        QString id = QStringLiteral("T-P");
        QCOMPARE(connector->run_transaction(record({{"GMID", "M1"}, {"MainAmt", "100"}}), id), 0);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, outcomeBoundMs());
        verifyExchangesReleased();
        QTest::qWait(200); // room for a re-send, were there one
        QCOMPARE(recorder.outcomes().at(0).kind, QStringLiteral("finished"));
        QCOMPARE(recorder.outcomes().at(0).id, QStringLiteral("T-P"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).body, json(record({{"GMID", "M1"}, {"MainAmt", "100"}})));
        QCOMPARE(server->connectionCount(), connections);
        QCOMPARE(lowDelay, QList<bool>{true});
    }

    // A ready connection no request takes ends with no outcome: released by the card step
    // that asked for it, at its own deadline, or with its connector.
    void readyConnectionUnused_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("released") << "release";
        QTest::newRow("waited too long") << "expire";
        QTest::newRow("connector gone") << "connector";
    }

    void readyConnectionUnused()
    {
        QFETCH(QString, end);
        QList<HttpRequest> requests;
        auto server = gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})"), &requests);
        QPointer<nuv::PaymentConnectorInterface> connector = connectorWithoutKeptConnection(server->url());
        OutcomeRecorder recorder;
        recorder.watch(connector);
        connector->prepare_transaction();
        QTRY_COMPARE_WITH_TIMEOUT(server->connectionCount(), 1, outcomeBoundMs());
        QCOMPARE(nuv::PaymentConnectorWorker::liveCount(), 1);
        if (end == QLatin1String("release"))
            connector->release_prepared();
        else if (end == QLatin1String("connector"))
            nuv::destroyPaymentConnectorObject(connector);
        // Well before its deadline unless it is the deadline that ends it.
        const int bound = end == QLatin1String("expire") ? outcomeBoundMs() : replyWaitMs() / 2;
        QTRY_COMPARE_WITH_TIMEOUT(nuv::PaymentConnectorWorker::liveCount(), 0, bound);
        QTRY_COMPARE_WITH_TIMEOUT(nuv::CountedThread::liveCount(), 0, outcomeBoundMs());
        if (end == QLatin1String("connector"))
            QTRY_VERIFY(connector.isNull());
        else
            nuv::destroyPaymentConnectorObject(connector);
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(requests.size(), 0);

        // The next request is posted on a connection of its own.
        if (end != QLatin1String("connector")) {
            QList<Outcome> outcomes;
            exchange(server->url(), record({{"GMID", "M1"}}), &outcomes);
            QCOMPARE(outcomes.size(), 1);
            QCOMPARE(outcomes.at(0).kind, QStringLiteral("finished"));
            QCOMPARE(requests.size(), 1);
        }
    }

    // run_transaction called from a thread that ends right away (as a payment worker's may):
    // the outcome still comes, and the exchange's thread object, worker and client are
    // deleted afterwards.
    void exchangeFromShortLivedThread_data()
    {
        QTest::addColumn<ReplyPlan>("plan");
        QTest::addColumn<QString>("errorCode");
        QTest::newRow("answered") << ReplyPlan::response(200, "application/json", R"({"Status":"success"})") << "";
        QTest::newRow("timed out") << ReplyPlan::never() << "118";
    }

    void exchangeFromShortLivedThread()
    {
        QFETCH(ReplyPlan, plan);
        QFETCH(QString, errorCode);
        auto server = gateway(plan, nullptr);
        ConnectorPtr connector(connectorWithoutKeptConnection(server->url()));
        OutcomeRecorder recorder;
        recorder.watch(connector.get());

        QThread caller;
        caller.start();
        QObject context;
        context.moveToThread(&caller);
        nuv::PaymentConnectorInterface *c = connector.get();
        QMetaObject::invokeMethod(
            &context,
            [c] {
                QString id = QStringLiteral("T-S");
                c->run_transaction(record({{"GMID", "M1"}}), id);
            },
            Qt::BlockingQueuedConnection);
        caller.quit();
        QVERIFY(caller.wait(10000));

        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, outcomeBoundMs());
        QCOMPARE(recorder.outcomes().at(0).id, QStringLiteral("T-S"));
        QCOMPARE(recorder.outcomes().at(0).record.value(QStringLiteral("ErrorCode")), errorCode);
        verifyExchangesReleased();
    }

    // A connector released while its exchange runs (the manager replaces it when the URL
    // changes) still reports that exchange's outcome, and is deleted after it.
    void connectorReleasedDuringExchange()
    {
        auto server =
            gateway(ReplyPlan::response(200, "application/json", R"({"Status":"success"})", replyWaitMs() / 2),
                    nullptr);
        QPointer<nuv::PaymentConnectorInterface> connector = connectorWithoutKeptConnection(server->url());
        OutcomeRecorder recorder;
        recorder.watch(connector);
        QString id = QStringLiteral("T-R");
        connector->run_transaction(record({{"GMID", "M1"}}), id);
        nuv::destroyPaymentConnectorObject(connector);
        // Carries out the deferred deletion now, were the connector to accept it.
        QCoreApplication::sendPostedEvents(connector, QEvent::DeferredDelete);
        QVERIFY(!connector.isNull());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, outcomeBoundMs());
        QCOMPARE(recorder.outcomes().at(0).kind, QStringLiteral("finished"));
        QTRY_VERIFY_WITH_TIMEOUT(connector.isNull(), outcomeBoundMs());
        verifyExchangesReleased();

        nuv::destroyPaymentConnectorObject(nullptr);
        nuv::destroyHttpsClientConnection(nullptr);
    }

    // The quoted log lines appear; neither the request's nor the reply's card data does.
    void logCarriesNoCardData()
    {
        const QString pan = QStringLiteral("4761739001010119");
        const QString track = QStringLiteral("4761739001010119=25122011143804400000");
        const QString token = QStringLiteral("TOK9988776655");
        auto server =
            gateway(ReplyPlan::split(200, "application/json",
                                     json(record({{"AccountNum", pan}, {"CardToken", token}, {"Status", "success"}})),
                                     3, 50),
                    nullptr);
        QList<Outcome> outcomes;
        QString all;
        {
            nuvtest::LogCapture log(QStringLiteral("nuv.gateway.debug=true"));
            exchange(server->url(), record({{"AccountNum", pan}, {"Track2", track}, {"ExpDate", "1225"}}), &outcomes);
            all = log.lines().join(QLatin1Char('\n'));
        }
        QLoggingCategory::setFilterRules(QStringLiteral("nuv.gateway.debug=false"));

        QCOMPARE(outcomes.size(), 1);
        QCOMPARE(outcomes.at(0).record.value(QStringLiteral("AccountNum")), pan);
        QVERIFY(all.contains(QStringLiteral("PaymentConnectorImpl::send_transaction, tid: T-1")));
        QVERIFY(all.contains(QStringLiteral("PaymentConnectorWorker: client connected, tid: T-1")));
        QVERIFY(all.contains(QStringLiteral("PaymentConnectorImpl::worker_finished, tid: T-1")));
        QVERIFY(all.contains(QStringLiteral("HttpsClient: message received")));
        QVERIFY(all.contains(QStringLiteral("~PaymentConnectorWorker, tid: ")));
        const QString replyLength =
            QString::number(json(record({{"AccountNum", pan}, {"CardToken", token}, {"Status", "success"}})).size());
        QVERIFY(all.contains(QStringLiteral("PaymentConnectorWorker: message received: ") + replyLength
                             + QStringLiteral(", tid T-1")));
        for (const QString &secret : {pan, track, token, QStringLiteral("1225")})
            QVERIFY2(!all.contains(secret), "card data reached the log");
    }
};

QTEST_MAIN(TstGateway)
#include "tst_gateway.moc"
