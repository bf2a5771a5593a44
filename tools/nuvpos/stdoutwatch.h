#pragma once
// nuvpos's reader (`nuvpos ... | head -n1`) may go away while requests remain. Once standard
// output is closed nothing more is posted: what runs is stopped and nuvpos exits 74
// (EX_IOERR). A closed pipe is seen at once, also while a request waits for its card, and a
// failed write of a response is seen as the same thing.

#include <functional>

namespace nuvpos {

enum { ExitOutputClosed = 74 };

// Watches standard output from a thread of its own and calls `onClosed` (once, on whichever
// thread saw it first) when its reader has gone. SIGPIPE is ignored from here on, so that a
// write into the closed pipe fails instead of killing nuvpos before it cleans up.
void watchStandardOutput(std::function<void()> onClosed);

// A write to standard output failed: the same end as a closed pipe.
void standardOutputFailed();

} // namespace nuvpos
