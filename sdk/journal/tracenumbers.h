#pragma once
// The trace numbers of the money requests this process knows of, by merchant (GMID) and
// terminal (GTID): the number a timeout reversal voids by must name one transaction only.
// A request may take a number that no request in flight, no approval and no transaction
// left in doubt holds; one declined, refused or never delivered frees it again.
//
// Process-wide and thread-safe. What a journal of an earlier run finds on disk enters
// through markKnown(), as the transactions of this run do.

#include <QString>

namespace nuv {
namespace tracenumbers {

enum class State { InFlight, Approved, InDoubt };

// A fresh trace number: printable ASCII, at most 32 characters, "N" then the time in
// milliseconds, a random part and a counter (base 36). It is unique for the process without
// disk: a restart takes a later time and other random bits.
QString generate();

// Takes `trace` for a request now in flight; false (nothing changed) when it is held.
bool claim(const QString &gmid, const QString &gtid, const QString &trace);
// Sets what is known of `trace` (a claim becoming an approval, an entry found on disk).
void markKnown(const QString &gmid, const QString &gtid, const QString &trace, State state);
// Frees `trace`: its transaction moved no money.
void forget(const QString &gmid, const QString &gtid, const QString &trace);
// Whether `trace` is held, and in which state.
bool isKnown(const QString &gmid, const QString &gtid, const QString &trace, State *state = nullptr);

// The most numbers kept; beyond it the oldest approval or in-doubt entry is let go (about
// a day's work of a busy till many times over).
constexpr int kMaxKnown = 100000;

// Test seam: forgets every number.
void clearForTesting();

} // namespace tracenumbers
} // namespace nuv
