// The card configuration answer (61.211).
#include "ZMessage.h"
#include "fuzz_pinpad_common.h"

using pinpad::ZMessage;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray msg = fuzzBytes(data, size);
    QList<QByteArray> fields;
    const bool ok = ZMessage::parseReadCardConfig(msg, fields);
    if (!ok)
        FUZZ_CHECK(fields.isEmpty());
    for (const QByteArray &f : fields)
        FUZZ_CHECK(!f.isEmpty() && !f.contains(0x20));
    return 0;
}
