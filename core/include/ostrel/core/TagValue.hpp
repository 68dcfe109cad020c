#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace OstrelIot {

// The one value type of the system: a tag element, a script parameter, a record
// column, a configuration entry. Integers are always held as double so that
// every service sees one numeric kind.
struct TagValue {
    using Value = std::variant<std::string, double, bool>;

    // An empty value holds the empty text, so it never owns memory.
    bool hasValue = false;
    Value value;

    TagValue() = default;
    TagValue(char const* text) : hasValue(true), value(std::in_place_type<std::string>, text) {}
    TagValue(std::string text) : hasValue(true), value(std::move(text)) {}
    TagValue(bool flag) : hasValue(true), value(flag) {}
    TagValue(double number) : hasValue(true), value(number) {}
    // Every integer width converts to double (nearest double for 64-bit), so
    // that no integer argument is ambiguous between the overloads above.
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>) TagValue(Integer number)
        : hasValue(true), value(static_cast<double>(number)) {}

    // Reads one alternative; no conversion between alternatives is ever made.
    template <typename T>
    T const& get() const {
        auto const* held = std::get_if<T>(&value);
        if (!hasValue || held == nullptr) {
            throw std::logic_error("Value is not of the given type");
        }
        return *held;
    }

    bool isText() const { return hasValue && value.index() == 0; }
    bool isNumber() const { return hasValue && value.index() == 1; }
    bool isBool() const { return hasValue && value.index() == 2; }

    // Empty without value; numbers with "{:g}" (six significant digits: the
    // text that the stored checksums of logged values and records were made
    // over, and a weak comparison); booleans "true"/"false".
    std::string toString() const;
    // The same, but a number in full: the shortest text that reads back as
    // the same double, without an exponent below 1e16 ("1000000",
    // "1234567.89", "0.1", "1e+16"). For whatever passes a value on as text
    // (driver settings, exported cells, grid queries, messages).
    std::string exactText() const;

    // Equal alternative and content; the has-value flag is deliberately not
    // compared (callers rely on an empty value equalling an empty text).
    friend bool operator==(TagValue const& a, TagValue const& b) { return a.value == b.value; }
};

// Configuration of a service, the global configuration and connection
// parameters: keys in byte order.
using ConfigurationMap = std::map<std::string, TagValue>;

}  // namespace OstrelIot
