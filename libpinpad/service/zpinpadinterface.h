#pragma once
// The pinpad service as the terminal worker sees it, and the exported factory.
//
// All operations block the calling thread while the session talks to the pinpad (local
// event loops inside the link) and must be called from the thread that uses the service.
// Results travel as return values and as keys of the result record ("ErrorCode",
// "ResponseText", "Status", card data keys, "EMV" + tag). The return values are named by
// TestResult, CardStepResult and CompletionResult (pinpadtypes.h).

#include "pinpadtypes.h"
#include "transactionrecord.h"

#include <QObject>
#include <QString>

namespace pinpad {

class ZPinpadInterface : public QObject
{
    Q_OBJECT
public:
    ZPinpadInterface() : QObject(nullptr) {}
    ~ZPinpadInterface() override = default;

    // Host and port of a network (TLS) pinpad; the Bluetooth link ignores them.
    virtual void setEthernetSettings(const QString &first, const QString &second)
    {
        Q_UNUSED(first);
        Q_UNUSED(second);
    }
    virtual void setEMVConf(bool quickChip) { Q_UNUSED(quickChip); }
    virtual void setServiceType(ServiceType type) { Q_UNUSED(type); }

    // The card transaction, or a device request ("PinPadSignalMessageRequest"). 0 success
    // (a card transaction leaves the session open for pinPadEMVResponse), -1 failure,
    // -4 the session could not be opened; -2 (cancelled) and -3 (time-out) are reserved.
    virtual int pinPadDeviceRequest(nuv::TransactionRecord &request, nuv::TransactionRecord &result) = 0;
    // Completion with the gateway's answer. -4 session not open (nothing sent); 1 stripe or
    // quick-chip completion (outcome in "Status"); 2 approved by gateway and card; 3 declined
    // by both; 4 any other combination; 5 call again with the record extended by the result.
    virtual int pinPadEMVResponse(const nuv::TransactionRecord &record, nuv::TransactionRecord &result)
    {
        Q_UNUSED(record);
        Q_UNUSED(result);
        return 0;
    }
    // 1 ready (EMV has been enabled too), 0 link not open yet or no answer, -1 "Device
    // Serial Number not defined", -2 "PinPad busy", -3 any other answer.
    virtual int communicateTest() = 0;
    // 0 an answer with "Status" success or fail (outcome in the keys), -1 none.
    virtual int registerTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result) = 0;
    virtual int unregisterTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result) = 0;
    // 0 status read, -1 no usable answer (or "MESSAGE"), -2 busy (ErrorCode 149).
    virtual int getTerminalStatus(nuv::TransactionRecord &request, nuv::TransactionRecord &result) = 0;
    // 1 done, 0 not done (session not open, refused, or an unknown function).
    virtual int setTerminalFunction(const nuv::TransactionRecord &request, const TerminalFunctionType &function) = 0;
    // Ends the transaction on the pinpad and closes the session. Always 0.
    virtual int closeTerminal() = 0;
    virtual bool isOpen() = 0;

signals:
    // Ends the operation in progress: the link's wait ends at once and the conversation
    // stops; the service still sends the offline message as it ends the operation.
    void Cancel();
    // Bluetooth: the link is up; after communicateTest returned 0 the caller waits for this
    // or Error(). The TLS link connects inside the call and emits neither.
    void Connected();
    void Error();
    void DisplayStatus(QString status);
    // What the session is doing or waiting for: a ProgressPoint (pinpadtypes.h), its text
    // and the wait in seconds (0 for none). Never card data.
    void Progress(int point, QString text, int timeoutSeconds);
};

} // namespace pinpad

// A new pinpad service: channel 3 Bluetooth, channel 0 TLS (configure it with
// setEthernetSettings(host, port)); null for any other channel. The caller owns it.
extern "C" __attribute__((visibility("default"))) pinpad::ZPinpadInterface *createPinpadObject(int channelType);
