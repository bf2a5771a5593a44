#pragma once
// The journal of money in flight: what settling a transaction needs after its process has
// gone, on disk before each step that follows a change of its state.
//
// One file per transaction, "<id>.entry", replaced whole: the new text goes to "<id>.tmp",
// which is flushed to the disk, renamed over the entry, and the folder flushed in turn. A
// transaction that has sent nothing yet ("started") has only its ".tmp", not flushed: a
// restart drops it all the same. A
// power cut leaves the old entry or the new one; an unfinished ".tmp" never replaced
// anything. Each file carries a checksum of its text, so that an entry damaged by other
// means (a file system that lost the order of writes, a copy cut short, a foreign file) is
// told from a good one. An entry holds the merchant and terminal, "SourceTraceNum",
// "TransType", the amounts, the "GTRC" acted on, the gateway's "NewGTRC" and the state:
// never card data, never the password.
//
// One process at a time: the folder is locked (flock on "journal.lock") for the life of the
// process that first wrote to it; another process finds it in use.
//
// Threads: every member may be called from any thread.

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace nuv {

struct JournalEntry
{
    enum class State {
        Started,         // made, nothing written to the gateway yet
        Sent,            // the request may have left; no answer read
        Approved,        // approved by the gateway, not completed
        Completed,       // approved and completed: it stands
        Reversing,       // a Void of it has begun
        Reversed,        // the gateway confirmed the Void
        ReversalFailed,  // no attempt to void it brought an answer; tried again later
        ReversalRefused, // the gateway answered the Void with a refusal: settled, as it said
    };

    QString id;
    QString gmid, gtid, sourceTraceNum, transType, gtrc, newGtrc;
    QMap<QString, QString> amounts; // "MainAmt", "TipAmt", ... as the request gave them
    State state = State::Started;
    QString reversalText; // why the last reversal failed

    // The file's text, and back; false for anything that is not a whole, unaltered entry.
    QByteArray encode() const;
    static bool decode(const QByteArray &bytes, JournalEntry &entry);

    static QString stateName(State state);
};

class Journal
{
public:
    enum class Status { Ready, Unavailable, InUse };

    // The journal of the folder the settings name (`journal/dir`), one per folder and process.
    static std::shared_ptr<Journal> configured();

    explicit Journal(const QString &folder);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    QString folder() const { return m_folder; }
    // Ready once the folder is made, locked and read; tried again on each call until then
    // (the other process may have ended, the disk may have room again).
    Status open();

    // A new entry ("started") for a transaction of this process, written to the folder (not
    // made durable) before the call returns; false when it could not be (the journal is not
    // ready, or the write failed).
    bool begin(JournalEntry &entry);
    // Replaces the entry on disk; false when the write failed (the old text stands).
    bool write(const JournalEntry &entry);
    // The entry is settled: its file goes. True also when it was not there.
    bool remove(const QString &id);
    // A transaction of this process is over but its entry stays (a reversal failed): it is
    // settled with those a former process left.
    void release(const QString &id);

    // Entries of the merchant and terminal that no transaction of this process owns and that
    // `which` picks; each is the caller's until it gives it back with remove() or release().
    QList<JournalEntry> claim(const QString &gmid, const QString &gtid,
                              const std::function<bool(const JournalEntry &)> &which);
    // Every entry of the merchant and terminal, owned or not (read-only).
    QList<JournalEntry> entries(const QString &gmid, const QString &gtid) const;
    // Whether an entry is owned by a transaction of this process.
    bool owned(const QString &id) const;

    // One at a time per merchant and terminal: settling holds it.
    std::unique_lock<std::mutex> settlingLock(const QString &gmid, const QString &gtid);

private:
    bool writeFile(const JournalEntry &entry, bool durable = true);
    void readFolder();
    void setAside(const QString &name, const QString &why);

    const QString m_folder;
    mutable std::mutex m_mutex;
    Status m_status = Status::Unavailable;
    int m_lockFd = -1;
    QMap<QString, JournalEntry> m_entries; // by id: what is on disk (a started one, in its .tmp)
    std::set<QString> m_owned;             // ids a transaction of this process holds
    std::map<QString, std::unique_ptr<std::mutex>> m_settling;
    int m_counter = 0;
};

} // namespace nuv
