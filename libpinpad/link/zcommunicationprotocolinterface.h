#pragma once
// The abstract link to a pinpad and the line protocol every link shares: frames, LRC,
// the ACK/NAK handshake, re-sends and card status notices. The exchange runs over the
// QIODevice a concrete link makes, owns and watches; the link hands it in with
// setDevice(). A link is used from one thread; its waits are local event loops there.

#include <QByteArray>
#include <QIODevice>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include "zframe.h"

namespace pinpad {

class ZCommunicationProtocolInterface : public QObject
{
    Q_OBJECT
public:
    enum LinkState {
        LinkConnected = 0,
        LinkFailed = 1,
        LinkDown = 2,
    };

    ~ZCommunicationProtocolInterface() override;

    virtual void setConf(const QString &first, const QString &second);
    virtual void setConf(const QMap<QString, QString> &settings, const QString &name);
    virtual bool connectToPinPad() = 0;
    virtual void disconnectFromPinPad() = 0;
    virtual bool isOpen() = 0;
    // The exchange is the same on every link; a link only supplies its device.
    // Returns once the pinpad has acknowledged `frame`.
    virtual bool send(const QByteArray &frame, int timeoutMs);
    // Returns once a response message has arrived; `response` holds its text.
    virtual bool send(const QByteArray &frame, QByteArray &response, int timeoutMs);
    // Waits for a message without sending anything; `message` holds its text.
    virtual bool getMsg(QByteArray &message, int timeoutMs);
    // Sends a notice that must reach the pinpad even after cancelExchanges() (the offline message that
    // takes it off its prompt) and waits for its ACK; the link stays cancelled afterwards.
    bool sendDespiteCancel(const QByteArray &frame, int timeoutMs);
    // True once cancelExchanges() has run: every exchange fails at once, nothing more is written, and
    // a wait in progress ends without waiting for its time-out.
    bool isCancelled() const { return m_cancelled; }

    // Runs a local event loop until Stop() or `ms` milliseconds, whichever comes first.
    void waitingForEvent(int ms);
    // The thread is being stopped (its event loops end at once): every wait gives up.
    static bool stopRequested();
    // A "09." card status notice; notes an inserted chip card.
    bool isCardStatusNotify(const QByteArray &text);
    bool verificationMsg(const QByteArray &frame) const;
    // 0 once the pinpad reported a chip card inserted, 4 until then.
    int getCardTypeAndState() const;
    int linkState() const { return m_linkState; }

signals:
    void Stop();
    void Connected();
    void Error();
    void DisplayStatus(QString status);

public slots:
    // Ends the wait in progress only; the exchange goes on waiting until its time-out.
    void Cancel();
    // Ends the wait in progress and every later exchange of this link (see isCancelled()):
    // what the session's Cancel() asks for. Call it on the link's thread.
    void cancelExchanges();

protected:
    // What differs between the links' exchanges.
    struct ExchangeStyle
    {
        // Bytes before the last ACK of the buffer are stale and dropped (Bluetooth).
        bool dropBeforeLastAck;
        // An unexpected unit is also shown to the user (Bluetooth).
        bool showsUnknownResponse;
        // The longest single sleep of an exchange wait, in milliseconds before the test
        // divisor; 0: the rest of the time-out. Arriving data ends a sleep either way.
        int longestSleepMs;
        // Received bytes are logged at info level (TLS) rather than debug.
        bool receiveLogAtInfo;
        const char *sendLog;
        const char *receiveLog;
        const char *unknownStartLog;

        static ExchangeStyle bluetooth();
        static ExchangeStyle tls();
    };

    ZCommunicationProtocolInterface(const ExchangeStyle &style, QObject *parent);

    // The device the exchange reads and writes; null when the link has none. The base
    // watches it: arriving bytes go to the receive buffer and end the wait in progress, and
    // its closing or disconnection ends the wait too. The link keeps ownership.
    void setDevice(QIODevice *device);
    QIODevice *device() const { return m_device.data(); }
    // Called when the device reports its disconnection, before the wait in progress ends.
    virtual void deviceDisconnected() {}

    bool sendMsg(const QByteArray &frame, QByteArray &response, int timeoutMs, bool ackIsEnough);
    bool receiveMsg(QByteArray &message, int timeoutMs);
    bool pull_Msg(QByteArray &unit);
    void send_ACK_Msg();
    void send_NAK_Msg();
    // Drops whatever the receive buffer holds, logged under the logging rule.
    void dropReceiveBuffer();
    // Reads what the device holds into the receive buffer; true when anything came.
    bool readDevice();

    int m_linkState = LinkDown;
    int m_cardState = 4;
    bool m_cancelled = false;
    QByteArray m_recvBuffer;

private:
    void deviceReadyRead();
    void deviceGone();
    // Takes the next unit, sleeping at most `sleepMs` (and less when data arrives) when
    // the buffer holds none yet.
    bool nextUnit(frame::Unit &unit, int sleepMs);
    int sleepFor(int remainingMs) const;
    // A received frame: NAK when its LRC is wrong, else ACK. True with `text` set when it is
    // a message for the caller (not a card status notice).
    bool acceptFrame(const frame::Unit &unit, QByteArray &text);

    ExchangeStyle m_style;
    QPointer<QIODevice> m_device;
    QMetaObject::Connection m_deviceConnections[3];
};

} // namespace pinpad
