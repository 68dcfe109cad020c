/*
 * Checks how text is made fit for a log and how often one cause may repeat there. Two functions
 * cut text to 200 bytes and escape it, one of them adding quotes. A formatter wrapped around
 * spdlog's own does the same to whole lines at a larger limit, observed through a logger that
 * writes into a string stream. The limiter is handed the time with each call, so minutes pass in
 * the tests without waiting.
 */
#include "ostrel/core/LogText.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>

#include <string>
#include <vector>

using namespace OstrelIot;
using namespace std::chrono_literals;

TEST(LogText, OutsideTextIsQuotedAndCutTo200Bytes) {
    struct Case {
        char const* what;
        std::string text;
        std::string shown;
    };
    std::string const two = "\xC3\xA4";  // one character in two bytes
    // The limit counts the text's own bytes, not the quotes or the note of the full size. It never
    // splits a character: 199 bytes and a two-byte one would end at 201, so the cut falls back to
    // 199, and the note gives all 203 bytes.
    Case const cases[] = {
        {"a plain id", "2_17_0", R"("2_17_0")"},
        {"a line break and a quote", "a\nb\"c", R"("a\nb\"c")"},
        {"199 bytes", std::string(199, 'x'), "\"" + std::string(199, 'x') + "\""},
        {"200 bytes", std::string(200, 'x'), "\"" + std::string(200, 'x') + "\""},
        {"201 bytes", std::string(201, 'x'), "\"" + std::string(200, 'x') + "\"... (201 bytes)"},
        {"15 MiB", std::string(15 << 20, 'A'), "\"" + std::string(200, 'A') + "\"... (15728640 bytes)"},
        {"a character across the cut", std::string(199, 'x') + two + "yy",
         "\"" + std::string(199, 'x') + "\"... (203 bytes)"},
    };
    for (auto const& c : cases) EXPECT_EQ(quotedForLog(c.text), c.shown) << c.what;
    // The prefix counts towards the limit: its 25 bytes leave room for 175 of the 300 letters, and
    // the note gives 325. Unlike quotedForLog, cutForLog adds no quotes and leaves those inside
    // the text unescaped.
    EXPECT_EQ(cutForLog("Not a valid uniqueTagId: " + std::string(300, 'A')),
              "Not a valid uniqueTagId: " + std::string(175, 'A') + "... (325 bytes)");
    EXPECT_EQ(cutForLog("short"), "short");
    // An error's text that holds a client's name cannot forge a line.
    EXPECT_EQ(cutForLog("Not a valid TagId: a\nINFO \"x\"\t\x7f\xff \xC3\xA4"),
              "Not a valid TagId: a\\nINFO \"x\"\\t\\x7f\\xff \xC3\xA4");
}

// Every line the program writes passes the guard: a text its code wrote
// into a line unquoted forges no line and writes no MB.
TEST(LogText, ALineIsWrittenOnOneLineAndCut) {
    std::ostringstream written;
    auto const out = std::make_shared<spdlog::sinks::ostream_sink_mt>(written);
    spdlog::logger logger("guarded", out);
    // The pattern is the message alone, without time or level, so the output can be compared
    // exactly.
    logger.set_formatter(guardedLineFormatter(std::make_unique<spdlog::pattern_formatter>("%v")));
    struct Case {
        char const* what;
        std::string line;
        std::string shown;
    };
    Case const cases[] = {
        {"a plain line", "driver-modbus: Connected with plc", "driver-modbus: Connected with plc"},
        {"a name with a line break", "driver-modbus: lost connection a\nERROR system: forged",
         "driver-modbus: lost connection a\\nERROR system: forged"},
        {"bytes that are no UTF-8", "x \xff\x7f \xC3\xA4", "x \\xff\\x7f \xC3\xA4"},
        {"as long as a line takes", std::string(MAX_LOG_LINE_BYTES, 'a'), std::string(MAX_LOG_LINE_BYTES, 'a')},
        {"a MB", std::string(1 << 20, 'a'), std::string(MAX_LOG_LINE_BYTES, 'a') + "... (1048576 bytes)"},
    };
    for (auto const& c : cases) {
        // The stream gathers what the sink writes, so it is emptied before each line.
        written.str("");
        logger.info(c.line);
        EXPECT_EQ(written.str(), c.shown + "\n") << c.what;
    }
}

TEST(LogText, ARepeatedCauseIsWrittenTenTimesAMinuteThenOnceAMinuteWithACount) {
    LogRepeatLimiter limiter;
    auto const start = LogRepeatLimiter::Clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        int times;
        std::vector<std::optional<std::string>> expected;  // the last `expected.size()` results
    };
    // An empty text means the line is written as it is, no value means it is left out, and any
    // other text is the note of how many were dropped.
    auto const written = std::optional<std::string>("");
    auto const leftOut = std::optional<std::string>();
    auto const count = [](int n) {
        return std::optional<std::string>(" (and " + std::to_string(n) + " more like it left out)");
    };
    Step const steps[] = {
        // Ten lines within the minute, then none.
        {0ms, 9, {written}},
        {1s, 1, {written}},
        {2s, 5, {leftOut}},
        // A minute on: one line with the count, then nothing for that minute.
        {61s, 1, {count(5)}},
        {62s, 20, {leftOut}},
        {122s, 1, {count(20)}},
        // A quiet minute brings the ten lines back.
        {200s, 1, {written}},
        {201s, 9, {written}},
        {202s, 1, {leftOut}},
    };
    for (auto const& step : steps) {
        std::optional<std::string> last;
        for (int i = 0; i < step.times; ++i) last = limiter.admit("refused", start + step.at);
        // Only a step's last call is compared: the ninth at 0 ms and the tenth at 1 s are written,
        // the fifth at 2 s is not.
        EXPECT_EQ(last, step.expected.back()) << "at " << step.at.count() << " ms";
    }
    // Another cause has its own budget.
    EXPECT_EQ(limiter.admit("other", start + 202s), written);
}

TEST(LogText, CausesPastTheLimitShareOneBudget) {
    LogRepeatLimiter limiter;
    auto const now = LogRepeatLimiter::Clock::now();
    // One moment serves for all calls, so no budget renews. Each cause here is new and takes a
    // place of its own.
    for (std::size_t i = 0; i < LogRepeatLimiter::MAX_CAUSES; ++i) ASSERT_TRUE(limiter.admit(std::to_string(i), now));
    std::size_t writtenLines = 0;
    // Presence is what counts, as a written line's text may be empty. With budgets of their own,
    // all 100 new causes would be written.
    for (int i = 0; i < 100; ++i) writtenLines += limiter.admit("extra" + std::to_string(i), now) ? 1 : 0;
    EXPECT_EQ(writtenLines, LogRepeatLimiter::MAX_LINES);
}
