// Track data in its clear and encrypted forms.
#include "fuzz_pinpad_parser.h"

void fuzzParser(const QByteArray &msg)
{
    ZMessage::ZCardData card;
    const int rc = ZMessage::parseTrackData(msg, card);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(card.expDate.size() <= 4);
    if (rc == -1)
        FUZZ_CHECK(card.track.isEmpty() && card.accountNum.isEmpty() && card.keyId.isEmpty());
}
