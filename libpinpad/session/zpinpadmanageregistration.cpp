// Registration, unregistration and status: one exchange each, answered with a JSON object.
#include "zpinpadmanage.h"

#include "logging.h"
#include "nuvconstants.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace pinpad {

namespace {

// A member that is not a JSON string is copied as an empty text.
void copyJsonMember(const QJsonObject &answer, const QString &key, nuv::TransactionRecord &result)
{
    if (answer.contains(key))
        result.insert(key, answer.value(key).toString());
}

// Registration and unregistration read the same answer.
int registrationResult(const QJsonObject &answer, nuv::TransactionRecord &result)
{
    const QString status = answer.value(QString::fromLatin1(_Status_)).toString();
    if (status.compare(QLatin1String("success"), Qt::CaseInsensitive) != 0
        && status.compare(QLatin1String("fail"), Qt::CaseInsensitive) != 0)
        return -1;
    copyJsonMember(answer, QStringLiteral("GTID"), result);
    copyJsonMember(answer, QStringLiteral("SN"), result);
    copyJsonMember(answer, QString::fromLatin1(_ErrorCode_), result);
    result.insert(QString::fromLatin1(_Status_), status);
    return 0;
}

} // namespace

// Nothing is sent: the peer answers on its own. 0 with `answer` set, or -1.
int ZPINPADManage::terminalExchange(QJsonObject &answer)
{
    if (!open())
        return -1;
    QByteArray reply;
    request(QByteArray(), reply); // a time-out leaves the reply empty, which is no object
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(reply, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        qCWarning(lcPinpadService, "terminal exchange: no JSON object in the answer (%d bytes)", int(reply.size()));
        return -1;
    }
    answer = doc.object();
    return 0;
}

int ZPINPADManage::registerTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result)
{
    Q_UNUSED(request);
    QJsonObject answer;
    if (terminalExchange(answer) != 0)
        return -1;
    return registrationResult(answer, result);
}

int ZPINPADManage::unregisterTerminal(nuv::TransactionRecord &request, nuv::TransactionRecord &result)
{
    // The same exchange: the peer knows what it was asked for.
    return registerTerminal(request, result);
}

int ZPINPADManage::getTerminalStatus(nuv::TransactionRecord &request, nuv::TransactionRecord &result)
{
    Q_UNUSED(request);
    QJsonObject answer;
    if (terminalExchange(answer) != 0)
        return -1;
    copyJsonMember(answer, QString::fromLatin1(_Status_), result);
    copyJsonMember(answer, QStringLiteral("DeviceStatus"), result);
    copyJsonMember(answer, QStringLiteral("SN"), result);
    if (answer.contains(QString::fromLatin1(_ErrorCode_))
        && answer.value(QString::fromLatin1(_ErrorCode_)).toString().toInt() == TAMRIX_ERR_PINPAD_BUSY)
        return -2;
    if (answer.contains(QStringLiteral("MESSAGE")))
        return -1;
    return 0;
}

} // namespace pinpad
