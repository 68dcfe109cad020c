/*
 * Runs a table of "logLevel" values through configureLogLevel and reads back spdlog's process-wide
 * level and the captured log.
 */
#include "ostrel/host/LogLevel.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <optional>

using namespace OstrelIot;
using OstrelIot::SystemService::configureLogLevel;

TEST(LogLevel, NamesAreTakenExactlyAndAnythingElseGivesInfo) {
    struct Case {
        std::optional<TagValue> value;
        spdlog::level::level_enum expected;
        // Whether the complaint must be logged: "info" and "Info" give the same level and differ
        // only here.
        bool reported;
    };
    // The level outlasts each case: "Info" follows "verbose", so info must really be set there,
    // over trace.
    std::vector<Case> const cases{
        {"error", spdlog::level::err, false},     {"warning", spdlog::level::warn, false},
        {"info", spdlog::level::info, false},     {"verbose", spdlog::level::trace, false},
        {"Info", spdlog::level::info, true},      {"debug", spdlog::level::info, true},
        {TagValue(3), spdlog::level::info, true}, {std::nullopt, spdlog::level::info, true},
    };
    for (auto const& testCase : cases) {
        OstrelIot::Testing::LogCapture log;
        ConfigurationMap configuration;
        // For nullopt the key stays absent, unlike the 3, which is present but no string.
        if (testCase.value) {
            configuration["logLevel"] = *testCase.value;
        }
        configureLogLevel(configuration);
        auto const context = testCase.value ? testCase.value->toString() : "(none)";
        EXPECT_EQ(spdlog::get_level(), testCase.expected) << context;
        EXPECT_EQ(log.containsExactly("system: log level configuration is invalid. Valid options are: error, "
                                      "warning, info, verbose. Will use info"),
                  testCase.reported)
            << context;
    }
}
