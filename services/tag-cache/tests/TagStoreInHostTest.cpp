// The host of the ostrel-iot program, composed as main composes it, on the
// example project: after the start the tag cache holds the project's tags,
// and with the example's simulated device every Modbus tag has its value.
#include "ostrel/core/ProcessMemory.hpp"
#include "ostrel/testing/StopAtScopeEnd.hpp"
#include "ostrel/testing/Eventually.hpp"
#include "ostrel/testing/ExampleModbusDevice.hpp"
#include "ostrel/testing/HostTestSupport.hpp"
#include "ostrel/testing/LogCapture.hpp"
#include "ostrel/testing/ProcessFigures.hpp"
#include "ostrel/testing/Sanitizers.hpp"
#include "ostrel/testing/TagDefinitions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <set>

using namespace OstrelIot;
using namespace OstrelIot::SystemService;
using namespace std::chrono_literals;

TEST(TagStoreInHost, TheTagCacheHoldsTheExampleProjectsTagsAfterStart) {
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    // No device answers, whatever runs on the example's own port.
    OstrelIot::Testing::RefusingPort noDevice;
    OstrelIot::Testing::pointExampleModbusConnectionsAt(folders.project(), noDevice.port());
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
    ASSERT_TRUE(log.waitFor("system: Started service driver-opcua", 15s)) << log.dump();

    auto cache = host.broker->getTagCacheService();
    std::vector<Tag> tags;
    ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return !(tags = cache->readAll(std::nullopt)).empty(); }, 10s));
    auto const definitions = host.broker->getTagDefinitionService()->getTagDefinitions();
    ASSERT_EQ(definitions.size(), 48u);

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
    EXPECT_EQ(global, 40u);

    auto const saved = folders.readJson(folders.project() / "TagsRuntime.json");
    EXPECT_EQ(saved.size(), 48u);

    host.systemService->stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
}

// Nothing in the composed program keeps what passes through it: a 10 MB
// text written to an internal tag 20 times leaves the process's memory
// where it was, give or take what the allocator keeps at hand (a copy kept
// per write would be 200 MB). Each write is checked by reading that tag
// alone: a read of the whole cache per look would make the test's own
// copies the work of a loaded machine's minutes.
TEST(TagStoreInHost, LargeWritesToAnInternalTagLeaveTheMemoryWhereItWas) {
    // The heap arenas as the program's main sets them, before any thread of
    // the host exists. With glibc's default of eight per core, freed copies
    // stay cached in the arenas of whichever threads touched them, and the
    // figure below would depend on which libraries the binary happens to link.
    limitHeapArenas();
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
    ASSERT_TRUE(log.waitFor("system: Started service driver-opcua", 15s)) << log.dump();

    auto const id = host.broker->getTagDefinitionService()
                        ->createTagDefinition(OstrelIot::Testing::tagDefinition("9_1", "LargeText", TagType::String, 0,
                                                                                TagValue(std::string{})))
                        .id;
    auto cache = host.broker->getTagCacheService();
    // The size and first character of the tag's text, once the cache has the tag.
    auto textOf = [&]() -> std::optional<std::pair<std::size_t, char>> {
        for (auto const& tag : cache->read(std::nullopt, {id})) {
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
    for (int write = 0; write < 20; ++write) {
        char const mark = static_cast<char>('a' + write % 26);
        host.broker->getTagService()->writeTag(id, TagValue(std::string(size, mark)), 0, std::nullopt);
        // One write at a time: the test measures what is kept, not a queue.
        ASSERT_TRUE(OstrelIot::Testing::eventually([&] { return textOf() == std::pair{size, mark}; }, 10s)) << write;
    }
    // Under AddressSanitizer the freed copies sit in its quarantine; there
    // its leak check at the exit stands in for this figure.
    if (!OstrelIot::Testing::UNDER_ADDRESS_SANITIZER) {
        EXPECT_TRUE(OstrelIot::Testing::eventually(
            [&] { return OstrelIot::Testing::statusMegabytes("VmRSS:") < before + 50; }, 10s))
            << "RSS " << before << " MB before, " << OstrelIot::Testing::statusMegabytes("VmRSS:") << " MB after";
    }

    host.systemService->stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
}

// What a newcomer sees after scripts/run.sh: both of the example's Modbus
// connections reach the simulated device, and every Modbus tag that is read
// (all but the output ResetCommand, which is only written) has its value.
TEST(TagStoreInHost, TheExampleDeviceServesEveryModbusTagOfTheExample) {
    SystemService::Testing::HostFolders folders;
    folders.copyExampleProject();
    OstrelIot::Testing::ExampleModbusDevice device;
    OstrelIot::Testing::pointExampleModbusConnectionsAt(folders.project(), device.port());
    OstrelIot::Testing::LogCapture log;
    auto host = composeHost(std::make_shared<ServiceAsioHandler>(ServiceName{"system"}));
    auto running = std::async(std::launch::async, [&] { host.systemService->start({}); });
    OstrelIot::Testing::StopAtScopeEnd const stopAtEnd(running, [&] { host.systemService->stop(); });
    ASSERT_TRUE(log.waitFor("driver-modbus: Connected with Plant", 15s)) << log.dump();
    ASSERT_TRUE(log.waitFor("driver-modbus: Connected with Dosing", 15s)) << log.dump();

    std::set<std::string> modbusIds;
    for (auto const& definition : host.broker->getTagDefinitionService()->getTagDefinitions()) {
        if (definition.driver == "driver-modbus" && definition.ioType != IOType::Output) {
            modbusIds.insert(definition.id);
        }
    }
    ASSERT_EQ(modbusIds.size(), 9u);
    std::map<std::string, Tag> byId;
    auto const allRead = [&] {
        byId.clear();
        for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
            if (!modbusIds.contains(tag.id)) continue;
            for (auto const& element : tag.values) {
                if (element.state != TagState::OK) return false;
            }
            byId[tag.id] = tag;
        }
        return byId.size() == modbusIds.size();
    };
    auto const describe = [&] {
        std::string text;
        for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
            if (!modbusIds.contains(tag.id)) continue;
            for (auto const& element : tag.values) {
                text += tag.name + "[" + std::to_string(element.index) + "] " + element.value.toString() + " state " +
                        std::to_string(static_cast<int>(element.state)) + "\n";
            }
        }
        return text;
    };
    ASSERT_TRUE(OstrelIot::Testing::eventually(allRead, 15s)) << describe();

    // The values the device starts with, and the moving ones within their range.
    EXPECT_EQ(byId.at("3_10").values[0].value, TagValue("Filler 1"));
    EXPECT_EQ(byId.at("2_8").values[0].value, TagValue(40.0));
    auto const level = byId.at("2_6").values[0].value.get<double>();
    EXPECT_TRUE(level >= 10 && level <= 90) << level;
    auto const temperature = byId.at("2_7").values[0].value.get<double>();
    EXPECT_TRUE(temperature >= 45 && temperature <= 75) << temperature;
    auto const flow = byId.at("2_10").values[0].value.get<double>();  // "Dosing", words swapped
    EXPECT_TRUE(flow == 0 || (flow >= 110 && flow <= 130)) << flow;
    for (auto const& zone : byId.at("2_9").values) {
        auto const degrees = zone.value.get<double>();
        EXPECT_TRUE(degrees >= 25 && degrees <= 65) << degrees;
    }
    EXPECT_EQ(byId.at("2_9").values.size(), 4u);
    EXPECT_EQ(byId.at("1_6").values.size(), 4u);

    // The output ResetCommand is never read: its device reached, it is OK
    // without a value (it showed a communication error until its first
    // write).
    auto const resetCommand = [&]() -> std::optional<TagFieldValue> {
        for (auto const& tag : host.broker->getTagCacheService()->readAll(std::nullopt)) {
            if (tag.name == "ResetCommand" && !tag.values.empty()) return tag.values[0];
        }
        return std::nullopt;
    };
    EXPECT_TRUE(OstrelIot::Testing::eventually(
        [&] {
            auto const shown = resetCommand();
            return shown && shown->state == TagState::OK && !shown->value.hasValue;
        },
        15s))
        << (resetCommand() ? resetCommand()->value.toString() + " state " +
                                 std::to_string(static_cast<int>(resetCommand()->state))
                           : std::string("no ResetCommand"));

    host.systemService->stop();
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
}
