#include "settings.h"

#include "appdir.h"
#include "logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace nuv {

namespace {

// Whether a file that could not be opened failed for the process's descriptor limit rather
// than for anything of the file: asked again, of a file that is always there.
bool outOfDescriptors()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

// What a key may hold; the reader checks a value against its kind.
enum class Kind {
    Text, // anything
    Path, // a file that must be readable, relative to the app dir or absolute
    Link, // "bluetooth" or "tls"
    Port, // 1 to 65535
    Bool, // true/false, yes/no, on/off, 1/0
};

struct KnownKey
{
    const char *name; // "section/key", as QSettings names it
    Kind kind;
};

// Every key of conf/nuvsdk.ini. A key added here is known to the reader (no "unknown key"
// warning) and its value is checked by its kind; load() reads it into its field.
const KnownKey kKnownKeys[] = {
    {"support/contact", Kind::Text},
    {"gateway/caCertificates", Kind::Path},
    {"gateway/reverseInDoubt", Kind::Bool},
    {"pinpad/link", Kind::Link},
    {"pinpad/host", Kind::Text},
    {"pinpad/port", Kind::Port},
    {"pinpad/address", Kind::Text},
    {"pinpad/caCertificates", Kind::Path},
    {"log/rules", Kind::Text},
    {"journal/dir", Kind::Text},
};

QString resolvePath(const QString &appDir, const QString &value)
{
    if (value.isEmpty())
        return QString();
    return QFileInfo(value).isAbsolute() ? QDir::cleanPath(value) : QDir::cleanPath(appDir + QLatin1Char('/') + value);
}

QString textOf(const QVariant &value)
{
    // An unquoted value with commas reads as a list.
    return value.type() == QVariant::StringList ? value.toStringList().join(QLatin1Char(',')) : value.toString();
}

// The truth values a Bool key takes (lower case); false, `value` untouched, for anything else.
bool boolValue(const QString &text, bool &value)
{
    static const struct
    {
        const char *word;
        bool value;
    } words[] = {
        {"true", true},   {"yes", true}, {"on", true},   {"1", true},
        {"false", false}, {"no", false}, {"off", false}, {"0", false},
    };
    for (const auto &w : words) {
        if (text == QLatin1String(w.word)) {
            value = w.value;
            return true;
        }
    }
    return false;
}

// Checks every key of the file against the table; says what is wrong once per process.
void checkKeys(const QSettings &ini, const QString &path, const QString &appDir)
{
    const QString where = QStringLiteral("settings file %1: ").arg(path);
    for (const QString &key : ini.allKeys()) {
        const KnownKey *known = nullptr;
        for (const KnownKey &k : kKnownKeys) {
            if (key == QLatin1String(k.name))
                known = &k;
        }
        if (!known) {
            // QSettings files keys outside any section under "General".
            const QString shown = key.startsWith(QLatin1String("General/")) ? key.mid(8) : key;
            warnOnce(lcSdk(),
                     where
                         + QStringLiteral("unknown key %1; it is ignored (known keys: %2)")
                               .arg(shown, Settings::knownKeys().join(QLatin1String(", "))));
            continue;
        }
        const QString value = textOf(ini.value(key)).trimmed();
        if (value.isEmpty())
            continue; // an empty value is the default
        switch (known->kind) {
        case Kind::Text: break;
        case Kind::Path: {
            const QString file = resolvePath(appDir, value);
            QFile probe(file);
            if (probe.open(QIODevice::ReadOnly))
                break;
            // The process's limit, not the deployment's file: said as what it is, each time.
            if (outOfDescriptors())
                qCWarning(lcSdk(),
                          "%s%s names %s, which could not be opened now: the process is out of file "
                          "descriptors",
                          qPrintable(where), qPrintable(key), qPrintable(file));
            else
                warnOnce(lcSdk(),
                         where
                             + QStringLiteral("%1 names %2, which cannot be read; no certificate it should "
                                              "hold is trusted")
                                   .arg(key, file));
            break;
        }
        case Kind::Link:
            if (value.toLower() != QLatin1String("bluetooth") && value.toLower() != QLatin1String("tls"))
                warnOnce(lcSdk(),
                         where
                             + QStringLiteral("%1 has the unknown value \"%2\" (bluetooth or tls); using "
                                              "bluetooth")
                                   .arg(key, value));
            break;
        case Kind::Port: {
            bool ok = false;
            const int port = value.toInt(&ok);
            if (!ok || port <= 0 || port >= 65536)
                warnOnce(
                    lcSdk(),
                    where
                        + QStringLiteral("%1 is \"%2\", not a port number (1 to 65535); ignoring it").arg(key, value));
            break;
        }
        case Kind::Bool:
            if (bool ignored = false; !boolValue(value.toLower(), ignored))
                warnOnce(lcSdk(),
                         where + QStringLiteral("%1 is \"%2\", not true or false; using the default").arg(key, value));
            break;
        }
    }
}

} // namespace

QString Settings::filePath()
{
    return applicationDirectory() + QStringLiteral("/conf/nuvsdk.ini");
}

QStringList Settings::knownKeys()
{
    QStringList keys;
    for (const KnownKey &k : kKnownKeys)
        keys << QString::fromLatin1(k.name);
    return keys;
}

Settings Settings::load()
{
    const QString appDir = applicationDirectory();
    Settings s;
    s.pinpadLink = QStringLiteral("bluetooth");
    s.pinpadCaCertificates = resolvePath(appDir, QStringLiteral("certificate/PinPad/ca/CA_CERT.PEM"));
    s.journalDir = resolvePath(appDir, QStringLiteral("journal"));

    const QString path = filePath();
    if (!QFileInfo::exists(path))
        return s;
    s.fileFound = true;
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        if (outOfDescriptors())
            qCWarning(lcSdk(),
                      "settings file %s could not be opened now: the process is out of file descriptors; "
                      "using defaults",
                      qPrintable(path));
        else
            warnOnce(lcSdk(), QStringLiteral("settings file %1 cannot be read; using defaults").arg(path));
        return s;
    }
    checkKeys(ini, path, appDir);

    s.supportContact = ini.value(QStringLiteral("support/contact")).toString();
    s.gatewayCaCertificates = resolvePath(appDir, ini.value(QStringLiteral("gateway/caCertificates")).toString());
    // A value that is no truth value keeps the default (checkKeys has said so, once).
    const QVariant reverse = ini.value(QStringLiteral("gateway/reverseInDoubt"));
    if (reverse.isValid())
        boolValue(reverse.toString().trimmed().toLower(), s.reverseInDoubt);

    const QString link = ini.value(QStringLiteral("pinpad/link"), s.pinpadLink).toString().trimmed().toLower();
    if (link == QLatin1String("bluetooth") || link == QLatin1String("tls"))
        s.pinpadLink = link;

    s.pinpadHost = ini.value(QStringLiteral("pinpad/host")).toString().trimmed();
    const QVariant port = ini.value(QStringLiteral("pinpad/port"));
    if (port.isValid()) {
        bool ok = false;
        const int value = port.toString().trimmed().toInt(&ok);
        if (ok && value > 0 && value < 65536)
            s.pinpadPort = value;
    }
    s.pinpadAddress = ini.value(QStringLiteral("pinpad/address")).toString().trimmed();
    const QString pinpadCa = ini.value(QStringLiteral("pinpad/caCertificates")).toString();
    if (!pinpadCa.isEmpty())
        s.pinpadCaCertificates = resolvePath(appDir, pinpadCa);
    // An unquoted value with commas reads as a list: each item is a rule of its own.
    const QVariant rules = ini.value(QStringLiteral("log/rules"));
    const QString journal = ini.value(QStringLiteral("journal/dir")).toString().trimmed();
    if (!journal.isEmpty())
        s.journalDir = resolvePath(appDir, journal);
    s.logRules = rules.type() == QVariant::StringList ? rules.toStringList().join(QLatin1Char(';')) : rules.toString();
    return s;
}

void Settings::warnIfLinkDefaulted() const
{
    if (!fileFound)
        warnOnce(lcSdk(),
                 QStringLiteral("no conf/nuvsdk.ini in %1; using the Bluetooth pinpad").arg(applicationDirectory()));
}

} // namespace nuv
