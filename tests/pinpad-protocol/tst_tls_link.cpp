// The TLS link against a real TLS server on loopback, with certificates made for this run
// by the openssl command: trusted and untrusted pinpads, a missing client certificate, a
// missing CA bundle, a handshake that never completes, and exchanges over TLS records.

#include "zmessage.h"
#include "zsslcomm.h"
#include "linkfixture.h"
#include "tlsfiles.h"
#include "waits.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using pinpad::ZCommunicationProtocolInterface;
using pinpad::ZSSLComm;
using testing::frameOf;
using testing::TlsPinpad;

namespace {

const char ACK = 0x06;

// Every frame is acknowledged and answered with "22.OK".
void answerApplicationId(QSslSocket *socket, const QByteArray &unit)
{
    if (unit.startsWith(0x02))
        socket->write(QByteArray(1, ACK) + frameOf("22.OK"));
}

} // namespace

class TestTlsLink : public QObject
{
    Q_OBJECT
private:
    void setClientCredentials(bool present);
    void setCaSetting(const QString &value);
    QString path(const QString &file) const { return m_dir.path() + "/" + file; }
    void startServer(TlsPinpad &server, const QString &leaf);

    QTemporaryDir m_dir;

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectAndExchange();
    void connectedLinkIsKept();
    void reconnectAfterPeerDropped();
    void lostLinkEndsTheWait_data();
    void lostLinkEndsTheWait();
    void refused_data();
    void refused();
    void handshakeNeverCompletes();
    void closedPort();
    void linkSocketSettings();
    void credentialsParsedOnceUntilRotated();
};

void TestTlsLink::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("NUVSDK_APP_DIR", m_dir.path().toLocal8Bit());
    QVERIFY(testing::makePinpadPki(m_dir.path()));
    QVERIFY(testing::makeTestCa(m_dir.path(), "rogue-ca"));
    QVERIFY(testing::makeTestLeaf(m_dir.path(), "rogue", "rogue-ca", "IP:127.0.0.1,DNS:localhost", "serverAuth"));
    QVERIFY(testing::makeTestLeaf(m_dir.path(), "elsewhere", "pinpad-ca", "DNS:pinpad.invalid", "serverAuth"));
}

void TestTlsLink::init()
{
    setClientCredentials(true);
    setCaSetting(QString());
}

void TestTlsLink::cleanup()
{
    nuv::waits::setTestDivisor(1);
}

void TestTlsLink::setClientCredentials(bool present)
{
    const QString cert = path("certificate/PinPad/client/CLIENT_CERT.PEM");
    const QString key = path("certificate/PinPad/client/CLIENT_KEY.PEM");
    QFile::remove(cert);
    QFile::remove(key);
    if (present) {
        QVERIFY(QFile::copy(path("client.pem"), cert));
        QVERIFY(QFile::copy(path("client.key"), key));
    }
}

void TestTlsLink::setCaSetting(const QString &value)
{
    QFile ini(path("conf/nuvsdk.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    if (!value.isEmpty())
        ini.write("[pinpad]\ncaCertificates=" + value.toLatin1() + "\n");
}

void TestTlsLink::startServer(TlsPinpad &server, const QString &leaf)
{
    QVERIFY(server.start(m_dir.path(), leaf));
}

void TestTlsLink::connectAndExchange()
{
    TlsPinpad server;
    startServer(server, "pinpad");
    const QByteArray response = frameOf("22.IPP320 0123 SECRETSERIAL");
    server.onUnit = [&](QSslSocket *socket, const QByteArray &unit) {
        if (!unit.startsWith(0x02))
            return;
        // ACK and half the response in one record, the rest in a second one.
        socket->write(QByteArray(1, ACK) + response.left(7));
        socket->flush();
        QTimer::singleShot(60, socket, [socket, response] { socket->write(response.mid(7)); });
    };

    testing::LogCapture log;
    ZSSLComm link;
    link.setConf("127.0.0.1", QString::number(server.serverPort()));
    QVERIFY(link.connectToPinPad());
    QVERIFY(link.isOpen());
    QCOMPARE(link.linkState(), int(ZCommunicationProtocolInterface::LinkConnected));
    QVERIFY(log.contains("Connect to IPP320 successful"));

    QByteArray text;
    QVERIFY(link.send(pinpad::ZMessage::buildApplicationIdMsg(), text, 5000));
    QCOMPARE(text, QByteArray("22.IPP320 0123 SECRETSERIAL"));
    QVERIFY(log.contains("Rec: "));
    QVERIFY(!log.contains("SECRETSERIAL"));

    server.onUnit = [&](QSslSocket *socket, const QByteArray &unit) {
        if (unit.startsWith(0x02))
            socket->write(QByteArray(1, ACK));
    };
    QVERIFY(link.send(pinpad::ZMessage::build_34_Message("R"), 5000));
    server.current->write(frameOf("33.05"));
    QVERIFY(link.getMsg(text, 5000));
    QCOMPARE(text, QByteArray("33.05"));
    QCOMPARE(server.connections, 1);
}

void TestTlsLink::connectedLinkIsKept()
{
    TlsPinpad server;
    startServer(server, "pinpad");
    server.onUnit = answerApplicationId;
    ZSSLComm link;
    link.setConf("127.0.0.1", QString::number(server.serverPort()));
    QVERIFY(link.connectToPinPad());
    // The session opens the link before each conversation: the connection stays.
    QVERIFY(link.connectToPinPad());
    QVERIFY(link.connectToPinPad());
    QByteArray text;
    QVERIFY(link.send(pinpad::ZMessage::buildApplicationIdMsg(), text, 5000));
    QCOMPARE(text, QByteArray("22.OK"));
    QCOMPARE(server.connections, 1);
}

void TestTlsLink::reconnectAfterPeerDropped()
{
    TlsPinpad server;
    startServer(server, "pinpad");
    server.onUnit = answerApplicationId;
    ZSSLComm link;
    link.setConf("127.0.0.1", QString::number(server.serverPort()));
    QVERIFY(link.connectToPinPad());
    QTRY_VERIFY(server.current != nullptr);
    server.dropCurrent();
    QTRY_VERIFY_WITH_TIMEOUT(link.linkState() != int(ZCommunicationProtocolInterface::LinkConnected), 5000);

    QVERIFY(link.connectToPinPad());
    QCOMPARE(server.connections, 2);
    QByteArray text;
    QVERIFY(link.send(pinpad::ZMessage::buildApplicationIdMsg(), text, 5000));
    QCOMPARE(text, QByteArray("22.OK"));

    // After the session closes the link, the next open makes a new connection.
    link.disconnectFromPinPad();
    QVERIFY(link.connectToPinPad());
    QCOMPARE(server.connections, 3);
}

// A pinpad that goes away while the link waits for its answer brings nothing more: the wait
// ends as the link goes, not at its time-out (a minute here; a watchdog of a few seconds,
// which the wait's own event loop runs, tells the two apart).
void TestTlsLink::lostLinkEndsTheWait_data()
{
    QTest::addColumn<QString>("call"); // "send" (answer expected), "ack" (ACK only), "get"
    QTest::addColumn<bool>("acknowledged");
    QTest::newRow("answer awaited, acknowledged, then closed") << "send" << true;
    QTest::newRow("answer awaited, closed unacknowledged") << "send" << false;
    QTest::newRow("acknowledgement awaited, closed") << "ack" << false;
    QTest::newRow("message awaited, closed") << "get" << false;
}

void TestTlsLink::lostLinkEndsTheWait()
{
    QFETCH(QString, call);
    QFETCH(bool, acknowledged);
    TlsPinpad server;
    startServer(server, "pinpad");
    server.onUnit = [&](QSslSocket *socket, const QByteArray &unit) {
        if (!unit.startsWith(0x02))
            return;
        if (acknowledged)
            socket->write(QByteArray(1, ACK));
        socket->flush();
        socket->disconnectFromHost();
    };
    testing::LogCapture log;
    ZSSLComm link;
    link.setConf("127.0.0.1", QString::number(server.serverPort()));
    QVERIFY(link.connectToPinPad());
    QTRY_VERIFY(server.current != nullptr);
    if (call == QLatin1String("get"))
        QTimer::singleShot(50, &server, [&server] { server.dropCurrent(); });

    bool watchdogFired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, [&watchdogFired] { watchdogFired = true; });
    watchdog.start(5000);
    const int minute = 60000;
    QByteArray text;
    bool ok = true;
    if (call == QLatin1String("send"))
        ok = link.send(pinpad::ZMessage::buildApplicationIdMsg(), text, minute);
    else if (call == QLatin1String("ack"))
        ok = link.send(pinpad::ZMessage::build_34_Message("R"), minute);
    else
        ok = link.getMsg(text, minute);
    QVERIFY(!ok);
    QVERIFY2(!watchdogFired, "the wait outlived the link");
    QVERIFY(!link.isOpen());
    // A link lost once it was up is not a pinpad that could not be reached.
    QCOMPARE(log.countStartingWith(QStringLiteral("pinpad at ")), 0);
}

void TestTlsLink::refused_data()
{
    QTest::addColumn<QString>("leaf");
    QTest::addColumn<bool>("clientCredentials");
    QTest::addColumn<QString>("caSetting");
    QTest::addColumn<bool>("sslErrorLine");
    QTest::newRow("pinpad from another CA") << "rogue" << true << "" << true;
    QTest::newRow("pinpad named otherwise") << "elsewhere" << true << "" << true;
    QTest::newRow("no client certificate") << "pinpad" << false << "" << false;
    QTest::newRow("no CA bundle") << "pinpad" << true << "certificate/none.pem" << true;
}

void TestTlsLink::refused()
{
    QFETCH(QString, leaf);
    QFETCH(bool, clientCredentials);
    QFETCH(QString, caSetting);
    QFETCH(bool, sslErrorLine);
    setClientCredentials(clientCredentials);
    setCaSetting(caSetting);
    TlsPinpad server;
    startServer(server, leaf);

    testing::LogCapture log;
    ZSSLComm link;
    link.setConf("127.0.0.1", QString::number(server.serverPort()));
    if (clientCredentials) {
        QVERIFY(!link.connectToPinPad());
    } else if (link.connectToPinPad()) {
        // Under TLS 1.3 the client finishes its side of the handshake before the pinpad
        // checks the client certificate; the refusal then arrives with the first read.
        QByteArray text;
        QVERIFY(!link.send(pinpad::ZMessage::buildApplicationIdMsg(), text, 2000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(link.linkState(), int(ZCommunicationProtocolInterface::LinkFailed), 5000);
    QVERIFY(server.current == nullptr); // the pinpad never served this client
    QVERIFY(log.contains("Socket Error : [Error Code = "));
    // All certificate errors of one handshake make one line.
    QCOMPARE(log.countStartingWith("SSL Error "), sslErrorLine ? 1 : 0);
    QByteArray text;
    QVERIFY(!link.send(pinpad::ZMessage::buildApplicationIdMsg(), text, 200));
}

void TestTlsLink::handshakeNeverCompletes()
{
    nuv::waits::setTestDivisor(20); // the 10 s connect wait becomes 0.5 s
    TlsPinpad server;
    server.speaksTls = false;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    ZSSLComm link;
    link.setConf("127.0.0.1", QString::number(server.serverPort()));
    // The TCP connection is up but the handshake is not done: not an open link, so nothing
    // (an operator cancel's offline message) is written into it to wait in its buffer.
    bool openDuringHandshake = true;
    QTimer::singleShot(200, &link, [&] { openDuringHandshake = link.isOpen(); });
    testing::LogCapture log;
    QVERIFY(!link.connectToPinPad());
    QCOMPARE(server.connections, 1);
    QVERIFY(log.contains(
        QStringLiteral("TLS handshake with the pinpad at 127.0.0.1:%1 timed out").arg(server.serverPort())));
    QVERIFY(link.linkState() != int(ZCommunicationProtocolInterface::LinkConnected));
    QVERIFY2(!openDuringHandshake, "a link whose handshake is not done counts as open");
    QVERIFY(!link.isOpen());
}

void TestTlsLink::closedPort()
{
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    testing::LogCapture log;
    ZSSLComm link;
    link.setConf("127.0.0.1", QString::number(port));
    QVERIFY(!link.connectToPinPad());
    QCOMPARE(link.linkState(), int(ZCommunicationProtocolInterface::LinkFailed));
    // Which pinpad was refused: its host and port, as the settings give them.
    QVERIFY2(log.contains(QStringLiteral("pinpad at 127.0.0.1:%1 not reached: ").arg(port)),
             qPrintable(log.lines().join('\n')));
    link.setConf("127.0.0.1", "not a port");
    QVERIFY(!link.connectToPinPad());
}

// What the link's own socket was set up with. Frames are a few bytes each, answered one at
// a time, so Nagle's algorithm is off (read back from the kernel). TLS 1.0 and 1.1 are
// refused whatever the system's OpenSSL allows; this machine's OpenSSL cannot serve TLS 1.1
// at its security level, so the socket's configuration and its session are checked.
void TestTlsLink::linkSocketSettings()
{
    TlsPinpad server;
    startServer(server, "pinpad");
    ZSSLComm link;
    link.setConf("127.0.0.1", QString::number(server.serverPort()));
    QVERIFY(link.connectToPinPad());
    auto *socket = link.findChild<QSslSocket *>();
    QVERIFY(socket);
    int value = 0;
    socklen_t length = sizeof value;
    QCOMPARE(::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    QVERIFY2(value != 0, "TCP_NODELAY is off on the link's socket");
    QCOMPARE(socket->sslConfiguration().protocol(), QSsl::TlsV1_2OrLater);
    QVERIFY(socket->sessionProtocol() == QSsl::TlsV1_2 || socket->sessionProtocol() == QSsl::TlsV1_3);
}

// The client certificate, key and CA bundle are parsed at the first connection only; a
// replaced file is parsed again and takes effect.
void TestTlsLink::credentialsParsedOnceUntilRotated()
{
    TlsPinpad server;
    startServer(server, "pinpad");
    server.onUnit = answerApplicationId;
    ZSSLComm link;
    link.setConf("127.0.0.1", QString::number(server.serverPort()));
    QVERIFY(link.connectToPinPad());
    link.disconnectFromPinPad();
    const int parsed = nuv::tls::pemParseCount();
    for (int i = 0; i < 3; ++i) {
        QVERIFY(link.connectToPinPad());
        link.disconnectFromPinPad();
    }
    QCOMPARE(nuv::tls::pemParseCount(), parsed);

    // A client certificate from another CA: the pinpad refuses the rotated credentials.
    const QString cert = path("certificate/PinPad/client/CLIENT_CERT.PEM");
    const QString key = path("certificate/PinPad/client/CLIENT_KEY.PEM");
    QVERIFY(QFile::remove(cert) && QFile::remove(key));
    QVERIFY(QFile::copy(path("rogue.pem"), cert));
    QVERIFY(QFile::copy(path("rogue.key"), key));
    if (link.connectToPinPad()) {
        // Under TLS 1.3 the refusal arrives with the first read.
        QByteArray text;
        QVERIFY(!link.send(pinpad::ZMessage::buildApplicationIdMsg(), text, 2000));
    }
    QVERIFY(nuv::tls::pemParseCount() > parsed);
    QTRY_VERIFY(server.current == nullptr);
}

QTEST_GUILESS_MAIN(TestTlsLink)
#include "tst_tls_link.moc"
