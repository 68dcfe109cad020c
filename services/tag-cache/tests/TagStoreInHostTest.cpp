// The host of the ostrel-iot program, composed as main composes it, on the
// example project: after the start the tag cache holds the project's tags.
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// Nothing in the composed program keeps what passes through it: a 10 MB
// text written to an internal tag 100 times leaves the process's memory
// where it was, give or take what the allocator keeps at hand.
TEST(TagStoreInHost, LargeWritesToAnInternalTagLeaveTheMemoryWhereItWas) {
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    ASSERT_TRUE(log.waitFor("system: Started service driver-opcua", 15s)) << log.dump();

    auto const id = host.broker->getTagDefinitionService()
                        ->createTagDefinition(OstrelIot::Testing::tagDefinition("9_1", "LargeText", TagType::String, 0,
                                                                                TagValue(std::string{})))
                        .id;
    auto cache = host.broker->getTagCacheService();
    // The size and first character of the tag's text, once the cache has the tag.
    auto textOf = [&]() -> std::optional<std::pair<std::size_t, char>> {
        for (auto const& tag : cache->readAll(std::nullopt)) {
            if (tag.id != id || tag.values.empty()) continue;
            auto const* text = std::get_if<std::string>(&tag.values[0].value.value);
            if (text == nullptr || text->empty()) return std::pair<std::size_t, char>{0, '\0'};
            return std::pair{text->size(), text->front()};
        }
        return std::nullopt;
    };
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return textOf().has_value(); }, 10s));

    std::size_t const size = 10 * 1024 * 1024;
    auto const before = OstrelIot::Testing::statusMegabytes("VmRSS:");
    for (int write = 0; write < 100; ++write) {
        char const mark = static_cast<char>('a' + write % 26);
        host.broker->getTagService()->writeTag(id, TagValue(std::string(size, mark)), 0, std::nullopt);
        // One write at a time: the test measures what is kept, not a queue.
        ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return textOf() == std::pair{size, mark}; }, 10s)) << write;
    }
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] { return OstrelIot::Testing::statusMegabytes("VmRSS:") < before + 50; }, 10s))
        << "RSS " << before << " MB before, " << OstrelIot::Testing::statusMegabytes("VmRSS:") << " MB after";

    host.systemService->stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
}
