// Leak accounting: what drivers hold on the platform, one entry per resource (a stable key and a readable
// description), so that two moments can be compared. PlatformTest compares the end of a test with the
// moment before the module started (and, for a module that stays loaded, with the end of its entry).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vp {

using Holdings = std::map<std::string, std::string>;

// The descriptions of the entries of Now that none of Allowed has.
std::vector<std::string> Unreleased(const Holdings &Now, const std::vector<const Holdings *> &Allowed);

}  // namespace vp
