// encoding_8 against a plain reference: Qt's lenient Base64 decoding of the Latin-1 text,
// then each byte escaped on its own. The two must give the same bytes for every text.
//
// Input: byte 0 chooses how the rest becomes text (bit 0 set: Latin-1, one character per
// byte; clear: UTF-16, two bytes per character, so characters beyond Latin-1 occur).

#include "zmessage.h"
#include "fuzz_pinpad_common.h"

#include <QString>

namespace {

QByteArray reference(const QString &base64Text)
{
    const QByteArray raw = QByteArray::fromBase64(base64Text.toLatin1());
    QByteArray out;
    for (const char c : raw) {
        const unsigned char b = uchar(c);
        if (b < 0x20)
            out.append(char(0xFF)).append(char(b + 0x20));
        else if (b == 0xFF)
            out.append(char(0xFF)).append(char(0xFF));
        else
            out.append(char(b));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t *rest = data + 1;
    const size_t n = size - 1;
    QString text;
    if (data[0] & 1) {
        text = QString::fromLatin1(reinterpret_cast<const char *>(rest), int(n));
    } else {
        text.resize(int(n / 2));
        for (size_t i = 0; i + 1 < n; i += 2)
            text[int(i / 2)] = QChar(ushort(rest[i] | rest[i + 1] << 8));
    }
    FUZZ_CHECK(pinpad::ZMessage::encoding_8(text) == reference(text));
    return 0;
}
