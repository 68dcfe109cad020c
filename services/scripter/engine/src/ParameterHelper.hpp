#pragma once

#include "ostrel/script-engine/SystemCallValue.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace OstrelIot::Scripter::SystemCalls {

// The argument check the system calls share.
class ParameterHelper {
public:
    static SystemCallParameterException countError(std::size_t expected, std::size_t got, double errorValue) {
        return SystemCallParameterException(
            fmt::format("Invalid number of parameters for function. Expected at least {} parameters but only got {}",
                        expected, got),
            errorValue);
    }

    static void requireCount(SystemCallValues const& values, std::size_t expected, double errorValue) {
        if (values.size() < expected) throw countError(expected, values.size(), errorValue);
    }

    // Argument `index` (from 0) as text or number; an int becomes a double in
    // the list first.
    static std::string* text(SystemCallValues& values, std::size_t index, double errorValue) {
        auto& value = values[index];
        if (!value || !std::holds_alternative<std::string>(*value)) throw kindError(index, "string", errorValue);
        return &std::get<std::string>(*value);
    }

    static double* number(SystemCallValues& values, std::size_t index, double errorValue) {
        auto& value = values[index];
        if (value && std::holds_alternative<std::int32_t>(*value)) {
            value = SystemCallVariant{static_cast<double>(std::get<std::int32_t>(*value))};
        }
        if (!value || !std::holds_alternative<double>(*value)) throw kindError(index, "number", errorValue);
        return &std::get<double>(*value);
    }

    // extractParameters(values, errorValue, &a, &b, ...) with out pointers of
    // type std::string* or double*: at least as many arguments as pointers,
    // each of its kind; pointer i then points at argument i in the list.
    template <class... Kinds>
    static void extractParameters(SystemCallValues& values, double errorValue, Kinds**... out) {
        requireCount(values, sizeof...(Kinds), errorValue);
        std::size_t index = 0;
        (extractOne(values, index++, errorValue, out), ...);
    }

private:
    static SystemCallParameterException kindError(std::size_t index, char const* kind, double errorValue) {
        return SystemCallParameterException(
            fmt::format("Parameter {} of function is invalid. Expected type {}", index + 1, kind), errorValue);
    }
    static void extractOne(SystemCallValues& values, std::size_t index, double errorValue, std::string** out) {
        *out = text(values, index, errorValue);
    }
    static void extractOne(SystemCallValues& values, std::size_t index, double errorValue, double** out) {
        *out = number(values, index, errorValue);
    }
};

// A number read as a count: truncated toward zero; negative and NaN give 0,
// too large the largest count.
inline std::uint64_t toCount(double number) {
    if (!(number > 0)) return 0;
    if (number >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(number);
}

// A number read as a small index: truncated into 32 bits, only the low 8
// bits count (256 acts as 0).
inline unsigned toSmallIndex(double number) {
    if (!(number > 0)) return 0;
    auto const wide = number >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(number);
    return wide & 0xFFu;
}

inline SystemCallValue numberResult(double number) { return SystemCallVariant{number}; }

}  // namespace OstrelIot::Scripter::SystemCalls
