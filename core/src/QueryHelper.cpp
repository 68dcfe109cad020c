#include "ostrel/core/QueryHelper.hpp"

#include <algorithm>

namespace OstrelIot {

// Scanned by hand: the query comes from a request, and a regular expression
// would recurse once per character of a long value.
std::optional<std::string> QueryHelper::extractQueryParameter(std::string const& name, std::string const& query) {
    std::string const key = name + '=';
    for (auto at = query.find(key); at != std::string::npos; at = query.find(key, at + 1)) {
        auto const begin = at + key.size();
        auto const end = std::min(query.find('&', begin), query.size());
        // An empty value is passed over: a later occurrence may still have one.
        if (end > begin) return query.substr(begin, end - begin);
    }
    return std::nullopt;
}

}  // namespace OstrelIot
