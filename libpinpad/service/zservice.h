#pragma once
// The pinpad service for Ingenico iPP3xx pinpads: turns each request of the terminal worker
// into session operations and decides when the session closes and which result it reports.

#include "zpinpadinterface.h"

#include <QByteArray>
#include <QDateTime>

namespace pinpad {

class ZPINPADManage;

class ZIPP3xxPinpadService : public ZPinpadInterface
{
    Q_OBJECT
public:
    // `parent` is not used: the caller owns the service and deletes it.
    explicit ZIPP3xxPinpadService(CommunicationChannelType type, QObject *parent = nullptr);
    ~ZIPP3xxPinpadService() override;

    void setEthernetSettings(const QString &first, const QString &second) override;
    void setEMVConf(bool quickChip) override;
    void setServiceType(ServiceType type) override;
    int pinPadDeviceRequest(nuv::TransactionRecord &request, nuv::TransactionRecord &result) override;
    int pinPadEMVResponse(const nuv::TransactionRecord &record, nuv::TransactionRecord &result) override;
    int communicateTest() override;
    int registerTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result) override;
    int unregisterTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result) override;
    int getTerminalStatus(nuv::TransactionRecord &request, nuv::TransactionRecord &result) override;
    int setTerminalFunction(const nuv::TransactionRecord &request, const TerminalFunctionType &function) override;
    int closeTerminal() override;
    bool isOpen() override;

    // Stores a captured signature under <app dir>/signature/; false when nothing was written.
    bool writeElecSignature(const nuv::TransactionRecord &record, const QByteArray &signature);
    // The name writeElecSignature gives the file at `when`.
    static QString signatureFileName(const nuv::TransactionRecord &record, const QDateTime &when);

    // The session, for diagnostics and tests (its link's device seam).
    ZPINPADManage *manage() const { return m_manage; }

private:
    // Owned; deleted with the service, so the service must not be deleted from a slot of
    // one of its own signals while a conversation runs (use deleteLater there).
    ZPINPADManage *m_manage;
    bool m_completing = false; // inside the completion phase (the chip may ask again)
};

} // namespace pinpad
