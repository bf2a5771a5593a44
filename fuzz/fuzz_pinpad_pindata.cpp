// The PIN part of a swipe authorization request.
#include "fuzz_pinpad_parser.h"

void fuzzParser(const QByteArray &msg)
{
    QString pinBlock;
    QString ksn;
    const int rc = ZMessage::parsePinData(msg, pinBlock, ksn);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == 0)
        FUZZ_CHECK(pinBlock.size() == 16 && ksn.size() == 20);
}
