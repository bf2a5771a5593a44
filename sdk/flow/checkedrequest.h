#pragma once
// A posted request, decoded and checked once, before its transaction starts: what the
// payment flow goes on with. Immutable once made, so it may be made on one thread and read
// on another.

#include "requesttypes.h"
#include "transactionrecord.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace nuv {

class CheckedRequest
{
public:
    // A request of no text (a null json is posted as an empty request).
    CheckedRequest() = default;
    // From the request's UTF-8 text as posted.
    static CheckedRequest fromText(const QByteArray &utf8);
    // From a record already decoded.
    explicit CheckedRequest(const TransactionRecord &request);

    // The request with its keys normalized and the keys of an answer dropped, after the
    // checks: on a refusal it holds "ErrorCode" (and "ResponseText" where the check names
    // the key).
    const TransactionRecord &record() const { return m_record; }
    bool valid() const { return m_valid; }
    // The request's type in the table of request types, or nullptr for one it does not name.
    const RequestType *type() const { return m_type; }
    bool movesMoney() const { return m_movesMoney; }
    // A valid request that has the pinpad read a card (or run a device request).
    bool readsCard() const { return m_readsCard; }

    // For a valid request that reads no card: what goes to the gateway (card data of a
    // request that refers to an earlier one dropped, the entry mode derived), and whether it
    // passed the checks of a request without a card; on a refusal it holds its "ErrorCode".
    const TransactionRecord &gatewayRecord() const { return m_gatewayRecord; }
    bool gatewayRecordValid() const { return m_gatewayRecordValid; }
    // Logs the card keys (their names only) that gatewayRecord() does not carry, if any.
    void noteDroppedCardData(const QString &transaction_id) const;

private:
    void check();

    TransactionRecord m_record;
    TransactionRecord m_gatewayRecord;
    QStringList m_droppedCardKeys;
    const RequestType *m_type = nullptr;
    bool m_valid = false;
    bool m_movesMoney = false;
    bool m_readsCard = false;
    bool m_gatewayRecordValid = false;
};

} // namespace nuv
