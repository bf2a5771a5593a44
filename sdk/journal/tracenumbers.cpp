#include "tracenumbers.h"

#include <QDateTime>
#include <QHash>
#include <QRandomGenerator>

#include <atomic>
#include <deque>
#include <mutex>

namespace nuv {
namespace tracenumbers {

namespace {

struct Registry
{
    std::mutex mutex;
    QHash<QString, State> states;
    // Order of entry, for letting the oldest go; a key may appear again after it was freed,
    // so an entry here is only acted on when the key is still held.
    std::deque<QString> order;
};

// Never destroyed: a transaction's thread that still runs while the process exits must not
// find it gone.
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

// The separator cannot occur in a GMID or GTID that is text, so keys never collide.
QString keyOf(const QString &gmid, const QString &gtid, const QString &trace)
{
    return gmid + QChar(0) + gtid + QChar(0) + trace;
}

void trim(Registry &r)
{
    // Numbers freed since they entered still stand in the order: drop them now and then.
    if (r.order.size() > size_t(2 * kMaxKnown)) {
        std::deque<QString> held;
        for (const QString &key : r.order)
            if (r.states.contains(key))
                held.push_back(key);
        r.order.swap(held);
    }
    while (r.states.size() > kMaxKnown && !r.order.empty()) {
        const QString oldest = r.order.front();
        r.order.pop_front();
        const auto it = r.states.constFind(oldest);
        // A request in flight keeps its number however old it is.
        if (it != r.states.constEnd() && it.value() != State::InFlight)
            r.states.erase(it);
    }
}

} // namespace

QString generate()
{
    static std::atomic<quint32> counter{0};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const quint64 random = QRandomGenerator::system()->generate64() & Q_UINT64_C(0xFFFFFFFFFF); // 40 bits
    // At most 1 + 9 + 8 + 7 characters.
    return QStringLiteral("N") + QString::number(now, 36).toUpper()
        + QString::number(random, 36).toUpper().rightJustified(8, QLatin1Char('0'))
        + QString::number(counter.fetch_add(1) & 0xFFFFFFF, 36).toUpper();
}

bool claim(const QString &gmid, const QString &gtid, const QString &trace)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const QString key = keyOf(gmid, gtid, trace);
    if (r.states.contains(key))
        return false;
    r.states.insert(key, State::InFlight);
    r.order.push_back(key);
    trim(r);
    return true;
}

void markKnown(const QString &gmid, const QString &gtid, const QString &trace, State state)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const QString key = keyOf(gmid, gtid, trace);
    if (!r.states.contains(key))
        r.order.push_back(key);
    r.states.insert(key, state);
    trim(r);
}

void forget(const QString &gmid, const QString &gtid, const QString &trace)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.states.remove(keyOf(gmid, gtid, trace));
}

bool isKnown(const QString &gmid, const QString &gtid, const QString &trace, State *state)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.states.constFind(keyOf(gmid, gtid, trace));
    if (it == r.states.constEnd())
        return false;
    if (state)
        *state = it.value();
    return true;
}

void clearForTesting()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.states.clear();
    r.order.clear();
}

} // namespace tracenumbers
} // namespace nuv
