// The PIN answer (message 31).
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
    const int status = ZMessage::parsePinReq(msg, ksn, pinBlock);
    FUZZ_CHECK(status >= -1 && status <= 9);
    FUZZ_CHECK(pinBlock.size() <= 16 && ksn.size() <= 20);
    return 0;
}
