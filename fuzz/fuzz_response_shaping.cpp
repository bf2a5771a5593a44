// Response shaping: whatever else the transaction record holds and whatever the gateway
// answers, the response handed to the application never holds the card number the record
// carries as its card data in the clear.
#include "resulttexts.h"
#include "transactionrecord.h"

#include "nuvsdk.h"

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_pinpad_common.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Keys the record and the answer are drawn from: the published ones, the card data, the
// result keys the shaping writes, the EMV tags the receipt keys come from and the batch
// keys with the transaction type that lets them through.
const char *const kKeys[] = {_GMID_,
                             _GTID_,
                             _GMPW_,
                             _GTRC_,
                             _NewGTRC_,
                             _SourceTraceNum_,
                             _CardNum_,
                             _ExpDate_,
                             _MediumType_,
                             _BrandType_,
                             _CardToken_,
                             _Status_,
                             _AuthCode_,
                             _ResponseCode_,
                             _ResponseText_,
                             _ErrorCode_,
                             _ErrorText_,
                             _AuthAmt_,
                             _BalanceAmt_,
                             "EntryMode",
                             "POSProtocol",
                             _DeviceStatus_,
                             "SN",
                             _Track1_,
                             _Track2_,
                             _PIN_,
                             _KSN_,
                             _EncrptBlock_,
                             _EntryModel_,
                             "EMV5A",
                             "EMV57",
                             "EMV4F",
                             "EMV84",
                             "EMV9F06",
                             "EMV50",
                             "EMV9F12",
                             "EMV9F26",
                             "EMV9F27",
                             "EMV95",
                             "EMV9B",
                             "EMV9F34",
                             "EMV9F1F",
                             "EMV9F20",
                             _ReceiptAID_,
                             _ReceiptAppLabel_,
                             _ReceiptVerification_,
                             _TransType_,
                             _BatchNum_,
                             _BatchCount_,
                             _BatchAmt_,
                             _ReversalStatus_,
                             _ReversalText_};

// Values that open the doors of the shaping: a chip entry mode, a batch close.
const char *const kWords[] = {_ChipContact_, _ChipContactLess_, _Swipe_, _TransBatch_, "batch"};

QString key(FuzzedDataProvider &in)
{
    if (in.ConsumeBool())
        return QString::fromLatin1(kKeys[in.ConsumeIntegralInRange<size_t>(0, sizeof kKeys / sizeof *kKeys - 1)]);
    return QString::fromStdString(in.ConsumeRandomLengthString(16));
}

// A value: free bytes, a word the shaping reads, or the card number inside free bytes (as
// an account number, a track, an echo of the gateway's), in the clear or as the hexadecimal
// text of an EMV value (a label that spells it out).
QString value(FuzzedDataProvider &in, const QString &pan)
{
    switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0:
        return QString::fromLatin1(kWords[in.ConsumeIntegralInRange<size_t>(0, sizeof kWords / sizeof *kWords - 1)]);
    case 1: return QString::fromStdString(in.ConsumeRandomLengthString(12));
    default: break;
    }
    const std::string before = in.ConsumeRandomLengthString(8);
    const std::string after = in.ConsumeRandomLengthString(8);
    const QString clear = QString::fromStdString(before) + pan + QString::fromStdString(after);
    if (in.ConsumeBool())
        return clear;
    const QByteArray hex = clear.toLatin1().toHex();
    return QString::fromLatin1(in.ConsumeBool() ? hex.toUpper() : hex);
}

void fill(FuzzedDataProvider &in, const QString &pan, nuv::TransactionRecord &record)
{
    const int n = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i)
        record.insert(key(in), value(in, pan));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (fuzzQuietLogs(), true);
    (void)quiet;
    FuzzedDataProvider in(data, size);
    // A card number of 12 to 19 digits.
    QString pan;
    const int digits = in.ConsumeIntegralInRange(12, 19);
    for (int i = 0; i < digits; ++i)
        pan.append(QChar(u'0' + in.ConsumeIntegralInRange(0, 9)));

    // The record: anything at all, and the card as the terminal read it.
    nuv::TransactionRecord record;
    fill(in, pan, record);
    record.insert(QString::fromLatin1(_CardNum_), pan);
    record.insert(QString::fromLatin1(_Track2_), pan + QStringLiteral("=30121010000000000000"));
    nuv::TransactionRecord answer;
    fill(in, pan, answer);
    // As the payment worker does: the gateway's answer is merged into the record, and the
    // response is shaped from the merged record (finished) or from the record alone (error).
    nuv::TransactionRecord merged = record;
    nuv::mergeRecord(merged, answer);
    for (const nuv::TransactionRecord *source : {&merged, &record}) {
        nuv::TransactionRecord response;
        nuv::filter_response_keys(*source, response);
        nuv::shape_result_texts(response);
        // What the application decodes from the callback's JSON (whose escapes may hold
        // digits of their own).
        QString json;
        nuv::TransactionResponseSerialize().save(response, json);
        nuv::TransactionRecord delivered;
        if (nuv::TransactionResponseSerialize().load(json, delivered) != 0)
            __builtin_trap();
        for (auto it = delivered.cbegin(); it != delivered.cend(); ++it)
            if (it.value().contains(pan))
                __builtin_trap();
    }
    return 0;
}
