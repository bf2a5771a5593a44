#pragma once
// Test fixtures for the pinpad service: an application directory, the service on the
// Bluetooth link's socket-pair seam or on the TLS link over loopback, with the simulated
// pinpad at the far end. Log lines are captured with the link tests' LogCapture.

#include "zpinpadmanage.h"
#include "zservice.h"
#include "scenario.h"
#include "simulatedpinpad.h"
#include "tlspinpadserver.h"
#include "linkfixture.h"

#include <QByteArray>
#include <QList>
#include <QLocalSocket>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace rig {

constexpr char FS = 0x1C;
constexpr char GS = 0x1D;

// The test card values of the simulator: they must never appear in a log line.
QStringList cardValues();

pinpadsim::Scenario scenarioOf(const QString &settings);

// Message number and length: all a failure message may show of a frame.
QByteArray describe(const QByteArray &text);

// A temporary application directory (NUVSDK_APP_DIR) with conf/nuvsdk.ini naming a pinpad
// address, so that no platform lookup runs, and the folders the service reads and writes.
class AppDir
{
public:
    AppDir();
    QString path() const { return m_dir.path(); }
    bool write(const QString &relative, const QByteArray &content) const;
    void remove(const QString &relative) const;
    QStringList files(const QString &relative) const;
    QByteArray read(const QString &relative) const;

private:
    QTemporaryDir m_dir;
};

// The service on the Bluetooth link, its device end on a simulated pinpad.
class BluetoothRig
{
public:
    BluetoothRig();
    ~BluetoothRig();

    // Connects the link through its seam and waits for Connected(). With `ready`, also runs
    // the device test (which enables EMV) and clears the simulator's record.
    bool start(const pinpadsim::Scenario &scenario, bool ready = true);
    // A new device end for the next connection attempt (after the session was closed).
    bool reconnect();

    pinpad::ZIPP3xxPinpadService &service() { return *m_service; }
    pinpad::ZPINPADManage &manage() { return *m_service->manage(); }
    pinpadsim::SimulatedPinpad &pad() { return *m_pad; }
    QList<QByteArray> received() const { return m_pad->receivedTexts(); }
    // Makes the device send `reply` after each message starting with `prefix` (with the
    // scenario keeping the device's own answer back, silentOn).
    void answerOn(const QByteArray &prefix, const QByteArray &reply);
    // Message numbers ("01", "14", ...) of everything received, in order.
    QList<QByteArray> numbers() const;

private:
    bool attachPair();

    std::unique_ptr<pinpad::ZIPP3xxPinpadService> m_service;
    std::unique_ptr<QLocalSocket> m_deviceSocket;
    std::unique_ptr<pinpadsim::SimulatedPinpad> m_pad;
};

// The service on the TLS link to a loopback TLS server that plays the pinpad.
class TlsRig
{
public:
    explicit TlsRig(const AppDir &appDir);
    ~TlsRig();

    // Credentials in the application directory, the server listening, the service configured.
    bool listen(const pinpadsim::Scenario &scenario, QString *error);
    pinpad::ZIPP3xxPinpadService &service() { return *m_service; }
    // The pinpad of the newest connection, or null.
    pinpadsim::SimulatedPinpad *pad() const;
    quint16 port() const { return m_server.serverPort(); }
    const pinpadsim::TlsPinpadServer &server() const { return m_server; }

private:
    const AppDir &m_appDir;
    pinpadsim::TlsPinpadServer m_server;
    std::unique_ptr<pinpad::ZIPP3xxPinpadService> m_service;
};

// Runs the deferred deletions the service leaves behind (its session).
void flushDeferredDeletes();

// Number of the first line holding a card value, or -1. The value itself is never
// returned, so that no test can print it.
int lineWithCardData(const QStringList &lines);

// What every test case of the service shares: the application directory, shortened waits,
// and the session's deferred deletion run after each test.
class ServiceTestCase : public QObject
{
    Q_OBJECT
public:
    explicit ServiceTestCase(int waitDivisor) : m_waitDivisor(waitDivisor) {}

protected:
    std::unique_ptr<AppDir> m_appDir;

private slots:
    void initTestCase();
    void cleanup();

private:
    int m_waitDivisor;
};

} // namespace rig
