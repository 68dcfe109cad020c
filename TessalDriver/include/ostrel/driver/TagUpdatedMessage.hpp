#pragma once

#include "ostrel/driver/DriverEnums.hpp"
#include "ostrel/driver/TagValue.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

// What a driver reports for one tag: a scalar value for the element at
// `index`, or an array value for the whole tag (then `index` selects
// nothing).
struct TagUpdatedMessage {
    static constexpr std::uint32_t NO_POSITION = std::numeric_limits<std::uint32_t>::max();

    std::string tagId;
    TagValue value;
    std::int32_t index = 0;
    TagState state = TagState::OK;
    // Milliseconds since the epoch; without it the bridge stamps the
    // message when it arrives.
    std::optional<std::int64_t> timestamp{};
    // Set only when the polling driver repeats a last known value after a
    // refused or failed write.
    bool repeated = false;
    // Drivers leave it alone. The polling driver fills in where the tag
    // stood in the list of definitions it was last given, so that the
    // bridge finds the tag by position instead of by its id; the bridge
    // trusts it only when the id at that position is this message's.
    std::uint32_t position = NO_POSITION;
};
