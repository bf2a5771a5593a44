#pragma once
// Removing the folders nuvpos made, which the SDK of the same process may still be writing in
// (its journal) while a stop signal cleans up. Symbolic links in them are removed, not followed.

#include <atomic>
#include <string>

#include <sys/types.h>

namespace nuvpos {

// Removes `dir` and everything in it.
void removeTree(const std::string &dir);

// Removes everything in `dir` but the entry named `keep` directly in it; `dir` stays.
void removeInside(const std::string &dir, const char *keep);

// A folder removed as removeTree() does, which a fatal signal may also have to remove, on any
// thread and at any moment of that removal: the names the folder can have on its way out (its
// own, and the one beside it it is moved to first) are kept here in plain memory, where a
// signal handler reads them without a lock or an allocation.
class GuardedTree
{
public:
    // Takes `dir`, an absolute path; before any handler that calls removeFromSignalHandler() is
    // installed. False when the path is too long to keep.
    bool set(const std::string &dir);
    // The ordinary removal, once; a folder a handler has already taken is removed where it is.
    void remove();
    // From a signal handler, async-signal-safe: removes the folder by each name it may have now
    // (rm -rf, in a child process), whatever thread is in remove() and wherever it is.
    void removeFromSignalHandler();

private:
    enum Stage { Unset, Idle, Claimed, Moving, Moved, Done };
    std::atomic<int> m_stage{Unset};
    std::atomic<pid_t> m_remover{0};       // the thread in remove()
    std::atomic<bool> m_asideKnown{false}; // m_aside holds the name it is moved to
    char m_dir[4096] = {};
    char m_aside[4096] = {};
};

} // namespace nuvpos
