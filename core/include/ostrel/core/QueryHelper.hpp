#pragma once

#include <optional>
#include <string>

namespace OstrelIot {

class QueryHelper {
public:
    // The characters after the first "<name>=" up to the next "&", not
    // decoded; nothing when there is no such non-empty value. The name is
    // taken literally, and it also matches the end of a longer parameter
    // name (id inside userid).
    static std::optional<std::string> extractQueryParameter(std::string const& name, std::string const& query);
};

}  // namespace OstrelIot
