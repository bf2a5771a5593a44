// The heap one transaction takes, against a bare post of the same body: a follow-up whose
// request holds one value of 512 KiB (the largest a request may hold), posted through a
// manager to a loopback HTTPS gateway until its callback, against one QNetworkAccessManager
// POST of the same text to the same gateway until its reply finished (a fresh connection
// each, as the gateway closes every connection after its reply). The peak above what was in
// use as each began; the gateway's own thread is not counted. Medians of alternated runs.
#include "heapmeter.h"

#include "benchgatewaytls.h"
#include "httpsserver.h"
#include "nuvsdk.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

const QByteArray kAnswer = R"({"AuthCode":"123456","NewGTRC":"G1","ResponseCode":"000","Status":"success"})";

struct Done
{
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    bool ok = true;
    void bump(bool good)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ok = ok && good;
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

class Delegate : public nuv::iNUVManagerNotify
{
public:
    void HttpsDataReceivedCallback(char *) override { done.bump(true); }
    void HttpsErrorOccurredCallback(int, char *) override { done.bump(false); }
    void ICMErrorOccurredCallback(int, char *) override { done.bump(false); }
    Done done;
};

QByteArray requestText(int valueBytes)
{
    return QByteArray(R"({"GMID":"m","GTID":"t","GMPW":"p","TransType":"Void","GTRC":"123","Memo":")")
        + QByteArray(valueBytes, 'x') + R"("})";
}

// Peak bytes above the baseline while `run` ran.
template <typename F> long long peakOf(F run)
{
    QThread::msleep(30); // what the last run left to other threads has gone
    QCoreApplication::processEvents();
    HeapMeter::start();
    run();
    return HeapMeter::peak();
}

long long median(std::vector<long long> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "*.debug=false");
    QCoreApplication app(argc, argv);

    const BenchGatewayTls setup;
    const gatewaysim::ThrowAwayTls &made = setup.made;

    const QSslConfiguration serverTls = setup.serverTls();
    QThread serverThread;
    serverThread.start();
    auto *server = new gatewaysim::HttpsServer(serverTls, [](const gatewaysim::HttpRequest &) {
        return gatewaysim::ReplyPlan::response(200, "application/json", kAnswer);
    });
    server->moveToThread(&serverThread);
    QString url;
    QMetaObject::invokeMethod(
        server,
        [server, &url] {
            heapmeter::t_ignored = true; // the gateway is no part of either side
            if (!server->start())
                qFatal("bench gateway cannot listen");
            url = server->url();
        },
        Qt::BlockingQueuedConnection);
    QByteArray target = url.toUtf8();

    Delegate delegate;
    nuv::iNUVManager *manager = createNUVManager();
    manager->initWithDelegate(&delegate);
    long sdkDone = 0;

    QThread bareThread;
    bareThread.start();
    auto *bare = new QNetworkAccessManager;
    bare->moveToThread(&bareThread);
    QNetworkRequest bareRequest{QUrl(url)};
    bareRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({made.caCertificate});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    bareRequest.setSslConfiguration(tls);
    Done bareDone;
    long bareTarget = 0;

    for (const int valueBytes : {1024, 512 * 1024}) {
        std::vector<long long> sdk, plain;
        for (int round = 0; round < 12; ++round) {
            const auto sdkRun = [&] {
                QByteArray text = requestText(valueBytes); // the host's own buffer
                return peakOf([&] {
                    manager->postTransactionToUrl(target.data(), text.data());
                    delegate.done.waitFor(++sdkDone);
                });
            };
            const auto bareRun = [&] {
                const QByteArray body = requestText(valueBytes);
                return peakOf([&] {
                    QMetaObject::invokeMethod(bare, [&, body] {
                        QNetworkRequest request = bareRequest;
                        request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
                        QNetworkReply *reply = bare->post(request, body);
                        QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
                            const bool good = reply->error() == QNetworkReply::NoError && reply->readAll() == kAnswer;
                            reply->deleteLater();
                            bare->clearConnectionCache();
                            bareDone.bump(good);
                        });
                    });
                    bareDone.waitFor(++bareTarget);
                });
            };
            if (round % 2 == 0) {
                sdk.push_back(sdkRun());
                plain.push_back(bareRun());
            } else {
                plain.push_back(bareRun());
                sdk.push_back(sdkRun());
            }
        }
        const long long a = median(sdk), b = median(plain);
        if (b <= 0) {
            // Under a tool that brings its own allocator the meter sees nothing.
            std::printf("heap peak per transaction, a value of %d KiB: not measured\n", valueBytes / 1024);
            continue;
        }
        std::printf("heap peak per transaction, a value of %d KiB: %.2f MB through the manager, %.2f MB for a "
                    "bare post of its text: %.2fx%s\n",
                    valueBytes / 1024, double(a) / 1e6, double(b) / 1e6, double(a) / double(b),
                    valueBytes == 512 * 1024 ? (a <= 2 * b ? " (target at most 2.00x) met" : " (target at most 2.00x) NOT met")
                                              : "");
    }
    if (!delegate.done.ok || !bareDone.ok)
        std::printf("a transaction or a bare post failed: the figures above are not to be trusted\n");

    destroyNUVManager(manager);
    QMetaObject::invokeMethod(
        bare, [bare] { delete bare; }, Qt::BlockingQueuedConnection);
    bareThread.quit();
    bareThread.wait();
    QMetaObject::invokeMethod(
        server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return 0;
}
