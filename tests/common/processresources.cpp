/*
 * Counts directory entries and reads a status line under /proc/self, so each call measures the
 * calling process afresh.
 */
#include "processresources.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace nuvtest {

namespace {

// Skipping dot names drops "." and "..".
int entriesIn(const char *path)
{
    DIR *dir = opendir(path);
    if (!dir)
        return -1;
    int n = 0;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

} // namespace

int taskCount()
{
    return entriesIn("/proc/self/task");
}

int openFdCount()
{
    return entriesIn("/proc/self/fd") - 1; // the directory stream's own descriptor
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // A prefix test; stol() then skips the padding and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

ProcessUsage processUsage()
{
    return {taskCount(), openFdCount(), residentKiB()};
}

} // namespace nuvtest
