// The swipe authorization request (message 50), with its track and PIN data.
#include "fuzz_pinpad_parser.h"

void fuzzParser(const QByteArray &msg)
{
    ZMessage::ZCardData card;
    QString first;
    QString second;
    const int rc = ZMessage::parseAuthReq(msg, card, first, second);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == 0) {
        FUZZ_CHECK(first.size() == 8);
        FUZZ_CHECK(second.size() == 4);
    } else {
        FUZZ_CHECK(first.isEmpty() && second.isEmpty());
    }
}
