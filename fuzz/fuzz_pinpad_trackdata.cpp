// Track data in its clear and encrypted forms.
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
    ZMessage::ZCardData card;
    const int rc = ZMessage::parseTrackData(msg, card);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(card.expDate.size() <= 4);
    if (rc == -1)
        FUZZ_CHECK(card.track.isEmpty() && card.accountNum.isEmpty() && card.keyId.isEmpty());
    return 0;
}
