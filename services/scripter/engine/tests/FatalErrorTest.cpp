#include "ostrel/testing/ScriptTestSupport.hpp"

#include <gtest/gtest.h>

using namespace OstrelIot::Scripter;
using OstrelIot::Scripter::Testing::EngineHarness;

namespace {

TEST(FatalErrorTest, TextsByCode) {
    std::pair<int, std::string> const cases[] = {
        {10, "scripter: out of memory error 10"},
        {12, "scripter: reference count limit exceeded error 12"},
        {13, "scripter: disabled byte code error 13"},
        {14, "scripter: GC unterminated loops error 14"},
        {120, "scripter: failed by internal assertion error 120"},
        {7, "scripter: unknown fatal error 7"},
    };
    for (auto const& [code, text] : cases) EXPECT_EQ(ScriptInterop::fatalErrorText(code), text);
}

// A supervisor must see a fatal engine error as a failure: the process ends
// with a non-zero status, even while an engine and its threads run.
TEST(FatalErrorDeathTest, EndsTheProcessWithANonZeroStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            EngineHarness engine;
            engine.interop.initStopInfiniteContext(1000, 100);
            ScriptInterop::fatal(10);
        },
        [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "");
}

}  // namespace
