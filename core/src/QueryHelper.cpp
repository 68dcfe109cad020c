#include "ostrel/core/QueryHelper.hpp"

#include <fmt/format.h>

#include <regex>

namespace OstrelIot {

std::optional<std::string> QueryHelper::extractQueryParameter(std::string const& name, std::string const& query) {
    std::regex const parameter(fmt::format("{}=([^&]+)", name));
    std::smatch match;
    if (!std::regex_search(query, match, parameter)) return std::nullopt;
    return match[1].str();
}

}  // namespace OstrelIot
