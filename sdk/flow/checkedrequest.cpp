#include "checkedrequest.h"

#include "nuvsdk.h"
#include "requestchecks.h"

namespace nuv {

namespace {

// Keys of an answer: only the gateway's answer may hold them. In a request they would pass
// for a result the gateway never gave ("AuthCode" stays: a force carries its voice approval).
void dropResultKeys(TransactionRecord &request)
{
    for (const char *key : {_Status_, _ErrorCode_, _ResponseCode_, _ResponseText_, _ErrorText_, _NewGTRC_, _AuthAmt_})
        request.remove(QString::fromLatin1(key));
}

const RequestType *typeOf(const TransactionRecord &record)
{
    const QString type = record.value(QString::fromLatin1(_TransType_));
    return isDeviceRequest(record) ? findDeviceRequestType(type) : findPaymentType(type.toUpper());
}

} // namespace

CheckedRequest CheckedRequest::fromText(const QByteArray &utf8)
{
    CheckedRequest request;
    request.m_record = decode_request(utf8);
    request.check();
    return request;
}

CheckedRequest::CheckedRequest(const TransactionRecord &request) : m_record(request)
{
    check();
}

void CheckedRequest::check()
{
    normalize_request_keys(m_record);
    dropResultKeys(m_record);
    m_valid = check_request(m_record);
    m_type = typeOf(m_record);
    m_movesMoney = nuv::movesMoney(m_record);
    if (!m_valid)
        return;
    m_readsCard = needs_card_data(m_record);
    if (m_readsCard)
        return;
    // Shares the values of m_record: only the keys that differ are copies.
    m_gatewayRecord = m_record;
    m_droppedCardKeys = drop_reference_card_data(m_gatewayRecord);
    m_gatewayRecordValid = check_no_card_request(m_gatewayRecord);
}

void CheckedRequest::noteDroppedCardData(const QString &transaction_id) const
{
    log_dropped_card_data(m_gatewayRecord, m_droppedCardKeys, transaction_id);
}

} // namespace nuv
