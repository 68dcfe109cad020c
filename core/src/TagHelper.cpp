#include "ostrel/core/TagHelper.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <regex>
#include <stdexcept>

namespace OstrelIot {

namespace {

[[noreturn]] void throwInvalidUniqueTagId(std::string const& uniqueTagId) {
    throw std::runtime_error(fmt::format("Not a valid uniqueTagId: {}", uniqueTagId));
}

// An index beyond 32 bits would address another element if cut to its low
// bits, so it is rejected like any malformed id.
std::uint32_t checkedIndex(std::uint64_t index, std::string const& uniqueTagId) {
    if (index > std::numeric_limits<std::uint32_t>::max()) {
        throwInvalidUniqueTagId(uniqueTagId);
    }
    return static_cast<std::uint32_t>(index);
}

}  // namespace

std::set<std::string> const TagHelper::DEFAULT_VARIABLES{
    "DefaultNumericVariable", "DefaultStringVariable", "DefaultBooleanVariable",
    "StaticBooleanOn", "StaticBooleanOff"};

std::pair<std::string, std::uint32_t> TagHelper::uniqueTagIdToTagId(std::string const& uniqueTagId) {
    // Compiled once: this runs for every id that arrives in a request.
    static std::regex const pattern(R"(^([\w\d_-]+)_(\d+)$)");
    std::smatch match;
    if (!std::regex_match(uniqueTagId, match, pattern)) {
        throwInvalidUniqueTagId(uniqueTagId);
    }
    char const* const digits = uniqueTagId.data() + match.position(2);
    std::uint64_t index = 0;
    auto const [end, error] = std::from_chars(digits, digits + match.length(2), index);
    if (error != std::errc()) {
        throwInvalidUniqueTagId(uniqueTagId);
    }
    return {match[1].str(), checkedIndex(index, uniqueTagId)};
}

std::pair<std::string, std::uint32_t> TagHelper::uniqueSimpleTagIdToTagId(
    std::string const& uniqueTagId) {
    auto const separator = uniqueTagId.rfind('_');
    if (separator == std::string::npos) {
        throwInvalidUniqueTagId(uniqueTagId);
    }
    char const* const number = uniqueTagId.c_str() + separator + 1;
    char const* digits = number;
    while (std::isspace(static_cast<unsigned char>(*digits))) {
        ++digits;
    }
    // strtoull would wrap a negative number into a huge index.
    if (*digits == '-') {
        throwInvalidUniqueTagId(uniqueTagId);
    }
    char* end = nullptr;
    errno = 0;
    std::uint64_t const index = std::strtoull(number, &end, 10);
    if (end == number || errno == ERANGE) {
        throwInvalidUniqueTagId(uniqueTagId);
    }
    return {uniqueTagId.substr(0, separator), checkedIndex(index, uniqueTagId)};
}

TagType TagHelper::getTagType(std::string const& tagId) {
    static std::regex const pattern("^[123]_.*");
    if (!std::regex_match(tagId, pattern)) {
        throw std::runtime_error(fmt::format("Not a valid TagId: {}", tagId));
    }
    return static_cast<TagType>(tagId.front() - '0');
}

TagUpdate TagHelper::tagToTagUpdate(Tag const& tag) {
    return TagUpdate{tag.id, tag.name, std::nullopt, tag.values};
}

TagUpdate TagHelper::tagToTagUpdate(Tag&& tag) {
    return TagUpdate{std::move(tag.id), std::move(tag.name), std::nullopt, std::move(tag.values)};
}

std::size_t TagHelper::getTagCountByTagDefinitions(std::vector<TagDefinition> const& definitions) {
    std::size_t count = 0;
    for (auto const& definition : definitions) {
        if (!DEFAULT_VARIABLES.contains(definition.name)) {
            ++count;
        }
    }
    return count;
}

std::size_t TagHelper::getDriverCountByTagDefinitions(std::vector<TagDefinition> const& definitions) {
    std::set<std::string> drivers;
    for (auto const& definition : definitions) {
        if (definition.driver != "Merker") {
            drivers.insert(definition.driver);
        }
    }
    return drivers.size();
}

}  // namespace OstrelIot
