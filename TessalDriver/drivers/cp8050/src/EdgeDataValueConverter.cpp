#include "EdgeDataValueConverter.hpp"

#include "ostrel/core/NumberFit.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace OstrelIot::DriverCp8050 {

namespace {

// Truncated toward zero and held to the range of T, as the bit tags read
// a number; NaN has no integer.
template <class T>
std::optional<T> truncateInto(double number) {
    auto const narrowed = narrowNumber<T>(number);
    if (narrowed.fit == Fit::NotANumber) return std::nullopt;
    return narrowed.held;
}

// A written number as the point's integer: the nearest whole number (12.7
// is 13, not 12), held to the range of T, the rule of this driver's
// writes; NaN has no integer.
template <class T>
std::optional<T> roundedInto(double number) {
    auto const narrowed = narrowRounded<T>(number);
    if (narrowed.fit == Fit::NotANumber) return std::nullopt;
    return narrowed.held;
}

// A float or double's bits as the controller's bit tags read them: the
// number truncated toward zero as an unsigned 64-bit count (negative ones
// in two's complement), low 32 bits.
std::bitset<32u> lowBitsOf(double number) {
    std::uint64_t bits = 0;
    if (number >= 0) {
        bits = *truncateInto<std::uint64_t>(number);
    } else if (auto const negative = truncateInto<std::int64_t>(number)) {
        bits = static_cast<std::uint64_t>(*negative);
    }
    return std::bitset<32u>(bits & 0xFFFFFFFFu);
}

constexpr std::array<EdgeDataValueConverter::ToValue, 7> TO_VALUE{
    nullptr,
    [](double number) -> std::optional<T_EDGE_DATA_VALUE> {
        auto const converted = roundedInto<std::int32_t>(number);
        if (!converted) return std::nullopt;
        T_EDGE_DATA_VALUE value{};
        value.int32 = *converted;
        return value;
    },
    [](double number) -> std::optional<T_EDGE_DATA_VALUE> {
        auto const converted = roundedInto<std::uint32_t>(number);
        if (!converted) return std::nullopt;
        T_EDGE_DATA_VALUE value{};
        value.uint32 = *converted;
        return value;
    },
    [](double number) -> std::optional<T_EDGE_DATA_VALUE> {
        auto const converted = roundedInto<std::int64_t>(number);
        if (!converted) return std::nullopt;
        T_EDGE_DATA_VALUE value{};
        value.int64 = *converted;
        return value;
    },
    [](double number) -> std::optional<T_EDGE_DATA_VALUE> {
        auto const converted = roundedInto<std::uint64_t>(number);
        if (!converted) return std::nullopt;
        T_EDGE_DATA_VALUE value{};
        value.uint64 = *converted;
        return value;
    },
    [](double number) -> std::optional<T_EDGE_DATA_VALUE> {
        // Held to the float's range as the integers are to theirs.
        T_EDGE_DATA_VALUE value{};
        value.float32 = narrowToFloat(number).held;
        return value;
    },
    [](double number) -> std::optional<T_EDGE_DATA_VALUE> {
        T_EDGE_DATA_VALUE value{};
        value.float64 = number;
        return value;
    },
};

constexpr std::array<EdgeDataValueConverter::FromValue<double>, 7> TO_NUMBER{
    nullptr,
    [](T_EDGE_DATA_VALUE value) { return static_cast<double>(value.int32); },
    [](T_EDGE_DATA_VALUE value) { return static_cast<double>(value.uint32); },
    [](T_EDGE_DATA_VALUE value) { return static_cast<double>(value.int64); },
    [](T_EDGE_DATA_VALUE value) { return static_cast<double>(value.uint64); },
    [](T_EDGE_DATA_VALUE value) { return static_cast<double>(value.float32); },
    [](T_EDGE_DATA_VALUE value) { return value.float64; },
};

std::array<EdgeDataValueConverter::FromValue<std::bitset<32u>>, 7> const TO_BITS{
    nullptr,
    [](T_EDGE_DATA_VALUE value) { return std::bitset<32u>(static_cast<std::uint32_t>(value.int32)); },
    [](T_EDGE_DATA_VALUE value) { return std::bitset<32u>(value.uint32); },
    [](T_EDGE_DATA_VALUE value) { return std::bitset<32u>(static_cast<std::uint64_t>(value.int64) & 0xFFFFFFFFu); },
    [](T_EDGE_DATA_VALUE value) { return std::bitset<32u>(value.uint64 & 0xFFFFFFFFu); },
    [](T_EDGE_DATA_VALUE value) { return lowBitsOf(static_cast<double>(value.float32)); },
    [](T_EDGE_DATA_VALUE value) { return lowBitsOf(value.float64); },
};

}  // namespace

EdgeDataValueConverter::ToValue EdgeDataValueConverter::toEdgeDataValueConverter(std::uint32_t type) {
    return type < TO_VALUE.size() ? TO_VALUE[type] : nullptr;
}

template <>
EdgeDataValueConverter::FromValue<double> EdgeDataValueConverter::fromEdgeDataValueConverter<double>(
    std::uint32_t type) {
    return type < TO_NUMBER.size() ? TO_NUMBER[type] : nullptr;
}

template <>
EdgeDataValueConverter::FromValue<std::bitset<32u>>
EdgeDataValueConverter::fromEdgeDataValueConverter<std::bitset<32u>>(std::uint32_t type) {
    return type < TO_BITS.size() ? TO_BITS[type] : nullptr;
}

}  // namespace OstrelIot::DriverCp8050
