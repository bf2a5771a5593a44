// The trace numbers the SDK makes and the ones it holds for each merchant and terminal.

#include "tracenumbers.h"

#include <QSet>
#include <QtTest>

#include <thread>
#include <vector>

using namespace nuv::tracenumbers;

class TestTraceNumbers : public QObject
{
    Q_OBJECT

private slots:
    void init() { clearForTesting(); }

    // Made on several threads at once, in the same millisecond: all different, printable
    // ASCII, at most 32 characters.
    void madeNumbersAreDistinctAndPrintable()
    {
        constexpr int kThreads = 4, kEach = 5000;
        std::vector<QStringList> made(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&made, t] {
                for (int i = 0; i < kEach; ++i)
                    made[size_t(t)] << generate();
            });
        for (std::thread &t : threads)
            t.join();
        QSet<QString> all;
        for (const QStringList &list : made)
            for (const QString &n : list) {
                QVERIFY2(!n.isEmpty() && n.size() <= 32, qPrintable(n));
                for (const QChar c : n)
                    QVERIFY2(c.unicode() > 0x20 && c.unicode() < 0x7f, qPrintable(n));
                all.insert(n);
            }
        QCOMPARE(all.size(), kThreads * kEach);
    }

    // What holds a number and what frees it, per merchant and terminal.
    void heldNumbers_data()
    {
        QTest::addColumn<QString>("steps");  // "claim", "approved", "indoubt", "forget" on (m, t, 7), in order
        QTest::addColumn<bool>("claimable"); // a second claim of (m, t, 7) then succeeds
        QTest::newRow("in flight") << "claim" << false;
        QTest::newRow("approved") << "claim approved" << false;
        QTest::newRow("in doubt") << "claim indoubt" << false;
        QTest::newRow("declined (freed)") << "claim forget" << true;
        // Entries a journal of an earlier run finds on disk enter the same way.
        QTest::newRow("approval found on disk") << "approved" << false;
        QTest::newRow("in doubt found on disk, then settled") << "indoubt forget" << true;
        QTest::newRow("nothing") << "" << true;
    }

    void heldNumbers()
    {
        QFETCH(QString, steps);
        QFETCH(bool, claimable);
        for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (step == QLatin1String("claim"))
                QVERIFY(claim("m", "t", "7"));
            else if (step == QLatin1String("forget"))
                forget("m", "t", "7");
            else
                markKnown("m", "t", "7", step == QLatin1String("approved") ? State::Approved : State::InDoubt);
        }
        QCOMPARE(isKnown("m", "t", "7"), !claimable);
        // Another terminal or merchant, or another number, is never held by it.
        QVERIFY(claim("m", "t2", "7"));
        QVERIFY(claim("m2", "t", "7"));
        QVERIFY(claim("m", "t", "8"));
        // GMID and GTID cannot run into each other.
        QVERIFY(claim("mt", "", "7"));
        QCOMPARE(claim("m", "t", "7"), claimable);
    }

    // The oldest settled numbers are let go beyond the limit; one in flight never is.
    void heldNumbersAreBounded()
    {
        QVERIFY(claim("m", "t", "first"));
        for (int i = 0; i < kMaxKnown + 10; ++i)
            markKnown("m", "t", QString::number(i), State::Approved);
        QVERIFY(isKnown("m", "t", "first"));
        QVERIFY(!isKnown("m", "t", "0"));
        QVERIFY(isKnown("m", "t", QString::number(kMaxKnown + 9)));
    }
};

QTEST_GUILESS_MAIN(TestTraceNumbers)
#include "tst_tracenumbers.moc"
