#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <string>

namespace OstrelIot {

// Small readers shared by the JSON converters of definition files.
class ConverterHelper {
public:
    // The member's text; empty when the value is no object, the key is absent
    // or the member is null. A member of another kind is the JSON library's
    // type error.
    static std::optional<std::string> getOptional(nlohmann::json const& value, std::string const& key);
    // Sets the member only when the optional holds a text.
    static void addOptional(nlohmann::json& object, std::string const& key, std::optional<std::string> const& value);

    // The value itself when it is an array, else the JSON library's type
    // error: a list member given as an object or a text is a broken file,
    // not a list of its members.
    static nlohmann::json const& getArray(nlohmann::json const& value);

    // An integer member, converted the way the JSON library converts: any
    // number (a fraction truncated, an integer reduced to T's bits) and, for
    // types narrower than 64 bits, a boolean. A fraction that does not fit T
    // is refused with the library's out-of-range error, because converting it
    // would be undefined behaviour rather than a wrong number.
    template <std::integral T>
    requires(!std::same_as<T, bool>) static T getInteger(nlohmann::json const& value) {
        if (value.is_number_float()) {
            double const whole = std::trunc(value.get<double>());
            // The limits of T are powers of two (or one less), so min and
            // max + 1 are exact doubles.
            double const lowest = static_cast<double>(std::numeric_limits<T>::min());
            double const beyond = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
            if (!(whole >= lowest && whole < beyond)) {
                throw nlohmann::json::out_of_range::create(
                    406, "number " + value.dump() + " does not fit the integer member", &value);
            }
        }
        return value.get<T>();
    }
};

}  // namespace OstrelIot
