/*
 * Binds the script's names for system calls to the C++ functions that carry them out.
 * SystemCallLib looks each name of its own table up here, so a function becomes callable only when
 * its name stands in both places with the same spelling. The order of the entries here has no
 * effect, as the map sorts them by name.
 */
#include "SystemCallImplementations.hpp"

#include "DateTimeSystemCalls.hpp"
#include "MathSystemCalls.hpp"
#include "StringSystemCalls.hpp"

namespace OstrelIot::Scripter::SystemCalls {

std::map<std::string_view, SystemCallPointer> const& implementedSystemCalls() {
    // Built once, on the first call, and constant afterwards, which lets callers keep references
    // and iterators into it. The keys are views of string literals, which live as long as the
    // program; a view of a temporary string would dangle. A name entered twice would be kept once
    // without any error. The functions must match SystemCallPointer, so they have to be static
    // members taking the argument list by reference.
    static std::map<std::string_view, SystemCallPointer> const calls = {
        {"Sqrt", &MathSystemCalls::sqrt},
        {"Ln", &MathSystemCalls::ln},
        {"Exp", &MathSystemCalls::exp},
        {"Log", &MathSystemCalls::log},
        {"Pow", &MathSystemCalls::pow},
        {"Abs", &MathSystemCalls::abs},
        {"Sin", &MathSystemCalls::sin},
        {"Cos", &MathSystemCalls::cos},
        {"Tan", &MathSystemCalls::tan},
        {"Arcsin", &MathSystemCalls::arcsin},
        {"Arccos", &MathSystemCalls::arccos},
        {"Arctan", &MathSystemCalls::arctan},
        {"Arctan2", &MathSystemCalls::arctan2},
        {"Sinh", &MathSystemCalls::sinh},
        {"Cosh", &MathSystemCalls::cosh},
        {"Tanh", &MathSystemCalls::tanh},
        {"Random", &MiscSystemCalls::random},
        {"AppendString", &StringSystemCalls::appendString},
        {"DateToStr", &StringSystemCalls::dateToStr},
        {"GetSubString", &StringSystemCalls::getSubString},
        {"Length", &StringSystemCalls::length},
        {"StringToUpper", &StringSystemCalls::stringToUpper},
        {"StringToLower", &StringSystemCalls::stringToLower},
        {"StringTrim", &StringSystemCalls::stringTrim},
        {"StringTemplate", &StringSystemCalls::stringTemplate},
        {"StringReplace", &StringSystemCalls::stringReplace},
        {"StringToInt", &StringSystemCalls::stringToInt},
        {"StringToReal", &StringSystemCalls::stringToReal},
        {"IsNumeric", &StringSystemCalls::isNumeric},
        {"StringFormat", &StringSystemCalls::stringFormat},
        {"StringRegExIsMatch", &StringSystemCalls::stringRegExIsMatch},
        {"StringIndexOf", &StringSystemCalls::stringIndexOf},
        {"StringStartsWith", &StringSystemCalls::stringStartsWith},
        {"StringEndsWith", &StringSystemCalls::stringEndsWith},
        {"StringInsert", &StringSystemCalls::stringInsert},
        {"StringRemove", &StringSystemCalls::stringRemove},
        {"Pos", &StringSystemCalls::pos},
        {"Str", &StringSystemCalls::str},
        {"Val", &StringSystemCalls::val},
        {"AbsToTime", &DateTimeSystemCalls::absToTime},
        {"TimeToAbs", &DateTimeSystemCalls::timeToAbs},
        {"Time", &DateTimeSystemCalls::time},
        {"TimeUtcToLocal", &DateTimeSystemCalls::timeUtcToLocal},
        {"TimeLocalToUtc", &DateTimeSystemCalls::timeLocalToUtc},
        {"DateAdd", &DateTimeSystemCalls::dateAdd},
        {"DateStringAdd", &DateTimeSystemCalls::dateStringAdd},
        {"DateToString", &DateTimeSystemCalls::dateToString},
        {"DateToAbs", &DateTimeSystemCalls::dateToAbs},
    };
    return calls;
}

}  // namespace OstrelIot::Scripter::SystemCalls
