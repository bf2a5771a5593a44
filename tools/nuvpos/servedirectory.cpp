#include "servedirectory.h"

#include "removetree.h"
#include "serve.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvpos {

namespace {

const char kMarker[] = ".nuvpos-serve";

std::string parentOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The path with every symbolic link resolved, also when its last parts do not exist yet:
// the deepest existing folder resolved, the rest appended. `missing` gets the absent
// folders, deepest first. False for a link that leads nowhere.
bool resolve(const std::string &path, std::string &full, std::vector<std::string> &missing)
{
    std::string existing = path;
    std::string rest;
    struct stat info
    {};
    while (existing != "/" && lstat(existing.c_str(), &info) != 0) {
        const size_t slash = existing.rfind('/');
        rest = existing.substr(slash) + rest;
        existing = parentOf(existing);
    }
    char real[PATH_MAX];
    if (!realpath(existing.c_str(), real))
        return false;
    std::string base = real;
    if (base == "/")
        base.clear();
    full = base + rest;
    for (std::string p = full; p.size() > base.size() && p != "/"; p = parentOf(p))
        missing.push_back(p);
    if (full.empty())
        full = "/";
    return true;
}

// Takes the marker's lock, for the life of this process (the descriptor stays open, and is
// not inherited by the simulators). False when another process holds it.
bool lockMarker(const std::string &dir, bool &busy)
{
    busy = false;
    const int fd = open((dir + "/" + kMarker).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = errno == EWOULDBLOCK;
        close(fd);
        return false;
    }
    return true;
}

// What the marker says an earlier --serve made: "made" (DIR itself), then "parent P" lines.
void readMarker(const std::string &dir, ServeDirectory &out)
{
    std::ifstream in(dir + "/" + kMarker);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "made")
            out.existed = false;
        else if (line.rfind("parent /", 0) == 0)
            out.madeParents.push_back(line.substr(7));
    }
}

bool writeMarker(const ServeDirectory &dir)
{
    std::ofstream out(dir.path + "/" + kMarker, std::ios::trunc);
    out << "# nuvpos --serve runs here; it removes this folder's contents when it ends\n";
    if (!dir.existed)
        out << "made\n";
    for (const std::string &p : dir.madeParents)
        out << "parent " << p << "\n";
    return bool(out.flush());
}

} // namespace

bool openServeDirectory(const std::string &given, ServeDirectory &dir, std::string &error)
{
    std::vector<std::string> missing;
    dir = ServeDirectory();
    if (!resolve(given, dir.path, missing)) {
        error = "--app-dir " + given + " cannot be reached (a symbolic link that leads nowhere?)";
        return false;
    }
    if (dir.path != given)
        dir.note = "--app-dir " + given + " leads to " + dir.path + " (a symbolic link): serving from there";
    bool exists = false;
    std::string notEmpty;
    if (!checkServeDirectory(dir.path, exists, notEmpty)) {
        struct stat marker
        {};
        if (!exists || lstat((dir.path + "/" + kMarker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) {
            error = notEmpty;
            return false;
        }
        bool busy = false;
        if (!lockMarker(dir.path, busy)) {
            error = busy ? "--app-dir " + dir.path + " is in use by another nuvpos --serve"
                         : "--app-dir " + dir.path
                    + " holds what an earlier nuvpos --serve left, and it cannot be "
                      "taken over; remove the folder (rm -r "
                    + shellWord(dir.path) + ")";
            return false;
        }
        // An earlier --serve that ended without cleaning up (killed): what it left goes now,
        // and what it had made goes when this one ends.
        dir.existed = true;
        readMarker(dir.path, dir);
        removeInside(dir.path, kMarker);
        const std::string left = "removed what an earlier nuvpos --serve left in " + dir.path + ", keys included";
        dir.note = dir.note.empty() ? left : dir.note + "; " + left;
        if (!writeMarker(dir)) {
            error = "cannot write in --app-dir " + dir.path;
            return false;
        }
        return true;
    }
    dir.existed = exists;
    // Missing folders are made from the top down; what was made is removed afterwards.
    for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
        if (mkdir(p->c_str(), *p == dir.path ? 0700 : 0777) != 0 && errno != EEXIST) {
            error = "cannot create --app-dir " + dir.path + ": " + std::strerror(errno);
            for (auto made = missing.begin(); made != missing.end(); ++made)
                rmdir(made->c_str());
            return false;
        }
        if (*p != dir.path)
            dir.madeParents.insert(dir.madeParents.begin(), *p);
    }
    bool busy = false;
    if (!lockMarker(dir.path, busy) || !writeMarker(dir)) {
        error = busy ? "--app-dir " + dir.path + " is in use by another nuvpos --serve"
                     : "cannot write in --app-dir " + dir.path;
        return false;
    }
    return true;
}

void removeServeDirectory(const ServeDirectory &dir)
{
    if (dir.path.empty())
        return;
    if (dir.existed) {
        removeInside(dir.path, kMarker);
        unlink((dir.path + "/" + kMarker).c_str());
    } else
        removeTree(dir.path);
    for (const std::string &p : dir.madeParents)
        rmdir(p.c_str()); // only while empty: anything else put there stays
}

} // namespace nuvpos
