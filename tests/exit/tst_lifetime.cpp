// The end of the process, run in this test's own process (it runs once per process): it
// waits for a host thread that is starting a transaction and for an SDK thread busy in a
// step, each until it is done, and sleeps on what it waits for instead of looking again and
// again.
#include "countedthread.h"
#include "sdklifetime.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QtTest>

#include <chrono>
#include <thread>

class LifetimeTest : public QObject
{
    Q_OBJECT

private slots:
    void endSleepsUntilWhatItWaitsForIsDone()
    {
        using namespace std::chrono_literals;
        // A host thread inside a post as the end begins: it leaves a while later.
        QSemaphore entered;
        std::thread starter([&entered] {
            const nuv::lifetime::StartGuard starting;
            entered.release();
            std::this_thread::sleep_for(300ms);
        });
        entered.acquire();

        // An SDK thread whose first step does not look at its loop for a while: asked to stop,
        // it finishes only once that step is done.
        nuv::SdkThread busy;
        QSemaphore stepping;
        connect(
            &busy, &QThread::started, &busy,
            [&stepping] {
                stepping.release();
                std::this_thread::sleep_for(900ms);
            },
            Qt::DirectConnection);
        busy.start();
        stepping.acquire();

        QElapsedTimer clock;
        clock.start();
        nuv::lifetime::end();
        const qint64 elapsed = clock.elapsed();
        starter.join();

        QVERIFY(nuv::lifetime::ending());
        QVERIFY(busy.wait(0));
        const nuv::lifetime::EndLooks looks = nuv::lifetime::endLooksForTesting();
        // One look at the starters as the end begins and one as the last leaves (and the odd
        // spurious wake-up): not one per millisecond.
        QVERIFY2(looks.starters <= 4, qPrintable(QStringLiteral("%1 looks at the starters").arg(looks.starters)));
        // One look per change of the threads, and one per longest wait without any.
        const qint64 bound = qint64(looks.changes) + elapsed / nuv::lifetime::kEndRelookMs + 2;
        QVERIFY2(qint64(looks.threads) <= bound,
                 qPrintable(QStringLiteral("%1 looks at the threads in %2 ms with %3 changes")
                                .arg(looks.threads)
                                .arg(elapsed)
                                .arg(looks.changes)));
        // The end waited for the busy step rather than leaving it running.
        QVERIFY(looks.threads >= 2);
    }
};

QTEST_GUILESS_MAIN(LifetimeTest)
#include "tst_lifetime.moc"
