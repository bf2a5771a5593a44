// The card configuration answer (61.211).
#include "fuzz_pinpad_parser.h"

// A refused answer must leave no fields, and an accepted one no field that is empty or holds a
// space.
void fuzzParser(const QByteArray &msg)
{
    QList<QByteArray> fields;
    const bool ok = ZMessage::parseReadCardConfig(msg, fields);
    if (!ok)
        FUZZ_CHECK(fields.isEmpty());
    for (const QByteArray &f : fields)
        FUZZ_CHECK(!f.isEmpty() && !f.contains(0x20));
}
