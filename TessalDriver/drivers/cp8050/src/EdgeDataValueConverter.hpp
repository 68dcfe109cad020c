#pragma once

#include "EdgeData.hpp"

#include <bitset>
#include <optional>

namespace OstrelIot::DriverCp8050 {

// Conversions between the edge-data value union and numbers or the first 32
// bits, one entry per data type 1-6. NONE and unknown types have no entry:
// the lookups give nullptr.
class EdgeDataValueConverter {
public:
    // A number into a value of the type: truncated toward zero for integer
    // types and held to the type's range; no value for NaN into an integer
    // type, which has nothing to stand for it.
    using ToValue = std::optional<T_EDGE_DATA_VALUE> (*)(double number);
    template <class T>
    using FromValue = T (*)(T_EDGE_DATA_VALUE value);

    static ToValue toEdgeDataValueConverter(std::uint32_t type);
    template <class T>
    static FromValue<T> fromEdgeDataValueConverter(std::uint32_t type);
};

template <>
EdgeDataValueConverter::FromValue<double> EdgeDataValueConverter::fromEdgeDataValueConverter<double>(
    std::uint32_t type);
template <>
EdgeDataValueConverter::FromValue<std::bitset<32u>>
EdgeDataValueConverter::fromEdgeDataValueConverter<std::bitset<32u>>(std::uint32_t type);

}  // namespace OstrelIot::DriverCp8050
