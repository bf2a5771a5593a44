// The request checks on whatever bytes a host may post: a request that passes is text the
// gateway can take, and a refusal names keys, never values. The bytes of one that passes,
// parsed as they are, make the record their text decoded first makes.
#include "checkedrequest.h"
#include "requestchecks.h"

#include "nuvsdk.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size); // NUL-terminated, as a post is
    nuv::TransactionRecord record = nuv::decode_request(text.c_str());
    const nuv::TransactionRecord decoded = record;
    const bool passed = nuv::check_request(record);
    const QString code = record.value(QString::fromLatin1(_ErrorCode_));
    // The whole check of a post, through to what a request without a card sends.
    const nuv::CheckedRequest checked = nuv::CheckedRequest::fromText(QByteArray(text.c_str()));
    if (checked.valid() && !checked.readsCard() && checked.gatewayRecord().isEmpty())
        __builtin_trap();
    if (passed) {
        nuv::TransactionRecord asText;
        nuv::TransactionRequestSerialize().load(QString::fromUtf8(text.c_str()), asText);
        if (asText != decoded)
            __builtin_trap();
        if (!code.isEmpty() || !nuv::is_known_transaction_type(record) || record.size() > nuv::kMaxRequestKeys)
            __builtin_trap();
        for (auto it = record.constBegin(); it != record.constEnd(); ++it) {
            if (it.key().size() > nuv::kMaxRequestKeyChars || it.value().size() > nuv::kMaxRequestValueChars)
                __builtin_trap();
            for (const QString &part : {it.key(), it.value()}) {
                for (int i = 0; i < part.size(); ++i) {
                    const QChar c = part.at(i);
                    if (c.isNull() || c.isLowSurrogate())
                        __builtin_trap();
                    if (c.isHighSurrogate() && (++i >= part.size() || !part.at(i).isLowSurrogate()))
                        __builtin_trap();
                }
            }
        }
        return 0;
    }
    if (code.isEmpty())
        __builtin_trap();
    // The refusal's text shows no value of the request (unless that value is also a key's name).
    const QString refusal = record.value(QString::fromLatin1(_ResponseText_));
    for (auto it = decoded.constBegin(); it != decoded.constEnd(); ++it) {
        if (it.value().size() >= 8 && !decoded.contains(it.value()) && it.key() != QLatin1String(_ResponseText_)
            && refusal.contains(it.value()))
            __builtin_trap();
    }
    return 0;
}
