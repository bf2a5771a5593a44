#include "requesttypes.h"

#include "nuvconstants.h"

#include <iterator>

namespace nuv {

namespace {

// A refund by reference ("GTRC") reads no card, a batch refers to no transaction; the
// checks apply those rules of the record on top of this table. "Return" is the pinpad's
// word for a refund.
// clang-format off
constexpr RequestType kTypes[] = {
    //  name                            device followUp money  card
    {_TransInquiry_,                    false, false,   false, true},
    {_TransAuthorization_,              false, false,   true,  true},
    {_TransFinalize_,                   false, true,    false, false},
    {_TransIncrementalAuthorization_,   false, false,   true,  true},
    {_TransSale_,                       false, false,   true,  true},
    {_TransForce_,                      false, false,   true,  true},
    {_TransVoid_,                       false, true,    false, false},
    {_TransRefund_,                     false, false,   true,  true},
    {_TransModify_,                     false, true,    false, false},
    {_TransAddTip_,                     false, true,    false, false},
    {_TransBatch_,                      false, false,   false, false},
    {_CreateCardToken_,                 false, false,   false, true},
    {_UpdateCardTokenInfo_,             false, false,   false, true},
    {_DeleteCardToken_,                 false, false,   false, true},
    {_TransTxnEdit_,                    false, true,    false, false},
    {_TransReverse_,                    false, true,    false, false},
    {_TransAdjust_,                     false, true,    false, false},
    {_TransReturn_,                     false, false,   true,  true},
    {_SetImageList_,                    true,  false,   false, false},
    {_UploadImage_,                     true,  false,   false, false},
    {_UploadMessage_,                   true,  false,   false, false},
    {_ShowMessage_,                     true,  false,   false, false},
    {_AskSelectionQuestion_,            true,  false,   false, false},
    {_AskNumberQuestion_,               true,  false,   false, false},
};
// clang-format on

} // namespace

const RequestType *requestTypesBegin()
{
    return std::begin(kTypes);
}

const RequestType *requestTypesEnd()
{
    return std::end(kTypes);
}

const RequestType *findPaymentType(const QString &upperType)
{
    for (const RequestType &t : kTypes) {
        if (!t.device && upperType == QString::fromLatin1(t.name).toUpper())
            return &t;
    }
    return nullptr;
}

const RequestType *findDeviceRequestType(const QString &type)
{
    for (const RequestType &t : kTypes) {
        if (t.device && type == QLatin1String(t.name))
            return &t;
    }
    return nullptr;
}

bool isDeviceRequest(const TransactionRecord &record)
{
    return record.value(QString::fromLatin1(_PinPadSignalMessageRequest_))
        == QLatin1String(_PinPadSignalMessageRequest_);
}

bool movesMoney(const TransactionRecord &record)
{
    if (isDeviceRequest(record))
        return false;
    // A refund moves money even by reference; a type not in the table is taken to move some.
    const RequestType *type = findPaymentType(record.value(QString::fromLatin1(_TransType_)).toUpper());
    return !type || type->movesMoney;
}

} // namespace nuv
