// The encrypted track 3 answer (29.20000411), raw frame or text.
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
    QString block;
    QString keyPart;
    const int rc = ZMessage::parseEncrptTrackData(msg, block, keyPart);
    FUZZ_CHECK(rc == 0 || rc == -1);
    return 0;
}
