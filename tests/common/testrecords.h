#pragma once
// Records as tests write them, and the one divisor by which the gateway tests shorten the
// protocol's waits.

#include "transactionrecord.h"

#include <initializer_list>
#include <utility>

namespace nuvtest {

// The gateway tests' wait divisor: the 60 s reply wait becomes 3 s.
constexpr int kGatewayWaitDivisor = 20;

// A record from key and value pairs, in the order given (a later key replaces an earlier one).
nuv::TransactionRecord record(std::initializer_list<std::pair<const char *, QString>> entries);

} // namespace nuvtest
