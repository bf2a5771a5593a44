/*
 * Sets the contract between the terminal worker and a pinpad service: a call takes a request
 * record and fills a result record passed by reference, while the signals report the link and
 * status texts. The settings and the EMV response step have defaults that do nothing, so a service
 * overrides just those it needs; the pure virtual calls it must supply.
 */
#pragma once
// The pinpad service as the terminal worker sees it, and the exported factory.

#include "pinpadtypes.h"
#include "transactionrecord.h"

#include <QObject>
#include <QString>

namespace pinpad {

class ZPinpadInterface : public QObject
{
    Q_OBJECT
public:
    // Made without a parent, so no QObject tree will delete it.
    ZPinpadInterface() : QObject(nullptr) {}
    ~ZPinpadInterface() override = default;

    virtual void setEthernetSettings(const QString &first, const QString &second)
    {
        Q_UNUSED(first);
        Q_UNUSED(second);
    }
    virtual void setEMVConf(bool quickChip) { Q_UNUSED(quickChip); }
    virtual void setServiceType(ServiceType type) { Q_UNUSED(type); }
    virtual int pinPadDeviceRequest(nuv::TransactionRecord &request, nuv::TransactionRecord &result) = 0;
    // The default returns 0 and leaves the result as it was, so 0 alone does not prove that
    // anything was sent.
    virtual int pinPadEMVResponse(const nuv::TransactionRecord &record, nuv::TransactionRecord &result)
    {
        Q_UNUSED(record);
        Q_UNUSED(result);
        return 0;
    }
    virtual int communicateTest() = 0;
    virtual int registerTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result) = 0;
    virtual int unregisterTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result) = 0;
    virtual int getTerminalStatus(nuv::TransactionRecord &request, nuv::TransactionRecord &result) = 0;
    virtual int setTerminalFunction(const nuv::TransactionRecord &request, const TerminalFunctionType &function) = 0;
    virtual int closeTerminal() = 0;
    virtual bool isOpen() = 0;

signals:
    void Cancel();
    void Connected();
    void Error();
    void DisplayStatus(QString status);
};

} // namespace pinpad

// A new pinpad service for the link `channelType` (3: Bluetooth); the caller owns it.
extern "C" __attribute__((visibility("default"))) pinpad::ZPinpadInterface *createPinpadObject(int channelType);
