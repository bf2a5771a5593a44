#include "removetree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ftw.h>
#include <sys/stat.h>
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

int removeAny(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

const char *g_keep = nullptr; // nftw takes no context; only the main or signal thread removes

int removeAllButKept(const char *path, const struct stat *, int, struct FTW *at)
{
    if (at->level > 1 || (at->level == 1 && std::strcmp(path + at->base, g_keep) != 0))
        remove(path);
    return 0;
}

} // namespace

void removeTree(const std::string &dir)
{
    std::string target = dir;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    // Moved aside first, so that a writer that comes after finds no folder and makes no file.
    // It lands on an empty folder of a unique name, which replaces nothing of anyone's.
    const size_t slash = target.rfind('/');
    if (target.size() > 1 && slash != std::string::npos && target[0] == '/') {
        std::string aside = target.substr(0, slash) + "/.nuvpos-removing-XXXXXX";
        if (mkdtemp(&aside[0])) {
            if (rename(target.c_str(), aside.c_str()) == 0)
                target = aside;
            else
                rmdir(aside.c_str());
        }
    }
    for (int pass = 0; pass < kPasses && present(target); ++pass)
        nftw(target.c_str(), removeAny, 16, FTW_DEPTH | FTW_PHYS);
}

void removeInside(const std::string &dir, const char *keep)
{
    g_keep = keep;
    for (int pass = 0; pass < kPasses; ++pass)
        nftw(dir.c_str(), removeAllButKept, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace nuvpos
