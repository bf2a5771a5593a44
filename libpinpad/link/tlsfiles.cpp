/*
 * Serves certificates and keys from memory and goes back to the file only when its stamp has
 * changed. Certificates and keys each have their own cache built from one template, which differs
 * only in the parser it is given. The system's CA list is kept separately under its own mutex, and
 * setSystemCaSource() makes the next request read it again.
 */
#include "tlsfiles.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSslConfiguration>

#include <atomic>
#include <optional>

namespace nuv {
namespace tls {

namespace {

struct Stamp
{
    qint64 modifiedMs = -1;
    qint64 size = -1;
    bool operator==(const Stamp &o) const { return modifiedMs == o.modifiedMs && size == o.size; }
};

template <typename Parsed>
class PemCache
{
public:
    using Parser = Parsed (*)(const QByteArray &);

    explicit PemCache(Parser parser) : m_parser(parser) {}

    Parsed get(const QString &path)
    {
        const QFileInfo info(path);
        if (path.isEmpty() || !info.isFile())
            return Parsed();
        // Taken before the file is read. If the file is replaced in between, the older stamp is
        // stored with the newer content, and the next call sees a difference and parses again.
        const Stamp stamp{info.lastModified().toMSecsSinceEpoch(), info.size()};
        // Held through reading and parsing, so threads asking for the same new file parse it once;
        // requests for other files in this cache wait meanwhile.
        QMutexLocker lock(&m_mutex);
        auto it = m_entries.constFind(path);
        if (it != m_entries.constEnd() && it->stamp == stamp)
            return it->parsed;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return Parsed();
        const Parsed parsed = m_parser(file.readAll());
        s_parses.fetch_add(1);
        // An unusable file is remembered too: its empty result is returned until the stamp
        // changes.
        m_entries.insert(path, Entry{stamp, parsed});
        return parsed;
    }

    // Each instantiation has its own counter, which is why pemParseCount() adds two.
    static std::atomic<int> s_parses;

private:
    struct Entry
    {
        Stamp stamp;
        Parsed parsed;
    };
    Parser m_parser;
    QMutex m_mutex;
    QHash<QString, Entry> m_entries;
};

template <typename Parsed>
std::atomic<int> PemCache<Parsed>::s_parses{0};

QList<QSslCertificate> parseCertificates(const QByteArray &pem)
{
    return QSslCertificate::fromData(pem, QSsl::Pem);
}

QSslKey parseRsaKey(const QByteArray &pem)
{
    // No passphrase is given, so an encrypted key comes out null.
    return QSslKey(pem, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
}

PemCache<QList<QSslCertificate>> &certificateCache()
{
    // Never destroyed: a transaction's thread may still read it while the process exits.
    static auto *cache = new PemCache<QList<QSslCertificate>>(parseCertificates);
    return *cache;
}

PemCache<QSslKey> &keyCache()
{
    static auto *cache = new PemCache<QSslKey>(parseRsaKey);
    return *cache;
}

QMutex g_systemMutex;
std::function<QList<QSslCertificate>()> g_systemSource;
// The optional tells "not read yet" from "read and empty", so an empty store is not read again.
std::optional<QList<QSslCertificate>> g_systemList;

} // namespace

QList<QSslCertificate> certificatesFromFile(const QString &path)
{
    return certificateCache().get(path);
}

QSslKey rsaKeyFromFile(const QString &path)
{
    return keyCache().get(path);
}

int pemParseCount()
{
    return PemCache<QList<QSslCertificate>>::s_parses.load() + PemCache<QSslKey>::s_parses.load();
}

QList<QSslCertificate> systemCaCertificates()
{
    QMutexLocker lock(&g_systemMutex);
    // Reading and parsing the system's store takes a quarter of a second: once a process.
    if (!g_systemList)
        g_systemList = g_systemSource ? g_systemSource() : QSslConfiguration::systemCaCertificates();
    return *g_systemList;
}

void setSystemCaSource(std::function<QList<QSslCertificate>()> source)
{
    QMutexLocker lock(&g_systemMutex);
    g_systemSource = std::move(source);
    g_systemList.reset();
}

} // namespace tls
} // namespace nuv
