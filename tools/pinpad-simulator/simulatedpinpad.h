#pragma once
#include "scenario.h"
#include "simframe.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QIODevice;

namespace pinpadsim {

// One message that crossed the line, as the device saw it.
struct RecordedMessage
{
    enum Direction { Received, Sent };
    Direction direction = Received;
    QByteArray text; // message text without STX, ETX and LRC
};

// Line-level counts, for tests that look at the handshake rather than the messages.
struct LineCounters
{
    int acksSent = 0;
    int naksSent = 0;     // bad LRC and injected NAKs
    int badFrames = 0;    // frames received with a wrong LRC
    int naksReceived = 0; // NAKs the host sent for the device's frames
    int resends = 0;      // frames the device wrote again after a NAK or a missing ACK
    int droppedBytes = 0; // received bytes that could not start a unit
};

// The simulated pinpad: plays the device's side of the line protocol over any connected
// QIODevice (a TLS socket, a local socket, one end of a socket pair). It acknowledges every
// good frame, NAKs a bad LRC, answers each message as the scenario says, re-sends a frame
// the host NAKs, and records every message for inspection. It lives on the thread of the
// device it serves; all its work happens in that thread's event loop.
class SimulatedPinpad : public QObject
{
    Q_OBJECT
public:
    explicit SimulatedPinpad(const Scenario &scenario = Scenario(), QObject *parent = nullptr);
    ~SimulatedPinpad() override;

    void setScenario(const Scenario &scenario);
    const Scenario &scenario() const { return m_scenario; }

    // Serves `device` (not owned; must be open). A device already attached is released first.
    void attach(QIODevice *device);
    void detach();
    QIODevice *device() const { return m_device; }

    // Logs carry message number and length only; with debug on, the full text (test card data).
    void setDebugText(bool on) { m_debugText = on; }

    // Sends `text` on the device's own initiative (queued behind any frame awaiting its ACK).
    void sendMessage(const QByteArray &text);

    QList<RecordedMessage> record() const { return m_record; }
    QList<QByteArray> receivedTexts() const;
    QList<QByteArray> sentTexts() const;
    void clearRecord() { m_record.clear(); }
    LineCounters counters() const { return m_counters; }

    // Files completed by message 62, by file name, as the original bytes (escaping undone).
    QMap<QString, QByteArray> receivedFiles() const { return m_files; }
    // Configuration values written by message 60, by "group.index"; card configuration
    // records by "11.<digit>".
    QMap<QString, QByteArray> configuration() const { return m_config; }

    // Card configuration record of the given medium digit as the device holds it (56 characters).
    QByteArray cardConfiguration(char digit) const;

    // Whether the host last told the device an outcome through the stripe authorization
    // response: 1 approved, 0 declined, -1 none yet.
    int stripeOutcome() const { return m_stripeOutcome; }

    // The waits the host's offline message ended, in order: the number of the message the
    // device had left unanswered (the card's "13", the PIN's "31", a prompt's "21" or "24").
    QList<QByteArray> waitsEndedByOffline() const { return m_waitsEnded; }

signals:
    void messageReceived(const QByteArray &text);
    void messageSent(const QByteArray &text);
    // A file transfer (message 62) completed; the bytes are in receivedFiles().
    void fileReceived(const QString &name);
    // The device closed the line on purpose (disconnectAfter).
    void lineClosed();
    // The host's offline message came while the device held back its answer to `number`.
    void waitEndedByOffline(const QByteArray &number);

private:
    struct Outgoing
    {
        QByteArray text;
        bool eot = false; // a bare EOT in place of a frame
    };

    void onReadyRead();
    void onAckTimeout();
    void onIdle();
    void handleUnit(const LineUnit &unit);
    void handleMessage(const QByteArray &text);
    QList<Outgoing> answer(const QByteArray &text);
    void queue(const QList<Outgoing> &items);
    void pump();
    void writeFrame(const QByteArray &frameBytes, int pauseBeforeMs);
    void writeBytes(const QByteArray &bytes, int pauseBeforeMs = 0);
    void flushWrites();
    void closeLine();
    void finishClose();
    void logLine(const char *what, const QByteArray &text) const;

    // Answers by message family.
    QList<Outgoing> onAmount(const QByteArray &text);
    QList<Outgoing> onVariable(const QByteArray &text);
    QList<Outgoing> onEmv(const QByteArray &text);
    QList<Outgoing> onForm(const QByteArray &text);
    QList<Outgoing> onConfigWrite(const QByteArray &text);
    QList<Outgoing> onConfigRead(const QByteArray &text);
    QList<Outgoing> onFile(const QByteArray &text);
    bool isStripeAuthResponse(const QByteArray &text) const;

    Scenario m_scenario;
    QPointer<QIODevice> m_device;
    QByteArray m_recvBuffer;
    QList<Outgoing> m_outQueue;
    QByteArray m_inFlight; // frame bytes awaiting the host's ACK (empty: none)
    int m_inFlightTries = 0;
    QTimer m_ackTimer;
    QTimer m_idleTimer;
    QTimer m_splitTimer;
    struct PendingWrite
    {
        QByteArray bytes;
        int pauseBeforeMs = 0;
    };
    QList<PendingWrite> m_writes;
    bool m_closePending = false;
    bool m_jsonSent = false;
    bool m_debugText = false;

    QList<RecordedMessage> m_record;
    LineCounters m_counters;
    int m_framesReceived = 0; // good frames, for nakFirst
    int m_messagesReceived = 0;
    int m_framesSent = 0;
    bool m_closed = false;

    // Card session state
    bool m_emvStarted = false; // 33.02 sent; the next amount message asks for the authorization request
    bool m_continueSent = false;
    QByteArray m_amount = "0";
    QByteArray m_cashBack;
    QByteArray m_echoHead; // the echo fields of the last 50 message
    QByteArray m_echoTail;
    int m_stripeOutcome = -1;
    QByteArray m_waitingOn; // the message left unanswered, while the device waits on it
    QList<QByteArray> m_waitsEnded;
    QMap<QString, QByteArray> m_files;
    QMap<QString, QByteArray> m_config;
    QString m_fileName; // file in transfer
    QByteArray m_fileData;
    int m_fileSeq = 0;
    bool m_fileOk = false;
};

} // namespace pinpadsim
