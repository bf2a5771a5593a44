/*
 * Scales waits by one shared atomic divisor, read afresh on each call.
 */
#include "waits.h"

#include <atomic>

namespace nuv {
namespace waits {

namespace {
std::atomic<int> g_divisor{1};
}

int ms(int nominalMs)
{
    const int d = g_divisor.load(std::memory_order_relaxed);
    if (d <= 1)
        return nominalMs;
    // With divisor 50, 20 truncates to 0 and becomes 1.
    const int scaled = nominalMs / d;
    return scaled > 0 ? scaled : 1;
}

void setTestDivisor(int divisor)
{
    // Zero or negative is stored as 1.
    g_divisor.store(divisor > 1 ? divisor : 1, std::memory_order_relaxed);
}

} // namespace waits
} // namespace nuv
