/*
 * Calls the scripts' mathematical functions by name and compares the value or the error text they
 * give. Fixed results sit in one table run by a shared helper, while Random, whose results vary,
 * is drawn many times and checked by its bounds. Arguments are built in C++ as system call values,
 * so no script text is involved.
 */
#include "SystemCallTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

using namespace OstrelIot::Scripter;
using namespace OstrelIot::Scripter::Testing;

namespace {

TEST(MathSystemCallsTest, Examples) {
    double const nan = std::nan("");
    // Log is to base ten (1000 gives 3), Ln is the natural one. Random fits this table only with
    // range 1, where 0 is the sole whole number below it.
    CallCase const cases[] = {
        {"Sqrt", {num(16)}, 4},
        {"Sqrt", {num(-1)}, nan},
        {"Sqrt", {}, 0, "Invalid number of parameters for function. Expected at least 1 parameters but only got 0"},
        {"Log", {num(1000)}, 3},
        {"Ln", {num(1)}, 0},
        {"Exp", {num(0)}, 1},
        {"Pow", {num(2), num(10)}, 1024},
        {"Pow",
         {num(2)},
         0,
         "Invalid number of parameters for function. Expected at least 2 parameters but only got 1"},
        {"Abs", {num(-2.5)}, 2.5},
        {"Abs", {text("x")}, 0, "Parameter 1 of function is invalid. Expected type number"},
        {"Sin", {num(0)}, 0},
        {"Cos", {num(0)}, 1},
        {"Tan", {num(0)}, 0},
        {"Arcsin", {num(1)}, std::numbers::pi / 2},
        {"Arccos", {num(1)}, 0},
        {"Arctan", {num(1)}, std::numbers::pi / 4},
        {"Arctan2", {num(1), num(0)}, std::numbers::pi / 2},
        {"Sinh", {num(0)}, 0},
        {"Cosh", {num(0)}, 1},
        {"Tanh", {num(0)}, 0},
        {"Sqrt", {intValue(9)}, 3},
        {"Random", {num(1)}, 0},
        {"Random", {num(0.5)}, -1, "Invalid value for parameter Range. Range must be greater zero"},
        {"Random", {num(-3)}, -1, "Invalid value for parameter Range. Range must be greater zero"},
        {"Random", {text("6")}, -1, "Parameter 1 of function is invalid. Expected type number"},
    };
    runCases(cases);
}

TEST(MathSystemCallsTest, RandomDrawsWholeNumbersBelowTheRange) {
    std::set<double> seen;
    for (int i = 0; i < 300; ++i) {
        // A range of 6.9 must draw the same 0 to 5 as 6.0: its fraction adds no seventh value.
        for (double range : {6.0, 6.9}) {
            SystemCallValues values{num(range)};
            auto const result = callByName("Random", values);
            ASSERT_TRUE(result.error.empty());
            ASSERT_GE(result.value, 0);
            ASSERT_LE(result.value, 5);
            ASSERT_EQ(result.value, std::floor(result.value));
            seen.insert(result.value);
        }
    }
    // 600 uniform draws miss one of the six values with a chance below 10^-46, so bad luck does
    // not fail this.
    EXPECT_EQ(seen.size(), 6u);
}

}  // namespace
