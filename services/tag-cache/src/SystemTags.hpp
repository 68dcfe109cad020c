#pragma once

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace OstrelIot::TagCache {

// The tags the system owns: those that services write on the system's
// behalf (the tag cache's own time and version, the user management's
// current-user variables and group flags, the alert notifier's system
// variables), each service naming its own. A client may not write them,
// or a screen would show, and a script believe, what no service said.
class SystemTags {
public:
    // Replaces what the owner named before.
    void set(std::string const& owner, std::vector<std::string> tagIds);
    bool contains(std::string const& tagId) const { return all.contains(tagId); }

private:
    std::map<std::string, std::vector<std::string>> byOwner;
    std::unordered_set<std::string> all;
};

}  // namespace OstrelIot::TagCache
