#include "settings.h"

#include "appdir.h"
#include "logging.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace nuv {

namespace {

QString resolvePath(const QString &appDir, const QString &value)
{
    if (value.isEmpty())
        return QString();
    return QFileInfo(value).isAbsolute() ? QDir::cleanPath(value) : QDir::cleanPath(appDir + QLatin1Char('/') + value);
}

} // namespace

QString Settings::filePath()
{
    return applicationDirectory() + QStringLiteral("/conf/nuvsdk.ini");
}

Settings Settings::load()
{
    const QString appDir = applicationDirectory();
    Settings s;
    s.pinpadLink = QStringLiteral("bluetooth");
    s.pinpadCaCertificates = resolvePath(appDir, QStringLiteral("certificate/PinPad/ca/CA_CERT.PEM"));

    const QString path = filePath();
    if (!QFileInfo::exists(path))
        return s;
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        qCWarning(lcSdk, "settings file %s cannot be read; using defaults", qPrintable(path));
        return s;
    }

    s.supportContact = ini.value(QStringLiteral("support/contact")).toString();
    s.gatewayCaCertificates = resolvePath(appDir, ini.value(QStringLiteral("gateway/caCertificates")).toString());
    const QVariant reverse = ini.value(QStringLiteral("gateway/reverseInDoubt"));
    if (reverse.isValid()) {
        const QString word = reverse.toString().trimmed().toLower();
        if (word == QLatin1String("true") || word == QLatin1String("1") || word == QLatin1String("yes"))
            s.reverseInDoubt = true;
        else if (word == QLatin1String("false") || word == QLatin1String("0") || word == QLatin1String("no"))
            s.reverseInDoubt = false;
        else
            qCWarning(lcSdk, "setting gateway/reverseInDoubt is not true or false; using true");
    }

    const QString link = ini.value(QStringLiteral("pinpad/link"), s.pinpadLink).toString().trimmed().toLower();
    if (link == QLatin1String("bluetooth") || link == QLatin1String("tls"))
        s.pinpadLink = link;
    else
        qCWarning(lcSdk, "setting pinpad/link has an unknown value; using bluetooth");

    s.pinpadHost = ini.value(QStringLiteral("pinpad/host")).toString().trimmed();
    const QVariant port = ini.value(QStringLiteral("pinpad/port"));
    if (port.isValid()) {
        bool ok = false;
        const int value = port.toString().trimmed().toInt(&ok);
        if (ok && value > 0 && value < 65536)
            s.pinpadPort = value;
        else
            qCWarning(lcSdk, "setting pinpad/port is not a port number; ignoring it");
    }
    s.pinpadAddress = ini.value(QStringLiteral("pinpad/address")).toString().trimmed();
    const QString pinpadCa = ini.value(QStringLiteral("pinpad/caCertificates")).toString();
    if (!pinpadCa.isEmpty())
        s.pinpadCaCertificates = resolvePath(appDir, pinpadCa);
    // An unquoted value with commas reads as a list: each item is a rule of its own.
    const QVariant rules = ini.value(QStringLiteral("log/rules"));
    s.logRules = rules.type() == QVariant::StringList ? rules.toStringList().join(QLatin1Char(';')) : rules.toString();
    return s;
}

} // namespace nuv
