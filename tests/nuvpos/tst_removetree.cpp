// nuvpos's clean-up of its folders, which the SDK of the same process may still be writing in
// when a stop signal comes.
#include "removetree.h"

#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The folders nuvpos makes: a few levels deep, files at each.
bool makeTree(const QString &root)
{
    for (const char *sub : {"journal", "conf", "certificate/PinPad/ca"}) {
        if (!QDir(root).mkpath(QLatin1String(sub)))
            return false;
    }
    for (const char *file : {"journal/seed", "conf/nuvsdk.ini", "certificate/PinPad/ca/CA_CERT.PEM", "gateway.log"}) {
        QFile f(root + QLatin1Char('/') + QLatin1String(file));
        if (!f.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

QStringList entriesOf(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// While it lives, the process can open only `free` more descriptors (none of its own are
// closed): the limit is lowered and the rest taken by /dev/null.
class FewDescriptors
{
public:
    explicit FewDescriptors(int free)
    {
        if (free < 0 || getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return;
        int highest = 2;
        for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System))
            highest = qMax(highest, name.toInt());
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(highest + 1 + 32);
        if (lowered.rlim_cur > m_saved.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0)
            return;
        m_lowered = true;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_taken.push_back(fd);
        for (int i = 0; i < free && !m_taken.empty(); ++i) {
            ::close(m_taken.back());
            m_taken.pop_back();
        }
    }
    ~FewDescriptors()
    {
        for (const int fd : m_taken)
            ::close(fd);
        if (m_lowered)
            setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool ok() const { return m_lowered && !m_taken.empty(); }

private:
    rlimit m_saved{};
    bool m_lowered = false;
    std::vector<int> m_taken;
};

// The fatal-signal handler of the tests below: it finishes the removal and says it has.
nuvpos::GuardedTree *g_tree = nullptr;
std::atomic<bool> g_handled{false};

void onFatal(int)
{
    g_tree->removeFromSignalHandler();
    g_handled = true;
}

bool waitFor(const std::function<bool()> &condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 20000)
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace

class TestRemoveTree : public QObject
{
    Q_OBJECT

    // A writer as the journal is: files only, in a folder that exists; it stops once the
    // folder has gone.
    static void writeUntilGone(const QByteArray &folder, std::atomic<int> &made)
    {
        for (int i = 0; i < 100000; ++i) {
            const QByteArray name = folder + "/entry-" + QByteArray::number(i);
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            ::close(fd);
            ++made;
        }
    }

private slots:
    void removesEverything_data()
    {
        QTest::addColumn<bool>("writer");    // a thread adds files to journal/ meanwhile
        QTest::addColumn<bool>("link");      // the tree holds a link to a folder outside it
        QTest::addColumn<QString>("suffix"); // how the folder is named to removeTree
        QTest::addColumn<int>("descriptors"); // how many the process can still open; -1 any
        QTest::newRow("quiet") << false << false << "" << -1;
        QTest::newRow("trailing slash") << false << false << "/" << -1;
        QTest::newRow("a writer in journal/") << true << false << "" << -1;
        QTest::newRow("a link out of the tree") << false << true << "" << -1;
        QTest::newRow("one descriptor left to open") << false << false << "" << 1;
    }

    void removesEverything()
    {
        QFETCH(bool, writer);
        QFETCH(bool, link);
        QFETCH(QString, suffix);
        QFETCH(int, descriptors);
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        QVERIFY(QDir(outside.path()).mkpath(QStringLiteral("kept")));
        // Rounds: a writer wins the race with one folder's rmdir now and then, not every time.
        for (int round = 0; round < (writer ? 40 : 1); ++round) {
            QTemporaryDir parent;
            QVERIFY(parent.isValid());
            const QString root = parent.path() + QStringLiteral("/nuvpos-run");
            QVERIFY(makeTree(root));
            if (link)
                QVERIFY(QFile::link(outside.path() + QStringLiteral("/kept"), root + QStringLiteral("/link")));
            std::atomic<int> made{0};
            std::thread thread;
            if (writer) {
                thread =
                    std::thread(writeUntilGone, QFile::encodeName(root + QStringLiteral("/journal")), std::ref(made));
                while (made.load() < 50)
                    std::this_thread::yield();
            }
            {
                const FewDescriptors few(descriptors);
                QVERIFY(descriptors < 0 || few.ok());
                nuvpos::removeTree(QString(root + suffix).toStdString());
            }
            if (thread.joinable())
                thread.join();
            QVERIFY2(!QFileInfo::exists(root), qPrintable(QStringLiteral("round %1").arg(round)));
            // Nothing is left beside it either (the folder it was moved to on its way out).
            QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
        }
        QVERIFY(QFileInfo(outside.path() + QStringLiteral("/kept")).isDir());
    }

    // A fatal signal while the folder is removed: the handler removes it by whichever name
    // it has then, and nothing is left beside it either, the moment the handler returns.
    void fatalSignalFinishesTheRemoval_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("before the removal began") << "before";
        QTest::newRow("on another thread, between the move and the walk") << "other thread";
        QTest::newRow("on the removing thread, between the move and the walk") << "same thread";
    }

    void fatalSignalFinishesTheRemoval()
    {
        QFETCH(QString, when);
        QTemporaryDir parent;
        QVERIFY(parent.isValid());
        const QString root = parent.path() + QStringLiteral("/nuvpos-run");
        QVERIFY(makeTree(root));
        nuvpos::GuardedTree tree;
        QVERIFY(tree.set(root.toStdString()));
        g_tree = &tree;
        g_handled = false;
        struct sigaction action
        {}, saved{};
        action.sa_handler = onFatal;
        sigemptyset(&action.sa_mask);
        QCOMPARE(sigaction(SIGUSR2, &action, &saved), 0);
        const auto restore = qScopeGuard([&saved] {
            sigaction(SIGUSR2, &saved, nullptr);
            qunsetenv("NUVPOS_TEST_HOLD_AFTER_MOVE");
        });

        if (when == QLatin1String("before")) {
            tree.removeFromSignalHandler();
            QCOMPARE(entriesOf(parent.path()), QStringList());
            tree.remove(); // the ordinary clean-up, still to come, finds nothing to move
            QCOMPARE(entriesOf(parent.path()), QStringList());
            return;
        }
        // The removal holds once the folder has been moved aside, until it has gone.
        qputenv("NUVPOS_TEST_HOLD_AFTER_MOVE", "20");
        std::atomic<pthread_t> removing{};
        std::thread thread([&tree, &removing] {
            removing = pthread_self();
            tree.remove();
        });
        const auto join = qScopeGuard([&thread] { thread.join(); });
        const bool moved = waitFor([&] {
            const QStringList entries = entriesOf(parent.path());
            return entries.size() == 1 && entries.first().startsWith(QLatin1String(".nuvpos-removing-"));
        });
        QVERIFY(moved);
        // Not emptied yet: the files are all there, under the other name.
        const QString aside = parent.path() + QLatin1Char('/') + entriesOf(parent.path()).first();
        QVERIFY(QFileInfo::exists(aside + QStringLiteral("/certificate/PinPad/ca/CA_CERT.PEM")));
        if (when == QLatin1String("other thread")) {
            onFatal(SIGUSR2);
        } else {
            QCOMPARE(pthread_kill(removing.load(), SIGUSR2), 0);
            QVERIFY(waitFor([] { return g_handled.load(); }));
        }
        QCOMPARE(entriesOf(parent.path()), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestRemoveTree)
#include "tst_removetree.moc"
