#pragma once

// A fixture for a driver in the host as the program composes it: the example
// project with the test's own tags, the host started on a thread, and the
// tag cache read back. Header only, like HostTestSupport.hpp; a test that
// includes it links ostrel-testing-host and GoogleTest.

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace OstrelIot::SystemService::Testing {

// The value limits of a test tag: equal internal and external ranges, so
// values reach the tag unscaled.
struct TestTagLimits {
    double range = 100000;
    int maxLength = 8;
};

// A tag of the engineering tool's "Tags.json" on a driver; its id at runtime
// is the type digit and the file index ("2_3").
inline nlohmann::json driverTag(std::string const& type, int fileIndex, std::string const& name,
                                std::string const& ioType, std::string const& driverId,
                                std::vector<std::pair<std::string, std::string>> const& parameters, int fieldSize = 1,
                                TestTagLimits const& limits = {}) {
    nlohmann::json entry{{"Type", type},     {"FileIndex", fileIndex}, {"UniqueId", 3000 + fileIndex},
                         {"Name", name},     {"FieldSize", fieldSize}, {"IOType", ioType},
                         {"Global", true},   {"Driver", {{"ID", driverId}}}};
    for (std::size_t i = 0; i < 5; ++i) {
        entry["ParamValueName" + std::to_string(i)] = i < parameters.size() ? parameters[i].first : "";
        entry["ParamValue" + std::to_string(i)] = i < parameters.size() ? parameters[i].second : "";
    }
    if (type == "Numeric") {
        entry["NumericValues"] = {{"DefaultValue", 0},          {"MinIntern", -limits.range},
                                  {"MaxIntern", limits.range},  {"MinExtern", -limits.range},
                                  {"MaxExtern", limits.range},  {"DecimalCount", 2}};
    } else if (type == "String") {
        entry["StringValues"] = {{"DefaultValue", {{"DefaultValue", {{"Value", ""}}}}},
                                 {"MinLength", 0},
                                 {"MaxLength", limits.maxLength}};
    } else {
        entry["BooleanValues"] = {{"DefaultValue", false}};
    }
    return entry;
}

class InHostDriverTest : public ::testing::Test {
protected:
    // The example project's visualisation and configuration with the given
    // tags, and without its logger and alarms, whose tags the test replaces.
    void useTags(nlohmann::json tags) const {
        folders.copyExampleProject();
        std::filesystem::remove(folders.project() / "DataLoggerConfig.json");
        std::filesystem::remove(folders.project() / "Messages.json");
        folders.writeJson(folders.project() / "Tags.json", {{"Tags", std::move(tags)}});
    }
    void startHost() {
        running = std::async(std::launch::async, [this] { host.systemService->start({}); });
    }
    // Before the fixture's own members (the test's devices) are destroyed.
    void TearDown() override {
        if (running.valid()) {
            host.systemService->stop();
            running.wait_for(std::chrono::seconds(20));
        }
    }

    std::optional<TagFieldValue> cached(std::string const& id, std::uint32_t index = 0) const {
        for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
            if (tag.id == id && index < tag.values.size()) return tag.values[index];
        }
        return std::nullopt;
    }
    bool shows(std::string const& id, TagValue const& value, std::uint32_t index = 0) const {
        auto const element = cached(id, index);
        return element && element->state == TagState::OK && element->value == value;
    }
    bool failed(std::string const& id, std::uint32_t index = 0) const {
        auto const element = cached(id, index);
        return element && element->state == TagState::COMMUNICATION_ERROR;
    }
    // Every cached element, for failure messages.
    std::string describeCache() const {
        std::string text;
        for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
            for (auto const& element : tag.values) {
                text += tag.id + "[" + std::to_string(element.index) + "] " + element.value.toString() + " state " +
                        std::to_string(static_cast<int>(element.state)) + "\n";
            }
        }
        return text;
    }
    void write(std::string const& id, TagValue const& value, std::uint64_t index = 0) {
        host.broker->getTagService()->writeTag(id, value, index, std::nullopt);
    }

    HostFolders folders;
    OstrelIot::Testing::LogCapture log;
    Host host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    std::future<void> running;
};

}  // namespace OstrelIot::SystemService::Testing
