// Signature capture on the pinpad's screen: whether the model can, the signing form, and
// reading the signature back in blocks.
#include "zpinpadmanage.h"

#include "zmessage.h"
#include "appdir.h"
#include "logging.h"
#include "waits.h"

#include <QFileInfo>
#include <QSettings>

namespace pinpad {

namespace {

// Keeps the block loop inside variables 700 to 709, so it can't run on to 712, which holds the
// count.
constexpr int kMaxSignatureBlocks = 10;

QString signatureSupportList()
{
    return nuv::applicationDirectory() + QStringLiteral("/conf/com.morvane.gateway.pinpadNameList.ini");
}

} // namespace

bool ZPINPADManage::isPinPadSupportSignatrue()
{
    QByteArray reply;
    QString model;
    if (!request(ZMessage::buildDeviceReferenceID(), reply) || !ZMessage::parseDeviceReference(reply, model))
        return false;
    return isdevicaNameInList(model);
}

// An empty name would leave only the group prefix as the key, so it is refused before the lookup,
// as is a missing list file.
bool ZPINPADManage::isdevicaNameInList(const QString &name)
{
    const QString path = signatureSupportList();
    if (name.isEmpty() || !QFileInfo::exists(path))
        return false;
    QSettings list(path, QSettings::IniFormat);
    const QString key = QStringLiteral("DeviceSupportELECSignature/") + name;
    if (!list.contains(key))
        return false;
    const QString value = list.value(key).toString().trimmed();
    // A listed model counts as supported unless its value is empty, "0" or "false" in any letter
    // case: " 0 " is trimmed and refused, while "1" or "yes" passes.
    return !(value.isEmpty() || value == QLatin1String("0")
             || value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

bool ZPINPADManage::displayElecSignature()
{
    QByteArray reply;
    return request(ZMessage::buildElecSignReqMsg(), reply, nuv::waits::kPinpadSignatureMs)
        && reply.startsWith(ZMessage::kSignatureAnswer);
}

// Variable 712 gives the number of blocks and block i is read from variable 700 + i, so a count of
// 3 reads 700, 701 and 702. The joined bytes are returned as hex, two characters per byte.
QByteArray ZPINPADManage::getElecSignature()
{
    QByteArray reply;
    QByteArray value;
    if (!request(ZMessage::buildVariableRequest_29_Message(QStringLiteral("712")), reply)
        || !ZMessage::parseVariableResponse_29_Message(reply, value))
        return QByteArray();
    bool ok = false;
    const int blocks = value.toInt(&ok, 10);
    if (!ok || blocks <= 0 || blocks > kMaxSignatureBlocks)
        return QByteArray();

    // One block that fails discards those already read, so the caller gets the whole signature or
    // an empty array.
    QByteArray signature;
    for (int i = 0; i < blocks; ++i) {
        if (!request(ZMessage::buildVariableRequest_29_Message(QString::number(700 + i)), reply)
            || !ZMessage::parseVariableResponse_29_Message(reply, value))
            return QByteArray();
        signature.append(value);
    }
    return signature.toHex();
}

} // namespace pinpad
