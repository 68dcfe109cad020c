#include "ostrel/core/TagHelper.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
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

// Ids arrive in requests and project files, so they are scanned by hand: a
// regular expression would recurse once per character and a long id would
// overflow the stack. Only ASCII letters and digits count, as for "\w".
bool isTagIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::set<std::string> const TagHelper::DEFAULT_VARIABLES{
    "DefaultNumericVariable", "DefaultStringVariable", "DefaultBooleanVariable", "StaticBooleanOn", "StaticBooleanOff"};

std::pair<std::string, std::uint32_t> TagHelper::uniqueTagIdToTagId(std::string const& uniqueTagId) {
    // The split is at the last "_": the index after it must be digits only,
    // and a "_" before it belongs to the tag id.
    auto const separator = uniqueTagId.rfind('_');
    if (separator == std::string::npos || separator == 0 || separator + 1 == uniqueTagId.size()) {
        throwInvalidUniqueTagId(uniqueTagId);
    }
    for (std::size_t i = 0; i < separator; ++i) {
        if (!isTagIdCharacter(uniqueTagId[i])) throwInvalidUniqueTagId(uniqueTagId);
    }
    for (std::size_t i = separator + 1; i < uniqueTagId.size(); ++i) {
        if (!isDigit(uniqueTagId[i])) throwInvalidUniqueTagId(uniqueTagId);
    }
    char const* const digits = uniqueTagId.data() + separator + 1;
    std::uint64_t index = 0;
    auto const [end, error] = std::from_chars(digits, uniqueTagId.data() + uniqueTagId.size(), index);
    if (error != std::errc()) {
        throwInvalidUniqueTagId(uniqueTagId);
    }
    return {uniqueTagId.substr(0, separator), checkedIndex(index, uniqueTagId)};
}

std::pair<std::string, std::uint32_t> TagHelper::uniqueSimpleTagIdToTagId(std::string const& uniqueTagId) {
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
    // A type digit, "_" and any text without a line break (what "^[123]_.*"
    // accepted), checked without a regular expression for the same reason as
    // above.
    bool const valid = tagId.size() >= 2 && tagId[0] >= '1' && tagId[0] <= '3' && tagId[1] == '_' &&
                       tagId.find_first_of("\r\n", 2) == std::string::npos;
    if (!valid) {
        throw std::runtime_error(fmt::format("Not a valid TagId: {}", tagId));
    }
    return static_cast<TagType>(tagId.front() - '0');
}

TagUpdate TagHelper::tagToTagUpdate(Tag const& tag) { return TagUpdate{tag.id, tag.name, std::nullopt, tag.values}; }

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
