#pragma once
// Removing the folders nuvpos made, which the SDK of the same process may still be writing in
// (its journal) while a stop signal cleans up. Symbolic links in them are removed, not followed.

#include <string>

namespace nuvpos {

// Removes `dir` and everything in it.
void removeTree(const std::string &dir);

// Removes everything in `dir` but the entry named `keep` directly in it; `dir` stays.
void removeInside(const std::string &dir, const char *keep);

} // namespace nuvpos
