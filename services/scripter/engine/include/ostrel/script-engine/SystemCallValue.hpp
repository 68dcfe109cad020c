#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace OstrelIot::Scripter {

// A value passed between a script and a system call: absent, or one of bool,
// int, double, text. A number written in a script always arrives as a double;
// the int only comes back from callables.
using SystemCallVariant = std::variant<bool, std::int32_t, double, std::string>;
using SystemCallValue = std::optional<SystemCallVariant>;
// The arguments of one call, in order; a callable may overwrite them (out
// parameters go back into the script's objects with a "value" property).
using SystemCallValues = std::vector<SystemCallValue>;

namespace SystemCalls {

// Wrong argument count or kind, or a value out of its range: the script
// receives `value` as the call's result and the runner logs the text.
class SystemCallParameterException : public std::runtime_error {
public:
    SystemCallParameterException(std::string const& text, double value) : std::runtime_error(text), value(value) {}
    double value;
};

}  // namespace SystemCalls

}  // namespace OstrelIot::Scripter
