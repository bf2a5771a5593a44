// The gateway's answer as the connector decodes it: any bytes the gateway may send. An
// answer that is not a JSON object leaves the record empty; one that is reads back the same
// after the SDK writes it; and the response shaped from it, merged into a card
// transaction's record, never holds the card number in the clear.
#include "resulttexts.h"
#include "transactionrecord.h"

#include "nuvsdk.h"

#include "fuzz_pinpad_common.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = (fuzzQuietLogs(), true);
    (void)quiet;
    const QString reply = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    nuv::TransactionRecord answer;
    const int loaded = nuv::TransactionResponseSerialize().load(reply, answer);
    if (loaded != 0 && !answer.isEmpty())
        __builtin_trap();
    if (loaded == 0) {
        QString json;
        nuv::TransactionResponseSerialize().save(answer, json);
        nuv::TransactionRecord again;
        if (nuv::TransactionResponseSerialize().load(json, again) != 0 || again != answer)
            __builtin_trap();
    }

    const QString pan = QStringLiteral("4761739001010119");
    nuv::TransactionRecord record{{QString::fromLatin1(_CardNum_), pan},
                                  {QString::fromLatin1(_Track2_), pan + QStringLiteral("=30121010000000000000")},
                                  {QString::fromLatin1(_TransType_), QStringLiteral("Sale")}};
    nuv::mergeRecord(record, answer);
    nuv::TransactionRecord response;
    nuv::filter_response_keys(record, response);
    nuv::shape_result_texts(response);
    for (auto it = response.cbegin(); it != response.cend(); ++it)
        if (it.value().contains(pan))
            __builtin_trap();
    return 0;
}
