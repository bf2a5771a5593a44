#pragma once
// The log of posts refused because a manager's line was full. A host that bursts far past
// the line gets every such post answered, but its log gets one warning for the burst, with
// the count, not one line per post: the warning comes once no refusal has followed for
// kQuietMs, and at most every kMostOftenMs while refusals go on.

#include <QString>

namespace nuv::refusals {

constexpr int kQuietMs = 250;
constexpr int kMostOftenMs = 5000;

// On the thread that answers refusals (it runs an event loop), once per refused post.
void noteRefused(const QString &transactionId, int waiting);

} // namespace nuv::refusals
