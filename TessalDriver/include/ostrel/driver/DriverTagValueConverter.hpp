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
        forEachArrayValue(values,
                          [&](std::uint32_t index, TagValue value) { result.emplace_back(index, std::move(value)); });
        return result;
    }

    // The same, each value handed to `sink(position, value)` in ascending
    // position instead of collected in a list of its own.
    template <class T, class Sink>
    static void forEachArrayValue(std::vector<T> const& values, Sink&& sink) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            sink(static_cast<std::uint32_t>(i), TagValue(static_cast<T>(values[i])));
        }
    }

    // A value for a device write. A value without content fails with
    // "Value is not of the given type".
    static ::TagValue toDriverTagValue(TagValue const& value);
};

}  // namespace OstrelIot
