// The journal of money in flight: its files, what a process finds that another left (whole,
// cut short, damaged), settling at the next money request, the inquiry, and the journal's
// own faults (a folder that cannot be written, a full disk, a second process).
#include "fakes.h"
#include "journal.h"
#include "logcapture.h"
#include "journalsettler.h"
#include "nuvsdk.h"
#include "paymentworker.h"
#include "tracenumbers.h"
#include "transactionjournal.h"
#include "waits.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <csignal>
#include <memory>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using nuv::Journal;
using nuv::JournalEntry;
using nuv::TransactionJournal;
using nuv::TransactionRecord;

namespace {

// Builds an entry in a given state without touching a journal. The merchant and terminal default
// to M1 and T1, the pair that request() uses, so a plain entry is one that such a request has to
// settle. Pass another gtid for an entry it must leave alone.
JournalEntry entryOf(const QString &id, JournalEntry::State state, const QString &trace, const QString &newGtrc,
                     const QString &gmid = QStringLiteral("M1"), const QString &gtid = QStringLiteral("T1"))
{
    JournalEntry e;
    e.id = id;
    e.gmid = gmid;
    e.gtid = gtid;
    e.sourceTraceNum = trace;
    e.transType = QStringLiteral("Sale");
    e.newGtrc = newGtrc;
    e.amounts.insert(QStringLiteral("MainAmt"), QStringLiteral("1000"));
    e.state = state;
    return e;
}

// What a process that went left behind: the file as the journal writes it.
void leave(const QString &folder, const JournalEntry &entry)
{
    // On a fresh application directory the journal folder is not there yet, because no Journal has
    // been opened when an entry is left.
    QDir().mkpath(folder);
    // The file name repeats the id inside the entry. A file whose name and id disagree is set
    // aside when the journal is read, so both have to come from the same entry.
    QFile f(folder + QLatin1Char('/') + entry.id + QStringLiteral(".entry"));
    // A failed QVERIFY here returns from leave() only: the test is marked as failed, but its body
    // runs on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(entry.encode());
}

// A new request by the same merchant and terminal as entryOf() gives. Its password is
// recognisable, so a Void sent while settling can be shown to carry this request's password; an
// entry has no password to give.
TransactionRecord request(const QString &type = QStringLiteral("Sale"), const QString &trace = QStringLiteral("N1"))
{
    return {{"GMID", "M1"},    {"GTID", "T1"}, {"GMPW", "new-password"}, {"TransType", type}, {"SourceTraceNum", trace},
            {"MainAmt", "500"}};
}

// The inquiry's lists are JSON text inside a string field. A missing key, or text that does not
// parse, gives an empty array, so a check for an empty list does not tell "none" from "field
// absent".
QJsonArray arrayOf(const TransactionRecord &answer, const char *key)
{
    return QJsonDocument::fromJson(answer.value(QString::fromLatin1(key)).toUtf8()).array();
}

// An item without a trace number still adds an empty string, so a held entry that has none can be
// counted. Sorting makes the comparison independent of the order in which the journal lists its
// entries.
QStringList tracesOf(const QJsonArray &items)
{
    QStringList traces;
    for (const QJsonValue &v : items)
        traces << v.toObject().value(QStringLiteral("SourceTraceNum")).toString();
    traces.sort();
    return traces;
}

// 0 when a money request is refused with `code`, naming `folder`, and nothing was sent.
int refusedWith(int code, const QString &folder)
{
    // This runs inside a child process, where a QVERIFY failure would not reach the parent's test
    // result. Each check therefore has a return value of its own, 3 to 6, which shows up as the
    // exit status.
    FakeConnector connector;
    TransactionJournal money;
    TransactionRecord refusal;
    if (money.begin(request(), true, &connector, refusal))
        return 3;
    if (refusal.value("ErrorCode") != QString::number(code))
        return 4;
    if (!refusal.value("ErrorText").contains(folder))
        return 5;
    return connector.postCount() == 0 ? 0 : 6;
}

// Runs `body` in a child process and returns its exit status (0: every check held).
int inChild(const std::function<int()> &body)
{
    // Changed limits, user ids and signal handling stay in the child and cannot spoil later tests.
    // The child leaves through _exit, which runs no destructors or exit handlers, so it does not
    // remove the temporary directory the parent still uses.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 100 plus the signal number, so a crash cannot be mistaken
    // for one of the small codes the bodies return. Signal 11, for example, gives 111.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

} // namespace

// Each test function, and each row of a data-driven one, starts with an application directory of
// its own, named through NUVSDK_APP_DIR. Tests put files there with leave(), then either open a
// Journal on the folder directly or go through TransactionJournal, which finds the folder from the
// environment.
class TestJournal : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_app;
    // Collects warning lines across the whole run. init() empties it, so the counts from
    // warningsNaming() cover the current test or row only.
    std::unique_ptr<nuvtest::LogCapture> m_log;
    // The default place, used when no setting names another; folderComesFromTheSetting() checks
    // that the code under test agrees.
    QString journalFolder() const { return m_app->path() + QStringLiteral("/journal"); }

private slots:
    void initTestCase()
    {
        m_log = std::make_unique<nuvtest::LogCapture>(QStringLiteral("nuv.*.warning=true"));
        nuv::waits::setTestDivisor(100);
    }
    void cleanupTestCase() { m_log.reset(); }
    // Qt Test calls this before each data row as well as before each plain test. The known trace
    // numbers live in the process and not in the folder, so they are cleared too: otherwise T50
    // from an earlier row of settlingVoidsWhatWasLeft() would still be known in the row that
    // expects it to be free.
    void init()
    {
        m_app = std::make_unique<QTemporaryDir>();
        qputenv("NUVSDK_APP_DIR", QFile::encodeName(m_app->path()));
        nuv::tracenumbers::clearForTesting();
        m_log->clear();
    }
    // Sits among the slots but is not run as a test, since Qt Test picks only slots that return
    // void and take no parameters. It counts lines, so a line naming the text twice counts once.
    int warningsNaming(const QString &text) const
    {
        int n = 0;
        for (const QString &line : m_log->lines())
            n += line.contains(text) ? 1 : 0;
        return n;
    }

    void entryRoundTripsAndRefusesAnyChange()
    {
        // A failed reversal can fill the reversal text as well as the trace number and reference,
        // so the round trip covers those optional fields too.
        JournalEntry e = entryOf(QStringLiteral("1-2-3"), JournalEntry::State::ReversalFailed, QStringLiteral("77"),
                                 QStringLiteral("G9"));
        e.reversalText = QStringLiteral("no answer");
        const QByteArray bytes = e.encode();
        JournalEntry back;
        QVERIFY(JournalEntry::decode(bytes, back));
        // Encoding the decoded entry again and comparing bytes covers whatever encode() writes,
        // without a field-by-field comparison here.
        QCOMPARE(back.encode(), bytes);
        // Any single byte changed is no entry.
        for (int i = 0; i < bytes.size(); ++i) {
            // Flipping the lowest bit often gives another plausible character: '0' (0x30) becomes
            // '1' (0x31). A changed amount or trace number would still look well formed, so
            // decode() has to notice the change itself and cannot rely on the text failing to
            // parse.
            QByteArray changed = bytes;
            changed[i] = char(changed[i] ^ 0x01);
            JournalEntry e2;
            QVERIFY2(!JournalEntry::decode(changed, e2), qPrintable(QStringLiteral("byte %1").arg(i)));
        }
    }

    // A power cut while the last entry was written: its file cut at every byte. As the
    // unfinished ".tmp" beside the entry it was to replace, the old entry is settled once; as
    // the entry itself (a file system that lost the order of writes), it is set aside, not voided.
    void tornLastRecord_data()
    {
        // True puts the cut bytes in the ".tmp" file beside a whole old entry; false puts them in
        // the ".entry" file with nothing beside it.
        QTest::addColumn<bool>("asTemp");
        QTest::newRow("unfinished replacement") << true;
        QTest::newRow("entry itself cut short") << false;
    }
    void tornLastRecord()
    {
        QFETCH(bool, asTemp);
        // The old state has only a trace number and the new one adds reference G10. The Void that
        // goes out therefore shows which of the two states was read.
        const JournalEntry before =
            entryOf(QStringLiteral("10-1-1"), JournalEntry::State::Sent, QStringLiteral("T10"), {});
        JournalEntry after = before;
        after.state = JournalEntry::State::Approved;
        after.newGtrc = QStringLiteral("G10");
        const QByteArray full = after.encode();
        // Starts at 0, an empty file, and ends one byte short of the whole, so no round holds a
        // complete new entry.
        for (int cut = 0; cut < full.size(); ++cut) {
            // init() does not run between the rounds of this loop, so each cut gets its own
            // directory; files left by one cut would otherwise be settled in the next.
            QTemporaryDir dir;
            const QString folder = dir.path();
            if (asTemp)
                leave(folder, before);
            QFile f(folder + (asTemp ? QStringLiteral("/10-1-1.tmp") : QStringLiteral("/10-1-1.entry")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(full.left(cut));
            f.close();

            Journal journal(folder);
            // Damage to single files does not stop the journal from opening. Only the entries
            // concerned are dropped or set aside.
            QCOMPARE(journal.open(), Journal::Status::Ready);
            // What was never finished is no entry: gone as the journal is read.
            QVERIFY(!QFile::exists(folder + "/10-1-1.tmp"));
            FakeConnector connector;
            // Called directly, without a TransactionJournal, so the posts counted are the
            // settling's alone. The request supplies the merchant, terminal and password.
            nuv::settleJournal(journal, request(), &connector);
            const QString where = QStringLiteral("cut at %1").arg(cut);
            // An entry cut short cannot say what was sent or whether it was completed, so nothing
            // is voided on its word. With the old entry intact there is one Void.
            QCOMPARE(connector.postCount(), asTemp ? 1 : 0);
            if (asTemp) {
                // The old state: in doubt, voided by its trace number.
                QCOMPARE(connector.lastPosted.value("SourceTraceNum"), QStringLiteral("T10"));
                // A GTRC here would have to be G10, taken from the unfinished file. Even when that
                // file lacks only its last byte, the old entry is the one that counts.
                QVERIFY2(!connector.lastPosted.contains("GTRC"), qPrintable(where));
                // Settled: a second settling sends nothing.
                nuv::settleJournal(journal, request(), &connector);
                // The count runs on over both calls, so 1 means that the second call added
                // nothing.
                QCOMPARE(connector.postCount(), 1);
            } else {
                QVERIFY2(QFile::exists(folder + "/10-1-1.entry.damaged"), qPrintable(where));
                QVERIFY2(!QFile::exists(folder + "/10-1-1.entry"), qPrintable(where));
            }
        }
    }

    // Damaged and foreign entries are warned about once, kept under another name, and the
    // others are read.
    void damagedEntriesAreSetAsideOnce()
    {
        const QString folder = journalFolder();
        leave(folder, entryOf(QStringLiteral("20-1-1"), JournalEntry::State::Sent, QStringLiteral("T20"), {}));
        QDir().mkpath(folder);
        // Readable JSON that names the same merchant and a known state, yet is not what encode()
        // writes. Looking like an entry is not enough to be taken as one.
        const QByteArray foreign = "{\"GMID\":\"M1\",\"state\":\"sent\"}\n";
        QFile f(folder + QStringLiteral("/30-1-1.entry"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(foreign);
        f.close();
        // A good entry under another entry's name is not taken either.
        QFile renamed(folder + QStringLiteral("/40-1-1.entry"));
        QVERIFY(renamed.open(QIODevice::WriteOnly));
        renamed.write(entryOf(QStringLiteral("41-1-1"), JournalEntry::State::Sent, QStringLiteral("T41"), {}).encode());
        renamed.close();

        // The first round renames the two bad files; the second finds only the good entry under a
        // name it reads. That is why each warning is counted once and not twice. The Journal goes
        // at the end of each round, which gives up its lock for the next.
        for (int round = 0; round < 2; ++round) {
            Journal journal(folder);
            QCOMPARE(journal.open(), Journal::Status::Ready);
            // Only 20-1-1 counts. The renamed file's contents are valid and belong to M1 and T1 as
            // well, so taking it would make this 2.
            QCOMPARE(journal.entries(QStringLiteral("M1"), QStringLiteral("T1")).size(), 1);
        }
        QCOMPARE(warningsNaming(QStringLiteral("30-1-1.entry")), 1);
        QCOMPARE(warningsNaming(QStringLiteral("40-1-1.entry")), 1);
        QFile aside(folder + QStringLiteral("/30-1-1.entry.damaged"));
        QVERIFY(aside.open(QIODevice::ReadOnly));
        // The bytes are kept exactly as found, so what was in the damaged file can still be
        // examined afterwards.
        QCOMPARE(aside.readAll(), foreign);
        QVERIFY(QFile::exists(folder + QStringLiteral("/40-1-1.entry.damaged")));
    }

    // What a process left, settled before the next money request of the merchant and terminal.
    void settlingVoidsWhatWasLeft_data()
    {
        // The state travels as an int and is cast back in the test.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("newGtrc");
        // An empty string and "-" differ: empty means a Void goes out without a GTRC field, found
        // by its trace number alone, while "-" means that nothing is posted.
        QTest::addColumn<QString>("voidGtrc"); // "-": no Void at all
        QTest::addColumn<QString>("left");     // the state afterwards, "" when the entry is gone
        QTest::addColumn<bool>("traceHeld");   // its trace number may not be taken again

        QTest::newRow("in doubt: by trace") << int(JournalEntry::State::Sent) << ""
                                            << ""
                                            << "reversed" << true;
        QTest::newRow("approved, not completed: by NewGTRC") << int(JournalEntry::State::Approved) << "G5"
                                                             << "G5"
                                                             << "reversed" << true;
        // The process went while its Void was under way, so it is unknown whether the gateway
        // acted on it. The Void is sent again.
        QTest::newRow("reversal begun") << int(JournalEntry::State::Reversing) << "G5"
                                        << "G5"
                                        << "reversed" << true;
        QTest::newRow("reversal failed") << int(JournalEntry::State::ReversalFailed) << ""
                                         << ""
                                         << "reversed" << true;
        // The sale was finished, so settling must not take it back. The entry stays until an
        // inquiry has reported it.
        QTest::newRow("completed: it stands") << int(JournalEntry::State::Completed) << "G5"
                                              << "-"
                                              << "completed" << true;
        // Nothing reached the gateway, so there is nothing to void or to report, and T50 is free
        // to be used again.
        QTest::newRow("started: never sent") << int(JournalEntry::State::Started) << ""
                                             << "-"
                                             << "" << false;
    }
    void settlingVoidsWhatWasLeft()
    {
        QFETCH(int, state);
        QFETCH(QString, newGtrc);
        QFETCH(QString, voidGtrc);
        QFETCH(QString, left);
        QFETCH(bool, traceHeld);
        leave(journalFolder(),
              entryOf(QStringLiteral("50-1-1"), JournalEntry::State(state), QStringLiteral("T50"), newGtrc));
        // Another terminal's entry is not this request's to settle.
        leave(journalFolder(),
              entryOf(QStringLiteral("51-1-1"), JournalEntry::State::Sent, QStringLiteral("T51"), {},
                      QStringLiteral("M1"), QStringLiteral("T2")));
        FakeConnector connector;
        TransactionJournal tj;
        TransactionRecord refusal;
        // begin() settles what was left before it returns, and does not send the new request
        // itself. The posts counted below are therefore Voids only.
        QVERIFY(tj.begin(request(), true, &connector, refusal));
        if (voidGtrc == QLatin1String("-")) {
            QCOMPARE(connector.postCount(), 0);
        } else {
            QCOMPARE(connector.postCount(), 1);
            const TransactionRecord v = connector.lastPosted;
            QCOMPARE(v.value("TransType"), QStringLiteral("Void"));
            QCOMPARE(v.value("GMPW"), QStringLiteral("new-password")); // the new request's
            QCOMPARE(v.value("SourceTraceNum"), QStringLiteral("T50"));
            QCOMPARE(v.value("GTRC"), voidGtrc);
            // value() gives an empty string for a missing field as well, so the comparison above
            // would pass with an empty GTRC present. This one checks that the field is really left
            // out.
            QCOMPARE(v.contains("GTRC"), !voidGtrc.isEmpty());
        }
        // Searched by id and not counted, because the request begun above can have an entry of its
        // own under the same merchant and terminal. If 50-1-1 is gone, the name stays empty, as
        // the row for a started entry expects.
        const auto held = Journal::configured()->entries(QStringLiteral("M1"), QStringLiteral("T1"));
        QString found;
        for (const JournalEntry &e : held) {
            if (e.id == QLatin1String("50-1-1"))
                found = JournalEntry::stateName(e.state);
        }
        QCOMPARE(found, left);
        // Terminal T2's entry is in doubt too, but it waits for a request from T2.
        QCOMPARE(Journal::configured()->entries(QStringLiteral("M1"), QStringLiteral("T2")).size(), 1);
        QCOMPARE(nuv::tracenumbers::isKnown(QStringLiteral("M1"), QStringLiteral("T1"), QStringLiteral("T50")),
                 traceHeld);
        tj.ended();
    }

    // The reversal's rule: "079" counts as done; any answer settles the entry (a refusal as
    // "fail"); no answer leaves it, and the next money request or batch tries again.
    void failedSettlingIsTriedAgain_data()
    {
        QTest::addColumn<QString>("firstAnswer"); // a response code, or "118" for no answer
        // Only silence is worth repeating: a refusal is an answer and ends the attempts after one
        // post.
        QTest::addColumn<int>("firstPosts");
        QTest::addColumn<bool>("doneAtFirst");
        QTest::addColumn<QString>("reversalStatus");
        QTest::newRow("approved") << "000" << 1 << true << "success";
        QTest::newRow("already reversed") << "079" << 1 << true << "success";
        QTest::newRow("refused: unknown to the gateway") << "012" << 1 << true << "fail";
        QTest::newRow("no answer: three attempts") << "118" << 3 << false << "fail";
    }
    void failedSettlingIsTriedAgain()
    {
        QFETCH(QString, firstAnswer);
        QFETCH(int, firstPosts);
        QFETCH(bool, doneAtFirst);
        QFETCH(QString, reversalStatus);
        leave(journalFolder(),
              entryOf(QStringLiteral("60-1-1"), JournalEntry::State::Approved, QStringLiteral("T60"),
                      QStringLiteral("G60")));
        FakeConnector connector;
        // The unanswered case needs an error for each of the three attempts: errorCode for the
        // first and two more in later. The "000" row keeps the connector's own default answer.
        if (firstAnswer == QLatin1String("118")) {
            connector.errorCode = firstAnswer;
            connector.later = {{{}, "118"}, {{}, "118"}};
        } else if (firstAnswer != QLatin1String("000")) {
            connector.answer = {{"Status", "fail"}, {"ResponseCode", firstAnswer}, {"ResponseText", "NO"}};
        }
        {
            TransactionJournal tj;
            TransactionRecord refusal;
            // begin() succeeds in the unanswered row too. An entry that could not be settled stays
            // held but does not stop the merchant's new sale.
            QVERIFY(tj.begin(request(), true, &connector, refusal));
            tj.ended();
        }
        QCOMPARE(connector.postCount(), firstPosts);
        TransactionRecord answer;
        TransactionJournal inquiry;
        QVERIFY(inquiry.inquire({{"GMID", "M1"}, {"GTID", "T1"}, {"TransType", "JournalInquiry"}}, answer));
        inquiry.ended();
        QCOMPARE(tracesOf(arrayOf(answer, _JournalSettled_)), doneAtFirst ? QStringList{"T60"} : QStringList());
        QCOMPARE(tracesOf(arrayOf(answer, _JournalHeld_)), doneAtFirst ? QStringList() : QStringList{"T60"});
        // The two comparisons above have made sure that the chosen list has its one item, so
        // first() is not called on an empty array.
        const QJsonObject item = arrayOf(answer, doneAtFirst ? _JournalSettled_ : _JournalHeld_).first().toObject();
        QCOMPARE(item.value("ReversalStatus").toString(), reversalStatus);
        QCOMPARE(item.value("ReversalText").toString().isEmpty(), reversalStatus == QLatin1String("success"));
        if (!doneAtFirst) {
            // The next request of the merchant and terminal tries again, and the gateway answers.
            FakeConnector later;
            TransactionJournal tj;
            TransactionRecord refusal;
            // The second argument is false for requests that are not new money, here a Batch. They
            // settle what was left all the same.
            QVERIFY(tj.begin(request(QStringLiteral("Batch")), false, &later, refusal));
            QCOMPARE(later.postCount(), 1);
            QCOMPARE(later.lastPosted.value("GTRC"), QStringLiteral("G60"));
        }
    }

    // Two money requests of one merchant and terminal at once: one of them settles, the other
    // waits until that Void is answered (its own request must not go out before) and finds
    // nothing left; one Void in all.
    void concurrentRequestsSettleOnce()
    {
        // Repeated because the outcome depends on how the two threads happen to meet.
        for (int round = 0; round < 10; ++round) {
            leave(journalFolder(),
                  entryOf(QStringLiteral("90-1-%1").arg(round), JournalEntry::State::Sent, QStringLiteral("T90"), {}));
            Journal::configured()->open();
            FakeConnector connector;
            // Keeps the Void unanswered until releaseHeld(), which holds open the time in which
            // the second request could slip past.
            connector.hold = true;
            // Counts the requests that have got past begin(). It is written by both threads and
            // read by the test's own, so it is atomic.
            std::atomic<int> through{0};
            auto post = [&](const QString &trace) {
                TransactionJournal tj;
                TransactionRecord refusal;
                QVERIFY(tj.begin(request(QStringLiteral("Sale"), trace), true, &connector, refusal));
                ++through;
                tj.ended();
            };
            // The trace numbers differ from each other and from T90, since one that is already
            // known may not be taken again.
            std::thread one(post, QStringLiteral("N1")), two(post, QStringLiteral("N2"));
            QTRY_COMPARE_WITH_TIMEOUT(connector.postCount(), 1, 5000);
            // Gives a request that wrongly went ahead the time to show itself. Checked at once,
            // the count could be 0 merely because the second thread had not got that far.
            QTest::qWait(30);
            QCOMPARE(through.load(), 0);
            connector.releaseHeld();
            one.join();
            two.join();
            QCOMPARE(through.load(), 2);
            QCOMPARE(connector.postCount(), 1);
            // init() does not run between rounds, so the directory and the variable naming it are
            // renewed by hand.
            m_app = std::make_unique<QTemporaryDir>(); // a fresh journal for the next round
            qputenv("NUVSDK_APP_DIR", QFile::encodeName(m_app->path()));
        }
    }

    // Each settled transaction is reported once; what is still held, every time.
    void inquiryReportsSettledOnce()
    {
        leave(journalFolder(), entryOf(QStringLiteral("70-1-1"), JournalEntry::State::Sent, QStringLiteral("T70"), {}));
        leave(journalFolder(),
              entryOf(QStringLiteral("71-1-1"), JournalEntry::State::Completed, QStringLiteral("T71"),
                      QStringLiteral("G71")));
        // No trace number, no reference: nothing can void it; it is held.
        leave(journalFolder(), entryOf(QStringLiteral("72-1-1"), JournalEntry::State::Sent, QString(), {}));
        FakeConnector connector;
        {
            TransactionJournal tj;
            TransactionRecord refusal;
            QVERIFY(tj.begin(request(), true, &connector, refusal));
            // Of the three entries only T70 leads to a post: T71 is completed, and 72-1-1 has
            // nothing to name the sale by. begin() succeeds even though that last one stays
            // unsettled.
            QCOMPARE(connector.postCount(), 1);
            tj.ended();
        }
        const TransactionRecord ask{{"GMID", "M1"}, {"GTID", "T1"}, {"TransType", "JournalInquiry"}};
        TransactionRecord first;
        TransactionJournal one;
        QVERIFY(one.inquire(ask, first));
        // A second inquiry before the first one's callback has returned reports none of them.
        TransactionRecord meanwhile;
        TransactionJournal two;
        QVERIFY(two.inquire(ask, meanwhile));
        two.ended();
        one.ended();
        TransactionRecord second;
        TransactionJournal three;
        QVERIFY(three.inquire(ask, second));
        three.ended();

        QCOMPARE(first.value("Status"), QStringLiteral("success"));
        // Both kinds of settled entry are reported: the sale that was voided and the one that
        // stands. The branches below tell them apart by trace number.
        QCOMPARE(tracesOf(arrayOf(first, _JournalSettled_)), (QStringList{"T70", "T71"}));
        for (const QJsonValue &v : arrayOf(first, _JournalSettled_)) {
            const QJsonObject o = v.toObject();
            if (o.value("SourceTraceNum") == QLatin1String("T70")) {
                QCOMPARE(o.value("ReversalStatus").toString(), QStringLiteral("success"));
                QCOMPARE(o.value("JournalState").toString(), QStringLiteral("reversed"));
            } else {
                QCOMPARE(o.value("NewGTRC").toString(), QStringLiteral("G71"));
                QCOMPARE(o.value("JournalState").toString(), QStringLiteral("completed"));
            }
        }
        QCOMPARE(tracesOf(arrayOf(meanwhile, _JournalSettled_)), QStringList());
        QCOMPARE(tracesOf(arrayOf(second, _JournalSettled_)), QStringList());
        // The one empty string is the missing trace number of 72-1-1. A list holding it differs
        // from an empty list, so this proves that the entry is in all three answers.
        for (const TransactionRecord &a : {first, meanwhile, second})
            QCOMPARE(tracesOf(arrayOf(a, _JournalHeld_)), QStringList{QString()});
    }

    // The entry of a keyed sale, at every step of its road: card data and the password
    // never reach the folder.
    void noCardDataOnDisk_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::newRow("approved") << "approved";
        QTest::newRow("declined") << "declined";
        QTest::newRow("in doubt, no answer to the reversal") << "in-doubt";
    }
    void noCardDataOnDisk()
    {
        QFETCH(QString, outcome);
        const TransactionRecord keyed{{"GMID", "M1"},
                                      {"GTID", "T1"},
                                      {"GMPW", "SecretPw9"},
                                      {"TransType", "Sale"},
                                      {"SourceTraceNum", "K1"},
                                      {"MainAmt", "1000"},
                                      {"Medium", "Credit"},
                                      {"AccountNum", "4111111111111111"},
                                      {"ExpDate", "1230"},
                                      {"CVV2", "123"},
                                      {"Track2", "4111111111111111=30121010000012345678"}};
        // "=3012" is the separator and expiry from Track2, so a track stored without its card
        // number is found too; "1230" is the keyed expiry date.
        QStringList secrets{"4111111111111111", "SecretPw9", "=3012", "1230"};
        FakeConnector connector;
        if (outcome == QLatin1String("declined"))
            connector.answer = {{"Status", "fail"}, {"ResponseCode", "051"}, {"ResponseText", "DECLINED"}};
        if (outcome == QLatin1String("in-doubt")) {
            // The same error meets the sale and each attempt to reverse it, so the entry ends as a
            // failed reversal and stays in the folder.
            connector.errorCode = "118";
        }
        // Every file of the folder, each time the connector is asked (a step is on disk by then).
        QStringList seen;
        // Reads whatever files are there, not just entries, so a temporary file left between two
        // steps is searched as well.
        auto scan = [&] {
            for (const QFileInfo &fi : QDir(journalFolder()).entryInfoList(QDir::Files)) {
                QFile f(fi.filePath());
                // A file can go between being listed and being opened, since the journal replaces
                // and removes its entries. That is no failure here.
                if (!f.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray bytes = f.readAll();
                for (const QString &s : secrets)
                    QVERIFY2(!bytes.contains(s.toLatin1()), qPrintable(fi.fileName() + " holds a secret"));
                seen << fi.fileName();
            }
        };
        // The connector belongs to the test's thread, which is blocked in wait() below. A queued
        // call would not run until the transaction was over; a direct one runs while the step's
        // files are still on disk.
        QObject::connect(&connector, &FakeConnector::finished, &connector, scan, Qt::DirectConnection);
        QObject::connect(&connector, &FakeConnector::error, &connector, scan, Qt::DirectConnection);
        auto *worker = new nuv::PaymentWorker(keyed, "1", nullptr, &connector);
        QThread thread;
        worker->moveToThread(&thread);
        // started is emitted in the new thread, so the direct connection runs the whole payment
        // there.
        QObject::connect(&thread, &QThread::started, worker, &nuv::PaymentWorker::onProcess, Qt::DirectConnection);
        QObject::connect(worker, &nuv::PaymentWorker::over, &thread, &QThread::quit, Qt::DirectConnection);
        // The thread carries out pending deletions as it finishes, so the worker is freed in its
        // own thread before wait() returns.
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
        QObject::connect(worker, &nuv::PaymentWorker::error, worker, scan, Qt::DirectConnection);
        QObject::connect(worker, &nuv::PaymentWorker::finished, worker, scan, Qt::DirectConnection);
        thread.start();
        QVERIFY(thread.wait(10000));
        // Without this the test would pass on an empty folder, where there is nothing to search.
        QVERIFY(!seen.isEmpty());
        scan();
        // Gone once settled; a failed reversal stays.
        QCOMPARE(QDir(journalFolder()).entryList({"*.entry"}).size(), outcome == QLatin1String("in-doubt") ? 1 : 0);
    }

    // The state on disk as each step begins: "sent" as the request is handed to the connector,
    // "completed" with the gateway's reference as the application is told, "reversing" as
    // the Void goes out; gone after the callback, or kept when no Void was answered.
    void stateOnDiskAtEachStep_data()
    {
        QTest::addColumn<QString>("saleAnswer"); // "" approved, else the error code
        // One state for each post, in order, read before the connector handles it.
        QTest::addColumn<QStringList>("atPosts");
        QTest::addColumn<QString>("atCallback");
        QTest::addColumn<int>("entriesAfter");
        // "completed G1" joins the state and the reference that the fake connector's default
        // answer gives. By then the approval is on disk, so a process that goes during the
        // callback leaves a sale that stands.
        QTest::newRow("approved") << "" << QStringList{"sent"} << "completed G1" << 0;
        // Four posts: the sale itself, then three attempts at the Void. The entry already says
        // "reversing" at the first of them, so a process that goes in between leaves a sale known
        // to need reversing.
        QTest::newRow("in doubt, reversal unanswered")
            << "118" << QStringList{"sent", "reversing", "reversing", "reversing"} << "reversal-failed" << 1;
    }
    void stateOnDiskAtEachStep()
    {
        QFETCH(QString, saleAnswer);
        QFETCH(QStringList, atPosts);
        QFETCH(QString, atCallback);
        QFETCH(int, entriesAfter);
        // Decodes the files and does not ask the running journal, so it shows what another process
        // would find after a crash and not what this one holds in memory. Several entries would be
        // joined by commas.
        auto stateOnDisk = [this] {
            QStringList states;
            for (const QFileInfo &fi : QDir(journalFolder()).entryInfoList({"*.entry"}, QDir::Files)) {
                QFile f(fi.filePath());
                JournalEntry e;
                if (f.open(QIODevice::ReadOnly) && JournalEntry::decode(f.readAll(), e))
                    states << (JournalEntry::stateName(e.state) + (e.newGtrc.isEmpty() ? QString() : " " + e.newGtrc));
            }
            return states.join(QLatin1Char(','));
        };
        // Looks at the disk before handing the record on. Looking after the base call could show a
        // later state and would miss an entry written too late, after its request had gone out.
        struct Watching : FakeConnector
        {
            std::function<QString()> look;
            QStringList seen;
            int run_transaction(TransactionRecord record, QString &id) override
            {
                seen << look();
                return FakeConnector::run_transaction(record, id);
            }
        } connector;
        connector.look = stateOnDisk;
        // An empty code lets the sale be approved. "118" applies to each post, as no later answers
        // are set.
        connector.errorCode = saleAnswer;
        QString atEnd;
        auto *worker = new nuv::PaymentWorker({{"GMID", "M1"},
                                               {"GTID", "T1"},
                                               {"GMPW", "pw"},
                                               {"TransType", "Sale"},
                                               {"SourceTraceNum", "S1"},
                                               {"MainAmt", "100"},
                                               {"Medium", "Credit"},
                                               {"AccountNum", "4111111111111111"},
                                               {"ExpDate", "1230"}},
                                              "1", nullptr, &connector);
        QThread thread;
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &nuv::PaymentWorker::onProcess, Qt::DirectConnection);
        QObject::connect(worker, &nuv::PaymentWorker::over, &thread, &QThread::quit, Qt::DirectConnection);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
        // The payment ends in one signal or the other, so both record the state. The connection is
        // direct, so the entry is read during the callback, before the worker goes on to remove
        // it.
        for (auto signal : {&nuv::PaymentWorker::finished, &nuv::PaymentWorker::error})
            QObject::connect(
                worker, signal, worker, [&] { atEnd = stateOnDisk(); }, Qt::DirectConnection);
        thread.start();
        QVERIFY(thread.wait(10000));
        // The list was filled in the worker's thread. It is read only after wait() has seen that
        // thread end.
        QCOMPARE(connector.seen, atPosts);
        QCOMPARE(atEnd, atCallback);
        QCOMPARE(QDir(journalFolder()).entryList({"*.entry"}).size(), entriesAfter);
    }

    // A transaction that has sent nothing leaves nothing that a restart must read, and no
    // file once it ends; its first state that matters ("sent") stands alone on disk.
    void startLeavesNothingToSettle_data()
    {
        QTest::addColumn<QString>("then");
        QTest::newRow("ended before sending") << "ended";
        QTest::newRow("process gone before sending") << "gone";
        QTest::newRow("sent") << "sent";
    }
    void startLeavesNothingToSettle()
    {
        QFETCH(QString, then);
        const QString folder = journalFolder();
        // Hidden files are listed too, so a leftover under a dotted name would not go unnoticed.
        const auto files = [&] { return QDir(folder).entryList(QDir::Files | QDir::Hidden); };
        auto journal = std::make_unique<Journal>(folder);
        QCOMPARE(journal->open(), Journal::Status::Ready);
        // The id is left empty because begin() fills it in. The steps below use entry.id to remove
        // or find the entry.
        JournalEntry entry = entryOf(QString(), JournalEntry::State::Started, QStringLiteral("T90"), {});
        QVERIFY(journal->begin(entry));
        // An entry that has only been started has no ".entry" file, the only kind a restart would
        // take as a transaction.
        QCOMPARE(QDir(folder).entryList({"*.entry"}), QStringList());
        if (then == QLatin1String("ended")) {
            QVERIFY(journal->remove(entry.id));
            // The lock file belongs to the open journal and not to a transaction, so it remains.
            QCOMPARE(files(), QStringList{"journal.lock"});
            return;
        }
        if (then == QLatin1String("sent")) {
            entry.state = JournalEntry::State::Sent;
            QVERIFY(journal->write(entry));
            // The exact list matters: whatever begin() may have put on disk is gone once the
            // "sent" entry stands there.
            QCOMPARE(files(), (QStringList{entry.id + ".entry", "journal.lock"}));
            QFile f(folder + QLatin1Char('/') + entry.id + QStringLiteral(".entry"));
            QVERIFY(f.open(QIODevice::ReadOnly));
            JournalEntry onDisk;
            QVERIFY(JournalEntry::decode(f.readAll(), onDisk));
            QCOMPARE(onDisk.state, JournalEntry::State::Sent);
            return;
        }
        // The old journal has to go before the new one opens. While it lives it holds the lock,
        // and open() would not give Ready.
        journal.reset(); // the process went: its lock with it
        Journal next(folder);
        QCOMPARE(next.open(), Journal::Status::Ready);
        QCOMPARE(next.entries(QStringLiteral("M1"), QStringLiteral("T1")).size(), 0);
        FakeConnector connector;
        nuv::settleJournal(next, request(), &connector);
        QCOMPARE(connector.postCount(), 0);
        QCOMPARE(files(), QStringList{"journal.lock"});
    }

    // A journal that cannot be written refuses money requests before anything goes out;
    // follow-ups still run.
    void unwritableJournalRefusesMoney_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("read-only folder") << "read-only";
        QTest::newRow("full disk") << "full";
    }
    void unwritableJournalRefusesMoney()
    {
        QFETCH(QString, fault);
        const QString folder = journalFolder();
        // Made beforehand, so the fault met in the child is a folder that exists but cannot be
        // written, not one that is missing.
        QVERIFY(QDir().mkpath(folder));
        // In a child because neither the change of user nor the lowered hard limit can be taken
        // back by an ordinary process. A status of 2 means that the set-up failed, not a check.
        const int status = inChild([&]() -> int {
            if (fault == QLatin1String("read-only")) {
                QFile::setPermissions(folder,
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther);
                // QTemporaryDir makes its directory for the owner only. After the change to
                // another user the journal folder could not even be reached, so others are given
                // read and search rights here.
                QFile::setPermissions(m_app->path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::ExeOther);
                if (::geteuid() == 0 && ::setuid(65534) != 0) // root writes anywhere: become nobody
                    return 2;
            } else {
                // Going over the file size limit raises SIGXFSZ, which ends the process by
                // default. Once ignored, the write just fails, much as it does on a full disk.
                std::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{64, 64}; // smaller than an entry
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    return 2;
            }
            if (const int refused = refusedWith(TAMRIX_ERR_JOURNAL_UNAVAILABLE, folder))
                return refused;
            FakeConnector connector;
            TransactionRecord refusal;
            TransactionJournal followUp;
            // A follow-up is begun with false and must go through although its step cannot be
            // recorded. Only new money is refused.
            if (!followUp.begin(request(QStringLiteral("Void")), false, &connector, refusal))
                return 7;
            return 0;
        });
        QCOMPARE(status, 0);
    }

    // The disk fills up after the card was read: the request is not written to the gateway,
    // the pinpad hears a decline, and the application 193.
    void diskFullBeforeTheRequestIsWritten()
    {
        const QString folder = journalFolder();
        const int status = inChild([&]() -> int {
            // Lowers the limit as the card is read: begin() has already succeeded by then, and the
            // entry is still to be written as sent. Setting it earlier would have the request
            // refused at the start, the case the test above covers.
            struct FillingTerminal : FakeTerminal
            {
                int run_transaction(TransactionRecord &record, QString &id) override
                {
                    std::signal(SIGXFSZ, SIG_IGN);
                    const rlimit limit{64, 64};
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                    return FakeTerminal::run_transaction(record, id);
                }
            } terminal;
            terminal.finalizeErrorCode = QString::number(TAMRIX_ERR_JOURNAL_UNAVAILABLE); // as the pinpad hands it back
            FakeConnector connector;
            QString code;
            auto *worker = new nuv::PaymentWorker(request(), "1", &terminal, &connector);
            QThread thread;
            worker->moveToThread(&thread);
            QObject::connect(&thread, &QThread::started, worker, &nuv::PaymentWorker::onProcess, Qt::DirectConnection);
            QObject::connect(worker, &nuv::PaymentWorker::over, &thread, &QThread::quit, Qt::DirectConnection);
            QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater, Qt::DirectConnection);
            QObject::connect(
                worker, &nuv::PaymentWorker::error, worker,
                [&](const QString &, const QString &, const TransactionRecord &r) {
                    code = r.value("ErrorCode") + " " + r.value("ErrorText");
                },
                Qt::DirectConnection);
            thread.start();
            if (!thread.wait(10000))
                return 2;
            if (connector.postCount() != 0)
                return 3;
            // Exactly one finalize, for the transaction id given to the worker. A pinpad left
            // without it would still be waiting for the outcome.
            if (terminal.finalizeIds != QStringList{"1"})
                return 4; // the pinpad is told
            // Code and text are joined by a space, so the code is matched whole and not as the
            // beginning of a longer number.
            if (!code.startsWith(QString::number(TAMRIX_ERR_JOURNAL_UNAVAILABLE) + " "))
                return 5;
            // The text has to name the folder, so that whoever reads the message knows where the
            // disk is full.
            return code.contains(folder) ? 0 : 6;
        });
        QCOMPARE(status, 0);
    }

    // Two processes on one application directory: the second refuses money requests with 194
    // until the first has gone.
    void secondProcessFindsTheJournalInUse()
    {
        leave(journalFolder(), entryOf(QStringLiteral("80-1-1"), JournalEntry::State::Sent, QStringLiteral("T80"), {}));
        // Held by the parent for as long as the first child runs, so that child is the second
        // process.
        auto first = std::make_unique<Journal>(journalFolder());
        QCOMPARE(first->open(), Journal::Status::Ready);
        const int status = inChild([&]() -> int {
            // The first process's entries are not voided from here either.
            return refusedWith(TAMRIX_ERR_JOURNAL_IN_USE, journalFolder());
        });
        // 0 includes the check that nothing was posted: T80 may still be in progress in the
        // process that owns the journal.
        QCOMPARE(status, 0);
        first.reset();
        const int after = inChild([&]() -> int {
            FakeConnector connector;
            TransactionJournal money;
            TransactionRecord refusal;
            // With the lock free, the request goes through and settles T80 first, which is the
            // single post. The operands must keep this order, as begin() is what makes the count
            // 1.
            return money.begin(request(), true, &connector, refusal) && connector.postCount() == 1 ? 0 : 3;
        });
        QCOMPARE(after, 0);
    }

    // A relative folder is taken from the application directory and not from the current one. The
    // setting is looked up at each call of configured(): within one process the folder follows the
    // file as it appears and is removed again.
    void folderComesFromTheSetting()
    {
        QVERIFY(QDir(m_app->path()).mkpath("conf"));
        QFile ini(m_app->path() + "/conf/nuvsdk.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[journal]\ndir=elsewhere/j\n");
        ini.close();
        QCOMPARE(Journal::configured()->folder(), m_app->path() + "/elsewhere/j");
        QVERIFY(ini.remove());
        QCOMPARE(Journal::configured()->folder(), journalFolder());
    }
};

// Needs no display, but still gives the application object and event loop that the threads and
// timed waits rely on. The moc file is included below because the Q_OBJECT class is declared in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestJournal)
#include "tst_journal.moc"
