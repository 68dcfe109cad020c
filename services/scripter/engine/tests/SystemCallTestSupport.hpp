/*
 * Helpers for table tests of system calls: short makers for argument values, a caller that looks a
 * call up by name, and a runner for rows of expected outcomes. runCases copies a row's arguments,
 * passes the copy to callByName and compares answer, error text and, where given, the arguments
 * afterwards. Arguments are compared through the text that show makes of them.
 */
#pragma once

#include "SystemCallImplementations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>

namespace OstrelIot::Scripter::Testing {

inline SystemCallValue num(double value) { return SystemCallVariant{value}; }
inline SystemCallValue intValue(std::int32_t value) { return SystemCallVariant{value}; }
// A literal ends at its first zero byte, so a text containing one must be passed as a std::string
// with its length.
inline SystemCallValue text(std::string value) { return SystemCallVariant{std::move(value)}; }
inline SystemCallValue flag(bool value) { return SystemCallVariant{value}; }

struct CallResult {
    double value = 0;
    std::string error;  // the parameter error's text, empty without one
};

// Runs an implemented system call as the runner does: a parameter error
// answers its value.
inline CallResult callByName(std::string const& name, SystemCallValues& values) {
    auto const& calls = SystemCalls::implementedSystemCalls();
    auto const found = calls.find(name);
    if (found == calls.end()) throw std::logic_error("no system call " + name);
    try {
        auto const result = found->second(values);
        if (!result || !std::holds_alternative<double>(*result)) throw std::logic_error(name + " answered no double");
        return {std::get<double>(*result), {}};
    } catch (SystemCalls::SystemCallParameterException const& error) {
        return {error.value, error.what()};
    }
}

// Quotes keep the text '1' apart from the number 1, and the text 'absent' apart from a missing
// value.
inline std::string show(SystemCallValue const& value) {
    if (!value) return "absent";
    return std::visit(
        [](auto const& held) -> std::string {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::string>)
                return "'" + held + "'";
            else if constexpr (std::is_same_v<Held, bool>)
                return held ? "true" : "false";
            else
                return fmt::format("{}", held);
        },
        *value);
}

struct CallCase {
    std::string name;
    SystemCallValues arguments;
    double result;
    std::string error = {};
    // Expected arguments after the call (out parameters); empty: not checked.
    SystemCallValues after = {};
};

inline void runCases(std::span<CallCase const> cases) {
    for (auto const& c : cases) {
        auto values = c.arguments;
        std::string label = c.name + "(";
        for (auto const& value : c.arguments) label += show(value) + ",";
        label += ")";
        auto const result = callByName(c.name, values);
        // NaN is unequal to itself, so a distance check would fail even when NaN is expected.
        if (std::isnan(c.result)) {
            EXPECT_TRUE(std::isnan(result.value)) << label;
        } else {
            EXPECT_NEAR(result.value, c.result, 1e-12) << label;
        }
        EXPECT_EQ(result.error, c.error) << label;
        if (!c.after.empty()) {
            // Must stop here on a mismatch, since the loop indexes both lists; the remaining rows
            // are then skipped.
            ASSERT_EQ(values.size(), c.after.size()) << label;
            for (std::size_t i = 0; i < values.size(); ++i) {
                EXPECT_EQ(show(values[i]), show(c.after[i])) << label << " argument " << i + 1;
            }
        }
    }
}

}  // namespace OstrelIot::Scripter::Testing
