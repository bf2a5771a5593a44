// The pinpad side in one run:
//  - one exchange step (request frame, ACK, response frame, ACK) on each link against a bare
//    loopback round trip of the same bytes to the same responder;
//  - a whole simulated card sale over the TLS link through the public API, split into the
//    time the SDK spends and the time the peers (the two simulators, answering at once) spend,
//    and set against its floor measured in the same run: one bare TLS handshake, one bare TLS
//    round trip per exchange step the sale makes, and one bare HTTPS POST to the gateway.
//    That floor is made of separate runs against a responder that does no work of its own,
//    with no gateway handshake and without the work the pinpad finishes after the handshake;
//  - so the same sale also against a bare sale of the same protocol work (BareSale: the
//    sale's own messages, against the same two simulators), the two alternated in one run,
//    with where each one's time goes; and the link's connect with its first step against a
//    bare connect with its first round trip, alternated too.
#include "benchratio.h"

#include "zsslcomm.h"
#include "bluetoothchannel.h"
#include "credentials.h"
#include "httpsserver.h"
#include "nuvsdk.h"
#include "sandboxgateway.h"
#include "scenario.h"
#include "simulatedpinpad.h"
#include "throwawaytls.h"
#include "transactionjournal.h"
#include "tlspinpadserver.h"
#include "zframe.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

const QByteArray kRequestText = "22.BENCHAPP01";
// Messages the SDK sent to the pinpad per sale, counted at the simulator during the sale.
double g_stepsPerSale = 0;
const QByteArray kResponseText = "22.0000IPP320 BENCH";

// Answers every frame with ACK and the response frame; ignores the host's ACKs.
class Responder : public QObject
{
public:
    explicit Responder(QIODevice *device) : m_device(device)
    {
        connect(device, &QIODevice::readyRead, this, &Responder::onReadyRead);
    }

private:
    void onReadyRead()
    {
        m_buffer += m_device->readAll();
        for (;;) {
            while (!m_buffer.isEmpty() && m_buffer.at(0) != pinpad::ctl::STX)
                m_buffer.remove(0, 1); // the host's ACKs
            const int etx = m_buffer.indexOf(pinpad::ctl::ETX);
            if (etx < 0 || m_buffer.size() < etx + 2)
                return;
            m_buffer.remove(0, etx + 2);
            m_device->write(QByteArray(1, pinpad::ctl::ACK) + pinpad::frame::wrap(kResponseText));
        }
    }
    QIODevice *m_device;
    QByteArray m_buffer;
};

// A thread with an event loop for the peers, so the host side's waits are real.
class PeerThread
{
public:
    PeerThread()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~PeerThread()
    {
        m_thread.quit();
        m_thread.wait();
    }
    // Runs `f` on the peer thread and waits for it.
    void run(const std::function<void()> &f) { QMetaObject::invokeMethod(&m_context, f, Qt::BlockingQueuedConnection); }
    // CPU time the peer thread has used, in nanoseconds.
    long long cpuNs()
    {
        long long ns = 0;
        run([&] {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            ns = ts.tv_sec * 1000000000LL + ts.tv_nsec;
        });
        return ns;
    }

private:
    QThread m_thread;
    QObject m_context;
};

class NoBondedDevices : public pinpad::BondedDeviceSource
{
public:
    bool bondedDevices(QStringList &addresses) override
    {
        addresses << QStringLiteral("00:1B:DC:0F:AA:01");
        return true;
    }
};

QByteArray readFrameAfterAck(QIODevice &device)
{
    QByteArray buffer;
    while (true) {
        const int etx = buffer.indexOf(pinpad::ctl::ETX);
        if (etx >= 0 && buffer.size() >= etx + 2)
            return buffer;
        if (!device.waitForReadyRead(5000))
            return QByteArray();
        buffer += device.readAll();
    }
}

// The timed loop shared by both links: one request frame, its ACK and the response.
void exchangeSteps(benchmark::State &state, pinpad::ZCommunicationProtocolInterface &link)
{
    const QByteArray request = pinpad::frame::wrap(kRequestText);
    for (auto _ : state) {
        QByteArray response;
        if (!link.send(request, response, 5000)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    link.disconnectFromPinPad();
}

// --- Bluetooth link over a local socket pair -------------------------------------------------

// A connected socket pair: the host end on this thread, the peer end (with its responder)
// made on the peer thread, which watches it.
struct LocalPair
{
    QLocalSocket *host = nullptr;
    QLocalSocket *peer = nullptr;
    std::unique_ptr<Responder> responder;
    PeerThread &peers;

    explicit LocalPair(PeerThread &p) : peers(p)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return;
        host = new QLocalSocket;
        host->setSocketDescriptor(fds[0]);
        peers.run([&] {
            peer = new QLocalSocket;
            peer->setSocketDescriptor(fds[1]);
            responder = std::make_unique<Responder>(peer);
        });
    }
    ~LocalPair()
    {
        peers.run([&] {
            responder.reset();
            delete peer;
        });
    }
};

void BM_BareLocalRoundTrip(benchmark::State &state)
{
    PeerThread peers;
    LocalPair pair(peers);
    const QByteArray request = pinpad::frame::wrap(kRequestText);
    for (auto _ : state) {
        pair.host->write(request);
        pair.host->flush();
        const QByteArray answer = readFrameAfterAck(*pair.host);
        pair.host->write(QByteArray(1, pinpad::ctl::ACK));
        pair.host->flush();
        benchmark::DoNotOptimize(answer.size());
    }
    delete pair.host;
}
BENCHMARK(BM_BareLocalRoundTrip)->UseRealTime();

void BM_BluetoothExchange(benchmark::State &state)
{
    PeerThread peers;
    LocalPair pair(peers);
    pinpad::BluetoothChannel link;
    link.setBondedDeviceSource(std::make_unique<NoBondedDevices>());
    link.setTestDevice(pair.host);
    link.connectToPinPad();
    for (int i = 0; i < 200 && !link.isOpen(); ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!link.isOpen()) {
        state.SkipWithError("the Bluetooth link did not connect over the socket pair");
        return;
    }
    exchangeSteps(state, link);
}
BENCHMARK(BM_BluetoothExchange)->UseRealTime();

// --- TLS link against a loopback TLS responder -----------------------------------------------

class TlsResponderServer : public QTcpServer
{
public:
    QSslConfiguration tls;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSslConfiguration(tls);
        socket->setSocketDescriptor(descriptor);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        new Responder(socket);
        socket->startServerEncryption();
    }
};

// Own certificate and key, peers verified against `ca`.
QSslConfiguration tlsWith(const QString &certificate, const QString &key, const QString &ca)
{
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificateChain(QSslCertificate::fromPath(certificate));
    QFile keyFile(key);
    keyFile.open(QIODevice::ReadOnly);
    c.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    c.setCaCertificates(QSslCertificate::fromPath(ca));
    c.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return c;
}

struct TlsRig
{
    QTemporaryDir appDir;
    pinpadsim::Credentials credentials;
    PeerThread peers;
    TlsResponderServer *server = nullptr;
    quint16 port = 0;
    QString error;

    TlsRig()
    {
        if (!pinpadsim::Credentials::generate(appDir.filePath("certificate/PinPad"), {}, &credentials, &error))
            return;
        QDir(appDir.path()).mkpath("conf");
        QFile ini(appDir.filePath("conf/nuvsdk.ini"));
        ini.open(QIODevice::WriteOnly);
        ini.write("[pinpad]\nlink=tls\n");
        ini.close();
        qputenv("NUVSDK_APP_DIR", appDir.path().toLocal8Bit());
        peers.run([&] {
            server = new TlsResponderServer;
            server->tls = tlsWith(credentials.serverCertificate, credentials.serverKey, credentials.caCertificate);
            server->listen(QHostAddress::LocalHost, 0);
            port = server->serverPort();
        });
    }
    ~TlsRig()
    {
        peers.run([&] { delete server; });
    }

    // A client configured like the SDK's link: client certificate, pinned CA, verify peer.
    QSslConfiguration clientTls() const
    {
        return tlsWith(credentials.clientCertificate, credentials.clientKey, credentials.caCertificate);
    }
};

void BM_BareTlsRoundTrip(benchmark::State &state)
{
    TlsRig rig;
    if (!rig.error.isEmpty() || rig.port == 0) {
        state.SkipWithError("no TLS responder");
        return;
    }
    QSslSocket socket;
    socket.setSslConfiguration(rig.clientTls());
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), rig.port);
    if (!socket.waitForEncrypted(10000)) {
        state.SkipWithError("TLS handshake failed");
        return;
    }
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1); // as the link does

    const QByteArray request = pinpad::frame::wrap(kRequestText);
    for (auto _ : state) {
        socket.write(request);
        socket.flush();
        const QByteArray answer = readFrameAfterAck(socket);
        socket.write(QByteArray(1, pinpad::ctl::ACK));
        socket.flush();
        benchmark::DoNotOptimize(answer.size());
    }
}
BENCHMARK(BM_BareTlsRoundTrip)->UseRealTime();

// A TLS connection made with the link's credentials, to the completed handshake.
void BM_BareTlsHandshake(benchmark::State &state)
{
    TlsRig rig;
    if (!rig.error.isEmpty() || rig.port == 0) {
        state.SkipWithError("no TLS responder");
        return;
    }
    const QSslConfiguration tls = rig.clientTls();
    for (auto _ : state) {
        QSslSocket socket;
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), rig.port);
        if (!socket.waitForEncrypted(10000)) {
            state.SkipWithError("TLS handshake failed");
            return;
        }
        socket.abort();
    }
}
BENCHMARK(BM_BareTlsHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TlsExchange(benchmark::State &state)
{
    TlsRig rig;
    if (!rig.error.isEmpty() || rig.port == 0) {
        state.SkipWithError("no TLS responder");
        return;
    }
    pinpad::ZSSLComm link;
    link.setConf(QStringLiteral("127.0.0.1"), QString::number(rig.port));
    if (!link.connectToPinPad()) {
        state.SkipWithError("the TLS link did not connect");
        return;
    }
    exchangeSteps(state, link);
}
BENCHMARK(BM_TlsExchange)->UseRealTime();

// --- a bare HTTPS POST to the sandbox gateway ------------------------------------------------

// The sandbox gateway on the peer thread with a throw-away certificate.
struct GatewayRig
{
    PeerThread &peers;
    gatewaysim::ThrowAwayTls tls;
    std::unique_ptr<gatewaysim::SandboxGateway> gateway;
    std::unique_ptr<gatewaysim::HttpsServer> https;
    QString url;
    // Called on the peer thread with every request the gateway answers; set before the first.
    std::function<void(const gatewaysim::HttpRequest &)> onRequest;

    explicit GatewayRig(PeerThread &p)
        : peers(p), tls(gatewaysim::makeThrowAwayTls({QStringLiteral("localhost")}, {QHostAddress::LocalHost}))
    {
        peers.run([&] {
            gateway = std::make_unique<gatewaysim::SandboxGateway>(gatewaysim::SandboxGateway::Options());
            QSslConfiguration server = QSslConfiguration::defaultConfiguration();
            server.setLocalCertificate(tls.certificate);
            server.setPrivateKey(tls.key);
            https = std::make_unique<gatewaysim::HttpsServer>(server, [this](const gatewaysim::HttpRequest &r) {
                if (onRequest)
                    onRequest(r);
                return gateway->answer(r);
            });
            https->start();
            url = https->url();
        });
    }
    ~GatewayRig()
    {
        peers.run([&] {
            https.reset();
            gateway.reset();
        });
    }
};

const QByteArray kSaleRequest = R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Sale","MainAmt":"1000"})";

// The sale's gateway leg without the SDK: one POST on a new TLS connection (the gateway
// closes each connection after its answer).
void BM_BareGatewayPost(benchmark::State &state)
{
    PeerThread peers;
    GatewayRig rig(peers);
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(rig.url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({rig.tls.caCertificate});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(tls);
    for (auto _ : state) {
        QNetworkReply *reply = manager.post(request, kSaleRequest);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const bool ok = reply->error() == QNetworkReply::NoError && !reply->readAll().isEmpty();
        delete reply;
        if (!ok) {
            state.SkipWithError("the bare post failed");
            return;
        }
    }
}
BENCHMARK(BM_BareGatewayPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same leg as the SDK's sale makes it, its connection opened while the card is read: the
// TLS connection made before the timed part, then the POST written at once and its whole
// answer read.
void BM_BareWarmGatewayPost(benchmark::State &state)
{
    PeerThread peers;
    GatewayRig rig(peers);
    const QUrl url(rig.url);
    const QByteArray post = "POST / HTTP/1.1\r\nHost: " + url.host().toLatin1() + ':' + QByteArray::number(url.port())
        + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + QByteArray::number(kSaleRequest.size()) + "\r\n\r\n" + kSaleRequest;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({rig.tls.caCertificate});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    for (auto _ : state) {
        state.PauseTiming();
        QSslSocket socket;
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(url.host(), quint16(url.port()));
        const bool encrypted = socket.waitForEncrypted(10000);
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        state.ResumeTiming();
        if (!encrypted) {
            state.SkipWithError("the warm connection failed");
            return;
        }
        socket.write(post);
        QByteArray answer;
        // The gateway closes the connection after its answer.
        while (socket.waitForReadyRead(10000) || socket.bytesAvailable())
            answer += socket.readAll();
        if (!answer.startsWith("HTTP/1.1 200")) {
            state.SkipWithError("the warm post failed");
            return;
        }
    }
}
BENCHMARK(BM_BareWarmGatewayPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- a whole card sale through the public API ------------------------------------------------

class SaleDelegate : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *) override { done(true); }
    void HttpsErrorOccurredCallback(int, char *) override { done(false); }
    void ICMErrorOccurredCallback(int, char *) override { done(false); }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_count > m_seen; });
        ++m_seen;
        return m_ok;
    }

private:
    void done(bool ok)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ok = ok;
        ++m_count;
        m_cv.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0, m_seen = 0;
    bool m_ok = false;
};

// Both simulators on the peer thread and an application directory pointing the SDK at them:
// the pinpad plays `scenario`, the gateway answers at once.
struct SaleRig
{
    QTemporaryDir appDir;
    pinpadsim::Credentials credentials;
    PeerThread peers;
    GatewayRig gatewayRig{peers};
    std::unique_ptr<pinpadsim::TlsPinpadServer> pinpad;
    quint16 pinpadPort = 0;
    std::atomic<long> hostMessages{0}; // messages the pinpad received
    QString error;

    // What one sale said on the wire, in order, as the peers saw it: kept while `recording`
    // is set, for the bare floor to say the same (see BareSale). Held in memory only: it
    // holds the test card's data and is never printed.
    struct Said
    {
        enum Kind { HostMessage, PinpadFrame, GatewayRequest } kind;
        QByteArray text; // a message's text; the request's body
        QByteArray target;
    };
    std::atomic<bool> recording{false};
    std::mutex saidMutex;
    std::vector<Said> said;
    // When the pinpad heard each message and the gateway each request, while `stamping`.
    std::atomic<bool> stamping{false};
    std::vector<std::pair<Said::Kind, std::chrono::steady_clock::time_point>> stamps;
    void note(Said::Kind kind, const QByteArray &text, const QByteArray &target = QByteArray())
    {
        if (!recording.load() && !stamping.load())
            return;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(saidMutex);
        if (recording.load())
            said.push_back({kind, text, target});
        if (stamping.load())
            stamps.emplace_back(kind, now);
    }

    explicit SaleRig(const QString &scenario)
    {
        if (!pinpadsim::Credentials::generate(appDir.filePath("certificate/PinPad"), {}, &credentials, &error))
            return;
        QFile ca(appDir.filePath("gateway-ca.pem"));
        ca.open(QIODevice::WriteOnly);
        ca.write(gatewayRig.tls.caCertificate.toPem());
        ca.close();
        pinpadsim::Scenario played;
        played.applyName(scenario, &error);
        peers.run([&] {
            pinpad = std::make_unique<pinpadsim::TlsPinpadServer>();
            pinpad->setScenario(played);
            pinpad->loadCredentials(credentials.serverCertificate, credentials.serverKey, credentials.caCertificate,
                                    &error);
            QObject::connect(pinpad.get(), &pinpadsim::TlsPinpadServer::deviceConnected,
                             [this](pinpadsim::SimulatedPinpad *device) {
                                 QObject::connect(device, &pinpadsim::SimulatedPinpad::messageReceived,
                                                  [this](const QByteArray &text) {
                                                      hostMessages.fetch_add(1);
                                                      note(Said::HostMessage, text);
                                                  });
                                 QObject::connect(device, &pinpadsim::SimulatedPinpad::messageSent,
                                                  [this](const QByteArray &text) { note(Said::PinpadFrame, text); });
                             });
            gatewayRig.onRequest = [this](const gatewaysim::HttpRequest &r) {
                note(Said::GatewayRequest, r.body, r.target);
            };
            pinpad->listen(QHostAddress::LocalHost, 0);
            pinpadPort = pinpad->serverPort();
        });
        QDir(appDir.path()).mkpath("conf");
        QFile ini(appDir.filePath("conf/nuvsdk.ini"));
        ini.open(QIODevice::WriteOnly);
        ini.write(QStringLiteral("[gateway]\ncaCertificates=%1\n[pinpad]\nlink=tls\nhost=127.0.0.1\nport=%2\n")
                      .arg(ca.fileName())
                      .arg(pinpadPort)
                      .toUtf8());
        ini.close();
        qputenv("NUVSDK_APP_DIR", appDir.path().toLocal8Bit());
    }
    ~SaleRig()
    {
        peers.run([&] { pinpad.reset(); });
    }
    bool ok() const { return error.isEmpty() && pinpadPort != 0; }
};

void BM_CardSaleOverTls(benchmark::State &state)
{
    SaleRig rig(QStringLiteral("emv-contact"));
    if (!rig.ok()) {
        state.SkipWithError("cannot start the simulators");
        return;
    }
    SaleDelegate delegate;
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&delegate);
    QByteArray urlBytes = rig.gatewayRig.url.toUtf8();
    QByteArray request = kSaleRequest;

    long long peerNs = 0;
    timespec start{}, end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    const long long peerStart = rig.peers.cpuNs();
    const long messagesStart = rig.hostMessages.load();
    for (auto _ : state) {
        manager->postTransactionToUrl(urlBytes.data(), request.data());
        if (!delegate.wait()) {
            state.SkipWithError("the sale did not succeed");
            break;
        }
    }
    peerNs = rig.peers.cpuNs() - peerStart;
    g_stepsPerSale = double(rig.hostMessages.load() - messagesStart) / double(state.iterations());
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    const long long processNs = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    const double n = double(state.iterations());
    state.counters["peer_cpu_us"] = peerNs / 1000.0 / n;
    state.counters["sdk_cpu_us"] = (processNs - peerNs) / 1000.0 / n;
    state.counters["sdk_to_peer_cpu"] = peerNs > 0 ? double(processNs - peerNs) / double(peerNs) : 0;
    state.counters["steps"] = g_stepsPerSale;
    destroyNUVManager(manager);
}
BENCHMARK(BM_CardSaleOverTls)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The gateway's side of a bare sale, on a thread of its own as the SDK's is: the TLS
// connection opened when asked (as the card wait begins), then, when the card data is in,
// one POST written at once and its whole answer read.
class BareGatewayLeg
{
public:
    BareGatewayLeg(const QString &url, const QSslCertificate &ca) : m_url(url)
    {
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setCaCertificates({ca});
        m_tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    }
    ~BareGatewayLeg() { join(); }

    void open()
    {
        join();
        m_posted = m_answered = m_ok = false;
        m_thread = std::thread([this] { run(); });
    }
    // Posts `body` to `target` and waits for the whole answer; false when none came.
    bool post(const QByteArray &target, const QByteArray &body)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_request = "POST " + (target.isEmpty() ? QByteArray("/") : target) + " HTTP/1.1\r\nHost: "
            + m_url.host().toLatin1() + ':' + QByteArray::number(m_url.port())
            + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        m_posted = true;
        m_cv.notify_all();
        m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_answered; });
        return m_ok;
    }
    // After the timed part: the connection and its thread go.
    void join()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_posted = true; // a leg never posted to ends too
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        QSslSocket socket;
        socket.setSslConfiguration(m_tls);
        socket.connectToHostEncrypted(m_url.host(), quint16(m_url.port()));
        const bool encrypted = socket.waitForEncrypted(10000);
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QByteArray request;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cv.wait(lock, [this] { return m_posted; });
            request = m_request;
        }
        bool ok = false;
        if (encrypted && !request.isEmpty()) {
            socket.write(request);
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
            ok = answer.startsWith("HTTP/1.1 200") && bodyAt >= 0 && answer.size() >= bodyAt + length;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_answered = true;
            m_ok = ok;
            m_request.clear();
        }
        m_cv.notify_all();
        socket.abort();
    }

    const QUrl m_url;
    QSslConfiguration m_tls;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    QByteArray m_request;
    bool m_posted = false, m_answered = false, m_ok = false;
};

// The floor of a chip sale: the same protocol work against the same two simulators, without
// the SDK. A TLS connection with the link's credentials to the pinpad, then every message the
// SDK sent in a recorded sale, each written once its predecessor's ACK and answers are in
// (every answer acknowledged at once), the gateway's connection opened as the card wait
// begins (before the amount message) and its POST made when the card data is in. Timed from
// the connect to the last message's ACK and answers.
class BareSale
{
public:
    using Said = SaleRig::Said;

    BareSale(SaleRig &rig, std::vector<Said> said)
        : m_rig(rig), m_said(std::move(said)),
          m_gateway(rig.gatewayRig.url, rig.gatewayRig.tls.caCertificate),
          m_tls(tlsWith(rig.credentials.clientCertificate, rig.credentials.clientKey, rig.credentials.caCertificate))
    {
        for (const Said &s : m_said)
            m_messages += s.kind == Said::HostMessage;
    }

    // A recording fit to replay: it reads a card, asks the gateway once, and completes.
    bool usable() const
    {
        int requests = 0, messages = 0;
        for (const Said &s : m_said) {
            requests += s.kind == Said::GatewayRequest;
            messages += s.kind == Said::HostMessage;
        }
        return requests == 1 && messages > 2;
    }
    long messages() const { return m_messages; }
    bool ok() const { return m_ok; }

    // One bare sale; the nanoseconds of its timed part.
    double runOnce()
    {
        m_rig.peers.run([&] { m_rig.hostMessages = 0; });
        QSslSocket pinpad;
        pinpad.setSslConfiguration(m_tls);
        const auto t0 = std::chrono::steady_clock::now();
        pinpad.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_rig.pinpadPort);
        bool ok = pinpad.waitForEncrypted(10000);
        pinpad.setSocketOption(QAbstractSocket::LowDelayOption, 1); // as the link does
        m_buffer.clear();
        bool gatewayOpened = false;
        size_t i = 0;
        // Answers the pinpad sends before the first message, if any.
        ok = ok && awaitAnswers(pinpad, false, framesFrom(i));
        while (ok && i < m_said.size()) {
            const Said &s = m_said[i++];
            if (s.kind == Said::GatewayRequest) {
                ok = m_gateway.post(s.target, s.text);
                continue;
            }
            if (s.kind != Said::HostMessage)
                continue; // counted by framesFrom
            if (!gatewayOpened && s.text.startsWith("13.")) {
                m_gateway.open();
                gatewayOpened = true;
            }
            pinpad.write(pinpad::frame::wrap(s.text));
            ok = awaitAnswers(pinpad, true, framesFrom(i));
        }
        const auto t1 = std::chrono::steady_clock::now();
        pinpad.abort();
        m_gateway.join();
        // The pinpad heard every message the SDK sent, no more, no less.
        long heard = 0;
        m_rig.peers.run([&] { heard = m_rig.hostMessages.exchange(0); });
        m_ok = m_ok && ok && gatewayOpened && heard == m_messages;
        return std::chrono::duration<double, std::nano>(t1 - t0).count();
    }

private:
    // The pinpad's frames recorded from `i` up to the next message or request.
    int framesFrom(size_t i) const
    {
        int frames = 0;
        while (i < m_said.size() && m_said[i].kind == Said::PinpadFrame) {
            ++frames;
            ++i;
        }
        return frames;
    }

    // Reads until the message's ACK (when `ack`) and `frames` frames have come, acknowledging
    // each frame as it comes, as the link does.
    bool awaitAnswers(QSslSocket &pinpad, bool ack, int frames)
    {
        bool acked = !ack;
        while (!acked || frames > 0) {
            while (!m_buffer.isEmpty()) {
                const char c = m_buffer.at(0);
                if (c == pinpad::ctl::STX) {
                    const int etx = m_buffer.indexOf(pinpad::ctl::ETX);
                    if (etx < 0 || m_buffer.size() < etx + 2)
                        break; // the rest of the frame is still to come
                    m_buffer.remove(0, etx + 2);
                    --frames;
                    pinpad.write(QByteArray(1, pinpad::ctl::ACK));
                    pinpad.flush();
                    continue;
                }
                if (c == pinpad::ctl::ACK)
                    acked = true;
                m_buffer.remove(0, 1);
            }
            if (acked && frames <= 0)
                break;
            if (!pinpad.bytesAvailable() && !pinpad.waitForReadyRead(5000))
                return false;
            m_buffer += pinpad.readAll();
        }
        return frames == 0;
    }

    SaleRig &m_rig;
    const std::vector<Said> m_said;
    BareGatewayLeg m_gateway;
    const QSslConfiguration m_tls;
    QByteArray m_buffer;
    long m_messages = 0;
    bool m_ok = true;
};

// The link's connect and its first exchange step against a bare TLS connection made with the
// same credentials to the same responder and its first round trip, alternated in one run.
// The first step is in the window because the responder finishes its side of the handshake
// (the client's certificate) only as the first bytes come.
void compareLinkConnectWithBareConnect()
{
    TlsRig rig;
    if (!rig.error.isEmpty() || rig.port == 0) {
        std::printf("TLS link connect and first step / bare TLS connect and first round trip: not measured\n");
        return;
    }
    const QByteArray request = pinpad::frame::wrap(kRequestText);
    bool ok = true;
    const auto timed = [](const std::function<bool()> &run, bool &ok) {
        QThread::msleep(2);
        QCoreApplication::processEvents();
        const auto t0 = std::chrono::steady_clock::now();
        ok = run() && ok;
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    };
    std::unique_ptr<pinpad::ZSSLComm> link;
    std::unique_ptr<QSslSocket> socket;
    const QSslConfiguration tls = rig.clientTls();
    const AlternatedRatios ratios = AlternatedRatios::measure(
        12, 10,
        [&] {
            link = std::make_unique<pinpad::ZSSLComm>();
            link->setConf(QStringLiteral("127.0.0.1"), QString::number(rig.port));
            const double ns = timed(
                [&] {
                    QByteArray response;
                    return link->connectToPinPad() && link->send(request, response, 5000);
                },
                ok);
            link.reset();
            return ns;
        },
        [&] {
            socket = std::make_unique<QSslSocket>();
            socket->setSslConfiguration(tls);
            const double ns = timed(
                [&] {
                    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), rig.port);
                    if (!socket->waitForEncrypted(10000))
                        return false;
                    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                    socket->write(request);
                    socket->flush();
                    const bool answered = !readFrameAfterAck(*socket).isEmpty();
                    socket->write(QByteArray(1, pinpad::ctl::ACK));
                    socket->flush();
                    return answered;
                },
                ok);
            socket.reset();
            return ns;
        });
    ratios.print("TLS link connect and first step / bare TLS connect and first round trip, alternated", 1.25);
    if (!ok)
        std::printf("a connect failed: the ratio above is not to be trusted\n");
}

// Where a sale's time goes, as the peers saw it: from its start to the pinpad's first message
// (thread start, connect, handshake), on to the pinpad's last frame before the gateway's
// request (the card step: its card data), on to that request (the hand-over of the card data
// to the gateway), on to the next message (the answer handed back to the pinpad), and on to
// the end (the completion, and for the SDK its callback).
struct SalePhases
{
    static constexpr int kCount = 5;
    static const char *name(int phase)
    {
        static const char *const names[kCount] = {"start to first message", "first message to card data",
                                                  "card data to gateway request", "gateway request to next message",
                                                  "next message to end"};
        return names[phase];
    }
    std::vector<double> ms[kCount];

    // Adds one sale from `start` to `end` with the stamps made in between; false when they do
    // not make the four phases.
    bool add(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end,
             const std::vector<std::pair<SaleRig::Said::Kind, std::chrono::steady_clock::time_point>> &stamps)
    {
        using Said = SaleRig::Said;
        size_t request = stamps.size();
        for (size_t i = 0; i < stamps.size(); ++i)
            if (stamps[i].first == Said::GatewayRequest)
                request = i;
        size_t next = request + 1;
        while (next < stamps.size() && stamps[next].first != Said::HostMessage)
            ++next;
        if (stamps.empty() || stamps.front().first != Said::HostMessage || request < 1 || next >= stamps.size()
            || stamps[request - 1].first != Said::PinpadFrame)
            return false;
        const std::chrono::steady_clock::time_point at[] = {start,
                                                            stamps.front().second,
                                                            stamps[request - 1].second,
                                                            stamps[request].second,
                                                            stamps[next].second,
                                                            end};
        for (int p = 0; p < kCount; ++p)
            ms[p].push_back(std::chrono::duration<double, std::milli>(at[p + 1] - at[p]).count());
        return true;
    }
    double median(int phase)
    {
        std::vector<double> &v = ms[phase];
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

// The chip sale through the public API against BareSale, alternated in one run.
void compareSaleWithBareSale()
{
    SaleRig rig(QStringLiteral("emv-contact"));
    if (!rig.ok()) {
        std::printf("chip sale over TLS / the same protocol without the SDK: not measured\n");
        return;
    }
    SaleDelegate delegate;
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&delegate);
    QByteArray urlBytes = rig.gatewayRig.url.toUtf8();
    QByteArray request = kSaleRequest;
    bool sdkOk = true;
    const auto sale = [&] {
        manager->postTransactionToUrl(urlBytes.data(), request.data());
        sdkOk = delegate.wait() && sdkOk;
    };
    sale(); // warms the SDK and the simulators up
    rig.recording = true;
    sale();
    rig.peers.run([&] { rig.recording = false; });
    std::vector<SaleRig::Said> said;
    {
        std::lock_guard<std::mutex> lock(rig.saidMutex);
        said.swap(rig.said);
    }
    BareSale bare(rig, std::move(said));
    if (!sdkOk || !bare.usable()) {
        std::printf("chip sale over TLS / the same protocol without the SDK: not measured (no sale to replay)\n");
        destroyNUVManager(manager);
        return;
    }
    // Each side after a pause of its own, so that neither pays for the other's teardown.
    const auto settled = [](const std::function<double()> &run) {
        QThread::msleep(5);
        QCoreApplication::processEvents();
        return run();
    };
    const AlternatedRatios ratios = AlternatedRatios::measure(
        12, 10,
        [&] {
            return settled([&] {
                const auto t0 = std::chrono::steady_clock::now();
                sale();
                return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
            });
        },
        [&] { return settled([&] { return bare.runOnce(); }); });
    ratios.print("chip sale over TLS / the same protocol without the SDK, alternated", 1.25);

    // The same two again, alternated, each sale's phases stamped.
    SalePhases sdkPhases, barePhases;
    bool phased = true;
    const auto stamped = [&](SalePhases &phases, const std::function<void()> &run) {
        QThread::msleep(5);
        QCoreApplication::processEvents();
        rig.peers.run([&] {
            rig.stamps.clear();
            rig.stamping = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        rig.peers.run([&] { rig.stamping = false; });
        std::lock_guard<std::mutex> lock(rig.saidMutex);
        phased = phases.add(t0, t1, rig.stamps) && phased;
    };
    for (int i = 0; i < 40; ++i) {
        stamped(i % 2 ? sdkPhases : barePhases, i % 2 ? std::function<void()>(sale) : [&] { bare.runOnce(); });
        stamped(i % 2 ? barePhases : sdkPhases, i % 2 ? [&] { bare.runOnce(); } : std::function<void()>(sale));
    }
    if (phased) {
        for (int p = 0; p < SalePhases::kCount; ++p)
            std::printf("  chip sale, %s: %.2f ms with the SDK, %.2f ms without (medians of 40)\n", SalePhases::name(p),
                        sdkPhases.median(p), barePhases.median(p));
    } else {
        std::printf("  chip sale phases: not measured\n");
    }
    std::printf("bare sale: %ld messages to the pinpad and one gateway POST, as the SDK's sale\n", bare.messages());
    if (!sdkOk || !bare.ok())
        std::printf("a sale or a bare sale failed: the ratio above is not to be trusted\n");
    destroyNUVManager(manager);
}

// What the journal writes for one approved chip sale, alone: its entry made, then "sent",
// "approved" and "completed", each on disk (file and folder flushed), and removed after the
// callback. The sale above does the same work inside it.
void BM_JournalOfASale(benchmark::State &state)
{
    QTemporaryDir appDir;
    qputenv("NUVSDK_APP_DIR", appDir.path().toLocal8Bit());
    const nuv::TransactionRecord sale{{"GMID", "bench"},     {"GTID", "bench"},       {"GMPW", "bench"},
                                      {"TransType", "Sale"}, {"SourceTraceNum", "1"}, {"MainAmt", "1000"}};
    const nuv::TransactionRecord approved{{"Status", "success"}, {"NewGTRC", "G1"}};
    for (auto _ : state) {
        nuv::TransactionJournal journal;
        nuv::TransactionRecord refusal;
        if (!journal.begin(sale, true, nullptr, refusal) || !journal.sent()) {
            state.SkipWithError("the journal cannot be written");
            break;
        }
        journal.answered(approved);
        journal.completed();
        journal.ended();
    }
}
BENCHMARK(BM_JournalOfASale)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- an operator's cancel during the card wait -----------------------------------------------

// The floor of a cancel: the offline message the SDK sends, and the pinpad's ACK, on a bare
// TLS connection made with the link's credentials to the simulated pinpad.
void BM_BareOfflineRoundTrip(benchmark::State &state)
{
    SaleRig rig(QStringLiteral("no-card"));
    if (!rig.ok()) {
        state.SkipWithError("cannot start the simulators");
        return;
    }
    QSslSocket socket;
    socket.setSslConfiguration(
        tlsWith(rig.credentials.clientCertificate, rig.credentials.clientKey, rig.credentials.caCertificate));
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), rig.pinpadPort);
    if (!socket.waitForEncrypted(10000)) {
        state.SkipWithError("TLS handshake failed");
        return;
    }
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1); // as the link does
    const QByteArray offline = pinpad::frame::wrap("00.0000");
    for (auto _ : state) {
        socket.write(offline);
        socket.flush();
        QByteArray got;
        while (!got.contains(pinpad::ctl::ACK) && socket.waitForReadyRead(5000))
            got += socket.readAll();
        if (!got.contains(pinpad::ctl::ACK)) {
            state.SkipWithError("no ACK");
            return;
        }
    }
}
BENCHMARK(BM_BareOfflineRoundTrip)->UseRealTime();

// Tells when the card wait has begun.
class CardWaitListener : public nuv::iNUVManagerProgressNotify
{
public:
    void TransactionProgress(char *json) override
    {
        if (!std::strstr(json, "\"Step\":\"WaitingForCard\""))
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_waits;
        m_cv.notify_all();
    }
    // Waits for the next card wait; false after 10 s.
    bool next()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool came = m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_waits > m_seen; });
        m_seen = m_waits;
        return came;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_waits = 0, m_seen = 0;
};

double g_slowestCancelMs = -1;

// From cancelNUVTransaction to the callback, while the pinpad waits for a card that never
// comes: the SDK's wait ends, it sends the offline message and waits for its ACK, closes the
// session and calls back. Only that stretch is timed.
void BM_CancelDuringCardWait(benchmark::State &state)
{
    SaleRig rig(QStringLiteral("no-card"));
    if (!rig.ok()) {
        state.SkipWithError("cannot start the simulators");
        return;
    }
    SaleDelegate delegate;
    CardWaitListener waits;
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&delegate);
    setNUVManagerProgressDelegate(manager, &waits);
    QByteArray urlBytes = rig.gatewayRig.url.toUtf8();
    QByteArray request =
        R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Sale","MainAmt":"1000","SourceTraceNum":"B"})";
    double slowest = 0;
    for (auto _ : state) {
        manager->postTransactionToUrl(urlBytes.data(), request.data());
        if (!waits.next()) {
            state.SkipWithError("no card wait");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        if (cancelNUVTransaction(manager, "B") != 1) {
            state.SkipWithError("the cancel was not taken");
            break;
        }
        delegate.wait(); // the 151 callback
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        slowest = std::max(slowest, seconds * 1000);
        state.SetIterationTime(seconds);
    }
    g_slowestCancelMs = slowest;
    setNUVManagerProgressDelegate(manager, nullptr);
    destroyNUVManager(manager);
}
BENCHMARK(BM_CancelDuringCardWait)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "*.debug=false;*.info=false;*.warning=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("Bluetooth link exchange step / bare local round trip", "BM_BluetoothExchange/real_time",
                        "BM_BareLocalRoundTrip/real_time", 2.0);
    reporter.printRatio("TLS link exchange step / bare TLS round trip", "BM_TlsExchange/real_time",
                        "BM_BareTlsRoundTrip/real_time", 2.0);
    const double saleNs = reporter.realNs("BM_CardSaleOverTls/min_time:2.000/real_time");
    const double linkNs = reporter.realNs("BM_BareTlsHandshake/real_time")
        + g_stepsPerSale * reporter.realNs("BM_BareTlsRoundTrip/real_time");
    const double freshPostNs = reporter.realNs("BM_BareGatewayPost/real_time");
    const double warmPostNs = reporter.realNs("BM_BareWarmGatewayPost/real_time");
    if (saleNs > 0 && linkNs > 0 && warmPostNs > 0 && g_stepsPerSale > 0) {
        std::printf("card sale floor: one TLS handshake + %.0f bare TLS round trips + one bare gateway POST on a "
                    "warm connection = %.2f ms (%.2f ms with a fresh Qt POST); sale %.2f ms\n",
                    g_stepsPerSale, (linkNs + warmPostNs) / 1e6, (linkNs + freshPostNs) / 1e6, saleNs / 1e6);
        RatioReporter::printValue("chip sale over TLS / its floor", saleNs / (linkNs + warmPostNs), 1.25);
        if (freshPostNs > 0)
            std::printf("chip sale over TLS / the floor with a fresh Qt POST: %.2fx\n",
                        saleNs / (linkNs + freshPostNs));
    } else {
        std::printf("chip sale over TLS / its floor: not measured\n");
    }
    const double journalNs = reporter.realNs("BM_JournalOfASale/real_time");
    if (saleNs > journalNs && journalNs > 0)
        std::printf("chip sale with its journal / the same sale without it: %.3fx (the journal's %.2f ms of the "
                    "sale's %.2f ms)\n",
                    saleNs / (saleNs - journalNs), journalNs / 1e6, saleNs / 1e6);
    else
        std::printf("chip sale with its journal / without it: not measured\n");
    reporter.printRatio("cancel to callback during the card wait / bare offline round trip",
                        "BM_CancelDuringCardWait/min_time:1.000/manual_time", "BM_BareOfflineRoundTrip/real_time",
                        10.0);
    if (g_slowestCancelMs >= 0)
        std::printf("slowest cancel to callback: %.2f ms (the wait must end within 1000 ms): %s\n", g_slowestCancelMs,
                    g_slowestCancelMs < 1000 ? "met" : "NOT met");
    compareLinkConnectWithBareConnect();
    compareSaleWithBareSale();
    std::printf("card sale: see sdk_cpu_us and peer_cpu_us above (CPU time per sale spent by the SDK and by the "
                "two simulators) and their ratio sdk_to_peer_cpu\n");
    return 0;
}
