#pragma once
// A scripted pinpad service: what the terminal worker sees of a pinpad, without a device.
// The script is shared with the test, which reads back what the worker asked for.

#include "zpinpadinterface.h"

#include <QEventLoop>
#include <QMutex>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

struct PinpadScript
{
    QMutex mutex;
    // communicateTest answers, in call order (the last one repeats).
    QList<int> tests{0, 1};
    // Whether the first communicateTest starts an asynchronous connect that ends in
    // Connected() (a Bluetooth link) or in Error().
    bool connects = true;
    bool connectFails = false;
    QStringList statusTexts{"Connecting to the Bluetooth terminal00:11:22:33:44:55"};
    int deviceResult = 0;
    nuv::TransactionRecord deviceAnswer{{"Track2", "4111111111111111=3012"}, {"EntryModel", "Swipe"}};
    bool errorAfterCardData = false; // the link fails right after the card step
    // The link fails inside the call itself, which then returns its result all the same.
    bool errorInsideDeviceRequest = false;
    bool errorInsideEmvResponse = false;
    bool errorInsideTest = false;     // inside the second communicateTest (the card step's)
    int errorsInside = 1;             // how many Error() each of these emits (a link may report twice)
    bool connectedAfterError = false; // a Bluetooth link that fails, then reports Connected()
    bool errorInsideClose = false;    // the link fails while closeTerminal ends the session
    QList<int> emvResults{1};         // pinPadEMVResponse answers, in call order
    nuv::TransactionRecord emvAnswer{{"EMV1003", "41"}};
    bool open = true;
    // The card step waits in a local event loop, as the link does, until its Cancel() (then
    // it fails), or until holdMs has passed (then it answers as scripted).
    bool holdCardStep = false;
    int holdMs = 20000;
    bool neverConnected = false; // the first communicateTest's connect never ends
    // The first pinPadEMVResponse waits in a local event loop, as the link does, until the
    // service's releaseHold() runs on its thread (or holdMs has passed).
    bool holdEmv = false;

    // What the worker did.
    int testCalls = 0;
    int deviceCalls = 0;
    int emvCalls = 0;
    int channelType = -1;
    QString ethernetHost, ethernetPort;
    QList<nuv::TransactionRecord> emvRecords;
    int holding = 0;                 // card steps that began to wait (holdCardStep)
    int emvHolding = 0;              // completion steps that began to wait (holdEmv)
    QObject *service = nullptr;      // the last service made (a FakePinpadService)
    int cancels = 0;                 // Cancel() signals the service received
    int closeCalls = 0;              // closeTerminal calls
    QThread *workerThread = nullptr; // the thread of the first communicateTest
    // Called as the service is deleted, on the deleting thread, inside the worker's destructor.
    std::function<void()> onServiceDeleted;
};

class FakePinpadService : public pinpad::ZPinpadInterface
{
    Q_OBJECT
public:
    explicit FakePinpadService(std::shared_ptr<PinpadScript> script) : m_script(std::move(script))
    {
        {
            QMutexLocker lock(&m_script->mutex);
            m_script->service = this;
        }
        connect(
            this, &ZPinpadInterface::Cancel, this,
            [this] {
                QMutexLocker lock(&m_script->mutex);
                ++m_script->cancels;
            },
            Qt::DirectConnection);
    }

    ~FakePinpadService() override
    {
        std::function<void()> hook;
        {
            QMutexLocker lock(&m_script->mutex);
            hook = m_script->onServiceDeleted;
            if (m_script->service == this)
                m_script->service = nullptr;
        }
        if (hook)
            hook();
    }

    void setEthernetSettings(const QString &first, const QString &second) override
    {
        QMutexLocker lock(&m_script->mutex);
        m_script->ethernetHost = first;
        m_script->ethernetPort = second;
    }

    int communicateTest() override
    {
        int result;
        bool startConnect;
        {
            QMutexLocker lock(&m_script->mutex);
            if (!m_script->workerThread)
                m_script->workerThread = QThread::currentThread();
            const int i = m_script->testCalls++;
            result = m_script->tests.value(i, m_script->tests.isEmpty() ? 0 : m_script->tests.last());
            startConnect = i == 0 && m_script->connects && !m_script->neverConnected;
        }
        if (startConnect) {
            // The Bluetooth link reports its texts and the connect later, from the event loop.
            QTimer::singleShot(0, this, [this] {
                for (const QString &text : m_script->statusTexts)
                    emit DisplayStatus(text);
                if (m_script->connectFails)
                    emit Error();
                if (!m_script->connectFails || m_script->connectedAfterError)
                    emit Connected();
            });
        } else if (m_script->errorInsideTest) {
            emitErrors();
        }
        return result;
    }

    int pinPadDeviceRequest(nuv::TransactionRecord &, nuv::TransactionRecord &result) override
    {
        bool hold;
        int holdMs;
        {
            QMutexLocker lock(&m_script->mutex);
            hold = m_script->holdCardStep;
            holdMs = m_script->holdMs;
            if (hold)
                ++m_script->holding;
        }
        if (hold) {
            QEventLoop wait;
            bool cancelled = false;
            connect(
                this, &ZPinpadInterface::Cancel, &wait,
                [&] {
                    cancelled = true;
                    wait.quit();
                },
                Qt::DirectConnection);
            QTimer::singleShot(holdMs, &wait, &QEventLoop::quit);
            wait.exec();
            if (cancelled) {
                QMutexLocker lock(&m_script->mutex);
                ++m_script->deviceCalls;
                return -1;
            }
        }
        bool failLater;
        int value;
        {
            QMutexLocker lock(&m_script->mutex);
            ++m_script->deviceCalls;
            result = m_script->deviceAnswer;
            failLater = m_script->errorAfterCardData;
            value = m_script->deviceResult;
        }
        if (failLater)
            QTimer::singleShot(0, this, [this] { emit Error(); });
        if (m_script->errorInsideDeviceRequest)
            emitErrors();
        return value;
    }

    // On the service's thread: ends the wait of a held completion step.
    void releaseHold() { emit holdReleased(); }

    int pinPadEMVResponse(const nuv::TransactionRecord &record, nuv::TransactionRecord &result) override
    {
        bool hold;
        int holdMs;
        {
            QMutexLocker lock(&m_script->mutex);
            hold = m_script->holdEmv && m_script->emvCalls == 0 && m_script->emvHolding == 0;
            holdMs = m_script->holdMs;
            if (hold)
                ++m_script->emvHolding;
        }
        if (hold) {
            QEventLoop wait;
            connect(this, &FakePinpadService::holdReleased, &wait, &QEventLoop::quit, Qt::DirectConnection);
            QTimer::singleShot(holdMs, &wait, &QEventLoop::quit);
            wait.exec();
        }
        int value;
        bool failInside;
        {
            QMutexLocker lock(&m_script->mutex);
            const int i = m_script->emvCalls++;
            m_script->emvRecords << record;
            for (auto it = m_script->emvAnswer.constBegin(); it != m_script->emvAnswer.constEnd(); ++it)
                result.insert(it.key(), it.value());
            value = m_script->emvResults.value(i, m_script->emvResults.isEmpty() ? 1 : m_script->emvResults.last());
            failInside = m_script->errorInsideEmvResponse;
        }
        if (failInside)
            emitErrors();
        return value;
    }

    int registerTerminal(nuv::TransactionRecord &, nuv::TransactionRecord &) override { return 0; }
    int unregisterTerminal(nuv::TransactionRecord &, nuv::TransactionRecord &) override { return 0; }
    int getTerminalStatus(nuv::TransactionRecord &, nuv::TransactionRecord &) override { return 0; }
    int setTerminalFunction(const nuv::TransactionRecord &, const pinpad::TerminalFunctionType &) override { return 0; }
    int closeTerminal() override
    {
        bool fail;
        {
            QMutexLocker lock(&m_script->mutex);
            ++m_script->closeCalls;
            m_script->open = false;
            fail = m_script->errorInsideClose;
        }
        if (fail)
            emitErrors();
        return 0;
    }
    bool isOpen() override
    {
        QMutexLocker lock(&m_script->mutex);
        return m_script->open;
    }

signals:
    void holdReleased();

private:
    void emitErrors()
    {
        for (int i = 0; i < m_script->errorsInside; ++i)
            emit Error();
    }

    std::shared_ptr<PinpadScript> m_script;
};
