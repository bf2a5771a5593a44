#include "journal.h"
#include "tracenumbers.h"

#include "logging.h"
#include "settings.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nuv {

namespace {

const char kMagic[] = "nuvsdk-journal 1 ";
const char kLockName[] = "journal.lock";

// The amounts an entry keeps, as the request names them.
const char *const kAmountKeys[] = {"MainAmt", "IncTaxAmt", "TipAmt", "IncCashBackAmt", "ExtraChargeAmt"};

const struct
{
    JournalEntry::State state;
    const char *name;
} kStateNames[] = {
    {JournalEntry::State::Started, "started"},
    {JournalEntry::State::Sent, "sent"},
    {JournalEntry::State::Approved, "approved"},
    {JournalEntry::State::Completed, "completed"},
    {JournalEntry::State::Reversing, "reversing"},
    {JournalEntry::State::Reversed, "reversed"},
    {JournalEntry::State::ReversalFailed, "reversal-failed"},
    {JournalEntry::State::ReversalRefused, "reversal-refused"},
};

bool stateOf(const QString &name, JournalEntry::State &state)
{
    for (const auto &s : kStateNames) {
        if (name == QLatin1String(s.name)) {
            state = s.state;
            return true;
        }
    }
    return false;
}

// Only what our own ids are made of, so that an id read from a file names no other path.
bool isId(const QString &id)
{
    if (id.isEmpty() || id.size() > 64)
        return false;
    for (const QChar c : id) {
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('-')))
            return false;
    }
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

QString JournalEntry::stateName(State state)
{
    for (const auto &s : kStateNames) {
        if (s.state == state)
            return QString::fromLatin1(s.name);
    }
    return QString();
}

QByteArray JournalEntry::encode() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("GMID"), gmid);
    o.insert(QStringLiteral("GTID"), gtid);
    o.insert(QStringLiteral("SourceTraceNum"), sourceTraceNum);
    o.insert(QStringLiteral("TransType"), transType);
    o.insert(QStringLiteral("GTRC"), gtrc);
    o.insert(QStringLiteral("NewGTRC"), newGtrc);
    for (auto it = amounts.constBegin(); it != amounts.constEnd(); ++it)
        o.insert(it.key(), it.value());
    o.insert(QStringLiteral("state"), stateName(state));
    if (!reversalText.isEmpty())
        o.insert(QStringLiteral("ReversalText"), reversalText);
    const QByteArray body = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    return QByteArray(kMagic) + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() + '\n' + body;
}

bool JournalEntry::decode(const QByteArray &bytes, JournalEntry &entry)
{
    const int lineEnd = bytes.indexOf('\n');
    if (lineEnd < 0 || !bytes.startsWith(kMagic) || !bytes.endsWith('\n'))
        return false;
    const QByteArray sum = bytes.mid(int(sizeof(kMagic)) - 1, lineEnd - int(sizeof(kMagic)) + 1);
    const QByteArray body = bytes.mid(lineEnd + 1);
    if (QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() != sum)
        return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    JournalEntry e;
    e.id = o.value(QStringLiteral("id")).toString();
    e.gmid = o.value(QStringLiteral("GMID")).toString();
    e.gtid = o.value(QStringLiteral("GTID")).toString();
    e.sourceTraceNum = o.value(QStringLiteral("SourceTraceNum")).toString();
    e.transType = o.value(QStringLiteral("TransType")).toString();
    e.gtrc = o.value(QStringLiteral("GTRC")).toString();
    e.newGtrc = o.value(QStringLiteral("NewGTRC")).toString();
    e.reversalText = o.value(QStringLiteral("ReversalText")).toString();
    for (const char *key : kAmountKeys) {
        const QString k = QString::fromLatin1(key);
        if (o.contains(k))
            e.amounts.insert(k, o.value(k).toString());
    }
    if (!isId(e.id) || e.gmid.isEmpty() || e.gtid.isEmpty()
        || !stateOf(o.value(QStringLiteral("state")).toString(), e.state))
        return false;
    entry = e;
    return true;
}

std::shared_ptr<Journal> Journal::configured()
{
    static std::mutex mutex;
    // Never destroyed: a transaction's thread may still write while the process ends.
    static auto &journals = *new QMap<QString, std::shared_ptr<Journal>>;
    const QString folder = Settings::load().journalDir;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<Journal> &journal = journals[folder];
    if (!journal)
        journal = std::make_shared<Journal>(folder);
    return journal;
}

Journal::Journal(const QString &folder) : m_folder(QDir::cleanPath(folder)) {}

Journal::~Journal()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd); // the lock goes with it
}

Journal::Status Journal::open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_status == Status::Ready)
        return m_status;
    if (!QDir().mkpath(m_folder)) {
        warnOnce(lcSdk(), QStringLiteral("journal folder %1 cannot be made").arg(m_folder));
        return m_status = Status::Unavailable;
    }
    if (m_lockFd < 0) {
        const QByteArray path = QFile::encodeName(m_folder + QLatin1Char('/') + QLatin1String(kLockName));
        m_lockFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lockFd < 0) {
            warnOnce(lcSdk(),
                     QStringLiteral("journal folder %1 cannot be written (%2)")
                         .arg(m_folder, QString::fromLocal8Bit(std::strerror(errno))));
            return m_status = Status::Unavailable;
        }
    }
    // Held for the life of the process; it goes by itself when the process does, however
    // the process ends.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        warnOnce(lcSdk(), QStringLiteral("journal folder %1 is in use by another process").arg(m_folder));
        return m_status = Status::InUse;
    }
    readFolder();
    return m_status = Status::Ready;
}

void Journal::readFolder()
{
    const QDir dir(m_folder);
    // Every ".tmp" is a write that a former process did not finish (the entry it was to
    // replace stands as it was), or a transaction of it that never got past "started". It is
    // no entry, and nobody else writes here (the lock).
    for (const QString &name : dir.entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden))
        QFile::remove(dir.filePath(name));
    for (const QString &name : dir.entryList({QStringLiteral("*.entry")}, QDir::Files | QDir::Hidden)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            setAside(name, QStringLiteral("cannot be read"));
            continue;
        }
        // An entry is a few hundred bytes; anything far larger is none of ours.
        const QByteArray bytes = file.read(64 * 1024);
        file.close();
        JournalEntry entry;
        if (!JournalEntry::decode(bytes, entry) || name != entry.id + QLatin1String(".entry")) {
            setAside(name, QStringLiteral("is damaged or not a journal entry"));
            continue;
        }
        if (entry.state == JournalEntry::State::Started) {
            // Nothing of it reached the gateway.
            QFile::remove(dir.filePath(name));
            continue;
        }
        m_entries.insert(entry.id, entry);
        // The gateway may hold a transaction by this number: a new request must not take it,
        // or a timeout reversal by it could void the wrong one.
        if (!entry.sourceTraceNum.isEmpty() && entry.state != JournalEntry::State::ReversalRefused)
            tracenumbers::markKnown(entry.gmid, entry.gtid, entry.sourceTraceNum,
                                    entry.state == JournalEntry::State::Sent ? tracenumbers::State::InDoubt
                                                                             : tracenumbers::State::Approved);
    }
    syncFolder(m_folder);
}

void Journal::setAside(const QString &name, const QString &why)
{
    const QDir dir(m_folder);
    QString aside = name + QLatin1String(".damaged");
    for (int n = 1; QFileInfo::exists(dir.filePath(aside)); ++n)
        aside = name + QStringLiteral(".damaged.%1").arg(n);
    QFile::rename(dir.filePath(name), dir.filePath(aside));
    warnOnce(lcSdk(),
             QStringLiteral("journal entry %1 %2; kept as %3, not settled").arg(dir.filePath(name), why, aside));
}

bool Journal::begin(JournalEntry &entry)
{
    if (open() != Status::Ready)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entry.id = QStringLiteral("%1-%2-%3").arg(QDateTime::currentMSecsSinceEpoch()).arg(::getpid()).arg(++m_counter);
    }
    // "Started" need not outlive the process: nothing of it has reached the gateway, and a
    // restart drops it unread. Its text goes to the ".tmp" only, not flushed and not renamed:
    // the write still shows, before the card is read, that the folder takes one, and the
    // first state that matters ("sent") is made durable by write().
    if (!writeFile(entry, false))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.insert(entry.id, entry);
    m_owned.insert(entry.id);
    return true;
}

bool Journal::write(const JournalEntry &entry)
{
    if (!writeFile(entry))
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.insert(entry.id, entry);
    return true;
}

bool Journal::writeFile(const JournalEntry &entry, bool durable)
{
    const QString base = m_folder + QLatin1Char('/') + entry.id;
    const QByteArray temp = QFile::encodeName(base + QLatin1String(".tmp"));
    const QByteArray final = QFile::encodeName(base + QLatin1String(".entry"));
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        ok = writeAll(fd, entry.encode()) && (!durable || ::fsync(fd) == 0);
        ok = ::close(fd) == 0 && ok;
    }
    if (!durable && ok)
        return true;
    ok = ok && ::rename(temp.constData(), final.constData()) == 0 && syncFolder(m_folder);
    if (!ok) {
        const int error = errno;
        ::unlink(temp.constData());
        qCWarning(lcSdk, "journal folder %s cannot be written (%s)", qPrintable(m_folder), std::strerror(error));
    }
    return ok;
}

bool Journal::remove(const QString &id)
{
    const QByteArray path = QFile::encodeName(m_folder + QLatin1Char('/') + id + QLatin1String(".entry"));
    // The folder is not flushed: should a power cut bring a removed entry back, it comes back
    // in a settled state ("completed", "reversed", "reversal-refused": reported once more) or
    // as a declined request's "sent", whose Void by trace number the gateway refuses.
    const bool ok = ::unlink(path.constData()) == 0 || errno == ENOENT;
    // A transaction that never got past "started" has only its ".tmp".
    ::unlink(QFile::encodeName(m_folder + QLatin1Char('/') + id + QLatin1String(".tmp")).constData());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_owned.erase(id);
    if (ok)
        m_entries.remove(id);
    return ok;
}

void Journal::release(const QString &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_owned.erase(id);
}

QList<JournalEntry> Journal::claim(const QString &gmid, const QString &gtid,
                                   const std::function<bool(const JournalEntry &)> &which)
{
    QList<JournalEntry> claimed;
    if (open() != Status::Ready)
        return claimed;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const JournalEntry &e : qAsConst(m_entries)) {
        if (e.gmid == gmid && e.gtid == gtid && !m_owned.count(e.id) && which(e)) {
            m_owned.insert(e.id);
            claimed << e;
        }
    }
    return claimed;
}

QList<JournalEntry> Journal::entries(const QString &gmid, const QString &gtid) const
{
    QList<JournalEntry> found;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const JournalEntry &e : m_entries) {
        if (e.gmid == gmid && e.gtid == gtid)
            found << e;
    }
    return found;
}

bool Journal::owned(const QString &id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_owned.count(id) > 0;
}

std::unique_lock<std::mutex> Journal::settlingLock(const QString &gmid, const QString &gtid)
{
    std::mutex *mutex;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::unique_ptr<std::mutex> &slot = m_settling[gmid + QLatin1Char('\n') + gtid];
        if (!slot)
            slot = std::make_unique<std::mutex>();
        mutex = slot.get();
    }
    return std::unique_lock<std::mutex>(*mutex);
}

} // namespace nuv
