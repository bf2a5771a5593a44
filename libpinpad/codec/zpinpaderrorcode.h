#pragma once
#include <QMap>
#include <QString>

namespace pinpad {

// The pinpad's reasons for ending an EMV transaction without card data (its tag 1010),
// turned into the English text the application receives as "ResponseText".
class ZPinPadErrorCode
{
public:
    ZPinPadErrorCode() = delete;

    // A new map with every known code.
    static QMap<QString, QString> initErrorCodeMap();
    // The text for `code` (exact, case-sensitive match), or an empty string.
    static QString getErrorByCode(const QString &code);

private:
    // Built once at load time and only read afterwards, so lookups need no lock.
    static const QMap<QString, QString> m_errorCodeMap;
};

} // namespace pinpad
