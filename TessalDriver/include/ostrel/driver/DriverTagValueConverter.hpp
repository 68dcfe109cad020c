#pragma once

#include "ostrel/core/TagValue.hpp"
#include "ostrel/driver/TagValue.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace OstrelIot {

// Between the drivers' values and the tag model's values.
class DriverTagValueConverter {
public:
    // A bool, number or text; anything else (no kind, an array) gives a
    // value without content.
    static TagValue convertTagValue(::TagValue const& value);

    // One value per array element with its position.
    template <class T>
    static std::vector<std::pair<std::uint32_t, TagValue>> convertArrayValues(std::vector<T> const& values) {
        std::vector<std::pair<std::uint32_t, TagValue>> result;
        result.reserve(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            result.emplace_back(static_cast<std::uint32_t>(i), TagValue(static_cast<T>(values[i])));
        }
        return result;
    }

    // A value for a device write. A value without content fails with
    // "Value is not of the given type".
    static ::TagValue toDriverTagValue(TagValue const& value);
};

}  // namespace OstrelIot
