// The simulator as a network pinpad: the TLS server in process (client certificate
// required) and the pinpad-simulator program as an integrator runs it.
#include "linehost.h"

#include "credentials.h"
#include "simulatedpinpad.h"
#include "tlspinpadserver.h"

#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace linehost;
using pinpadsim::Credentials;
using pinpadsim::Scenario;
using pinpadsim::SimulatedPinpad;
using pinpadsim::TlsPinpadServer;

namespace {

QSslKey readKey(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QSslKey(&f, QSsl::Rsa, QSsl::Pem) : QSslKey();
}

// A client as the SDK's TLS link makes it: the CA it trusts, optionally a client certificate.
std::unique_ptr<QSslSocket> makeClient(const QString &caFile, const QString &certFile, const QString &keyFile)
{
    auto socket = std::make_unique<QSslSocket>();
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(QSslCertificate::fromPath(caFile));
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!certFile.isEmpty()) {
        conf.setLocalCertificate(QSslCertificate::fromPath(certFile).value(0));
        conf.setPrivateKey(readKey(keyFile));
    }
    socket->setSslConfiguration(conf);
    return socket;
}

} // namespace

class PinpadServerTest : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    Credentials m_ours;    // the simulator's CA, server and client
    Credentials m_foreign; // another CA's client, which the simulator must refuse

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("pinpad.simulator.info=false"));
        qRegisterMetaType<pinpadsim::SimulatedPinpad *>();
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(Credentials::generate(m_dir.filePath(QStringLiteral("ours")), {}, &m_ours, &error), qPrintable(error));
        QVERIFY2(Credentials::generate(m_dir.filePath(QStringLiteral("foreign")), {}, &m_foreign, &error),
                 qPrintable(error));
        // The client key is RSA in PEM without pass phrase, as the SDK's link reads it.
        QFile key(m_ours.clientKey);
        QVERIFY(key.open(QIODevice::ReadOnly));
        QVERIFY(key.readLine().startsWith("-----BEGIN RSA PRIVATE KEY-----"));
    }

    void clientCertificateRequired_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<bool>("served");
        QTest::newRow("client of the simulator's CA") << "ours" << true;
        QTest::newRow("no client certificate") << "none" << false;
        QTest::newRow("client of another CA") << "foreign" << false;
    }

    void clientCertificateRequired()
    {
        QFETCH(QString, client);
        QFETCH(bool, served);
        TlsPinpadServer server;
        QString error;
        QVERIFY2(server.loadCredentials(m_ours.serverCertificate, m_ours.serverKey, m_ours.caCertificate, &error),
                 qPrintable(error));
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QSignalSpy connected(&server, &TlsPinpadServer::deviceConnected);
        QSignalSpy refused(&server, &TlsPinpadServer::handshakeFailed);

        const Credentials &who = client == QLatin1String("foreign") ? m_foreign : m_ours;
        auto socket = client == QLatin1String("none")
            ? makeClient(m_ours.caCertificate, QString(), QString())
            : makeClient(m_ours.caCertificate, who.clientCertificate, who.clientKey);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());

        if (!served) {
            QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 10000);
            QCOMPARE(connected.count(), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 10000);
        QVERIFY(socket->isEncrypted());
        // The pinpad behind the handshake answers the application id request.
        Reader host(socket.get());
        host.send("22.");
        QCOMPARE(host.next(10000).kind, Unit::Ack);
        const Unit answer = host.next(10000);
        QVERIFY(answer.lrcOk());
        QVERIFY(answer.text().startsWith("22."));
        host.ack();
        QCOMPARE(server.devices().size(), 1);
        QCOMPARE(server.devices().first()->receivedTexts(), QList<QByteArray>{"22."});

        // Each connection has a pinpad of its own, and a closed one is released.
        socket->disconnectFromHost();
        QTRY_COMPARE_WITH_TIMEOUT(server.devices().size(), 0, 10000);
    }

    void missingCredentials()
    {
        TlsPinpadServer server;
        QString error;
        QVERIFY(!server.loadCredentials(m_dir.filePath(QStringLiteral("absent.pem")), m_ours.serverKey,
                                        m_ours.caCertificate, &error));
        QVERIFY(error.contains(QStringLiteral("absent.pem")));
        QVERIFY(
            !server.loadCredentials(m_ours.serverCertificate, m_ours.serverCertificate, m_ours.caCertificate, &error));
        QVERIFY(error.contains(QStringLiteral("private key")));
    }

    // The program as an integrator starts it: generated credentials, a scenario, a free port.
    void program()
    {
        const QString dir = m_dir.filePath(QStringLiteral("program"));
        QProcess sim;
        sim.start(QStringLiteral(PINPAD_SIMULATOR_PATH),
                  {QStringLiteral("--generate"), dir, QStringLiteral("--port"), QStringLiteral("0"),
                   QStringLiteral("--scenario"), QStringLiteral("clear-stripe")});
        QVERIFY(sim.waitForStarted(10000));
        QByteArray out;
        QRegularExpressionMatch listening;
        const QRegularExpression re(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+) "));
        QElapsedTimer t;
        t.start();
        while (!(listening = re.match(QString::fromLatin1(out))).hasMatch() && t.elapsed() < 60000) {
            sim.waitForReadyRead(100);
            out += sim.readAllStandardOutput();
            if (sim.state() == QProcess::NotRunning)
                break;
        }
        QVERIFY2(listening.hasMatch(), out.constData());
        // It says where the files for the SDK are.
        QVERIFY(out.contains("CA for pinpad/caCertificates: " + QFile::encodeName(dir) + "/ca/CA_CERT.PEM"));
        QVERIFY(QFile::exists(dir + QStringLiteral("/client/CLIENT_CERT.PEM")));
        QVERIFY(QFile::exists(dir + QStringLiteral("/client/CLIENT_KEY.PEM")));

        auto socket =
            makeClient(dir + QStringLiteral("/ca/CA_CERT.PEM"), dir + QStringLiteral("/client/CLIENT_CERT.PEM"),
                       dir + QStringLiteral("/client/CLIENT_KEY.PEM"));
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(listening.captured(1).toUInt()));
        QVERIFY(socket->waitForEncrypted(10000));
        Reader host(socket.get());
        host.send("13.1000");
        QCOMPARE(host.next(10000).kind, Unit::Ack);
        const Unit card = host.next(10000);
        QVERIFY(card.lrcOk());
        QVERIFY(card.text().startsWith("50."));
        host.ack();
        socket->disconnectFromHost();

        sim.terminate();
        QVERIFY(sim.waitForFinished(10000));
        const QByteArray log = sim.readAllStandardError();
        // Message number and length are logged, the test card never.
        QVERIFY2(log.contains("received 13. (7 bytes)"), "the log names each message");
        QVERIFY2(log.contains("sent 50. ("), "the log names each message");
        QVERIFY2(!log.contains("4111111111111111") && !log.contains("411111"), "card data in the log");
    }

    void programRefusesBadOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no credentials") << QStringList() << "no credentials";
        QTest::newRow("unknown scenario")
            << QStringList{"--generate", "x", "--scenario", "magic"} << "unknown scenario: magic";
        QTest::newRow("bad setting") << QStringList{"--set", "nakFirst=many"} << "bad value for nakFirst: many";
        QTest::newRow("incomplete credentials")
            << QStringList{"--cert", "a.pem"} << "--cert, --key and --client-ca go together";
    }

    void programRefusesBadOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QProcess sim;
        sim.setWorkingDirectory(m_dir.path());
        sim.start(QStringLiteral(PINPAD_SIMULATOR_PATH), arguments);
        QVERIFY(sim.waitForFinished(30000));
        QCOMPARE(sim.exitCode(), 2);
        QVERIFY2(sim.readAllStandardError().contains(message.toLatin1()), qPrintable(message));
    }
};

QTEST_MAIN(PinpadServerTest)
#include "tst_pinpadserver.moc"
