// EMV data messages (message 33): tag fields in ASCII and hexadecimal form.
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
    QMap<QString, QString> values;
    QMap<QString, QString> lengths;
    ZMessage::parseEMVStruct(msg, values, lengths);
    FUZZ_CHECK(values.keys() == lengths.keys());
    return 0;
}
