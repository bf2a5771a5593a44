#include "factories.h"
#include "nuvsdk.h"
#include "terminalinterface.h"

#include <atomic>

namespace nuv {

namespace {

// Until the pinpad terminal is in place every card transaction ends as a pinpad that
// cannot be reached; the busy rule already holds so callers see the real contract.
class UnreachablePinpadTerminal : public TerminalInterface
{
public:
    int run_transaction(TransactionRecord &, QString &transaction_id) override
    {
        TransactionRecord failure;
        bool expected = false;
        if (!m_busy.compare_exchange_strong(expected, true)) {
            failure.insert(QStringLiteral("ErrorCode"), QString::number(TAMRIX_ERR_PINPAD_BUSY));
            emit error(transaction_id, failure);
            return -1;
        }
        m_busy = false;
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

private:
    std::atomic<bool> m_busy{false};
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
