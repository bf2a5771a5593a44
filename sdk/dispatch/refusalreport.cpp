/*
 * Folds a run of refused posts into one warning. Each refusal updates a shared tally and restarts
 * a single-shot timer; the tally is logged and zeroed when that timer fires, or directly from a
 * refusal once the run has lasted long enough.
 */
#include "refusalreport.h"

#include "logging.h"
#include "sdklifetime.h"

#include <QElapsedTimer>
#include <QTimer>

namespace nuv::refusals {

namespace {

// Only the answering thread touches it; never destroyed, as that thread may report while the
// process ends.
struct Burst
{
    int count = 0;
    int mostWaiting = 0;
    QString firstId;
    QString lastId;
    QElapsedTimer since; // the burst's first refusal
    QTimer *quiet = nullptr;
};

Burst &burst()
{
    static Burst *b = new Burst;
    return *b;
}

void report()
{
    Burst &b = burst();
    if (b.count == 0)
        return;
    if (!lifetime::ending())
        qCWarning(lcSdk,
                  "NUVManagerImpl: %d post(s) refused, tid %s to %s, with up to %d transactions waiting their turn; "
                  "nothing of them sent",
                  b.count, qPrintable(b.firstId), qPrintable(b.lastId), b.mostWaiting);
    b.count = 0;
    b.mostWaiting = 0;
}

} // namespace

void noteRefused(const QString &transactionId, int waiting)
{
    Burst &b = burst();
    if (!b.quiet) {
        b.quiet = new QTimer;
        b.quiet->setSingleShot(true);
        b.quiet->setInterval(kQuietMs);
        QObject::connect(b.quiet, &QTimer::timeout, &report);
    }
    if (b.count == 0) {
        b.firstId = transactionId;
        b.since.start();
    }
    ++b.count;
    b.lastId = transactionId;
    b.mostWaiting = qMax(b.mostWaiting, waiting);
    // Each refusal restarts the timer, so a steady stream would put the warning off for as long as
    // it lasts: with one refusal every 100 ms the 250 ms timer cannot fire, and the first refusal
    // at 5000 ms or later reports instead.
    if (b.since.elapsed() >= kMostOftenMs) {
        b.quiet->stop();
        report();
        return;
    }
    b.quiet->start();
}

} // namespace nuv::refusals
