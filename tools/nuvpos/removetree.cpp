#include "removetree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvpos {

namespace {

// A folder that gains a file while it is removed fails its rmdir once: the walk goes on past
// it, and a few passes take what came in meanwhile.
const int kPasses = 3;

bool present(const std::string &path)
{
    struct stat info
    {};
    return lstat(path.c_str(), &info) == 0;
}

// The names in folder `path`, read whole and the folder closed again before any is used, so
// that a walk holds one descriptor at a time however deep it goes: a process short of
// descriptors still removes its tree. A folder replaced by a link meanwhile is not entered.
std::vector<std::string> entriesOf(const std::string &path)
{
    std::vector<std::string> names;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// Removes `path` and everything under it; a symbolic link is removed, not followed.
void removeAll(const std::string &path)
{
    struct stat info
    {};
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        unlink(path.c_str());
        return;
    }
    for (const std::string &name : entriesOf(path))
        removeAll(path + '/' + name);
    rmdir(path.c_str());
}

void removeInPasses(const std::string &path)
{
    for (int pass = 0; pass < kPasses && present(path); ++pass)
        removeAll(path);
}

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Where `target` is moved before it is walked, so that a writer that comes after finds no
// folder and makes no file: an empty folder of a unique name beside it, which the move
// replaces, so that it replaces nothing of anyone's. Empty when there is none.
std::string makeAside(const std::string &target)
{
    const size_t slash = target.rfind('/');
    if (target.size() <= 1 || slash == std::string::npos || target[0] != '/')
        return std::string();
    std::string aside = target.substr(0, slash) + "/.nuvpos-removing-XXXXXX";
    return mkdtemp(&aside[0]) ? aside : std::string();
}

// Test seam, never set in production: NUVPOS_TEST_HOLD_AFTER_MOVE=SECONDS holds a removal
// between the move and the walk, for at most SECONDS or until the moved folder has gone
// (someone else removed it), so that a test can end the process in that window.
void holdIfAsked(const std::string &moved)
{
    const char *value = getenv("NUVPOS_TEST_HOLD_AFTER_MOVE");
    const int seconds = value ? std::min(atoi(value), 120) : 0;
    if (seconds <= 0)
        return;
    std::fputs("nuvpos: test hold: the folder is moved aside and not yet removed\n", stderr);
    std::fflush(stderr);
    for (int step = 0; step < seconds * 100 && present(moved); ++step)
        usleep(10000);
}

// rm -rf on one or two folders, with only the calls a signal handler may make.
void removeByRm(char *first, char *second)
{
    const pid_t rm = fork();
    if (rm == 0) {
        char rmName[] = "rm", force[] = "-rf", end[] = "--";
        char *const argv[] = {rmName, force, end, first, second, nullptr};
        char *const envp[] = {nullptr};
        execve("/bin/rm", argv, envp);
        _exit(127);
    }
    while (rm > 0 && waitpid(rm, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

void removeTree(const std::string &dir)
{
    // The same removal as a guarded one, with no handler to meet.
    GuardedTree tree;
    if (tree.set(dir))
        tree.remove();
    else
        removeInPasses(withoutTrailingSlashes(dir));
}

void removeInside(const std::string &dir, const char *keep)
{
    for (int pass = 0; pass < kPasses; ++pass) {
        for (const std::string &name : entriesOf(dir)) {
            if (name != keep)
                removeAll(dir + '/' + name);
        }
    }
}

bool GuardedTree::set(const std::string &dir)
{
    const std::string path = withoutTrailingSlashes(dir);
    if (path.size() >= sizeof m_dir || m_stage.load() != Unset)
        return false;
    std::copy(path.begin(), path.end(), m_dir);
    m_stage.store(Idle);
    return true;
}

void GuardedTree::remove()
{
    // Named before the folder is claimed: a handler on this very thread must not wait for it.
    m_remover.store(gettid());
    // The handler knows where the folder goes before it can go there.
    std::string aside = makeAside(m_dir);
    if (aside.size() >= sizeof m_aside) {
        rmdir(aside.c_str());
        aside.clear();
    }
    if (!aside.empty()) {
        std::copy(aside.begin(), aside.end(), m_aside);
        m_asideKnown.store(true);
    }
    int stage = Idle;
    if (!m_stage.compare_exchange_strong(stage, Moving)) {
        // A fatal signal runs rm on it now; what it misses goes here, where it is.
        if (!aside.empty())
            rmdir(aside.c_str());
        if (stage == Claimed)
            removeInPasses(m_dir);
        return;
    }
    std::string target = m_dir;
    if (!aside.empty()) {
        if (rename(target.c_str(), aside.c_str()) == 0) {
            target = aside;
        } else {
            m_asideKnown.store(false);
            rmdir(aside.c_str());
        }
    }
    m_stage.store(Moved);
    if (target != m_dir)
        holdIfAsked(target);
    removeInPasses(target);
    m_stage.store(Done);
}

void GuardedTree::removeFromSignalHandler()
{
    int stage = Idle;
    if (m_stage.compare_exchange_strong(stage, Claimed)) {
        // No removal had moved it, and none will now; the folder it would have gone to may
        // have been made.
        removeByRm(m_dir, m_asideKnown.load() ? m_aside : nullptr);
        return;
    }
    if (stage == Unset || stage == Done)
        return;
    if (stage == Moving && m_remover.load() != gettid()) {
        // Another thread is in the move, one call: rm runs once the name is settled, so that
        // the move cannot hand rm's leftovers to the name rm has already done.
        const timespec step{0, 1000000};
        for (int waited = 0; waited < 2000 && m_stage.load() == Moving; ++waited)
            nanosleep(&step, nullptr);
    }
    // Whatever remove() still walks goes with it; the two walks may meet.
    removeByRm(m_dir, m_asideKnown.load() ? m_aside : nullptr);
}

} // namespace nuvpos
