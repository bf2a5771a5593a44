#pragma once
// The folder nuvpos --serve works in: where it is (symbolic links followed), what nuvpos made
// to have it, and a marker that outlives a nuvpos killed before it could clean up.
//
// The marker, DIR/.nuvpos-serve, is locked (flock) for as long as the nuvpos that serves
// from DIR lives; the kernel drops the lock however that process ends, SIGKILL included. A
// later --serve on DIR that finds the marker unlocked knows the folder holds what an earlier
// one left (its keys among them), removes that and takes over what it had made.

#include <string>
#include <vector>

namespace nuvpos {

struct ServeDirectory
{
    std::string path;                     // absolute, symbolic links resolved
    bool existed = false;                 // an empty folder that was there: emptied, kept
    std::vector<std::string> madeParents; // folders made above it, deepest first
    std::string note;                     // what the user should know (a link followed, leftovers removed)
};

// Makes `given` (an absolute path) ready to serve from: absent (made, with any missing
// parents), empty, or left by a --serve that no longer runs. Anything else is refused, with
// `error` set, so that no settings or keys of the user's are overwritten or removed.
bool openServeDirectory(const std::string &given, ServeDirectory &dir, std::string &error);

// Removes what --serve made: DIR (or only its contents when it was there) and the parent
// folders it made, each only while empty.
void removeServeDirectory(const ServeDirectory &dir);

} // namespace nuvpos
