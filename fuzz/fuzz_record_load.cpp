// The request decoder: any bytes a host may post, decoded and written back.
#include "transactionrecord.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    nuv::TransactionRecord record;
    if (nuv::TransactionRequestSerialize().load(text, record) == 0) {
        QString json;
        nuv::TransactionResponseSerialize().save(record, json);
        // What was written must read back to the same record.
        nuv::TransactionRecord again;
        if (nuv::TransactionRequestSerialize().load(json, again) != 0 || again != record)
            __builtin_trap();
    } else if (!record.isEmpty()) {
        __builtin_trap(); // a failed load leaves the record untouched
    }
    return 0;
}
