#pragma once

// A fixture for a driver in the host as the program composes it: the example
// project with the test's own tags, the host started on a thread, and the
// tag cache read back. Header only, like HostTestSupport.hpp; a test that
// includes it links ostrel-testing-host and GoogleTest.

#include "ostrel/core/ServiceAsioHandler.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ProjectTags.hpp"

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

using OstrelIot::Testing::driverTag;
using OstrelIot::Testing::TestTagLimits;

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
    // OK without a value: an Output tag never written while its device is reached.
    bool okWithoutValue(std::string const& id, std::uint32_t index = 0) const {
        auto const element = cached(id, index);
        return element && element->state == TagState::OK && !element->value.hasValue;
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
