// The encrypted track 3 answer (29.20000411), raw frame or text.
#include "fuzz_pinpad_parser.h"

void fuzzParser(const QByteArray &msg)
{
    QString block;
    QString keyPart;
    const int rc = ZMessage::parseEncrptTrackData(msg, block, keyPart);
    FUZZ_CHECK(rc == 0 || rc == -1);
}
