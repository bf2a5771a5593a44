// The PIN part of a swipe authorization request.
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
    QString pinBlock;
    QString ksn;
    const int rc = ZMessage::parsePinData(msg, pinBlock, ksn);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == 0)
        FUZZ_CHECK(pinBlock.size() == 16 && ksn.size() == 20);
    return 0;
}
