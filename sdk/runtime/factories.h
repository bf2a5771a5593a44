#pragma once
// Creation and release of the collaborators a transaction uses. Every destroy function
// defers the deletion (deleteLater) and ignores a null pointer.

#include <QString>

namespace nuv {

class TerminalInterface;
class PaymentConnectorInterface;
class ClientConnectionInterface;

TerminalInterface *createTerminalObject();
void destroyTerminalObject(TerminalInterface *terminal);

PaymentConnectorInterface *createPaymentConnectorObject(const QString &url);
void destroyPaymentConnectorObject(PaymentConnectorInterface *connector);

ClientConnectionInterface *createHttpsClientConnection();
void destroyHttpsClientConnection(ClientConnectionInterface *connection);

} // namespace nuv
