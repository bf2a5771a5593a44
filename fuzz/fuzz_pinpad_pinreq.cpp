// The PIN answer (message 31).
#include "fuzz_pinpad_parser.h"

// Whatever the status, the PIN block stays within 16 characters and the KSN within 20.
void fuzzParser(const QByteArray &msg)
{
    QString pinBlock;
    QString ksn;
    const int status = ZMessage::parsePinReq(msg, ksn, pinBlock);
    FUZZ_CHECK(status >= -1 && status <= 9);
    FUZZ_CHECK(pinBlock.size() <= 16 && ksn.size() <= 20);
}
