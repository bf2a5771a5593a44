#include "factories.h"
#include "nuvsdk.h"
#include "paymentconnectorinterface.h"

namespace nuv {

namespace {

// Until the HTTPS connector is in place every post ends as an unreachable gateway.
class UnreachableGatewayConnector : public PaymentConnectorInterface
{
public:
    int run_transaction(TransactionRecord, QString &transaction_id) override
    {
        TransactionRecord failure;
        failure.insert(QStringLiteral("ErrorCode"), QString::number(TAMRIX_ERR_PROXY_NETWORK));
        emit error(transaction_id, failure);
        return 0;
    }
};

} // namespace

PaymentConnectorInterface *createPaymentConnectorObject(const QString &)
{
    return new UnreachableGatewayConnector;
}

void destroyPaymentConnectorObject(PaymentConnectorInterface *connector)
{
    if (connector)
        connector->deleteLater();
}

} // namespace nuv
