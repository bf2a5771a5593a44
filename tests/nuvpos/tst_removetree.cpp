// nuvpos's clean-up of its folders, which the SDK of the same process may still be writing in
// when a stop signal comes.
#include "removetree.h"

#include <QtTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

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
        QTest::newRow("quiet") << false << false << "";
        QTest::newRow("trailing slash") << false << false << "/";
        QTest::newRow("a writer in journal/") << true << false << "";
        QTest::newRow("a link out of the tree") << false << true << "";
    }

    void removesEverything()
    {
        QFETCH(bool, writer);
        QFETCH(bool, link);
        QFETCH(QString, suffix);
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        QVERIFY(QDir(outside.path()).mkpath(QStringLiteral("kept")));
        // Rounds: a writer wins the race with one folder's rmdir now and then, not every time.
        for (int round = 0; round < (writer ? 40 : 1); ++round) {
            QTemporaryDir parent;
            QVERIFY(parent.isValid());
            const QString root = parent.path() + QStringLiteral("/nuvpos-run");
            for (const char *sub : {"journal", "conf", "certificate/PinPad/ca"})
                QVERIFY(QDir(root).mkpath(QLatin1String(sub)));
            for (const char *file :
                 {"journal/seed", "conf/nuvsdk.ini", "certificate/PinPad/ca/CA_CERT.PEM", "gateway.log"}) {
                QFile f(root + QLatin1Char('/') + QLatin1String(file));
                QVERIFY(f.open(QIODevice::WriteOnly));
            }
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
            nuvpos::removeTree(QString(root + suffix).toStdString());
            if (thread.joinable())
                thread.join();
            QVERIFY2(!QFileInfo::exists(root), qPrintable(QStringLiteral("round %1").arg(round)));
            // Nothing is left beside it either (the folder it was moved to on its way out).
            QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                     QStringList());
        }
        QVERIFY(QFileInfo(outside.path() + QStringLiteral("/kept")).isDir());
    }
};

QTEST_GUILESS_MAIN(TestRemoveTree)
#include "tst_removetree.moc"
