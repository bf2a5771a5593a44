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
    // Returns once the pinpad has acknowledged `frame`.
    virtual bool send(const QByteArray &frame, int timeoutMs) = 0;
    // Returns once a response message has arrived; `response` holds its text.
    virtual bool send(const QByteArray &frame, QByteArray &response, int timeoutMs) = 0;
    // Waits for a message without sending anything; `message` holds its text.
    virtual bool getMsg(QByteArray &message, int timeoutMs) = 0;

    // Runs a local event loop until Stop() or `ms` milliseconds, whichever comes first.
    void waitingForEvent(int ms);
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
    void Cancel();

protected:
    // What differs between the links' exchange loops.
    struct ExchangeStyle
    {
        // Bluetooth: bytes before the last ACK of the buffer are stale and dropped.
        bool dropBeforeLastAck;
        // Bluetooth: data wakes a wait (Stop() on every read), so a wait lasts the rest of
        // the time-out; TLS polls in short steps.
        bool wakesOnData;
        // Bluetooth: an unexpected unit is also shown to the user.
        bool showsUnknownResponse;
        const char *sendLog;
        const char *unknownStartLog;
    };

    ZCommunicationProtocolInterface(const ExchangeStyle &style, QObject *parent);

    // The device the exchange reads and writes; null when the link has none.
    void setDevice(QIODevice *device) { m_device = device; }
    QIODevice *device() const { return m_device.data(); }

    bool sendMsg(const QByteArray &frame, QByteArray &response, int timeoutMs, bool ackIsEnough);
    bool receiveMsg(QByteArray &message, int timeoutMs);
    bool pull_Msg(QByteArray &unit);
    void send_ACK_Msg();
    void send_NAK_Msg();
    // Drops whatever the receive buffer holds, logged under the logging rule.
    void dropReceiveBuffer();

    int m_linkState = LinkDown;
    int m_cardState = 4;
    QByteArray m_recvBuffer;

private:
    bool nextUnit(QByteArray &unit, int remainingMs);
    bool nextUnitPolled(QByteArray &unit);
    // A received frame: NAK when its LRC is wrong, else ACK. True with `text` set when it is
    // a message for the caller (not a card status notice).
    bool acceptFrame(const QByteArray &unit, QByteArray &text);

    ExchangeStyle m_style;
    QPointer<QIODevice> m_device;
};

} // namespace pinpad
