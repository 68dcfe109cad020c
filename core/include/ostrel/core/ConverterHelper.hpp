#pragma once

#include "ostrel/core/NumberFit.hpp"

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

    // An integer member: a JSON number that T holds exactly (-0.0 and 5.0
    // included) and, as the JSON library reads them, a boolean for types
    // narrower than 64 bits. A number T cannot hold, a fraction included, is
    // refused with the library's out-of-range error naming the value and the
    // range: cut to T's bits it became another number (4294967297 as 1).
    // Anything else is the library's type error.
    template <std::integral T>
    requires(!std::same_as<T, bool>) static T getInteger(nlohmann::json const& value) {
        return integerOrRefusal<T>(value, "");
    }
    // The same for the member `key` of an object (missing: the library's
    // out-of-range error); a refusal names the member: "\"arraySize\"
    // 4294967297 is outside 0 to 4294967295".
    template <std::integral T>
    requires(!std::same_as<T, bool>) static T getInteger(nlohmann::json const& object, std::string const& key) {
        return integerOrRefusal<T>(object.at(key), "\"" + key + "\" ");
    }

    // The text of a refusal by getInteger (what follows the library's
    // "[json.exception.out_of_range.406] "); nothing for any other error.
    static std::optional<std::string> integerRefusal(nlohmann::json::exception const& error);

private:
    static constexpr int INTEGER_REFUSED = 406;

    template <std::integral T>
    static T integerOrRefusal(nlohmann::json const& value, std::string const& named) {
        if (!value.is_number()) return value.get<T>();
        auto const narrowed = narrowNumber<T>(value);
        if (!narrowed.exact()) {
            throw nlohmann::json::out_of_range::create(INTEGER_REFUSED, named + fitFault<T>(narrowed.fit, value),
                                                       nullptr);
        }
        return narrowed.held;
    }
};

}  // namespace OstrelIot
