/*
 * Creates the payment connector and the HTTPS client behind their interfaces, and destroys them
 * through the Qt event loop.
 */
#include "factories.h"
#include "httpsclient.h"
#include "paymentconnectorimpl.h"

namespace nuv {

PaymentConnectorInterface *createPaymentConnectorObject(const QString &url)
{
    return new PaymentConnectorImpl(url, true);
}

void destroyPaymentConnectorObject(PaymentConnectorInterface *connector)
{
    // Deferred deletion lets a slot running on the connector's own signal call this; the object
    // goes once control returns to the event loop.
    if (connector)
        connector->deleteLater();
}

ClientConnectionInterface *createHttpsClientConnection()
{
    return new HttpsClient;
}

void destroyHttpsClientConnection(ClientConnectionInterface *connection)
{
    if (connection)
        connection->deleteLater();
}

} // namespace nuv
