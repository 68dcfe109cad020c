/*
 * Feeds global configurations to StaticServiceLoader and compares the names of the returned
 * services, in order, with hand-written lists. The tests start from
 * ConfigurationLoader::DEFAULT_GLOBAL_CONFIG, and all but the first change a single entry in a
 * copy of it. What the loader logs is checked beside its result, and flags words it cannot read
 * must end the load with an exception.
 */
#include "ostrel/host/ConfigurationLoader.hpp"
#include "ostrel/host/StaticServiceLoader.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using OstrelIot::Testing::LogCapture;

namespace {

std::vector<std::string> namesOf(std::vector<std::shared_ptr<IService>> const& services) {
    std::vector<std::string> names;
    for (auto const& service : services) {
        names.push_back(service->serviceName());
    }
    return names;
}

// Order counts here, since whole vectors are compared. The case table also relies on
// "data-management" standing at index 10.
std::vector<std::string> const DEFAULT_ORDER{
    "tag-cache",          "tag-definition-store", "project-streamer", "alert-notifier",  "driver-brimset-studio",
    "driver-brimset-web", "driver-cp8050",        "driver-modbus",    "driver-opcua",    "data-logger",
    "data-management",    "user-management",      "scripter",         "tessal-webserver"};

}  // namespace

TEST(StaticServiceLoader, DefaultConfigurationLoadsFourteenServicesInLoadOrder) {
    LogCapture log;
    auto const services = StaticServiceLoader().load(ConfigurationLoader::DEFAULT_GLOBAL_CONFIG);

    EXPECT_EQ(namesOf(services), DEFAULT_ORDER);
    std::vector<std::string> loadedLines;
    for (auto const& text : log.texts()) {
        if (text.starts_with("system: Loaded service ")) {
            // The prefix "system: Loaded service " is 23 characters long, so what remains is the
            // bare service name.
            loadedLines.push_back(text.substr(23));
        }
    }
    EXPECT_EQ(loadedLines, DEFAULT_ORDER);
    // One line per loaded service and no more: an extra warning during a default load fails here.
    EXPECT_EQ(log.texts().size(), DEFAULT_ORDER.size()) << log.dump();
    for (auto const& service : services) {
        EXPECT_FALSE(service->started());
    }
}

// One entry of the global configuration changed at a time.
TEST(StaticServiceLoader, FlagsWordDecidesLoadingAndOrder) {
    struct Case {
        std::string key;
        std::optional<TagValue> value;  // nothing: the entry is removed
        std::vector<std::string> expected;
        // An empty text skips the log check; it does not demand a silent load.
        std::string logged;
    };
    auto without = [](std::string const& name) {
        auto names = DEFAULT_ORDER;
        std::erase(names, name);
        return names;
    };
    auto withGrpcAfterDataManagement = DEFAULT_ORDER;
    // Index 11 is the place right behind "data-management" (index 10), so "user-management" moves
    // to 12.
    withGrpcAfterDataManagement.insert(withGrpcAfterDataManagement.begin() + 11, "grpc-connector");
    auto tagCacheLast = without("tag-cache");
    tagCacheLast.push_back("tag-cache");

    // The expected lists show how the word is read: 0x010000 or 0x100000 alone is enough to load a
    // service, and the low byte ranks it, so 0xFF puts the tag cache last. Decimal text, a leading
    // blank and trailing letters are accepted. "-1" counts as a missing entry, although all its
    // bits are set.
    std::vector<Case> const cases{
        {"service_grpc-connector", "0x010005", withGrpcAfterDataManagement, ""},
        {"service_scripter", "0x000006", without("scripter"), ""},
        {"service_scripter", "6", without("scripter"), ""},
        {"service_scripter", " 0x06", without("scripter"), ""},
        {"service_scripter", "-1", without("scripter"),
         "system: Missing configuration for service scripter. Service is not loaded."},
        {"service_scripter", std::nullopt, without("scripter"),
         "system: Missing configuration for service scripter. Service is not loaded."},
        {"service_scripter", "0x010006xyz", DEFAULT_ORDER, ""},
        {"service_tag-cache", "0x000001", without("tag-cache"), ""},
        {"service_tag-cache", "0x010001", DEFAULT_ORDER, ""},
        {"service_tag-cache", "0x100001", DEFAULT_ORDER, ""},
        {"service_tag-cache", "0x1100FF", tagCacheLast, ""},
        {"service_system-webserver", "0x010001", DEFAULT_ORDER, ""},
    };
    for (auto const& testCase : cases) {
        auto configuration = ConfigurationLoader::DEFAULT_GLOBAL_CONFIG;
        if (testCase.value) {
            configuration[testCase.key] = *testCase.value;
        } else {
            configuration.erase(testCase.key);
        }
        // A fresh capture for each case, so that a message from an earlier one cannot satisfy the
        // check.
        LogCapture log;
        auto const services = StaticServiceLoader().load(configuration);
        auto const context = testCase.key + " = " + (testCase.value ? testCase.value->toString() : "(none)");
        EXPECT_EQ(namesOf(services), testCase.expected) << context;
        if (!testCase.logged.empty()) {
            EXPECT_TRUE(log.containsExactly(testCase.logged)) << context << "\n" << log.dump();
        }
    }
}

TEST(StaticServiceLoader, UnreadableFlagsWordEndsTheLoad) {
    auto loadWith = [](TagValue value) {
        auto configuration = ConfigurationLoader::DEFAULT_GLOBAL_CONFIG;
        configuration["service_scripter"] = std::move(value);
        return StaticServiceLoader().load(configuration);
    };
    EXPECT_THROW(loadWith("zz"), std::invalid_argument);
    // An integer value is refused even where the text "6" is accepted.
    EXPECT_THROW(loadWith(6), std::logic_error);
    // Does not fit the signed 32-bit word (long is wider here).
    EXPECT_THROW(loadWith("0x80000000"), std::out_of_range);
    // This is -2147483649, one below the smallest signed 32-bit value.
    EXPECT_THROW(loadWith("-0x80000001"), std::out_of_range);
    // The largest value that fits still loads the scripter. Only the count is compared, so its
    // place in the order is left open.
    EXPECT_EQ(loadWith("0x7FFFFFFF").size(), DEFAULT_ORDER.size());
}
