#pragma once
// The frame of every parser fuzz target: the target's file defines fuzzParser(), which gets
// the input as a message text.

#include "zmessage.h"
#include "fuzz_pinpad_common.h"

using pinpad::ZMessage;

void fuzzParser(const QByteArray &msg);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzParser(fuzzBytes(data, size));
    return 0;
}
