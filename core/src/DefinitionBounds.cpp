/*
 * Measures how much text definitions hold and checks tags, loggers and users against fixed limits.
 * Each fault overload returns the reason for the first limit exceeded, or an empty text when all
 * its checks pass. The require overloads turn such a reason into an exception for tags and
 * loggers. Tag and logger texts are limited in bytes, while most user texts are limited in UTF-8
 * characters.
 */
#include "ostrel/core/DefinitionBounds.hpp"

#include "ostrel/core/HeapBytes.hpp"
#include "ostrel/core/TagTextBounds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

namespace OstrelIot {

// A size of 0 means a single value and counts as one element, so 0 gives 1 and 8 gives 8.
std::uint64_t DefinitionBounds::elementCount(TagDefinition const& definition) {
    return std::max<std::uint64_t>(definition.arraySize, 1);
}

// Adds a fixed amount for each driver parameter on top of its texts: a name of 4 bytes with a
// value of 6 adds DRIVER_PARAMETER_ENTRY_BYTES plus 10.
std::uint64_t DefinitionBounds::textBytes(TagDefinition const& definition) {
    std::uint64_t bytes = definition.id.size() + definition.name.size() + definition.driver.size() +
                          definition.additionalDriverValue.size();
    for (auto const& [name, value] : definition.driverParameters) {
        bytes += DRIVER_PARAMETER_ENTRY_BYTES + name.size() + value.size();
    }
    return bytes;
}

// Each setting costs one tree node of the map plus its name. Only text values add their length,
// since numbers and booleans are stored inside the node.
std::uint64_t DefinitionBounds::settingsBytes(ConfigurationMap const& settings) {
    std::uint64_t bytes = 0;
    for (auto const& [name, value] : settings) {
        bytes += treeNodeBytes<ConfigurationMap::value_type>() + name.size();
        if (value.isText()) bytes += std::get<std::string>(value.value).size();
    }
    return bytes;
}

// Optional ids that are not set count as zero bytes.
std::uint64_t DefinitionBounds::textBytes(LoggerDefinition const& definition) {
    auto const size = [](std::optional<std::string> const& text) { return text ? text->size() : 0; };
    std::uint64_t bytes = definition.id.size() + size(definition.manualTagId) + size(definition.chargeNameTagId);
    for (auto const& tag : definition.tags) bytes += tag.id.size();
    return bytes;
}

namespace {

std::string tooLong(char const* field, std::size_t bytes, std::size_t bound) {
    return fmt::format("\"{}\" takes {} bytes, at most {}", field, bytes, bound);
}

// Returns the first text or driver parameter over its limit, or an empty text. The message gives
// the field and the sizes but not the content, which may be very long.
std::string textFault(TagDefinition const& definition) {
    using B = DefinitionBounds;
    // The tuples hold pointers so that building the list does not copy the texts. All of them must
    // have the same type, because the braces form one initializer list.
    for (auto const& [field, text, bound] : {std::tuple{"id", &definition.id, B::MAX_TAG_ID_BYTES},
                                             std::tuple{"name", &definition.name, B::MAX_TAG_NAME_BYTES},
                                             std::tuple{"driver", &definition.driver, B::MAX_DRIVER_NAME_BYTES},
                                             std::tuple{"additionalDriverValue", &definition.additionalDriverValue,
                                                        B::MAX_ADDITIONAL_DRIVER_VALUE_BYTES}}) {
        if (text->size() > bound) return tooLong(field, text->size(), bound);
    }
    auto const& parameters = definition.driverParameters;
    // The count is checked before the loop, so an oversized map is refused without walking through
    // its entries.
    if (parameters.size() > B::MAX_DRIVER_PARAMETERS) {
        return fmt::format("\"driverParameters\" holds {} parameters, at most {}", parameters.size(),
                           B::MAX_DRIVER_PARAMETERS);
    }
    for (auto const& [name, value] : parameters) {
        if (name.size() > B::MAX_DRIVER_PARAMETER_NAME_BYTES) {
            return fmt::format("a name in \"driverParameters\" takes {} bytes, at most {}", name.size(),
                               B::MAX_DRIVER_PARAMETER_NAME_BYTES);
        }
        if (value.size() > B::MAX_DRIVER_PARAMETER_VALUE_BYTES) {
            return fmt::format("a value in \"driverParameters\" takes {} bytes, at most {}", value.size(),
                               B::MAX_DRIVER_PARAMETER_VALUE_BYTES);
        }
    }
    return {};
}

}  // namespace

// The text sizes are checked first, then the array size, the text length and last the default
// value, so the default is only examined once the other limits hold. A tag without stringValue
// skips the length check.
std::string DefinitionBounds::fault(TagDefinition const& definition) {
    if (auto reason = textFault(definition); !reason.empty()) return reason;
    if (definition.arraySize > MAX_ARRAY_SIZE) {
        return fmt::format("array size {} is above {}", definition.arraySize, MAX_ARRAY_SIZE);
    }
    if (definition.stringValue && definition.stringValue->maxLength > MAX_TEXT_LENGTH) {
        return fmt::format("text length {} (\"maxLength\") is above {}", definition.stringValue->maxLength,
                           MAX_TEXT_LENGTH);
    }
    return TagTextBounds::defaultFault(definition);
}

// Counts UTF-8 characters by leaving out continuation bytes, whose top two bits are 10. An "é" is
// stored as C3 A9: C3 is counted and A9 is not, which gives 1. The encoding itself is not
// validated.
std::size_t DefinitionBounds::characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The messages name the field and its limit but do not quote the value, which keeps a password out
// of them. The description is the one text measured in bytes instead of characters.
std::string DefinitionBounds::fault(UserDefinition const& user) {
    for (auto const& [field, text] : {std::pair{"name", &user.Name}, std::pair{"full name", &user.FullName}}) {
        if (characters(*text) > MAX_USER_NAME_CHARACTERS) {
            return fmt::format("its {} is longer than {} characters", field, MAX_USER_NAME_CHARACTERS);
        }
    }
    if (user.Description.size() > MAX_USER_DESCRIPTION_BYTES) {
        return fmt::format("its description is longer than {} bytes", MAX_USER_DESCRIPTION_BYTES);
    }
    for (auto const& [field, text] : {std::pair{"password", &user.Password}, std::pair{"e-mail", &user.Email},
                                      std::pair{"phone number", &user.TelNr}, std::pair{"mobile number", &user.CellNr},
                                      std::pair{"language", &user.DefLang}, std::pair{"ident code", &user.IdentCode}}) {
        if (characters(*text) > MAX_USER_TEXT_CHARACTERS) {
            return fmt::format("its {} is longer than {} characters", field, MAX_USER_TEXT_CHARACTERS);
        }
    }
    if (user.AssignedGroups.size() > MAX_USER_GROUPS) {
        return fmt::format("it names more than {} groups", MAX_USER_GROUPS);
    }
    // The number of groups has been checked by now, so this loop is bounded.
    for (auto const& group : user.AssignedGroups) {
        if (characters(group) > MAX_USER_TEXT_CHARACTERS) {
            return fmt::format("a group id is longer than {} characters", MAX_USER_TEXT_CHARACTERS);
        }
    }
    return {};
}

std::string DefinitionBounds::fault(LoggerDefinition const& definition) {
    // Stands in for optional ids that are not set: its length of 0 passes the checks below. It is
    // static, so the pointer to it stays valid.
    static std::string const none;
    for (auto const& [field, text, bound] :
         {std::tuple{"id", &definition.id, MAX_LOGGER_ID_BYTES},
          std::tuple{"manualTagId", definition.manualTagId ? &*definition.manualTagId : &none, MAX_ELEMENT_ID_BYTES},
          std::tuple{"chargeNameTagId", definition.chargeNameTagId ? &*definition.chargeNameTagId : &none,
                     MAX_ELEMENT_ID_BYTES}}) {
        if (text->size() > bound) return tooLong(field, text->size(), bound);
    }
    for (auto const& tag : definition.tags) {
        if (tag.id.size() > MAX_ELEMENT_ID_BYTES) {
            return fmt::format("an id in \"tags\" takes {} bytes, at most {}", tag.id.size(), MAX_ELEMENT_ID_BYTES);
        }
    }
    // Both ends of the range are allowed.
    if (definition.scanRate < MIN_SCAN_RATE_MS || definition.scanRate > MAX_SCAN_RATE_MS) {
        return fmt::format("scan rate {} ms is outside {} ms to {} ms", definition.scanRate, MIN_SCAN_RATE_MS,
                           MAX_SCAN_RATE_MS);
    }
    // An interval that is not set passes; only a value above the limit is refused.
    if (definition.deleteInterval && *definition.deleteInterval > MAX_DELETE_INTERVAL_DAYS) {
        return fmt::format("delete interval of {} days is above {} days (100 years)", *definition.deleteInterval,
                           MAX_DELETE_INTERVAL_DAYS);
    }
    return {};
}

// Returns the reference it was given, so a check can be placed inside an expression. The result
// lives no longer than the argument.
TagDefinition const& DefinitionBounds::require(TagDefinition const& definition) {
    if (auto reason = fault(definition); !reason.empty()) throw std::invalid_argument(reason);
    return definition;
}

LoggerDefinition const& DefinitionBounds::require(LoggerDefinition const& definition) {
    if (auto reason = fault(definition); !reason.empty()) throw std::invalid_argument(reason);
    return definition;
}

}  // namespace OstrelIot
