/*
 * Translates the short reason codes of the pinpad into readable English. The table is filled by
 * one function during static initialisation, and each lookup reads that finished table.
 */
#include "zpinpaderrorcode.h"

namespace pinpad {

// Static objects of other source files may be constructed before this one, so their constructors
// must not look up codes.
const QMap<QString, QString> ZPinPadErrorCode::m_errorCodeMap = ZPinPadErrorCode::initErrorCodeMap();

QMap<QString, QString> ZPinPadErrorCode::initErrorCodeMap()
{
    // Keys must be unique, since a repeated key would silently replace the earlier text.
    return {
        {QStringLiteral("ARRT"), QStringLiteral("Authorization Response Received Timeout.")},
        {QStringLiteral("ARSF"), QStringLiteral("Authorization Request Sent Failed.")},
        {QStringLiteral("CABLK"), QStringLiteral("Card/Application Blocked.")},
        {QStringLiteral("CAN"), QStringLiteral("Transaction cancelled.")},
        {QStringLiteral("CDIV"), QStringLiteral("Card Data Invalid.")},
        {QStringLiteral("CDIVN"),
         QStringLiteral("Card Data Invalid but EMV fallback not permitted for Interac transaction.")},
        {QStringLiteral("CEXP"), QStringLiteral("Card/Application is Expired.")},
        {QStringLiteral("CNSUP"), QStringLiteral("Card Not Supported.")},
        {QStringLiteral("CRPRE"), QStringLiteral("Card Removed Prematurely.")},
        {QStringLiteral("CRSF"), QStringLiteral("Confirmation Response Sent Failed.")},
        {QStringLiteral("FATAL"), QStringLiteral("Fatal Error.")},
        {QStringLiteral("T2CF"), QStringLiteral("Track 2 Consistency Check Failed.")},
        {QStringLiteral("TPSF"), QStringLiteral("Transaction Preparation Sent Failed.")},
        {QStringLiteral("UITMO"), QStringLiteral("User Interface Timeout.")},
    };
}

QString ZPinPadErrorCode::getErrorByCode(const QString &code)
{
    // value() does not insert on a miss, which keeps the shared map unchanged; an unknown code
    // gives an empty string.
    return m_errorCodeMap.value(code);
}

} // namespace pinpad
