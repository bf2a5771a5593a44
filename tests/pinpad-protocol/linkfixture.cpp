/*
 * Plays the PINpad's end of a link for tests, over a local socket pair or a loopback server, with
 * or without TLS. Incoming bytes are cut into units: a frame from 0x02 to 0x03 plus one check
 * byte, or any other single byte. The openssl command makes the certificates, and the server reads
 * them again for each TLS connection, so they must exist before a client connects.
 */
#include "linkfixture.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>

#include <sys/socket.h>

namespace testing {

// Neither socket has a parent, so the caller must delete both; a failed socketpair gives two
// nulls.
std::pair<QLocalSocket *, QLocalSocket *> makeSocketPair()
{
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return {nullptr, nullptr};
    auto *a = new QLocalSocket;
    auto *b = new QLocalSocket;
    a->setSocketDescriptor(fds[0]);
    b->setSocketDescriptor(fds[1]);
    return {a, b};
}

QByteArray frameOf(const QByteArray &text)
{
    QByteArray out;
    out.append(char(0x02)).append(text).append(char(0x03));
    char lrc = 0;
    // The check byte leaves out the leading 0x02 but covers the closing 0x03: text "A" gives 0x41
    // ^ 0x03 = 0x42, so the frame is 02 41 03 42.
    for (int i = 1; i < out.size(); ++i)
        lrc ^= out.at(i);
    out.append(lrc);
    return out;
}

ScriptedPinpad::ScriptedPinpad(QIODevice *socket, bool owns) : m_socket(socket), m_owns(owns)
{
    connect(m_socket, &QIODevice::readyRead, this, &ScriptedPinpad::readAll);
}

ScriptedPinpad::~ScriptedPinpad()
{
    if (m_owns)
        delete m_socket;
}

void ScriptedPinpad::write(const QByteArray &bytes)
{
    m_socket->write(bytes);
    // Flushing hands the bytes over now instead of at the next event loop pass. QLocalSocket does
    // not derive from QAbstractSocket, hence two casts.
    if (auto *local = qobject_cast<QLocalSocket *>(m_socket))
        local->flush();
    else if (auto *tcp = qobject_cast<QAbstractSocket *>(m_socket))
        tcp->flush();
}

// Looks at one-byte units alone, so the same value inside a frame is not counted.
int ScriptedPinpad::count(char single) const
{
    int n = 0;
    for (const QByteArray &u : units)
        n += (u.size() == 1 && u.at(0) == single) ? 1 : 0;
    return n;
}

int ScriptedPinpad::framesReceived() const
{
    int n = 0;
    for (const QByteArray &u : units)
        n += u.startsWith(char(0x02)) ? 1 : 0;
    return n;
}

void ScriptedPinpad::readAll()
{
    m_buffer.append(m_socket->readAll());
    while (!m_buffer.isEmpty()) {
        QByteArray unit;
        if (m_buffer.at(0) == char(0x02)) {
            // The first 0x03 ends the frame, and the byte after it must have come too. With 02 41
            // 03 in the buffer, etx is 2 and four bytes are needed, so the rest waits for the next
            // readyRead. The check byte is kept in the unit but not verified.
            const int etx = m_buffer.indexOf(char(0x03));
            if (etx < 0 || m_buffer.size() < etx + 2)
                return;
            unit = m_buffer.left(etx + 2);
        } else {
            unit = m_buffer.left(1);
        }
        // The unit leaves the buffer before onUnit runs, so a callback that causes another read
        // cannot meet it twice.
        m_buffer.remove(0, unit.size());
        units.append(unit);
        if (onUnit)
            onUnit(unit);
    }
}

bool runOpenssl(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // Also fails when openssl cannot be started or takes over 30 seconds. The merged channels put
    // its error text into the warning.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning("openssl %s failed: %s", qPrintable(args.join(' ')), p.readAll().constData());
        return false;
    }
    return true;
}

bool makeTestCa(const QString &dir, const QString &name)
{
    return runOpenssl(dir,
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                       "-days", "2", "-subj", "/CN=" + name + " (for tests only)", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

bool makeTestLeaf(const QString &dir, const QString &name, const QString &ca, const QString &san, const QString &usage)
{
    QFile ext(dir + "/" + name + ".ext");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write(("basicConstraints=CA:FALSE\nextendedKeyUsage=" + usage + "\n").toLatin1());
    if (!san.isEmpty())
        ext.write(("subjectAltName=" + san + "\n").toLatin1());
    // Closing writes out QFile's buffer, so openssl finds the whole extension file.
    ext.close();
    // First a key and a signing request, then the CA's signature; the CA's .pem and .key must
    // already be in dir.
    return runOpenssl(dir,
                      {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                       "/CN=" + name + " (for tests only)"})
        && runOpenssl(dir,
                      {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                       "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
}

// The chain stops at the first failure, and the CA comes first because both leaves are signed with
// it. QFile::copy does not overwrite, so a second call on the same folder returns false.
bool makePinpadPki(const QString &dir)
{
    QDir root(dir);
    return makeTestCa(dir, "pinpad-ca")
        && makeTestLeaf(dir, "pinpad", "pinpad-ca", "IP:127.0.0.1,DNS:localhost", "serverAuth")
        && makeTestLeaf(dir, "client", "pinpad-ca", "", "clientAuth") && root.mkpath("certificate/PinPad/client")
        && root.mkpath("certificate/PinPad/ca") && root.mkpath("conf")
        && QFile::copy(dir + "/pinpad-ca.pem", dir + "/certificate/PinPad/ca/CA_CERT.PEM")
        && QFile::copy(dir + "/client.pem", dir + "/certificate/PinPad/client/CLIENT_CERT.PEM")
        && QFile::copy(dir + "/client.key", dir + "/certificate/PinPad/client/CLIENT_KEY.PEM");
}

// Stores just the paths; incomingConnection opens the files, so replacing one affects the next
// connection. No port is given, so the system picks a free one.
bool TlsPinpad::start(const QString &dir, const QString &leaf)
{
    certFile = dir + "/" + leaf + ".pem";
    keyFile = dir + "/" + leaf + ".key";
    clientCaFile = dir + "/pinpad-ca.pem";
    return listen(QHostAddress::LocalHost);
}

void TlsPinpad::dropCurrent()
{
    if (current)
        current->disconnectFromHost();
}

void TlsPinpad::incomingConnection(qintptr descriptor)
{
    // Counted before any handshake, so plain and refused connections are included.
    ++connections;
    if (!speaksTls) {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        plain.append(socket);
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    QSslConfiguration conf = socket->sslConfiguration();
    QFile cert(certFile), key(keyFile);
    cert.open(QIODevice::ReadOnly);
    key.open(QIODevice::ReadOnly);
    conf.setLocalCertificate(QSslCertificate(&cert));
    conf.setPrivateKey(QSslKey(&key, QSsl::Rsa));
    conf.setCaCertificates(QSslCertificate::fromPath(clientCaFile));
    // On the server side this demands a client certificate, which has to chain to the test CA.
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(conf);
    // When scripted is set, the bytes stay in the socket for another reader.
    if (!scripted) {
        // Each connection has its own buffer, so partial frames from two clients cannot mix; it is
        // freed with its socket.
        auto *buffer = new QByteArray;
        connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
        connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            while (!buffer->isEmpty()) {
                QByteArray unit;
                if (buffer->at(0) == 0x02) {
                    const int etx = buffer->indexOf(char(0x03));
                    if (etx < 0 || buffer->size() < etx + 2)
                        return;
                    unit = buffer->left(etx + 2);
                } else {
                    unit = buffer->left(1);
                }
                buffer->remove(0, unit.size());
                if (onUnit)
                    onUnit(socket, unit);
            }
        });
    }
    // A connection becomes current once its handshake is complete, replacing an earlier one.
    connect(socket, &QSslSocket::encrypted, this, [this, socket] { current = socket; });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, [this, socket] {
        // A newer connection may have taken over by the time an old socket is deleted, and must
        // not be cleared with it.
        if (current == socket)
            current = nullptr;
    });
    socket->startServerEncryption();
}

LogCapture::LogCapture() : nuvtest::LogCapture(QStringLiteral("pinpad.*=true")) {}

} // namespace testing
