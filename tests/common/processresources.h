#pragma once
// What this process holds, read from /proc: live threads, open descriptors, resident memory.

namespace nuvtest {

int taskCount();
int openFdCount();
// Resident memory in KiB, or -1 when it cannot be read.
long residentKiB();

// The three at once, to compare before and after a run.
struct ProcessUsage
{
    int tasks;
    int fds;
    long rssKiB;
};
ProcessUsage processUsage();

} // namespace nuvtest
