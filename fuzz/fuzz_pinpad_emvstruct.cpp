// EMV data messages (message 33): tag fields in ASCII and hexadecimal form.
#include "fuzz_pinpad_parser.h"

void fuzzParser(const QByteArray &msg)
{
    QMap<QString, QString> values;
    QMap<QString, QString> lengths;
    ZMessage::parseEMVStruct(msg, values, lengths);
    FUZZ_CHECK(values.keys() == lengths.keys());
}
