#include "hostturn.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using nuv::HostTurn;

// The turn a manager's callbacks and listeners take: one at a time, in the order they asked,
// a call from inside a call at once, and nothing after the turn is closed.
class TestHostTurn : public QObject
{
    Q_OBJECT
private slots:
    void oneCallAtATimeInTheOrderAsked()
    {
        HostTurn turn;
        std::atomic<int> running{0}, most{0};
        QMutex orderMutex;
        QList<int> order;
        QSemaphore first, letGo;
        std::vector<std::thread> threads;
        // The first holds the turn until the others have all asked, one after another.
        threads.emplace_back([&] {
            const HostTurn::Held held(turn);
            first.release();
            letGo.tryAcquire(1, 10000);
        });
        QVERIFY(first.tryAcquire(1, 5000));
        constexpr int kCallers = 6;
        for (int i = 1; i <= kCallers; ++i) {
            threads.emplace_back([&, i] {
                const HostTurn::Held held(turn);
                QVERIFY(held);
                const int now = running.fetch_add(1) + 1;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                {
                    QMutexLocker lock(&orderMutex);
                    order << i;
                }
                QThread::msleep(2);
                running.fetch_sub(1);
            });
            // Asked before the next one starts.
            QTRY_COMPARE_WITH_TIMEOUT(turn.askedForTesting(), quint64(i + 1), 5000);
        }
        letGo.release();
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(most.load(), 1);
        QCOMPARE(order, (QList<int>{1, 2, 3, 4, 5, 6}));
    }

    void callFromInsideACallRunsAtOnce()
    {
        HostTurn turn;
        const HostTurn::Held outer(turn);
        QVERIFY(outer);
        QVERIFY(turn.heldHere());
        {
            const HostTurn::Held inner(turn);
            QVERIFY(inner);
        }
        QVERIFY(turn.heldHere());
        // Closing from inside a call does not wait for that call.
        QVERIFY(turn.close(0));
        const HostTurn::Held after(turn);
        QVERIFY(!after);
    }

    void closeWaitsForTheCallOnAnotherThread_data()
    {
        QTest::addColumn<bool>("callReturns");
        QTest::newRow("the call returns") << true;
        QTest::newRow("the call never returns in time") << false;
    }

    void closeWaitsForTheCallOnAnotherThread()
    {
        QFETCH(bool, callReturns);
        HostTurn turn;
        QSemaphore inside, letGo;
        std::atomic<bool> returned{false};
        std::thread call([&] {
            const HostTurn::Held held(turn);
            inside.release();
            letGo.tryAcquire(1, 10000);
            returned = true;
        });
        QVERIFY(inside.tryAcquire(1, 5000));
        // A call that asks while the turn is held, and finds it closed.
        std::atomic<int> late{-1};
        std::thread waiting([&] {
            const HostTurn::Held held(turn);
            late = held ? 1 : 0;
        });
        QTRY_COMPARE_WITH_TIMEOUT(turn.askedForTesting(), quint64(2), 5000);
        std::thread release;
        if (callReturns)
            release = std::thread([&] {
                QThread::msleep(50);
                letGo.release();
            });
        const bool closed = turn.close(callReturns ? 5000 : 100);
        QCOMPARE(closed, callReturns);
        QCOMPARE(returned.load(), callReturns);
        waiting.join();
        QCOMPARE(late.load(), 0);
        if (!callReturns)
            letGo.release();
        else
            release.join();
        call.join();
        const HostTurn::Held after(turn);
        QVERIFY(!after);
    }
};

QTEST_GUILESS_MAIN(TestHostTurn)
#include "tst_hostturn.moc"
