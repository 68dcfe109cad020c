// The host of the ostrel-iot program, composed as main composes it, on the
// example project: after the start the tag cache holds the project's tags.
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace std::chrono_literals;

TEST(TagStoreInHost, TheTagCacheHoldsTheExampleProjectsTagsAfterStart) {
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    ASSERT_TRUE(log.waitFor("system: Started service driver-opcua", 15s)) << log.dump();

    auto cache = host.broker->getTagCacheService();
    std::vector<Tag> tags;
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return !(tags = cache->readAll(std::nullopt)).empty(); }, 10s));
    auto const definitions = host.broker->getTagDefinitionService()->getTagDefinitions();
    ASSERT_EQ(definitions.size(), 45u);

    std::map<std::string, Tag> byId;
    for (auto const& tag : tags) byId[tag.id] = tag;
    std::size_t global = 0;
    for (auto const& definition : definitions) {
        if (definition.local) {
            EXPECT_FALSE(byId.contains(definition.id)) << definition.name;
            continue;
        }
        ++global;
        ASSERT_TRUE(byId.contains(definition.id)) << definition.name;
        auto const& tag = byId[definition.id];
        EXPECT_EQ(tag.name, definition.name);
        EXPECT_EQ(tag.values.size(), std::max<std::uint32_t>(definition.arraySize, 1)) << definition.name;
        // No device answers here: driver tags keep their communication error.
        auto const expected = definition.driver == "Merker" ? TagState::OK : TagState::COMMUNICATION_ERROR;
        EXPECT_EQ(tag.values[0].state, expected) << definition.name;
        if (definition.name == "__System_RuntimeVersion") {
            EXPECT_EQ(tag.values[0].value, TagValue{"6.4.5.0"});
        }
    }
    EXPECT_EQ(tags.size(), global);
    EXPECT_EQ(global, 37u);

    auto const saved = folders.readJson(folders.project() / "TagsRuntime.json");
    EXPECT_EQ(saved.size(), 45u);

    host.systemService->stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
}

