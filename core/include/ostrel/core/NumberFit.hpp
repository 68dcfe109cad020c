#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace OstrelIot {

// The one way a number from outside (a client's JSON, a project file, a
// device, a script) narrows to an integer type or to a float. A plain cast
// keeps the low-order bits (70000 becomes 4464 in 16 bits), is undefined
// past the range (1e300 to int) or drops a fraction unnoticed; here the
// caller learns whether the number fits and refuses it with `fitFault`, or,
// where the documented rule is to hold a value to its range, takes `held`.

// What the number is to the target type.
enum class Fit {
    Exact,       // the target holds it as it is (-0.0 is 0)
    Fraction,    // its whole part fits; the fraction would be dropped
    Below,       // below the target's minimum (-Inf included)
    Above,       // above the target's maximum (+Inf included)
    NotANumber,  // NaN, or a JSON value that is no number
};

template <typename T>
struct Narrowed {
    Fit fit = Fit::NotANumber;
    // The number held to the range: truncated toward zero, the nearest limit
    // when past it, 0 for NaN.
    T held{};

    bool exact() const { return fit == Fit::Exact; }
    // Where truncation toward zero is the documented rule (a device register
    // takes the whole part of 2.9).
    bool wholePartFits() const { return fit == Fit::Exact || fit == Fit::Fraction; }
};

template <std::integral T>
Narrowed<T> narrowNumber(double value) {
    if (std::isnan(value)) return {Fit::NotANumber, T{}};
    double const whole = std::trunc(value);
    // Both limits are powers of two (or 0), exact as doubles: the maximum
    // plus one is 2^digits.
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double pastHighest = [] {
        double limit = 1;
        for (int bit = 0; bit < std::numeric_limits<T>::digits; ++bit) limit *= 2;
        return limit;
    }();
    if (whole < lowest) return {Fit::Below, std::numeric_limits<T>::min()};
    if (whole >= pastHighest) return {Fit::Above, std::numeric_limits<T>::max()};
    return {whole == value ? Fit::Exact : Fit::Fraction, static_cast<T>(whole)};
}

// A number written to a device's integer: rounded to the nearest whole
// number (halves away from zero) and then held to the range of T, so that
// 12.7 becomes 13 and a scaled 412.6 becomes 413, not 412. `fit` says what
// the rounded number is to T: Exact when it fits (a fraction rounded
// included), Below or Above past the range, NotANumber for NaN. The one
// rule of every driver's integer writes.
template <std::integral T>
Narrowed<T> narrowRounded(double value) {
    return narrowNumber<T>(std::round(value));
}

template <std::integral T, std::integral S>
    requires(!std::same_as<S, bool>)
Narrowed<T> narrowNumber(S value) {
    if (std::in_range<T>(value)) return {Fit::Exact, static_cast<T>(value)};
    if (std::cmp_less(value, 0)) return {Fit::Below, std::numeric_limits<T>::min()};
    return {Fit::Above, std::numeric_limits<T>::max()};
}

// A JSON number as the parser holds it (a whole number beyond 64 bits is a
// double, 2^64 included); anything else, a boolean included, is no number.
template <std::integral T>
Narrowed<T> narrowNumber(nlohmann::json const& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_unsigned: return narrowNumber<T>(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return narrowNumber<T>(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return narrowNumber<T>(value.get<double>());
        default: return {Fit::NotANumber, T{}};
    }
}

// A double to a float: rounded to the nearest float, as a float element
// documents; a finite value past the float's range would become infinite.
Narrowed<float> narrowToFloat(double value);

// Why the number does not fit: "70000 is outside -32768 to 32767",
// "2.9 is not a whole number", "nan is not a number".
std::string fitFault(Fit fit, std::string const& valueText, std::string const& lowest,
                     std::string const& highest);

std::string numberText(double value);
std::string numberText(nlohmann::json const& value);

template <std::integral T, typename V>
std::string fitFault(Fit fit, V const& value) {
    std::string text;
    if constexpr (std::integral<V>) {
        text = std::to_string(value);
    } else {
        text = numberText(value);
    }
    return fitFault(fit, text, std::to_string(std::numeric_limits<T>::min()),
                    std::to_string(std::numeric_limits<T>::max()));
}

// The same for a float: "1e+300 is outside the range of a float".
std::string floatFitFault(Fit fit, double value);

}  // namespace OstrelIot
