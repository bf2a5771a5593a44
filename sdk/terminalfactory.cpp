#include "factories.h"
#include "nuvsdk.h"
#include "terminalinterface.h"

namespace nuv {

namespace {

// Until the pinpad terminal is in place every card transaction ends as a pinpad that
// cannot be reached.
class UnreachablePinpadTerminal : public TerminalInterface
{
public:
    int run_transaction(TransactionRecord &, QString &transaction_id) override
    {
        TransactionRecord failure;
        failure.insert(QStringLiteral("ErrorCode"), QString::number(TAMRIX_ERR_PINPAD_CONNECT_FAIL));
        emit error(transaction_id, failure);
        return 0;
    }
    int finalize_transaction(TransactionRecord &, QString &transaction_id) override
    {
        TransactionRecord failure;
        failure.insert(QStringLiteral("ErrorCode"), QString::number(TAMRIX_ERR_PINPAD_INVALID));
        emit error(transaction_id, failure);
        return 0;
    }
    bool isOpen() override { return false; }
};

} // namespace

TerminalInterface *createTerminalObject()
{
    return new UnreachablePinpadTerminal;
}

void destroyTerminalObject(TerminalInterface *terminal)
{
    if (terminal)
        terminal->deleteLater();
}

} // namespace nuv
